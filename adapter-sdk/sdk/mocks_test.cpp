/*
 * Runs adapter bodies inside the test process and checks what the in-memory runtime has kept
 * afterwards: exit code, data record, queues and captured log lines. Most tests build a runtime,
 * hand it a lambda as the body and then read the results through the runtime's getters. Other
 * tests register a runtime so that `New` finds it, and check that the earlier registration returns
 * at the end of the scope. The threaded tests use promises and joins to fix the order of events,
 * so their results do not depend on timing.
 */
#include "adapter-sdk/sdk/mocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "adapter-sdk/sdk/sdk_testing.h"
#include "testsupport/matchers.h"

namespace sdk {
namespace {

using ::testsupport::IsOk;

using goutils::reflect::RawJSON;
using goutils::reflect::RecordBuilder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The description of `Url` comes from the method named after the field plus "Desc", which has to
// be registered with `Method` as well as defined.
struct Settings {
  std::string Url;
  std::string UrlDesc() const { return "where to go"; }
  static void Describe(RecordBuilder<Settings>& r) {
    r.Name("mock.Settings").Field("Url", &Settings::Url, R"(json:"url" state:"in")").Method("UrlDesc", &Settings::UrlDesc);
  }
};
struct Data {
  Settings Server;
  // Left out of `Describe`, so the model walk does not see it; a leaf directly in the root record
  // would make `GetModel` fail.
  int Runs = 0;
  static void Describe(RecordBuilder<Data>& r) {
    r.Name("mock.Data").Field("Server", &Data::Server, R"(json:"server")");
  }
};

TEST(MockAdapterSDKTest, RunsTheBodyInProcessAndKeepsWhatItDid) {
  auto runtime = NewMockAdapterSDK<Data>();
  // Stages of the state record, set to a value of their own to show that the body's queue calls
  // leave them alone.
  runtime->state->Stages = {"Original"};
  Data* received = nullptr;
  runtime->Run([&](SDKState<Data>& queues, Data& data) {
    received = &data;
    data.Runs++;
    queues.QueueUpStages({"Build", "Test"});
    // Matching ignores case: "test" removes "Test" and leaves "Build".
    queues.DeQueStages({"test"});
    queues.QueueUpAdapters({RawJSON{R"({"a": 1})"}});
    goutils::log::Infof("ran {}", data.Runs);
    // Returns here because the capturing logger takes the line; the exit code 5 below proves that
    // the body went on to its end.
    goutils::log::Fatal("still going");
    return 5;
  });
  EXPECT_EQ(runtime->GetExitCode(), 5);
  // Compares addresses, not values: the body must work on the runtime's own record, not on a copy.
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
    // `Runs` is still 1 from the first run, so the exit code changes from 5 to 1.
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
  // The name joins the JSON names along the path: "server" from `Data`, then "url" from
  // `Settings`.
  EXPECT_THAT(*model.Config.In, ElementsAre("server.url"));
  EXPECT_EQ(model.Model["server.url"].Description, "where to go");
}

TEST(MockAdapterSDKTest, NewReturnsTheRegisteredRuntimeUntilItIsRemoved) {
  auto runtime = NewMockAdapterSDK<Data>();
  {
    ScopedMockSDK<Data> registered(runtime);
    std::shared_ptr<AdapterSDK<Data>> got = New<Data>("name", "type");
    // The runtime has two base classes, so the cast gives the address of its `AdapterSDK` part,
    // which is what `New` returns.
    EXPECT_EQ(got.get(), static_cast<AdapterSDK<Data>*>(runtime.get()));
    got->Run([](SDKState<Data>&, Data&) { return 0; });
  }
  EXPECT_EQ(RegisteredMock<Data>(), nullptr);
}

// The messages of captured console lines ("... INFO: text\n" gives "text").
std::vector<std::string> Messages(const goutils::log::MockLogger& logger) {
  // For "INFO: a1\n" the separator is at 4 and the size is 9, so 2 characters are taken from
  // position 6: "a1". The first ": " counts, so the text before the level must not contain one,
  // while the message itself may.
  std::vector<std::string> out;
  for (const auto& line : logger.GetLogs()) {
    auto at = line.find(": ");
    out.push_back(line.substr(at + 2, line.size() - at - 3));
  }
  return out;
}

TEST(MockAdapterSDKTest, RegistrationsNestAndRestoreTheOuterOne) {
  auto outer = NewMockAdapterSDK<Data>();
  auto inner = NewMockAdapterSDK<Data>();
  {
    ScopedMockSDK<Data> registeredOuter(outer);
    {
      ScopedMockSDK<Data> registeredInner(inner);
      EXPECT_EQ(New<Data>("name", "type").get(), static_cast<AdapterSDK<Data>*>(inner.get()));
    }
    // The inner registration has ended by now, so its destructor has put the outer runtime back in
    // the slot.
    EXPECT_EQ(New<Data>("name", "type").get(), static_cast<AdapterSDK<Data>*>(outer.get()));
  }
  EXPECT_EQ(RegisteredMock<Data>(), nullptr);
}

// Run A starts, run B starts on another thread while A runs, A ends first, then B: each keeps
// its own lines, and the process's logger is what it was before either started.
TEST(MockAdapterSDKTest, OverlappingRunsCaptureTheirOwnLines) {
  auto processLogger = goutils::log::NewMockLogger();
  goutils::log::ScopedLogger installed(processLogger);
  auto a = NewMockAdapterSDK<Data>();
  auto b = NewMockAdapterSDK<Data>();
  // These fix the order a1, b1, a2, end of A, b2. So A logs once after the newer run has begun,
  // and B logs once after the older run has ended.
  std::promise<void> aStarted, bStarted, aEnded;
  std::thread runA([&] {
    a->Run([&](SDKState<Data>&, Data&) {
      goutils::log::Infof("a1");
      aStarted.set_value();
      bStarted.get_future().wait();
      goutils::log::Infof("a2");
      return 0;
    });
    // Set after `Run` has returned, so A's capture is already gone when B logs "b2".
    aEnded.set_value();
  });
  std::thread runB([&] {
    aStarted.get_future().wait();
    b->Run([&](SDKState<Data>&, Data&) {
      goutils::log::Infof("b1");
      bStarted.set_value();
      aEnded.get_future().wait();
      goutils::log::Infof("b2");
      return 0;
    });
  });
  runA.join();
  runB.join();
  EXPECT_THAT(Messages(*a->GetLogger()), ElementsAre("a1", "a2"));
  EXPECT_THAT(Messages(*b->GetLogger()), ElementsAre("b1", "b2"));
  EXPECT_EQ(goutils::log::CurrentShared(), processLogger);
  // With both captures gone, a line reaches the process's logger again, and it is the first one to
  // do so.
  goutils::log::Infof("after");
  EXPECT_THAT(Messages(*processLogger), ElementsAre("after"));
}

TEST(MockAdapterSDKTest, ParallelRunsEachKeepTheLinesOfTheirThread) {
  auto processLogger = goutils::log::NewMockLogger();
  goutils::log::ScopedLogger installed(processLogger);
  constexpr int kRuns = 8, kLines = 50;
  std::vector<std::shared_ptr<MockAdapterSDK<Data>>> runtimes;
  // The vector is filled before any thread starts, because growing it could move the elements that
  // the threads index.
  for (int i = 0; i < kRuns; ++i) runtimes.push_back(NewMockAdapterSDK<Data>());
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // `i` is copied because the loop changes it while the threads run; the body's reference then
    // points at the thread's own copy.
    threads.emplace_back([&, i] {
      runtimes[i]->Run([&](SDKState<Data>&, Data&) {
        for (int n = 0; n < kLines; ++n) goutils::log::Infof("run {} line {}", i, n);
        return 0;
      });
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    std::vector<std::string> expected;
    for (int n = 0; n < kLines; ++n) expected.push_back(fmt::format("run {} line {}", i, n));
    EXPECT_EQ(Messages(*runtimes[i]->GetLogger()), expected) << "run " << i;
  }
  EXPECT_THAT(processLogger->GetLogs(), IsEmpty());
  EXPECT_EQ(goutils::log::CurrentShared(), processLogger);
}

TEST(MockAdapterSDKTest, ThreadsOfTheOnlyRunLogIntoItsCapture) {
  auto runtime = NewMockAdapterSDK<Data>();
  runtime->Run([](SDKState<Data>&, Data&) {
    // Joined inside the body, so the worker logs while the capture is still in place.
    std::thread([] { goutils::log::Infof("from a worker"); }).join();
    return 0;
  });
  EXPECT_THAT(Messages(*runtime->GetLogger()), ElementsAre("from a worker"));
}

TEST(MockAdapterSDKTest, TheCapturingLoggerGoesWithTheRuntime) {
  std::weak_ptr<goutils::log::MockLogger> captured;
  {
    auto runtime = NewMockAdapterSDK<Data>();
    // A weak pointer watches the logger without keeping it alive; the shared pointer returned by
    // `GetLogger` is gone at the end of this statement.
    captured = runtime->GetLogger();
    runtime->Run([](SDKState<Data>&, Data&) {
      goutils::log::Infof("kept only while the runtime lives");
      return 0;
    });
  }
  EXPECT_TRUE(captured.expired()) << "the capturing logger outlived its runtime";
}

// A caller that runs an adapter in its own process never set the arguments: the model names the
// program that runs.
TEST(MockAdapterSDKTest, ModelCommandIsTheRunningProgramWithoutArguments) {
  // With no arguments, `GetCommandName` falls back to `ownProgramPath`.
  testing::ScopedArgs none({});
  auto [model, status] = NewMockAdapterSDK<Data>()->GetModel();
  ASSERT_THAT(status, IsOk());
  // The file name as started, extension kept (".exe" on Windows).
  EXPECT_THAT(model.Config.Command,
              ElementsAre(::testing::AnyOf("adapter_sdk_test", "adapter_sdk_test.exe")));
}

}  // namespace
}  // namespace sdk
