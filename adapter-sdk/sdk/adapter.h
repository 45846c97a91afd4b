#pragma once
// The adapter runtime: start-up (options, Tarnel log options, logger, model mode, state file),
// running the adapter body, saving the state file and ending the process.
//
//   int main(int argc, char** argv) {
//     sdk::SetArgs(argc, argv);
//     sdk::New<State>("Quendra Artifacts Uploader", "ConfiguredExecutable")->Run(uploadArtifacts);
//   }

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "adapter-sdk/sdk/config.h"
#include "adapter-sdk/sdk/sdk.h"
#include "adapter-sdk/sdk/state.h"
#include "goutils/cliopt/cliopt.h"
#include "goutils/cancel/cancel.h"
#include "goutils/errors/errors.h"
#include "goutils/jsoncodec/jsoncodec.h"
#include "goutils/log/exported.h"
#include "goutils/reflect/reflect.h"

namespace sdk {

/// The adapter body: the program's own work. Gets the queues and the data record, which it may
/// change in place, and returns the exit code.
template <class T>
using AdapterBody = std::function<int(SDKState<T>&, T&)>;

template <class T>
class AdapterSDK {
 public:
  virtual ~AdapterSDK() = default;
  /// Runs the body once. The real runtime then saves the state file and ends the process.
  virtual void Run(AdapterBody<T> body) = 0;
};

// ---- the Tarnel log options, at data -> tarnel -> log of the state file -----------------------

struct logOption {
  bool Debug = false;
  bool JSONLog = false;
  bool NewLog = false;

  static void Describe(goutils::reflect::RecordBuilder<logOption>& r) {
    r.Name("sdk.logOption")
        .Field("Debug", &logOption::Debug, R"(json:"debug")")
        .Field("JSONLog", &logOption::JSONLog, R"(json:"jsonlog")")
        .Field("NewLog", &logOption::NewLog, R"(json:"newlog")");
  }
};

struct tarnel {
  logOption Log;

  static void Describe(goutils::reflect::RecordBuilder<tarnel>& r) {
    r.Name("sdk.tarnel").Field("Log", &tarnel::Log, R"(json:"log")");
  }
};

struct TarnelOption {
  sdk::tarnel Tarnel;

  static void Describe(goutils::reflect::RecordBuilder<TarnelOption>& r) {
    r.Name("sdk.TarnelOption").Field("Tarnel", &TarnelOption::Tarnel, R"(json:"tarnel")");
  }
};

/// What the runtime reads the Tarnel options through; the state file's other members are skipped.
struct tarnelOptionReader {
  TarnelOption Data;

  static void Describe(goutils::reflect::RecordBuilder<tarnelOptionReader>& r) {
    r.Field("Data", &tarnelOptionReader::Data, R"(json:"data")");
  }
};

// ---- the plain log writer -------------------------------------------------------------------

/// Prints each entry's bare message on `w`, followed by a line feed unless the message is
/// non-empty and already ends with one. Message and line feed go out in one write, so lines of
/// concurrent tasks never mix. Keeps no state.
class simpleWriter : public goutils::log::LogHook {
 public:
  explicit simpleWriter(std::shared_ptr<goutils::log::Writer> out = goutils::log::StdoutWriter())
      : w(std::move(out)) {}
  /// All seven levels.
  std::vector<goutils::log::LogLevel> Levels() override;
  goutils::Status Fire(const goutils::log::LogEntry& entry) override;

