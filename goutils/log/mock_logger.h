#pragma once
// A logger that keeps its lines in memory, for running code in process and reading its log.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "goutils/log/logger.h"

namespace goutils::log {

/// One element per write, oldest first. Safe for concurrent use.
class mockBuffered : public Writer {
 public:
  /// Keeps the bytes as one line: no splitting at line breaks, no trimming. Never fails.
  goutils::Status Write(std::string_view bytes) override;
  /// A copy of the current lines.
  std::vector<std::string> GetLogs() const;
  void Clear();

 private:
  std::vector<std::string> lines;
  mutable std::mutex mu;
};

/// Every entry it emits (threshold debug) is formatted as a console line without colour and
/// captured as one line. Fatal and Fatalf write at the fatal level and return; so do the
/// loggers derived with WithField, since the exit action of its base logger does nothing.
class MockLogger : public FieldLogger {
 public:
  MockLogger();

  void FatalEmit(std::string message) override;

  std::vector<std::string> GetLogs() const { return buffer->GetLogs(); }
  void Reset() { buffer->Clear(); }

 private:
  MockLogger(std::shared_ptr<BaseLogger> base, std::shared_ptr<mockBuffered> captured);
  std::shared_ptr<mockBuffered> buffer;
};

std::shared_ptr<MockLogger> NewMockLogger();

}  // namespace goutils::log
