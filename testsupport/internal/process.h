#pragma once
// The platform piece of the program runner: start a child with its output in two files, see
// whether it ended, signal it, kill it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "goutils/errors/errors.h"

namespace testsupport::internal {

struct ExitStatus {
  int exitCode = -1;  // -1 when it did not exit by itself
  int signal = 0;
};

struct Child;
/// Kills a child that still runs, then frees it.
struct ChildDeleter {
  void operator()(Child* child) const;
};
using ChildPtr = std::unique_ptr<Child, ChildDeleter>;

/// Starts `path` with `argv` (argv[0] included) and the environment `env` ("NAME=value"),
/// standard output and error written to the files `outPath` and `errPath`; with
/// `stdoutReaderGone` the standard output is a pipe whose reading end is already closed instead.
goutils::Result<ChildPtr> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env, const std::string& outPath,
                                const std::string& errPath, bool stdoutReaderGone);
/// The exit status when the child has ended (reaped), nullopt while it runs.
std::optional<ExitStatus> Poll(Child& child);
goutils::Status SendSignal(Child& child, int signo);
/// Ends the child at once and reaps it.
ExitStatus Kill(Child& child);
/// The environment of this process as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace testsupport::internal
