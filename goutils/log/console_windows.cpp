#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <string>

#include <fmt/format.h>

#include "goutils/log/console.h"

namespace goutils::log::console {

namespace {

// The C runtime opens the standard streams in text mode, which turns every "\n" into "\r\n";
// logs and anything else written there must carry the same bytes as on other systems. Set
// before main runs, for every program that links the logging facility.
const bool binaryStandardStreams = [] {
  for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
  return true;
}();

}  // namespace

goutils::Status WriteAll(int fd, std::string_view bytes, std::string_view name) {
  (void)binaryStandardStreams;
  while (!bytes.empty()) {
    int n = ::_write(fd, bytes.data(), static_cast<unsigned>(std::min<size_t>(bytes.size(), 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return goutils::Fail(goutils::Error::Newf("write {}: {}", name, std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool IsConsole(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode) == 0) return false;
  // Colour comes as escape sequences, which a Windows console shows only in this mode; a
  // console that refuses it still counts as a console.
  ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return true;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

namespace {

// The abbreviations a POSIX-style TZ names ("CET-1CEST" gives CET and CEST); the C runtime's
// own copy of them is not to be relied on.
std::string zoneFromTZ(bool summer) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return "";
  std::string_view rest(tz);
  auto name = [&rest] {
    size_t n = 0;
    if (!rest.empty() && rest[0] == '<') {
      n = rest.find('>');
      if (n == std::string_view::npos) return std::string();
      std::string quoted(rest.substr(1, n - 1));
      rest.remove_prefix(n + 1);
      return quoted;
    }
    while (n < rest.size() && std::isalpha(static_cast<unsigned char>(rest[n]))) ++n;
    std::string plain(rest.substr(0, n));
    rest.remove_prefix(n);
    return plain;
  };
  std::string standard = name();
  while (!rest.empty() && std::string_view("+-0123456789:").find(rest[0]) != std::string_view::npos) {
    rest.remove_prefix(1);
  }
  std::string daylight = name();
  if (summer && !daylight.empty()) return daylight;
  return standard.size() >= 3 ? standard : "";
}

}  // namespace

std::string ZoneName(std::time_t t, const std::tm& local) {
  if (std::string fromTZ = zoneFromTZ(local.tm_isdst > 0); !fromTZ.empty()) return fromTZ;
  // The system's zone has only a long name ("W. Europe Standard Time"): the offset instead.
  std::tm copy = local;
  const long long offsetMinutes = (static_cast<long long>(_mkgmtime(&copy)) - t) / 60;
  const long long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  return fmt::format("{}{:02d}{:02d}", offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

}  // namespace goutils::log::console
