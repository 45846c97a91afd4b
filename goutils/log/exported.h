#pragma once
// The package's entry point: the level list and the free functions that forward to the current
// logger (read anew at each call). Including this header gives the whole logging package.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "goutils/log/formatter.h"
#include "goutils/log/logger.h"
#include "goutils/log/mock_logger.h"
#include "goutils/log/writer.h"

namespace goutils::log {

/// The seven levels, panic to trace, in ascending order.
const std::vector<LogLevel>& AllLevels();

template <class... A>
void Logf(LogLevel level, fmt::format_string<A...> f, A&&... args) {
  Current().Logf(level, f, std::forward<A>(args)...);
}
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... args) {
  Current().Debugf(f, std::forward<A>(args)...);
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... args) {
  Current().Infof(f, std::forward<A>(args)...);
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... args) {
  Current().Warnf(f, std::forward<A>(args)...);
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... args) {
  Current().Errorf(f, std::forward<A>(args)...);
}
template <class... A>
void Fatalf(fmt::format_string<A...> f, A&&... args) {
  Current().Fatalf(f, std::forward<A>(args)...);
}

template <class... A>
void Log(LogLevel level, const A&... operands) {
  Current().Log(level, operands...);
}
template <class... A>
void Debug(const A&... operands) {
  Current().Debug(operands...);
}
template <class... A>
void Info(const A&... operands) {
  Current().Info(operands...);
}
template <class... A>
void Warn(const A&... operands) {
  Current().Warn(operands...);
}
template <class... A>
void Error(const A&... operands) {
  Current().Error(operands...);
}
template <class... A>
void Fatal(const A&... operands) {
  Current().Fatal(operands...);
}

std::shared_ptr<Logger> WithField(std::string key, nlohmann::json value);
std::shared_ptr<Logger> WithField(std::string key, const goutils::Error& err);
std::shared_ptr<Logger> WithFields(Fields fields);

}  // namespace goutils::log
