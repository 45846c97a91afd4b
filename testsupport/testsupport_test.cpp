/*
 * Tests the test helpers themselves: temporary folders, the program runner and the result
 * matchers. The runner tests start testsupport_child, whose arguments form a small script that it
 * carries out from left to right. Where a helper is meant to fail the running test,
 * EXPECT_NONFATAL_FAILURE catches that failure and checks its text, so the outer test still
 * passes.
 */
#include <signal.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testsupport/platform.h"
#include "testsupport/matchers.h"
#include "testsupport/program.h"
#include "testsupport/temp_dir.h"

namespace testsupport {
namespace {

using goutils::Error;
using goutils::Fail;
using goutils::Result;
using goutils::Status;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The child must be built into this folder before the ProgramTest cases run.
const std::string kChild = std::string(QA_BINARY_DIR) + "/tests/testsupport_child";

TEST(TempDirTest, HoldsFilesAndGoesWithItsScope) {
  std::filesystem::path root;
  {
    TempDir dir("tempdir-test");
    root = dir.Root();
    ASSERT_TRUE(std::filesystem::is_directory(root));
    // The explicit length of 3 keeps the zero byte in the content, so a write or read that stopped
    // at a terminator would show up here.
    const std::string written = dir.Write("a/b.txt", std::string("x\0y", 3));
    EXPECT_EQ(written, dir.Path("a/b.txt"));
    EXPECT_EQ(ReadFile(written), std::string("x\0y", 3));
    // Without write permission on "a", its file cannot be unlinked by an ordinary user, so the
    // final check depends on the destructor giving the permission back.
    std::filesystem::permissions(dir.Path("a"), std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_exec);
    // The same prefix is used while the first folder still exists, so only the rest of the name
    // can tell them apart.
    TempDir other("tempdir-test");
    EXPECT_NE(other.Root(), root);
  }
  EXPECT_FALSE(std::filesystem::exists(root)) << "a folder left without write permission stays";
}

TEST(ProgramTest, CapturesOutputAndExitCode) {
  auto o = RunProgram(kChild, {"out", "to stdout", "err", "to stderr", "exit", "7"});
  EXPECT_EQ(o.exitCode, 7);
  EXPECT_EQ(o.signal, 0);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.out, "to stdout\n");
  EXPECT_EQ(o.err, "to stderr\n");
}

TEST(ProgramTest, ChangesTheInheritedEnvironment) {
  ScopedEnv kept("TESTSUPPORT_KEPT", "kept");
  ScopedEnv gone("TESTSUPPORT_GONE", "gone");
  auto o = RunProgram(kChild,
                      {"env", "TESTSUPPORT_KEPT", "env", "TESTSUPPORT_GONE", "env", "TESTSUPPORT_NEW"},
                      ProgramOptions().Unset("TESTSUPPORT_GONE").Set("TESTSUPPORT_NEW", "new"));
  EXPECT_EQ(o.out, "kept\n<unset>\nnew\n");
}

TEST(ProgramTest, SignalsARunningProgram_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("signals between processes");
  auto child = StartProgram(kChild, {"out", "ready", "wait"});
  ASSERT_THAT(child, IsOk());
  // The child flushes "ready" before it sleeps, so seeing the text proves that it is up before the
  // signal is sent.
  ASSERT_TRUE((*child)->WaitForOutput("ready"));
  EXPECT_TRUE((*child)->Running());
  // The child sleeps for a minute, so 20 ms must run out first, and nullopt stands for "still
  // running".
  EXPECT_EQ((*child)->WaitFor(20ms), std::nullopt);
  ASSERT_THAT((*child)->Signal(SIGTERM), IsOk());
  auto o = (*child)->Wait();
  // A program ended by a signal has no exit code of its own: the outcome holds -1 and the signal's
  // number.
  EXPECT_EQ(o.exitCode, -1);
  EXPECT_EQ(o.signal, SIGTERM);
  EXPECT_EQ(o.out, "ready\n");
  EXPECT_FALSE((*child)->Running());
  EXPECT_THAT((*child)->Signal(SIGTERM), ErrorIs("already ended"));
}

TEST(ProgramTest, KillsAProgramPastItsTimeOut) {
  ProgramOutcome o;
  // The assignment happens inside the macro, so the outcome can still be examined after the
  // expected failure was caught.
  EXPECT_NONFATAL_FAILURE(o = RunProgram(kChild, {"wait"}, ProgramOptions().Timeout(50ms)),
                          "did not end within 50 ms");
  EXPECT_TRUE(o.timedOut);
  EXPECT_EQ(o.signal, testsupport::kKillSignal);
}

TEST(ProgramTest, ReportsAProgramThatCannotStart) {
  EXPECT_THAT(StartProgram("/nonexistent/program"), ErrorIs("cannot start /nonexistent/program"));
}

Result<int> Value() { return 1; }
Result<int> Failure() { return Fail(Error::New("open /x: no such file")); }
Status Done() { return {}; }
Status Failed() { return Fail(Error::New("boom")); }

TEST(MatchersTest, MatchResultsAndErrors) {
  EXPECT_THAT(Value(), IsOk());
  EXPECT_THAT(Done(), IsOk());
  EXPECT_THAT(std::optional<Error>(), IsOk());
  EXPECT_THAT(Failure(), Not(IsOk()));
  EXPECT_THAT(Failure(), ErrorIs("no such file"));
  EXPECT_THAT(Failure(), ErrorIs(StartsWith("open /x")));
  EXPECT_THAT(Failure(), Not(ErrorIs("permission")));
  // An empty text is part of every message, so only the success of the result can make ErrorIs
  // refuse it.
  EXPECT_THAT(Value(), Not(ErrorIs("")));
  EXPECT_THAT(Failed(), ErrorIs("boom"));
  EXPECT_THAT(Error::New("plain"), ErrorIs("plain"));
  EXPECT_THAT(std::optional<Error>(Error::New("kept")), ErrorIs("kept"));
}

TEST(MatchersTest, AFailedAssertionShowsTheError) {
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Failure(), IsOk()), "which failed with: open /x: no such file");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Failure(), ErrorIs("permission")),
                          "whose error is \"open /x: no such file\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Value(), ErrorIs("x")), "which succeeded");
}

}  // namespace
}  // namespace testsupport
