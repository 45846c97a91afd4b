/*
 * Raises real signals in the test process and checks what gets recorded. Cases that end the
 * process or lower its limits run in a death-test child instead. The recorded signal and the
 * cancel flag are process-wide, so the fixture clears both around each test.
 */
#include "goutils/signals/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "goutils/cancel/cancel.h"

namespace {

class CancelSignalsTest : public ::testing::Test {
 protected:
  // Once per suite is enough, because Reset leaves the handlers installed.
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
    // Without this the SIGTERM row would count as a second signal, and its handler would end the
    // test process with 143.
    Clear();
    // raise returns after the handler has run on this thread, so the checks below need no wait.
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
  // SIGTERM is recorded and its handler returns; SIGINT then finds 15 stored and exits with its
  // own code, 128 + 2 = 130, not 143.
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
  goutils::signals::IgnoreWriteSignals();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Cleared first, so that EPIPE below can only come from the write.
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST(FileSizeLimitTest, WritePastTheLimitFailsInsteadOfEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = ::testing::TempDir() + "/signals_fsize_limit";
  // The lowered limit stays inside the child. Of the 8 bytes 4 fit, so the first write is short
  // and the next one fails; exit codes 10 to 13 tell which step went wrong.
  EXPECT_EXIT(
      {
        goutils::signals::IgnoreWriteSignals();
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 4;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) ::_exit(11);
        if (::write(fd, "12345678", 8) != 4) ::_exit(12);  // up to the limit
        errno = 0;
        if (::write(fd, "9", 1) != -1 || errno != EFBIG) ::_exit(13);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unlink(path.c_str());
}

}  // namespace
