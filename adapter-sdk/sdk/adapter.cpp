#include "adapter-sdk/sdk/adapter.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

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

goutils::Status adapterCore::initOptions(goutils::cliopt::FlagSet& set,
                                         const std::vector<std::string>& arguments) {
  set.BoolVar(&model, "model", false, "Print the schemas and types to stdout.");
  set.BoolVar(&debug, "debug", false, "Set the logging level to DEBUG.");
  set.BoolVar(&newLog, "new-log", false, "A temporary option, set the logs to json structure log.");
  set.BoolVar(&jsonLog, "json-log", false, "Set the logs to json structure log.");
  set.StringVar(&stage, "stage", "", "Set the stage of current adapter.");
  set.StringVar(&name, "name", defaultName, "Set adapter name.");
  return set.Parse(arguments);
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
