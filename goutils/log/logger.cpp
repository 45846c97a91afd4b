#include "goutils/log/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "goutils/log/console.h"
#include "goutils/log/formatter.h"
#include "goutils/secrets/secrets.h"

namespace goutils::log {

namespace {

constexpr std::string_view kLevelWords[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};
constexpr std::string_view kLevelConsoleWords[] = {"PANIC", "FATAL", "ERROR", "WARNING",
                                                   "INFO",  "DEBUG", "TRACE"};

// Constant-initialised and trivially destructible, so usable from any static constructor or
// destructor.
std::mutex stdoutMu;
std::mutex stderrMu;

class StdoutStream : public Writer {
 public:
  goutils::Status Write(std::string_view bytes) override { return WriteStdout(bytes); }
};

void RedactStrings(nlohmann::json& value) {
  if (value.is_string()) {
    secrets::RedactInPlace(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& element : value) RedactStrings(element);
  }
}

// The one place every entry passes before any hook or formatter sees it: the message and the
// text of every field lose the registered secrets.
LogEntry RedactedEntry(const BaseLogger* logger, const Fields& fields,
                       std::chrono::system_clock::time_point time, LogLevel level,
                       std::string message) {
  LogEntry entry{logger, fields, time, level, std::move(message)};
  if (!secrets::Any()) return entry;
  secrets::RedactInPlace(entry.message);
  for (auto& [key, value] : entry.data) RedactStrings(value);
  return entry;
}

// The current logger. Readers only load the atomic pointer; every logger ever installed is kept
// alive here, so a reference obtained from Current() stays valid even across a replacement.
// Captures are not installed here: each is owned by its scope and freed with it.
struct CurrentSlot {
  std::mutex mu;
  std::atomic<Logger*> current{nullptr};
  std::shared_ptr<Logger> owner;
  std::vector<std::shared_ptr<Logger>> keptAlive;
  std::shared_ptr<Logger> defaultLogger;
  std::vector<std::shared_ptr<Logger>> captures;  // in force, oldest first
  std::atomic<Logger*> soleCapture{nullptr};      // set while exactly one is in force

  void UpdateSoleCapture() {
    soleCapture.store(captures.size() == 1 ? captures.front().get() : nullptr,
                      std::memory_order_release);
  }

  CurrentSlot() : defaultLogger(NewDefaultLogger()) { Install(defaultLogger); }

