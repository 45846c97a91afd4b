/*
 * Defines the parts of the entry point that are not templates: the level list and the calls that
 * attach fields.
 */
#include "goutils/log/exported.h"

namespace goutils::log {

const std::vector<LogLevel>& AllLevels() {
  // Built on the first call, which C++ makes thread-safe; callers share this one list.
  static const std::vector<LogLevel> levels = {PanicLevel, FatalLevel, ErrorLevel, WarnLevel,
                                               InfoLevel,  DebugLevel, TraceLevel};
  return levels;
}

std::shared_ptr<Logger> WithField(std::string key, nlohmann::json value) {
  return Current().WithField(std::move(key), std::move(value));
}

std::shared_ptr<Logger> WithField(std::string key, const goutils::Error& err) {
  return Current().WithField(std::move(key), err);
}

std::shared_ptr<Logger> WithFields(Fields fields) {
  return Current().WithFields(std::move(fields));
}

}  // namespace goutils::log
