#pragma once
// The console writer hook: formats each entry of its levels and writes it in one write.

#include <memory>
#include <vector>

#include "goutils/log/formatter.h"
#include "goutils/log/logger.h"

namespace goutils::log {

/// Holds no lock: its formatters keep no state and each entry reaches `w` in one write.
class commonWriter : public LogHook {
 public:
  commonWriter(LogLevel level, std::shared_ptr<LogFormatter> formatter,
               std::shared_ptr<Writer> w);

  /// The levels of the level list up to `level`.
  std::vector<LogLevel> Levels() override;
  /// A formatting error is returned and nothing is written; else the write's own result.
  goutils::Status Fire(const LogEntry& entry) override;

  LogLevel level;
  std::shared_ptr<LogFormatter> formatter;
  std::shared_ptr<Writer> w;
};

std::shared_ptr<commonWriter> newWriter(LogLevel level, std::shared_ptr<LogFormatter> formatter,
                                        std::shared_ptr<Writer> w);

/// Console lines (coloured when the standard output is a console) or, with `json`, JSON lines
/// on the standard output, for the levels up to `level`. The result is a `commonWriter`.
std::shared_ptr<LogHook> NewConsoleWriter(LogLevel level, bool json);

}  // namespace goutils::log
