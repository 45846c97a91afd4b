/*
 * Captures log output in memory: a log call runs through the base logger's formatter into one
 * shared buffer, whose mutex guards each append, copy and clear.
 */
#include "goutils/log/mock_logger.h"

#include "goutils/log/formatter.h"

namespace goutils::log {

goutils::Status mockBuffered::Write(std::string_view bytes) {
  std::lock_guard lock(mu);
  lines.emplace_back(bytes);
  return {};
}

std::vector<std::string> mockBuffered::GetLogs() const {
  std::lock_guard lock(mu);
  return lines;
}

void mockBuffered::Clear() {
  std::lock_guard lock(mu);
  lines.clear();
}

MockLogger::MockLogger() : MockLogger(std::make_shared<BaseLogger>(), std::make_shared<mockBuffered>()) {}

MockLogger::MockLogger(std::shared_ptr<BaseLogger> base, std::shared_ptr<mockBuffered> captured)
    : FieldLogger(base, Fields{{"logger", "mock"}}), buffer(std::move(captured)) {
  base->SetLevel(DebugLevel);
  base->SetFormatter(std::make_shared<ConsoleFormatter>(false));
  // Reads the member because `captured` was moved into it above and is null by now; `base` was
  // passed on without a move and is still usable.
  base->SetOutput(this->buffer);
  base->SetExitFunc([](int) {});
}

void MockLogger::FatalEmit(std::string message) { Emit(FatalLevel, std::move(message)); }

std::shared_ptr<MockLogger> NewMockLogger() { return std::make_shared<MockLogger>(); }

}  // namespace goutils::log
