/*
 * Turns a log entry into one line, either for reading on a console or as a JSON object. Both
 * formats take their time text from FormatConsoleTime, which leaves the local time and zone name
 * to the console layer. The console line is assembled by helpers that pick the logger name and
 * extras out of the entry's fields, while the JSON line carries all fields and leaves escaping to
 * the codec.
 */
#include "goutils/log/formatter.h"

#include <ctime>

#include "goutils/jsoncodec/jsoncodec.h"
#include "goutils/log/console.h"

namespace goutils::log {

namespace {

std::string Strftime(const char* layout, const std::tm& tm) {
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string FormatConsoleTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so the rest is never negative: 0.75 s before the epoch gives -1
  // s and a fraction of 2500.
  auto seconds = floor<std::chrono::seconds>(t);
  auto tenThousandths = duration_cast<duration<int64_t, std::ratio<1, 10000>>>(t - seconds);
  const std::time_t when = system_clock::to_time_t(seconds);
  std::tm tm = console::LocalTime(when);
  return fmt::format("{}.{:04d} {}", Strftime("%Y-%m-%d %H:%M:%S", tm), tenThousandths.count(),
                     console::ZoneName(when, tm));
}

std::string colorfulLevel(bool color, LogLevel level) {
  std::string_view word = LevelConsoleWord(level);
  // Lower levels are more severe, so this covers panic, fatal and error.
  if (color && level <= ErrorLevel) return fmt::format("\x1b[31m{}\x1b[0m", word);
  if (color && level == WarnLevel) return fmt::format("\x1b[33m{}\x1b[0m", word);
  return std::string(word);
}

std::string getExtraLoggerNamesInfo(const Fields& fields) {
  auto it = fields.find("extras");
  if (it == fields.end()) return "";
  const nlohmann::json& extras = it->second;

  std::vector<std::string> pieces;
  if (extras.is_string()) {
    const auto& text = extras.get_ref<const std::string&>();
    size_t start = 0;
    while (true) {
      size_t comma = text.find(',', start);
      // For the last piece comma is npos; the count is then larger than the rest, and substr stops
      // at the end of the text.
      pieces.push_back(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (extras.is_array()) {
    for (const auto& element : extras) {
      if (element.is_string()) pieces.push_back(element.get<std::string>());
    }
  }
  if (pieces.empty()) return "";
  return fmt::format(" [{}]", fmt::join(pieces, "] ["));
}

std::string getFieldWithDefault(const Fields& fields, const std::string& key,
                                std::string_view fallback) {
  auto it = fields.find(key);
  if (it == fields.end()) return std::string(fallback);
  if (it->second.is_string()) return it->second.get<std::string>();
  return it->second.dump();
}

goutils::Result<std::string> ConsoleFormatter::Format(const LogEntry& entry) {
  std::string line =
      fmt::format("{} [{}]{} {}: {}", FormatConsoleTime(entry.time),
                  getFieldWithDefault(entry.data, "logger", "unknown"),
                  getExtraLoggerNamesInfo(entry.data), colorfulLevel(Color, entry.level),
                  entry.message);
  // back() is valid even for an empty message, as the fixed parts of the line are always there.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

goutils::Result<std::string> JSONFormatter::Format(const LogEntry& entry) {
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [key, value] : entry.data) {
    if (key != "time" && key != "msg" && key != "level") data[key] = value;
  }
  // Moved keys win over fields that already carry the "fields." name.
  for (const char* key : {"time", "msg", "level"}) {
    if (auto it = entry.data.find(key); it != entry.data.end()) {
      data[std::string("fields.") + key] = it->second;
    }
  }
  // Set after the fields, whose own values for these keys now sit under "fields.".
  data["time"] = FormatConsoleTime(entry.time);
  data["msg"] = entry.message;
  data["level"] = LevelWord(entry.level);

  auto encoded = jsoncodec::EncodeDynamic(data);
  if (!encoded) {
    return goutils::Fail(
        goutils::Error::Newf("failed to marshal fields to JSON, {}", encoded.error()));
  }
  // Added here because the codec ends its text without a line feed.
  encoded->push_back('\n');
  return std::move(*encoded);
}

}  // namespace goutils::log
