/*
 * Turns log entries into lines on an output: `Fire` formats an entry and passes the bytes on in
 * one write, while `Levels` names the entries the hook wants, as `Fire` itself does not check the
 * level.
 */
#include "goutils/log/writer.h"

#include "goutils/log/exported.h"

namespace goutils::log {

commonWriter::commonWriter(LogLevel minLevel, std::shared_ptr<LogFormatter> lineFormatter,
                           std::shared_ptr<Writer> out)
    : level(minLevel), formatter(std::move(lineFormatter)), w(std::move(out)) {}

std::vector<LogLevel> commonWriter::Levels() {
  std::vector<LogLevel> levels;
  for (LogLevel l : AllLevels()) {
    // A more severe level has a smaller value, so a limit of WarnLevel keeps panic, fatal, error
    // and warning.
    if (l <= level) levels.push_back(l);
  }
  return levels;
}

goutils::Status commonWriter::Fire(const LogEntry& entry) {
  auto bytes = formatter->Format(entry);
  if (!bytes) return goutils::Fail(bytes.error());
  return w->Write(*bytes);
}

std::shared_ptr<commonWriter> newWriter(LogLevel level, std::shared_ptr<LogFormatter> formatter,
                                        std::shared_ptr<Writer> w) {
  return std::make_shared<commonWriter>(level, std::move(formatter), std::move(w));
}

std::shared_ptr<LogHook> NewConsoleWriter(LogLevel level, bool json) {
  auto writer = newWriter(level, std::make_shared<ConsoleFormatter>(StdoutIsConsole()),
                          StdoutWriter());
  if (json) writer->formatter = std::make_shared<JSONFormatter>();
  return writer;
}

}  // namespace goutils::log
