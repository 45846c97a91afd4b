#include "goutils/signals/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "goutils/cancel/cancel.h"

namespace {

class CancelSignalsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { goutils::signals::InstallCancelHandlers(); }
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    goutils::signals::Reset();
    goutils::cancel::Reset();
  }
};

TEST_F(CancelSignalsTest, FirstSignalCancelsTheRunAndNamesItsExitCode) {
  struct Row {
    int signal;
    int exitCode;
    const char* name;
  };
  for (const Row& row : {Row{SIGINT, 130, "SIGINT"}, Row{SIGTERM, 143, "SIGTERM"},
                         Row{SIGHUP, 129, "SIGHUP"}}) {
    SCOPED_TRACE(row.name);
    Clear();
    ASSERT_EQ(::raise(row.signal), 0);
    EXPECT_TRUE(goutils::cancel::Requested());
    EXPECT_EQ(goutils::signals::CancelSignal(), row.signal);
    EXPECT_EQ(goutils::signals::CancelExitCode(), row.exitCode);
    EXPECT_EQ(goutils::signals::CancelSignalName(), row.name);
  }
}

TEST_F(CancelSignalsTest, NoSignalNoExitCode) {
  goutils::cancel::Request();  // cancelled another way: no signal to report
  EXPECT_EQ(goutils::signals::CancelSignal(), 0);
  EXPECT_EQ(goutils::signals::CancelExitCode(), 0);
  EXPECT_EQ(goutils::signals::CancelSignalName(), "");
}

TEST_F(CancelSignalsTest, SecondSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        goutils::signals::InstallCancelHandlers();
        ::raise(SIGTERM);
        ::raise(SIGINT);
        ::sleep(5);  // never reached
        ::_exit(0);
      },
      ::testing::ExitedWithCode(130), "");
  EXPECT_FALSE(goutils::cancel::Requested());  // only the child was signalled
}

TEST(BrokenPipeTest, WriteToAPipeWithoutReaderFailsInsteadOfEndingTheProcess) {
  goutils::signals::IgnoreBrokenPipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