  std::shared_ptr<goutils::log::Writer> w;
};

// ---- the registered in-memory runtime ---------------------------------------------------------

/// The process-wide slot `mockSDK`: nothing, or one in-memory runtime registered for a data
/// record type. Nothing in the program fills it; an in-process caller registers its runtime
/// before `New` runs.
struct mockSDKSlot {
  std::shared_ptr<void> runtime;
  const std::type_info* dataType = &typeid(void);
};
mockSDKSlot& mockSDK();

template <class T>
void RegisterMockSDK(std::shared_ptr<AdapterSDK<T>> runtime) {
  mockSDK() = mockSDKSlot{std::move(runtime), &typeid(T)};
}
inline void ClearMockSDK() { mockSDK() = mockSDKSlot{}; }

/// Reports a runtime registered for another data record type and aborts the process.
[[noreturn]] void mockTypeMismatch(const std::type_info& registered, const std::type_info& wanted);

/// The runtime registered for data record type T, or null when the slot is empty. A runtime
/// registered for another type is a programming error that aborts the process.
template <class T>
std::shared_ptr<AdapterSDK<T>> RegisteredMock() {
  mockSDKSlot& slot = mockSDK();
  if (!slot.runtime) return nullptr;
  if (*slot.dataType != typeid(T)) mockTypeMismatch(*slot.dataType, typeid(T));
  return std::static_pointer_cast<AdapterSDK<T>>(slot.runtime);
}

// ---- the runtime ----------------------------------------------------------------------------

/// What an option set writes the six options into. The set keeps pointers to these members, so
/// they must live as long as the set does.
struct optionValues {
  bool model = false;
  bool debug = false;
  bool newLog = false;
  bool jsonLog = false;
  std::string stage;
  std::string name;
};

/// The values of the process-wide option set: never destroyed, like that set.
optionValues& commandLineValues();

/// What the runtime keeps that doesn't depend on the data record type: the slots for saving,
/// loading, ending the process and printing the model, and the options.
class adapterCore {
 public:
  explicit adapterCore(std::string defaultName);

  /// Registers the six options on `set`, writing into `values` (which lives as long as `set`:
  /// `commandLineValues()` for the process-wide set), parses `arguments` (those after the
  /// program path) and copies the values into this runtime. The process-wide set ends the
  /// process on a rejected command line; with another set the parser's error is returned.
  goutils::Status initOptions(goutils::cliopt::FlagSet& set, optionValues& values,
                              const std::vector<std::string>& arguments);
  /// Reads data -> tarnel -> log through `loadFn`; each Tarnel value can switch its option on,
  /// never off. Any load failure is silent and leaves the options as they are.
  void loadTarnelOptions();
  /// The one hook `initLogger` installs: the console writer (debug or info level, JSON lines
  /// with `jsonLog`) when `newLog` is set, else the plain writer on the standard output.
  std::shared_ptr<goutils::log::LogHook> logHook() const;
  /// Replaces the process-wide logger by one named `name` with `logHook()`.
  void initLogger();

  /// Installs the cancel signal handlers, ignores SIGPIPE and SIGXFSZ and raises the open-files
  /// limit; what the process set-up leaves to log is logged by `logStartUp` once the logger is
  /// there.
  void startUp();
  void logStartUp() const;

  /// 128 + the cancelling signal's number; 130 when the run was cancelled without a signal.
  static int cancelledExitCode();
  /// The one line that says the run was cancelled, and by what.
  static void logCancelled();

  /// Watches a running body: once the run is cancelled and the body has not returned within
  /// `cancelGrace`, calls `giveUp` on its own thread. Stop() ends the watch; it returns false
  /// when `giveUp` already ran (the caller must not finish the run a second time).
  class cancelWatch {
   public:
    cancelWatch(const adapterCore& core, std::function<void()> giveUp);
    ~cancelWatch();
    bool Stop();

   private:
    struct shared;
    std::shared_ptr<shared> state_;
    std::thread thread_;
  };

  std::string defaultName;
  /// How long a cancelled body may still run (it tells the test manager, say) before the
  /// runtime saves the state and ends the process without it.
  std::chrono::milliseconds cancelGrace{std::chrono::seconds(15)};
  std::string startUpNote;  // a failure of `startUp`, logged at debug level by `logStartUp`
  std::function<goutils::Status(goutils::reflect::Ref)> saveFn;
  std::function<void(int)> quitFn;
  /// By default reads the state file at its first call and decodes those bytes at each call
  /// (`stateFileLoader`), so the Tarnel options and the record come from one read.
  std::function<goutils::Status(goutils::reflect::Ref)> loadFn;
  std::shared_ptr<goutils::log::Writer> out;

  bool model = false;
  bool debug = false;
  bool newLog = false;
  bool jsonLog = false;
  std::string stage;
  std::string name;
  TarnelOption tarnel;
};

/// The real runtime. One per process, made by `New`.
template <class T>
class Adapter : public AdapterSDK<T>, public adapterCore {
 public:
  Adapter(std::shared_ptr<stateFile<T>> stateRecord, std::string adapterName, std::string type)
      : adapterCore(std::move(adapterName)), state(std::move(stateRecord)) {
    parsedModel = std::make_shared<AdapterModel>(NewAdapterModel());
    parsedModel->Name = defaultName;
    parsedModel->Type = std::move(type);
    parseFn = [](AdapterModel& m, T& data) {
      return parseStructTagsFromState(m, goutils::reflect::RefTo(data));
    };
  }

