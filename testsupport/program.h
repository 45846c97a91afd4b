#pragma once
// Runs a built program as a child process: arguments, environment changes, its standard output
// and error captured, its exit code, a time-out, and signals to a child that still runs.
//
//   auto outcome = testsupport::RunProgram(path, {"--debug", state});
//   EXPECT_EQ(outcome.exitCode, 0);
//
//   auto child = testsupport::StartProgram(path, {"--quiet"}, ProgramOptions().Unset("TZ"));
//   ASSERT_THAT(child, IsOk());
//   (*child)->WaitForOutput("listening on");
//   (*child)->Signal(SIGTERM);
//   auto ended = (*child)->Wait();

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/errors/errors.h"
#include "testsupport/internal/process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {


struct ProgramOptions {
  /// Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  /// How long Wait() lets the program run before it is killed.
  std::chrono::milliseconds timeout{60'000};
  /// The standard output is a pipe whose reader went away before the start: every write to it
  /// fails. Stdout() is then empty.
  bool stdoutReaderGone = false;

  ProgramOptions& Set(const std::string& name, std::string value) {
    env[name] = std::move(value);
    return *this;
  }
  ProgramOptions& Unset(const std::string& name) {
    env[name] = std::nullopt;
    return *this;
  }
  ProgramOptions& Timeout(std::chrono::milliseconds limit) {
    timeout = limit;
    return *this;
  }
  ProgramOptions& StdoutReaderGone() {
    stdoutReaderGone = true;
    return *this;
  }
};

struct ProgramOutcome {
  /// The exit code; -1 when the program did not exit by itself.
  int exitCode = -1;
  /// The signal that ended the program (POSIX), else 0.
  int signal = 0;
  /// Wait() killed the program at its time-out.
  bool timedOut = false;
  std::string out;
  std::string err;
};

/// A started program. Its standard output and error go to files of its own, so a test can read
/// them while it runs; a program still running when this ends is killed.
class RunningProgram {
 public:
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  /// Sends `signo` (SIGTERM, SIGINT, ...) to the program.
  goutils::Status Signal(int signo);
  bool Running();
  /// Waits until the program ends, at most the time-out of its options; at the time-out it is
  /// killed, `timedOut` is set and the running test fails.
  ProgramOutcome Wait();
  /// Waits at most `limit` for the program to end; nullopt (and the program still running)
  /// when it has not.
  std::optional<ProgramOutcome> WaitFor(std::chrono::milliseconds limit);
  /// Waits until the standard output so far holds `text`; false when the program ended or the
  /// limit passed first.
  bool WaitForOutput(std::string_view text,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  friend goutils::Result<std::unique_ptr<RunningProgram>> StartProgram(
      const std::string&, const std::vector<std::string>&, ProgramOptions);
  RunningProgram(std::chrono::milliseconds timeout, std::unique_ptr<TempDir> dir);
  ProgramOutcome Outcome() const;

  std::chrono::milliseconds timeout_;
  std::unique_ptr<TempDir> dir_;  // the output files
  internal::ChildPtr child_;
  std::optional<ProgramOutcome> ended_;
};

/// Starts the program at `path` with `args` after its own name.
goutils::Result<std::unique_ptr<RunningProgram>> StartProgram(
    const std::string& path, const std::vector<std::string>& args = {},
    ProgramOptions options = {});
/// Starts the program at `path` and waits for its end; a program that cannot start fails the
/// running test (and gives exit code -1).
ProgramOutcome RunProgram(const std::string& path, const std::vector<std::string>& args = {},
                          ProgramOptions options = {});

}  // namespace testsupport