  void Install(std::shared_ptr<Logger> logger) {
    if (!logger) logger = defaultLogger;
    if (std::find(keptAlive.begin(), keptAlive.end(), logger) == keptAlive.end()) {
      keptAlive.push_back(logger);
    }
    current.store(logger.get(), std::memory_order_release);
    owner = std::move(logger);
  }
};

// Made on first use (so no static-initialisation order problem) and never destroyed (so logging
// from static destructors still works).
CurrentSlot& Slot() {
  static CurrentSlot* slot = new CurrentSlot();
  return *slot;
}

// The capture in force on this thread (the innermost), owned by its ScopedCapture.
thread_local const std::shared_ptr<Logger>* threadCapture = nullptr;

std::shared_ptr<Logger> ProcessLogger() {
  CurrentSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  return slot.owner;
}

}  // namespace

std::string_view LevelWord(LogLevel level) {
  return level < std::size(kLevelWords) ? kLevelWords[level] : "unknown";
}

std::string_view LevelConsoleWord(LogLevel level) {
  return level < std::size(kLevelConsoleWords) ? kLevelConsoleWords[level] : "UNKNOWN";
}

goutils::Status WriteStdout(std::string_view bytes) {
  std::lock_guard lock(stdoutMu);
  return console::WriteAll(1, bytes, "/dev/stdout");
}

goutils::Status WriteStderr(std::string_view bytes) {
  std::lock_guard lock(stderrMu);
  return console::WriteAll(2, bytes, "/dev/stderr");
}

std::shared_ptr<Writer> StdoutWriter() {
  static const std::shared_ptr<Writer>* out = new std::shared_ptr<Writer>(new StdoutStream());
  return *out;
}

bool StdoutIsConsole() { return console::IsConsole(1); }

// ---- BaseLogger

BaseLogger::BaseLogger()
    : level_(InfoLevel),
      formatter_(std::make_shared<ConsoleFormatter>(false)),
      out_(StdoutWriter()),
      exit_([](int code) { std::exit(code); }),
      clock_([] { return std::chrono::system_clock::now(); }) {}

void BaseLogger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void BaseLogger::SetFormatter(std::shared_ptr<LogFormatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void BaseLogger::AddHook(std::shared_ptr<LogHook> hook) {
  if (!hook) return;
  // Filed under each level of its list: a level listed twice fires the hook twice per entry.
  const std::vector<LogLevel> levels = hook->Levels();
  std::lock_guard lock(mu_);
  for (LogLevel level : levels) hooks_[level].push_back(hook);
}

void BaseLogger::SetExitFunc(std::function<void(int)> exit) {
  std::lock_guard lock(mu_);
  exit_ = std::move(exit);
}

void BaseLogger::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void BaseLogger::Exit(int code) const {
  std::function<void(int)> exit;
  {
    std::lock_guard lock(mu_);
    exit = exit_;
  }
  if (exit) exit(code);
}

void BaseLogger::Log(const Fields& fields, LogLevel level, std::string message) const {
  if (!IsLevelEnabled(level)) return;

  std::vector<std::shared_ptr<LogHook>> hooks;
  Clock clock;
  {
    std::lock_guard lock(mu_);
    if (auto it = hooks_.find(level); it != hooks_.end()) hooks = it->second;
    clock = clock_;
  }
  LogEntry entry = RedactedEntry(this, fields, clock(), level, std::move(message));

  // Hooks run outside the lock so that entries of different threads can be written at once.
  for (const auto& hook : hooks) {
    if (auto st = hook->Fire(entry); !st) {
      (void)WriteStderr(
          secrets::Redact(fmt::format("Failed to fire hook: {}\n", st.error().Message())));
      break;
    }
  }

  std::lock_guard lock(mu_);
  if (!out_ || !formatter_) return;
  auto bytes = formatter_->Format(entry);
  if (!bytes) {
    (void)WriteStderr(
        secrets::Redact(fmt::format("Failed to obtain reader, {}\n", bytes.error().Message())));
    return;
  }
  if (auto st = out_->Write(*bytes); !st) {
    (void)WriteStderr(
        secrets::Redact(fmt::format("Failed to write to log, {}\n", st.error().Message())));
  }
}

// ---- FieldLogger

FieldLogger::FieldLogger(std::shared_ptr<BaseLogger> base, Fields fields)
    : base_(std::move(base)), fields_(std::move(fields)) {}

bool FieldLogger::IsLevelEnabled(LogLevel level) const { return base_->IsLevelEnabled(level); }

void FieldLogger::Emit(LogLevel level, std::string message) {
  base_->Log(fields_, level, std::move(message));
}

void FieldLogger::FatalEmit(std::string message) {
  base_->Log(fields_, FatalLevel, std::move(message));
  base_->Exit(1);
}

std::shared_ptr<Logger> FieldLogger::WithField(std::string key, nlohmann::json value) const {
  Fields fields = fields_;
  fields.insert_or_assign(std::move(key), std::move(value));
  return std::make_shared<FieldLogger>(base_, std::move(fields));
}

std::shared_ptr<Logger> FieldLogger::WithFields(Fields more) const {
  Fields fields = fields_;
  for (auto& [key, value] : more) fields.insert_or_assign(key, std::move(value));
  return std::make_shared<FieldLogger>(base_, std::move(fields));
}

// ---- the process-wide logger

std::shared_ptr<FieldLogger> NewDefaultLogger() {
  auto base = std::make_shared<BaseLogger>();
  base->SetLevel(InfoLevel);
  base->SetOutput(StdoutWriter());
  base->SetFormatter(std::make_shared<ConsoleFormatter>(StdoutIsConsole()));
  return std::make_shared<FieldLogger>(std::move(base), Fields{{"logger", "default"}});
}

std::shared_ptr<FieldLogger> NewLogger(std::string name,
                                       std::vector<std::shared_ptr<LogHook>> hooks) {
  auto base = std::make_shared<BaseLogger>();
  base->SetLevel(DebugLevel);
  base->SetOutput(nullptr);
  for (auto& hook : hooks) base->AddHook(std::move(hook));
  return std::make_shared<FieldLogger>(std::move(base), Fields{{"logger", std::move(name)}});
}

void Init(std::string name, std::vector<std::shared_ptr<LogHook>> hooks) {
  SetCurrent(NewLogger(std::move(name), std::move(hooks)));
}

Logger& Current() {
  if (threadCapture != nullptr) return **threadCapture;
  CurrentSlot& slot = Slot();
  if (Logger* sole = slot.soleCapture.load(std::memory_order_acquire)) return *sole;
  return *slot.current.load(std::memory_order_acquire);
}

std::shared_ptr<Logger> CurrentShared() {
  if (threadCapture != nullptr) return *threadCapture;
  CurrentSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  if (slot.captures.size() == 1) return slot.captures.front();
  return slot.owner;
}

void SetCurrent(std::shared_ptr<Logger> logger) {
  CurrentSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  slot.Install(std::move(logger));
}

ScopedLogger::ScopedLogger(std::shared_ptr<Logger> logger) : previous_(ProcessLogger()) {
  SetCurrent(std::move(logger));
}

ScopedLogger::~ScopedLogger() { SetCurrent(std::move(previous_)); }

ScopedCapture::ScopedCapture(std::shared_ptr<Logger> logger)
    : logger_(std::move(logger)), outer_(threadCapture) {
  if (!logger_) logger_ = ProcessLogger();
  CurrentSlot& slot = Slot();
  {
    std::lock_guard lock(slot.mu);
    slot.captures.push_back(logger_);
    slot.UpdateSoleCapture();
  }
  threadCapture = &logger_;
}

ScopedCapture::~ScopedCapture() {
  threadCapture = outer_;
  CurrentSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  // This scope's own entry: the same logger may be in force in several scopes.
  auto it = std::find(slot.captures.begin(), slot.captures.end(), logger_);
  if (it != slot.captures.end()) slot.captures.erase(it);
  slot.UpdateSoleCapture();
}

}  // namespace goutils::log
