/*
 * Lowers the real soft limit of the test process, raises it again through the function and
 * compares the result with what the system reports.
 */
#include "goutils/fdlimit/fdlimit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

// Lowers the soft limit for the test and puts it back afterwards.
class OpenFilesLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  struct rlimit saved_ {};
};

TEST_F(OpenFilesLimitTest, SoftLimitIsRaisedToTheHardLimit) {
  // With a hard limit of 256 the lowered soft limit would equal it, leaving nothing to raise, and
  // the last check against 256 would fail.
  if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max <= 256) {
    GTEST_SKIP() << "hard limit too low to lower the soft limit below it";
  }
  struct rlimit lowered = saved_;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = goutils::fdlimit::RaiseOpenFilesLimit();
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_EQ(raised->before, 256u);
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(raised->after, now.rlim_cur);
  // Under an unlimited hard limit the function may settle for its ceiling, so equality is expected
  // only for a finite one.
  if (saved_.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, saved_.rlim_max);
  }
  EXPECT_GT(now.rlim_cur, 256u);

  // At the hard limit already: nothing changes.
  auto again = goutils::fdlimit::RaiseOpenFilesLimit();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->before, again->after);
}

}  // namespace
