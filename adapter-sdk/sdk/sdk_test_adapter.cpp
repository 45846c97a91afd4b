// A tiny adapter for the runtime's tests: its state record says what the body does.

#include <filesystem>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/adapter.h"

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

  static void Describe(reflect::RecordBuilder<testData>& r) {
    r.Name("main.testData")
        .Field("ExitCode", &testData::ExitCode, R"(json:"exitCode,omitempty")")
        .Field("Logs", &testData::Logs, R"(json:"logs,omitempty")")
        .Field("QueueStages", &testData::QueueStages, R"(json:"queueStages,omitempty")")
        .Field("DequeStages", &testData::DequeStages, R"(json:"dequeStages,omitempty")")
        .Field("BreakSave", &testData::BreakSave, R"(json:"breakSave,omitempty")")
        .Field("Ran", &testData::Ran, R"(json:"ran")");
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
  return data.ExitCode;
}

}  // namespace

int main(int argc, char** argv) {
  sdk::SetArgsFromMain(argc, argv);
  sdk::New<testData>("Quendra Artifacts Uploader", "ConfiguredExecutable")->Run(body);
  return 0;
}
