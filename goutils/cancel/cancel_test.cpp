/*
 * Checks the cancellation flag, the sleep that watches it and the clean-up exemption. The flag is
 * shared by the whole process, so each test clears it first, and a test that sets it clears it
 * again at the end.
 */
#include "goutils/cancel/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace goutils::cancel {
namespace {

using namespace std::chrono_literals;

TEST(CancelTest, SleepRunsItsCourseWithoutARequest) {
  Reset();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepFor(60ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST(CancelTest, RequestFromAnotherThreadEndsALongSleepSoon) {
  Reset();
  const auto start = std::chrono::steady_clock::now();
  std::thread canceller([] {
    std::this_thread::sleep_for(30ms);
    Request();
  });
  EXPECT_FALSE(SleepFor(30s));
  canceller.join();
  // The sleeper looks at the flag at least every 50 ms or so, so a request made after 30 ms should
  // end the 30 s sleep near 80 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(Requested());
  EXPECT_FALSE(SleepFor(1s)) << "a run that is cancelled does not sleep again";
  Reset();
  EXPECT_FALSE(Requested());
}

TEST(CancelTest, CleanupScopeGoesOnUntilItsDeadline) {
  Reset();
  Request();
  EXPECT_TRUE(ShouldStop());
  {
    CleanupScope cleanup(std::chrono::steady_clock::now() + 200ms);
    EXPECT_FALSE(ShouldStop());
    EXPECT_TRUE(SleepFor(20ms)) << "clean-up waits run while the deadline is ahead";
    EXPECT_FALSE(SleepFor(5s)) << "and end at the deadline";
    EXPECT_TRUE(ShouldStop());
  }
  EXPECT_TRUE(ShouldStop());
  Reset();
}

}  // namespace
}  // namespace goutils::cancel
