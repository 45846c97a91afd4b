#pragma once
// The console line and JSON line formats.

#include <chrono>
#include <string>

#include "goutils/log/logger.h"

namespace goutils::log {

/// Local time as "2006-01-02 15:04:05.0000 MST": four fractional digits, truncated, and the
/// local zone's abbreviation (its numeric offset such as +0300 when it has none).
std::string FormatConsoleTime(std::chrono::system_clock::time_point t);

/// "<time> [<name>]<extras> <LEVEL>: <message>" and one line break unless the line has one.
class ConsoleFormatter : public LogFormatter {
 public:
  explicit ConsoleFormatter(bool color = false) : Color(color) {}
  /// Never fails.
  goutils::Result<std::string> Format(const LogEntry& entry) override;

  bool Color;
};

/// One compact JSON object a line: all fields ("time", "msg" and "level" of the fields moved to
/// "fields.time" etc.), then "time" in the console layout, "msg" and "level"; keys in byte order,
/// <, > and & escaped. Fails with "failed to marshal fields to JSON, <cause>" for values without
/// a JSON form (NaN, infinities).
class JSONFormatter : public LogFormatter {
 public:
  goutils::Result<std::string> Format(const LogEntry& entry) override;
};

// Pieces of the console line.

/// The console level word, red for levels up to error and yellow for warning when `color`.
std::string colorfulLevel(bool color, LogLevel level);
/// " [a] [b]" from the field "extras" (a text split at ",", a list of texts, the texts of a
/// mixed list); empty when there are no pieces or the field has another type.
std::string getExtraLoggerNamesInfo(const Fields& fields);
/// The field as text (a JSON text without quotes, other values in JSON form), else `fallback`.
std::string getFieldWithDefault(const Fields& fields, const std::string& key,
                                std::string_view fallback);

}  // namespace goutils::log
