/*
 * Runs programs as children of a test and collects how they ended and what they wrote.
 * StartProgram makes a temporary folder, points the child's output at files in it and hands folder
 * and child to a RunningProgram. WaitFor polls the child and records its end in `ended_`, as Wait
 * does after a kill; Outcome then adds the files' contents and may only be called once `ended_` is
 * set.
 */
#include "testsupport/program.h"

#include <gtest/gtest.h>

#include <thread>

namespace testsupport {

using goutils::Fail;
using goutils::Result;
using namespace std::chrono_literals;

namespace {

// Leaves out inherited entries named in `changes`, then appends the changes that have a value.
// With TZ=UTC inherited, nullopt for TZ drops it and "CET" gives the single entry TZ=CET.
std::vector<std::string> ChildEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (auto& entry : internal::CurrentEnvironment()) {
    // A Windows entry such as "=C:=C:\x" gets an empty name here, so it is kept unless `changes`
    // holds an empty name.
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

}  // namespace

RunningProgram::RunningProgram(std::chrono::milliseconds timeout, std::unique_ptr<TempDir> dir)
    : timeout_(timeout), dir_(std::move(dir)) {}

RunningProgram::~RunningProgram() {
  child_.reset();  // kills a program that still runs before its output files go
}

goutils::Status RunningProgram::Signal(int signo) { return internal::SendSignal(*child_, signo); }

bool RunningProgram::Running() {
  if (ended_) return false;
  // A zero limit polls once without sleeping; an end seen here is recorded, so later calls skip
  // the poll.
  return WaitFor(0ms) == std::nullopt;
}

ProgramOutcome RunningProgram::Outcome() const {
  ProgramOutcome o = *ended_;
  o.out = Stdout();
  o.err = Stderr();
  return o;
}

std::optional<ProgramOutcome> RunningProgram::WaitFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    if (auto status = internal::Poll(*child_)) {
      ended_.emplace();
      ended_->exitCode = status->exitCode;
      ended_->signal = status->signal;
      break;
    }
    // Tested after the poll, so even a zero limit looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  return Outcome();
}

ProgramOutcome RunningProgram::Wait() {
  if (auto done = WaitFor(timeout_)) return *done;
  auto status = internal::Kill(*child_);
  ended_.emplace();
  ended_->exitCode = status.exitCode;
  ended_->signal = status.signal;
  // Set even if the program ended by itself between the last poll and the kill.
  ended_->timedOut = true;
  ADD_FAILURE() << "the program did not end within " << timeout_.count() << " ms";
  return Outcome();
}

bool RunningProgram::WaitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Stdout().find(text) != std::string::npos) return true;
    if (!Running() || std::chrono::steady_clock::now() >= deadline) {
      // The program may have written `text` after the look above and then ended, so the output is
      // read once more before giving up.
      return Stdout().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(2ms);
  }
}

std::string RunningProgram::Stdout() const { return ReadFile(dir_->Path("stdout")); }
std::string RunningProgram::Stderr() const { return ReadFile(dir_->Path("stderr")); }

Result<std::unique_ptr<RunningProgram>> StartProgram(const std::string& path,
                                                     const std::vector<std::string>& args,
                                                     ProgramOptions options) {
  auto dir = std::make_unique<TempDir>("program-output");
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = internal::Spawn(path, argv, ChildEnvironment(options.env), dir->Path("stdout"),
                               dir->Path("stderr"), options.stdoutReaderGone);
  if (!child) return Fail(child.error());
  // The constructor is private and open to this friend function, but not to std::make_unique.
  std::unique_ptr<RunningProgram> running(new RunningProgram(options.timeout, std::move(dir)));
  running->child_ = std::move(*child);
  return running;
}

ProgramOutcome RunProgram(const std::string& path, const std::vector<std::string>& args,
                          ProgramOptions options) {
  auto running = StartProgram(path, args, std::move(options));
  if (!running) {
    ADD_FAILURE() << running.error().Message();
    return {};
  }
  return (*running)->Wait();
}

}  // namespace testsupport
