#include "adapter-sdk/sdk/adapter.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "goutils/fdlimit/fdlimit.h"
#include "goutils/signals/signals.h"

namespace sdk {

namespace log = goutils::log;

namespace {

std::string typeName(const std::type_info& t) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : t.name();
  std::free(demangled);
  return name;
}

void exitProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

void adapterCore::startUp() {
  goutils::signals::IgnoreWriteSignals();
  goutils::signals::InstallCancelHandlers();
  // Only a failure is noted: the plain log writer prints every level, and a line on every
  // start-up would be noise in each CI log.
  if (auto limit = goutils::fdlimit::RaiseOpenFilesLimit(); !limit) {
    startUpNote = limit.error().Message();
  }
}

void adapterCore::logStartUp() const {
  if (!startUpNote.empty()) log::Debug(startUpNote);
}

int adapterCore::cancelledExitCode() {
  const int code = goutils::signals::CancelExitCode();
  return code != 0 ? code : 130;
}

void adapterCore::logCancelled() {
  const std::string_view signal = goutils::signals::CancelSignalName();
  log::Errorf("the run was cancelled by {}", signal.empty() ? "a cancel request" : signal);
}

struct adapterCore::cancelWatch::shared {
  std::mutex mu;
  std::condition_variable changed;
  bool stopped = false;
  bool gaveUp = false;
};

adapterCore::cancelWatch::cancelWatch(const adapterCore& core, std::function<void()> giveUp)
    : state_(std::make_shared<shared>()) {
  const std::chrono::milliseconds grace = core.cancelGrace;
  try {
    thread_ = std::thread([s = state_, grace, giveUp = std::move(giveUp)] {
      std::unique_lock lock(s->mu);
      // A signal handler can't notify a condition variable: look at the flag on a short tick.
      while (!s->stopped && !goutils::cancel::Requested()) {
        s->changed.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (s->changed.wait_for(lock, grace, [&] { return s->stopped; })) return;
      s->gaveUp = true;
      lock.unlock();
      giveUp();
    });
  } catch (const std::system_error&) {
    // Without the watch a cancelled run just waits for its body.
  }
}

adapterCore::cancelWatch::~cancelWatch() { (void)Stop(); }

bool adapterCore::cancelWatch::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(state_->mu);
  return !state_->gaveUp;
}

std::vector<log::LogLevel> simpleWriter::Levels() { return log::AllLevels(); }

goutils::Status simpleWriter::Fire(const log::LogEntry& entry) {
  const std::string& message = entry.message;
  if (!message.empty() && message.back() == '\n') return w->Write(message);
  return w->Write(message + "\n");
}

mockSDKSlot& mockSDK() {
  static mockSDKSlot slot;
  return slot;
}

void mockTypeMismatch(const std::type_info& registered, const std::type_info& wanted) {
  (void)log::WriteStderr(fmt::format(
      "sdk: programming error: the registered in-memory runtime is for the data record type {}, "
      "but New was called for {}\n",
      typeName(registered), typeName(wanted)));
  std::abort();
}

adapterCore::adapterCore(std::string defaultNameArg)
    : defaultName(std::move(defaultNameArg)),
      saveFn([](goutils::reflect::Ref record) { return Save(record); }),
      quitFn(exitProcess),
      loadFn([loader = std::make_shared<stateFileLoader>()](goutils::reflect::Ref target) {
        return loader->Load(target);
      }),
      out(log::StdoutWriter()) {}

optionValues& commandLineValues() {
  static optionValues* const values = new optionValues();  // used up to exit, like the set
  return *values;
}

goutils::Status adapterCore::initOptions(goutils::cliopt::FlagSet& set, optionValues& values,
                                         const std::vector<std::string>& arguments) {
  set.BoolVar(&values.model, "model", false, "Print the schemas and types to stdout.");
  set.BoolVar(&values.debug, "debug", false, "Set the logging level to DEBUG.");
  set.BoolVar(&values.newLog, "new-log", false,
              "A temporary option, set the logs to json structure log.");
  set.BoolVar(&values.jsonLog, "json-log", false, "Set the logs to json structure log.");
  set.StringVar(&values.stage, "stage", "", "Set the stage of current adapter.");
  set.StringVar(&values.name, "name", defaultName, "Set adapter name.");
  goutils::Status parsed = set.Parse(arguments);
  model = values.model;
  debug = values.debug;
  newLog = values.newLog;
  jsonLog = values.jsonLog;
  stage = values.stage;
  name = values.name;
  return parsed;
}

void adapterCore::loadTarnelOptions() {
  tarnelOptionReader reader;
  if (!loadFn(goutils::reflect::RefTo(reader))) return;
  tarnel = reader.Data;
  const logOption& opts = tarnel.Tarnel.Log;
  debug = debug || opts.Debug;
  newLog = newLog || opts.NewLog;
  jsonLog = jsonLog || opts.JSONLog;
}

std::shared_ptr<log::LogHook> adapterCore::logHook() const {
  if (newLog) return log::NewConsoleWriter(debug ? log::DebugLevel : log::InfoLevel, jsonLog);
  return std::make_shared<simpleWriter>(log::StdoutWriter());
}

void adapterCore::initLogger() { log::Init(name, {logHook()}); }

}  // namespace sdk
