#pragma once
// The logging facility: levels, entries, hooks, formatters, the base logger that runs an entry
// through them, the `Logger` interface every caller logs through, and the process-wide current
// logger (a default logger named "default" until `Init` replaces it).

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "goutils/errors/errors.h"

namespace goutils::log {

/// Lower is more severe; a logger emits an entry only when its level is at most the threshold.
enum LogLevel : uint32_t {
  PanicLevel = 0,
  FatalLevel,
  ErrorLevel,
  WarnLevel,
  InfoLevel,
  DebugLevel,
  TraceLevel,
};

/// The word of JSON lines: "panic", "fatal", "error", "warning", "info", "debug", "trace", or
/// "unknown" for any other number.
std::string_view LevelWord(LogLevel level);
/// The word of console lines: the JSON word in upper case ("WARNING", "UNKNOWN", ...).
std::string_view LevelConsoleWord(LogLevel level);

using Fields = std::map<std::string, nlohmann::json>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

class BaseLogger;

/// What formatters and hooks receive for one log call.
struct LogEntry {
  const BaseLogger* logger = nullptr;
  Fields data;
  std::chrono::system_clock::time_point time;
  LogLevel level = InfoLevel;
  std::string message;
};

/// An output attached to a base logger. `Fire` may run on many threads at once.
class LogHook {
 public:
  virtual ~LogHook() = default;
  /// The levels the hook wants entries for; asked once, when the hook is registered.
  virtual std::vector<LogLevel> Levels() = 0;
  virtual goutils::Status Fire(const LogEntry& entry) = 0;
};

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  /// The bytes of the formatted entry. Must be safe to call from many threads at once.
  virtual goutils::Result<std::string> Format(const LogEntry& entry) = 0;
};

/// An output stream that takes each formatted entry in one call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual goutils::Status Write(std::string_view bytes) = 0;
};

/// Writes `bytes` to file descriptor 1 in one write call (repeated only for short writes) under
/// a process-wide lock, so that lines of concurrent threads never mix.
goutils::Status WriteStdout(std::string_view bytes);
/// The same for file descriptor 2; used for the facility's own failure reports.
goutils::Status WriteStderr(std::string_view bytes);
/// A `Writer` over `WriteStdout`.
std::shared_ptr<Writer> StdoutWriter();
/// Whether the standard output is a console (isatty on POSIX, GetConsoleMode on Windows).
bool StdoutIsConsole();

/// The base logger: threshold, hooks filed by level, own formatter and output, exit action.
/// Settings may be changed while other threads log.
class BaseLogger {
 public:
  /// Threshold info, output the standard output, a ConsoleFormatter without colour, no hooks,
  /// exit action std::exit, clock the system clock.
  BaseLogger();
  BaseLogger(const BaseLogger&) = delete;
  BaseLogger& operator=(const BaseLogger&) = delete;

  void SetLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  LogLevel GetLevel() const { return LogLevel(level_.load(std::memory_order_relaxed)); }
  bool IsLevelEnabled(LogLevel level) const { return level <= GetLevel(); }

  /// A null output discards: the base logger's own formatter is then not even run.
  void SetOutput(std::shared_ptr<Writer> out);
  void SetFormatter(std::shared_ptr<LogFormatter> formatter);
  /// Files `hook` under each level of its `Levels()`, after the hooks already filed there.
  void AddHook(std::shared_ptr<LogHook> hook);
  void SetExitFunc(std::function<void(int)> exit);
  void SetClock(Clock clock);

  /// Runs the exit action with `code`.
  void Exit(int code) const;

  /// Emits one entry with a copy of `fields`: hooks of the level fire in registration order (the
  /// first failure stops the rest and is reported on stderr), then the own formatter and output.
  void Log(const Fields& fields, LogLevel level, std::string message) const;

 private:
  std::atomic<uint32_t> level_;
  mutable std::mutex mu_;
  std::map<uint32_t, std::vector<std::shared_ptr<LogHook>>> hooks_;
  std::shared_ptr<LogFormatter> formatter_;
  std::shared_ptr<Writer> out_;
  std::function<void(int)> exit_;
  Clock clock_;
};

namespace detail {

template <class T>
inline constexpr bool kIsText =
    std::is_same_v<T, char> || std::is_convertible_v<const T&, std::string_view>;

template <class T>
void AppendOperand(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, goutils::Error>) {
    out += v.Message();
  } else if constexpr (std::is_same_v<T, char>) {
    out.push_back(v);
  } else if constexpr (std::is_pointer_v<T> && kIsText<T>) {
    out += v == nullptr ? std::string_view("<nil>") : std::string_view(v);
  } else if constexpr (kIsText<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out += v.is_string() ? v.template get_ref<const std::string&>() : v.dump();
  } else if constexpr (std::is_enum_v<T> && !fmt::is_formattable<T>::value) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::underlying_type_t<T>>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

/// Each operand in its default text form, with one space between two neighbours when neither
/// of them is a text.
template <class... A>
std::string JoinOperands(const A&... operands) {
  std::string out;
  bool previousIsText = true;  // no space before the first operand
  auto append = [&]<class T>(const T& v) {
    if (!kIsText<T> && !previousIsText) out.push_back(' ');
    AppendOperand(out, v);
    previousIsText = kIsText<T>;
  };
  (append(operands), ...);
  (void)append;  // unused for an empty pack
  return out;
}

}  // namespace detail