  /// Runs the body, saves the state file whatever the body returned (a failed save is logged and
  /// turns 0 into 1) and ends the process with the code through `quitFn`. An exception escaping
  /// the body is logged and ends the run with 1, the state still saved. When the run was
  /// cancelled (goutils::cancel) the exit code is the signal's (130 SIGINT, 143 SIGTERM) and one
  /// line says so; a body that is still running `cancelGrace` after the cancel request is not
  /// waited for: the state is saved as it is and the process ends.
  void Run(AdapterBody<T> body) override {
    cancelWatch watch(*this, [this] {
      goutils::log::Errorf("the cancelled run did not end within {:g} s; saving the state as it is",
                           std::chrono::duration<double>(cancelGrace).count());
      finish(1);
    });
    int code = 1;
    try {
      code = body(*state, *state->Data);
    } catch (const std::exception& e) {
      goutils::log::Errorf("the adapter body failed: {}", e.what());
    } catch (...) {
      goutils::log::Error("the adapter body failed with an unknown exception");
    }
    if (watch.Stop()) finish(code);
  }

  /// Saves the state and ends the process with `code` (the signal's code after a cancel).
  void finish(int code) {
    if (goutils::Status saved = saveFn(goutils::reflect::RefTo(*state)); !saved) {
      goutils::log::Error(saved.error().Message());
      if (code == 0) code = 1;
    }
    if (goutils::cancel::Requested()) {
      code = cancelledExitCode();
      logCancelled();
    }
    quitFn(code);
  }

  /// Model mode, when `--model` was given: prints the model derived from the data record type
  /// on `out` and ends with 0, or logs the failure and ends with 1. Returns whether it ran.
  bool handleModel() {
    if (!model) return false;
    if (goutils::Status parsed = parseFn(*parsedModel, *state->Data); !parsed) {
      goutils::log::Error(parsed.error().Message());
      quitFn(1);
      return true;
    }
    goutils::Result<std::string> text = goutils::jsoncodec::Encode(*parsedModel, {.indent = true});
    if (!text) {
      goutils::log::Errorf("marshal parsed model error: {}", text.error().Message());
      quitFn(1);
      return true;
    }
    text->push_back('\n');
    (void)out->Write(*text);
    quitFn(0);
    return true;
  }

  /// Loads the state file into `state`; a failure is logged and ends the process with 1.
  /// A file whose "data" is null still gives the body an (empty) data record.
  bool load() {
    if (goutils::Status loaded = loadFn(goutils::reflect::RefTo(*state)); !loaded) {
      goutils::log::Error(loaded.error().Message());
      quitFn(1);
      return false;
    }
    if (!state->Data) state->Data = std::make_shared<T>();
    return true;
  }

  std::shared_ptr<stateFile<T>> state;
  std::shared_ptr<AdapterModel> parsedModel;
  std::function<goutils::Status(AdapterModel&, T&)> parseFn;
};

/// Creates the runtime for data record type T and performs the whole start-up; ends the process
/// on a rejected command line, in model mode and when the state file can't be loaded. Returns
/// the registered in-memory runtime instead when `mockSDK` holds one for T.
template <class T>
std::shared_ptr<AdapterSDK<T>> New(std::string name, std::string type) {
  auto state = std::make_shared<stateFile<T>>();
  state->Data = std::make_shared<T>();
  if (std::shared_ptr<AdapterSDK<T>> mock = RegisteredMock<T>()) return mock;

  auto adapter = std::make_shared<Adapter<T>>(std::move(state), std::move(name), std::move(type));
  adapter->startUp();
  const std::vector<std::string>& args = Args();
  goutils::cliopt::FlagSet& options = goutils::cliopt::CommandLine();
  options.Init(args.empty() ? std::string() : args.front(),
               goutils::cliopt::ErrorHandling::ExitOnError);
  (void)adapter->initOptions(options, commandLineValues(),
                             args.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>(args.begin() + 1, args.end()));
  adapter->loadTarnelOptions();
  adapter->initLogger();
  adapter->logStartUp();
  if (!adapter->handleModel()) adapter->load();
  return adapter;
}

}  // namespace sdk
