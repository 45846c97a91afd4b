#include "adapter-sdk/sdk/mocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testsupport/matchers.h"

namespace sdk {
namespace {

using ::testsupport::IsOk;

using goutils::reflect::RawJSON;
using goutils::reflect::RecordBuilder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Settings {
  std::string Url;
  std::string UrlDesc() const { return "where to go"; }
  static void Describe(RecordBuilder<Settings>& r) {
    r.Name("mock.Settings").Field("Url", &Settings::Url, R"(json:"url" state:"in")").Method("UrlDesc", &Settings::UrlDesc);
  }
};
struct Data {
  Settings Server;
  int Runs = 0;
  static void Describe(RecordBuilder<Data>& r) {
    r.Name("mock.Data").Field("Server", &Data::Server, R"(json:"server")");
  }
};

TEST(MockAdapterSDKTest, RunsTheBodyInProcessAndKeepsWhatItDid) {
  auto runtime = NewMockAdapterSDK<Data>();
  runtime->state->Stages = {"Original"};
  Data* received = nullptr;
  runtime->Run([&](SDKState<Data>& queues, Data& data) {
    received = &data;
    data.Runs++;
    queues.QueueUpStages({"Build", "Test"});
    queues.DeQueStages({"test"});
    queues.QueueUpAdapters({RawJSON{R"({"a": 1})"}});
    goutils::log::Infof("ran {}", data.Runs);
    goutils::log::Fatal("still going");
    return 5;
  });
  EXPECT_EQ(runtime->GetExitCode(), 5);
  EXPECT_EQ(runtime->GetSavedData().get(), received);
  EXPECT_EQ(runtime->GetSavedData()->Runs, 1);
  EXPECT_THAT(runtime->GetStages(), ElementsAre("Build"));
  EXPECT_THAT(runtime->state->Stages, ElementsAre("Original"));
  ASSERT_EQ(runtime->GetAdapters().size(), 1u);
  EXPECT_EQ(runtime->GetAdapters()[0].text, R"({"a": 1})");
  auto logs = runtime->GetLogger()->GetLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_THAT(logs[0], HasSubstr("INFO: ran 1\n"));
  EXPECT_THAT(logs[1], HasSubstr("FATAL: still going\n"));

  // A second run keeps the effects of the first and overwrites the exit code.
  runtime->Run([](SDKState<Data>& queues, Data& data) {
    queues.QueueUpStages({"Report"});
    return data.Runs;
  });
  EXPECT_EQ(runtime->GetExitCode(), 1);
  EXPECT_THAT(runtime->GetStages(), ElementsAre("Build", "Report"));
}

TEST(MockAdapterSDKTest, GetModelHasEmptyNameAndTypeAndThePlaceholderStage) {
  auto runtime = NewMockAdapterSDK<Data>();
  auto [model, status] = runtime->GetModel();
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(model.Name, "");
  EXPECT_EQ(model.Type, "");
  EXPECT_EQ(model.Stage, "STAGE_PLACE_HOLDER");
  EXPECT_THAT(*model.Config.In, ElementsAre("server.url"));
  EXPECT_EQ(model.Model["server.url"].Description, "where to go");
}

TEST(MockAdapterSDKTest, NewReturnsTheRegisteredRuntimeUntilItIsRemoved) {
  auto runtime = NewMockAdapterSDK<Data>();
  {
    ScopedMockSDK<Data> registered(runtime);
    std::shared_ptr<AdapterSDK<Data>> got = New<Data>("name", "type");
    EXPECT_EQ(got.get(), static_cast<AdapterSDK<Data>*>(runtime.get()));
    got->Run([](SDKState<Data>&, Data&) { return 0; });
  }
  EXPECT_EQ(RegisteredMock<Data>(), nullptr);
}

}  // namespace
}  // namespace sdk