/// What every part of the program logs through. The templates test the level before they build
/// the message, so an entry above the threshold costs only that test.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual bool IsLevelEnabled(LogLevel level) const = 0;
  /// Emits an entry with this logger's fields.
  virtual void Emit(LogLevel level, std::string message) = 0;
  /// Emits at the fatal level, then runs the exit action with status 1.
  virtual void FatalEmit(std::string message) = 0;
  /// A logger with the same base logger and these fields plus the given one (replacing a field
  /// of the same key).
  virtual std::shared_ptr<Logger> WithField(std::string key, nlohmann::json value) const = 0;
  /// Stores the error's message text.
  std::shared_ptr<Logger> WithField(std::string key, const goutils::Error& err) const {
    return WithField(std::move(key), nlohmann::json(err.Message()));
  }
  virtual std::shared_ptr<Logger> WithFields(Fields fields) const = 0;

  template <class... A>
  void Logf(LogLevel level, fmt::format_string<A...> f, A&&... args) {
    if (!IsLevelEnabled(level)) return;
    Emit(level, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... args) {
    Logf(DebugLevel, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... args) {
    Logf(InfoLevel, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... args) {
    Logf(WarnLevel, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... args) {
    Logf(ErrorLevel, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Fatalf(fmt::format_string<A...> f, A&&... args) {
    FatalEmit(IsLevelEnabled(FatalLevel) ? fmt::format(f, std::forward<A>(args)...)
                                         : std::string());
  }

  template <class... A>
  void Log(LogLevel level, const A&... operands) {
    if (!IsLevelEnabled(level)) return;
    Emit(level, detail::JoinOperands(operands...));
  }
  template <class... A>
  void Debug(const A&... operands) {
    Log(DebugLevel, operands...);
  }
  template <class... A>
  void Info(const A&... operands) {
    Log(InfoLevel, operands...);
  }
  template <class... A>
  void Warn(const A&... operands) {
    Log(WarnLevel, operands...);
  }
  template <class... A>
  void Error(const A&... operands) {
    Log(ErrorLevel, operands...);
  }
  template <class... A>
  void Fatal(const A&... operands) {
    FatalEmit(IsLevelEnabled(FatalLevel) ? detail::JoinOperands(operands...) : std::string());
  }
};

/// A base logger together with a set of fields: the logger that `Init`, the default logger and
/// `WithField` produce.
class FieldLogger : public Logger {
 public:
  FieldLogger(std::shared_ptr<BaseLogger> base, Fields fields);

  using Logger::WithField;
  bool IsLevelEnabled(LogLevel level) const override;
  void Emit(LogLevel level, std::string message) override;
  void FatalEmit(std::string message) override;
  std::shared_ptr<Logger> WithField(std::string key, nlohmann::json value) const override;
  std::shared_ptr<Logger> WithFields(Fields fields) const override;

  BaseLogger& Base() const { return *base_; }
  const std::shared_ptr<BaseLogger>& BasePtr() const { return base_; }
  const Fields& Data() const { return fields_; }

 private:
  std::shared_ptr<BaseLogger> base_;
  Fields fields_;
};

/// The logger of process start: console lines on the standard output (coloured when it is a
/// console), threshold info, field logger=default, exit action std::exit.
std::shared_ptr<FieldLogger> NewDefaultLogger();

/// The logger `Init` installs: a base logger whose own output discards, threshold debug, the
/// hooks registered in list order, field logger=`name`.
std::shared_ptr<FieldLogger> NewLogger(std::string name,
                                       std::vector<std::shared_ptr<LogHook>> hooks);

/// Replaces the current logger by `NewLogger(name, hooks)`. Call before other threads log.
void Init(std::string name, std::vector<std::shared_ptr<LogHook>> hooks);

/// The current logger: the capture in force on the calling thread (see `ScopedCapture`), else
/// the only capture in force in the process, else the installed logger (the default logger until
/// something else is installed). An installed logger stays alive until the process ends, so a
/// reference to it never dangles; a reference to a capture is good while its scope lasts.
Logger& Current();
std::shared_ptr<Logger> CurrentShared();
/// Installs `logger` as the current logger (null reinstalls the default logger). Replace it only
/// while no other thread logs.
void SetCurrent(std::shared_ptr<Logger> logger);

/// Installs a logger for a scope and restores the previous one when it ends.
class ScopedLogger {
 public:
  explicit ScopedLogger(std::shared_ptr<Logger> logger);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  std::shared_ptr<Logger> previous_;
};

/// Sends what an in-process run logs to `logger` for a scope, without installing it: it is the
/// current logger of the calling thread, and of the threads the run starts while it is the only
/// capture in force in the process. Captures on several threads at once each get the lines of
/// their own thread; the installed logger is never changed, and the capture is freed with the
/// last reference to it.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::shared_ptr<Logger> logger);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

 private:
  std::shared_ptr<Logger> logger_;
  const std::shared_ptr<Logger>* outer_;  // the capture this one hides on its thread
};

}  // namespace goutils::log
