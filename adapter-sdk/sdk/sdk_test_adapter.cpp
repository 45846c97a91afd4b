// A tiny adapter for the runtime's tests: its state record says what the body does.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapter-sdk/sdk/adapter.h"
#include "goutils/cancel/cancel.h"

namespace {

namespace reflect = goutils::reflect;

struct testLog {
  std::string Level;  // debug, info, warn or error
  std::string Text;

  static void Describe(reflect::RecordBuilder<testLog>& r) {
    r.Name("main.testLog")
        .Field("Level", &testLog::Level, R"(json:"level")")
        .Field("Text", &testLog::Text, R"(json:"text")");
  }
};

struct testData {
  int ExitCode = 0;
  std::vector<testLog> Logs;
  std::vector<std::string> QueueStages;
  std::vector<std::string> DequeStages;
  bool BreakSave = false;  // turns the state file into a directory, so that saving fails
  bool Ran = false;        // set by the body
  std::string Throw;       // the body throws std::runtime_error with this text
  // "until cancelled": the body waits for the cancel and returns; "ignore cancel": it sleeps
  // for a minute whatever comes.
  std::string Wait;

  static void Describe(reflect::RecordBuilder<testData>& r) {
    r.Name("main.testData")
        .Field("ExitCode", &testData::ExitCode, R"(json:"exitCode,omitempty")")
        .Field("Logs", &testData::Logs, R"(json:"logs,omitempty")")
        .Field("QueueStages", &testData::QueueStages, R"(json:"queueStages,omitempty")")
        .Field("DequeStages", &testData::DequeStages, R"(json:"dequeStages,omitempty")")
        .Field("BreakSave", &testData::BreakSave, R"(json:"breakSave,omitempty")")
        .Field("Ran", &testData::Ran, R"(json:"ran")")
        .Field("Throw", &testData::Throw, R"(json:"throw,omitempty")")
        .Field("Wait", &testData::Wait, R"(json:"wait,omitempty")");
  }
};

int body(sdk::SDKState<testData>& state, testData& data) {
  namespace log = goutils::log;
  data.Ran = true;
  for (const testLog& l : data.Logs) {
    if (l.Level == "debug") log::Debug(l.Text);
    if (l.Level == "info") log::Info(l.Text);
    if (l.Level == "warn") log::Warn(l.Text);
    if (l.Level == "error") log::Error(l.Text);
  }
  state.DeQueStages(data.DequeStages);
  state.QueueUpStages(data.QueueStages);
  if (data.BreakSave) {
    std::filesystem::path path = sdk::stateFilePath();
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
  }
  if (!data.Throw.empty()) throw std::runtime_error(data.Throw);
  if (data.Wait == "until cancelled") {
    log::Info("waiting");
    while (goutils::cancel::SleepFor(std::chrono::minutes(1))) {
    }
  }
  if (data.Wait == "ignore cancel") {
    log::Info("waiting");
    std::this_thread::sleep_for(std::chrono::minutes(1));
  }
  return data.ExitCode;
}

}  // namespace

int main(int argc, char** argv) {
  sdk::SetArgsFromMain(argc, argv);
  auto adapter = sdk::New<testData>("Quendra Artifacts Uploader", "ConfiguredExecutable");
  // A body that ignores the cancel is given up on after a second, not fifteen.
  if (auto* real = dynamic_cast<sdk::Adapter<testData>*>(adapter.get())) {
    real->cancelGrace = std::chrono::seconds(1);
  }
  adapter->Run(body);
  return 0;
}
