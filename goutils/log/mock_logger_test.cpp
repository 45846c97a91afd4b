/*
 * Checks the in-memory logger end to end: what goes in through log calls, with or without added
 * fields, must come out of `GetLogs` as finished lines. The fixture pins the clock and the time
 * zone, so whole lines can be compared. The tests without the fixture use the buffer alone, or a
 * logger written to by several threads at once.
 */
#include "goutils/log/mock_logger.h"

#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "goutils/log/exported.h"
#include "testsupport/platform.h"

namespace goutils::log {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class MockLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2026-12-21 09:00:00.1234 UTC
    auto at = std::chrono::sys_days{std::chrono::year(2026) / 12 / 21} + std::chrono::hours(9) +
              std::chrono::microseconds(123456);
    // Captures by value, since `at` is gone by the time an entry asks for the clock.
    mock->Base().SetClock([at] { return at; });
  }
  testsupport::ScopedEnv utc_{"TZ", "UTC0"};
  std::shared_ptr<MockLogger> mock = NewMockLogger();
};

TEST_F(MockLoggerTest, CapturesConsoleLinesWithoutColour) {
  EXPECT_THAT(mock->GetLogs(), IsEmpty());
  mock->Warn("message");
  mock->Errorf("code {}", 3);
  mock->Debug("dbg");
  mock->Log(TraceLevel, "never");
  mock->WithField("extras", "a")->Info("derived");
  // The clock's 123456 microseconds appear as .1234, so the fraction is cut after four digits;
  // rounding would give .1235. The trace entry is absent because it lies below the debug
  // threshold.
  EXPECT_THAT(mock->GetLogs(),
              ElementsAre("2026-12-21 09:00:00.1234 UTC [mock] WARNING: message\n",
                          "2026-12-21 09:00:00.1234 UTC [mock] ERROR: code 3\n",
                          "2026-12-21 09:00:00.1234 UTC [mock] DEBUG: dbg\n",
                          "2026-12-21 09:00:00.1234 UTC [mock] [a] INFO: derived\n"));
}

TEST_F(MockLoggerTest, FatalWritesAndReturns) {
  mock->Fatal("bye ", 1);
  mock->Fatalf("bye {}", 2);
  mock->WithField("k", "v")->Fatal("derived");
  // The field `k` does not show between the name and the level, unlike `extras`, whose value gets
  // brackets there.
  EXPECT_THAT(mock->GetLogs(), ElementsAre(EndsWith("[mock] FATAL: bye 1\n"),
                                           EndsWith("[mock] FATAL: bye 2\n"),
                                           EndsWith("[mock] FATAL: derived\n")));
}

TEST_F(MockLoggerTest, ResetClearsAndCapturingGoesOn) {
  mock->Info("one");
  mock->Reset();
  EXPECT_THAT(mock->GetLogs(), IsEmpty());
  mock->Info("two");
  EXPECT_THAT(mock->GetLogs(), ElementsAre(EndsWith("INFO: two\n")));
}

TEST_F(MockLoggerTest, ReturnedListKeepsItsLengthWhenMoreIsWritten) {
  mock->Info("one");
  auto first = mock->GetLogs();
  mock->Info("two");
  EXPECT_THAT(first, SizeIs(1));
  EXPECT_THAT(mock->GetLogs(), SizeIs(2));
}

TEST_F(MockLoggerTest, InstalledAsCurrentCapturesFreeFunctions) {
  ScopedLogger g(mock);
  Warnf("{}%", 50);
  Error(goutils::Error::New("broken"));
  EXPECT_THAT(mock->GetLogs(),
              ElementsAre(EndsWith("WARNING: 50%\n"), EndsWith("ERROR: broken\n")));
}

TEST(MockBufferedTest, OneElementPerWrite) {
  mockBuffered buffer;
  ASSERT_TRUE(buffer.Write("line one\nline two\n"));
  ASSERT_TRUE(buffer.Write(""));
  ASSERT_TRUE(buffer.Write(" no break "));
  EXPECT_THAT(buffer.GetLogs(), ElementsAre("line one\nline two\n", "", " no break "));
  buffer.Clear();
  EXPECT_THAT(buffer.GetLogs(), IsEmpty());
}

TEST(MockLoggerConcurrencyTest, EightWritersLoseNothing) {
  auto mock = NewMockLogger();
  constexpr int kThreads = 8, kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&mock, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2 == 0) {
          mock->Infof("writer {} entry {}", t, i);
        } else {
          // Odd entries go through a derived logger, which must end up in the same buffer.
          mock->WithField("n", i)->Infof("writer {} entry {}", t, i);
        }
        // Copies the list while other threads may be appending, so reads and writes compete for
        // the lock.
        if (i % 50 == 0) (void)mock->GetLogs();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto got = mock->GetLogs();
  ASSERT_THAT(got, SizeIs(kThreads * kPerThread));
  std::set<std::string> unique;
  for (const auto& line : got) {
    auto at = line.find("[mock] INFO: writer ");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_TRUE(line.ends_with("\n"));
    // Leaves out the timestamp, which could make a line written twice look like two. With 2400
    // lines and 2400 distinct texts, no entry is missing or doubled.
    unique.insert(line.substr(at));
  }
  EXPECT_THAT(unique, SizeIs(kThreads * kPerThread));
}

}  // namespace
}  // namespace goutils::log
