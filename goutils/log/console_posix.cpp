/*
 * Implements the console interface directly on POSIX and C library calls, keeping no state of its
 * own.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "goutils/log/console.h"

namespace goutils::log::console {

goutils::Status WriteAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return goutils::Fail(goutils::Error::Newf("write {}: {}", name, std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool IsConsole(int fd) { return ::isatty(fd) == 1; }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string ZoneName(std::time_t, const std::tm& local) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Z", &local);
  // strftime returns 0 for an empty abbreviation; the offset, such as +0100, stands in.
  if (n == 0) n = std::strftime(buf, sizeof buf, "%z", &local);
  return std::string(buf, n);
}

}  // namespace goutils::log::console
