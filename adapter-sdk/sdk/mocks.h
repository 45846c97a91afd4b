#pragma once
// The in-memory runtime: runs an adapter body inside the calling process against a state record
// held in memory. It parses no options, reads and writes no file and never ends the process; it
// keeps the exit code, the changed data record, its own stage and adapter queues, and a
// capturing logger.
//
//   auto runtime = sdk::NewMockAdapterSDK<State>(std::make_shared<State>(state));
//   sdk::ScopedMockSDK<State> registered(runtime);   // New<State>() now returns `runtime`
//   sdk::New<State>("name", "type")->Run(body);      // returns here; nothing reaches the disk
//   runtime->GetExitCode(); runtime->GetSavedData(); runtime->GetLogger()->GetLogs();

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter-sdk/sdk/adapter.h"
#include "adapter-sdk/sdk/config.h"
#include "adapter-sdk/sdk/state.h"
#include "goutils/log/exported.h"

namespace sdk {

template <class T>
class MockAdapterSDK : public AdapterSDK<T>, public SDKState<T> {
 public:
  std::shared_ptr<stateFile<T>> state;
  std::shared_ptr<goutils::log::MockLogger> mockLogger;
  std::vector<std::string> stages;
  std::vector<goutils::reflect::RawJSON> adapters;
  int exitCode = 0;

  /// Runs the body once with this runtime as its queues and stores its result. While the body
  /// runs, what it logs on the calling thread lands in the capturing logger, and so do the lines
  /// of threads it starts unless other in-memory runs are under way at the same time (see
  /// `goutils::log::ScopedCapture`). The process's logger is left as it is.
  void Run(AdapterBody<T> body) override {
    goutils::log::ScopedCapture capture(mockLogger);
    exitCode = body(*this, *state->Data);
  }

  int GetExitCode() const { return exitCode; }
  /// The very record the body received and changed.
  std::shared_ptr<T> GetSavedData() const { return state->Data; }
  std::vector<std::string>& GetStages() { return stages; }
  std::vector<goutils::reflect::RawJSON>& GetAdapters() { return adapters; }
  std::shared_ptr<goutils::log::MockLogger> GetLogger() const { return mockLogger; }

  /// A new model of the data record type (name and type left empty) and the walk's error; the
  /// model is returned even when the walk failed.
  std::pair<AdapterModel, goutils::Status> GetModel() const {
    AdapterModel model = NewAdapterModel();
    goutils::Status status = parseStructTagsFromState(model, goutils::reflect::TypeOf<T>());
    return {std::move(model), std::move(status)};
  }

  void DeQueAdapters(const std::vector<goutils::reflect::RawJSON>& values) override {
    dequeAdapters(adapters, values);
  }
  void DeQueStages(const std::vector<std::string>& names) override { dequeStages(stages, names); }
  void QueueUpAdapters(const std::vector<goutils::reflect::RawJSON>& values) override {
    adapters.insert(adapters.end(), values.begin(), values.end());
  }
  void QueueUpStages(const std::vector<std::string>& names) override {
    stages.insert(stages.end(), names.begin(), names.end());
  }
};

/// An in-memory runtime over `data` (a new empty record when absent) with a fresh capturing
/// logger and empty queues.
template <class T>
std::shared_ptr<MockAdapterSDK<T>> NewMockAdapterSDK(std::shared_ptr<T> data = nullptr) {
  auto runtime = std::make_shared<MockAdapterSDK<T>>();
  runtime->state = std::make_shared<stateFile<T>>();
  runtime->state->Data = data ? std::move(data) : std::make_shared<T>();
  runtime->mockLogger = goutils::log::NewMockLogger();
  return runtime;
}

/// Registers an in-memory runtime in `mockSDK` for as long as it lives, so that `New<T>` returns
/// it; on destruction the slot holds again what it held before (an outer registration, or
/// nothing).
template <class T>
class ScopedMockSDK {
 public:
  explicit ScopedMockSDK(std::shared_ptr<MockAdapterSDK<T>> runtime) : outer_(mockSDK()) {
    RegisterMockSDK<T>(std::move(runtime));
  }
  ~ScopedMockSDK() { mockSDK() = std::move(outer_); }
  ScopedMockSDK(const ScopedMockSDK&) = delete;
  ScopedMockSDK& operator=(const ScopedMockSDK&) = delete;

 private:
  mockSDKSlot outer_;
};

}  // namespace sdk
