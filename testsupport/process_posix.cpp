/*
 * Starts child programs with posix_spawn, then polls, signals and kills them; the second half
 * gives the POSIX form of small helpers for environment, permissions, mounts, memory and pipes.
 * Spawn hands back an owned Child whose `ended` field is the state shared by Poll, SendSignal and
 * Kill: once it is set, none of them passes the id to the system again. Whichever of Poll and Kill
 * reaps the child stores the status there, because waitpid gives it out only once.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testsupport/internal/process.h"

extern char** environ;

namespace testsupport::internal {

using goutils::Error;
using goutils::Fail;

struct Child {
  pid_t pid = -1;
  // Set once the child is reaped or there is nothing to reap. The system may then give the same
  // pid to another process, so the id must not be used after that.
  std::optional<ExitStatus> ended;
};

namespace {

// Fills only the field that applies: exit(3) gives exitCode 3 and leaves `signal` at its default,
// while death by SIGKILL sets `signal` and leaves exitCode alone.
ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// The result points into the strings of `list`, which must outlive it and stay unchanged until the
// spawn call returns.
std::vector<char*> Pointers(const std::vector<std::string>& list) {
  std::vector<char*> out;
  for (const auto& s : list) out.push_back(const_cast<char*>(s.c_str()));
  // posix_spawn finds the end of argv and envp by this null pointer.
  out.push_back(nullptr);
  return out;
}

}  // namespace

goutils::Result<ChildPtr> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env, const std::string& outPath,
                                const std::string& errPath, bool stdoutReaderGone) {
  int pipeEnds[2] = {-1, -1};
  if (stdoutReaderGone) {
    // O_CLOEXEC keeps both ends out of the new program; the duplicate that dup2 puts on its
    // standard output does not carry the flag.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
      return Fail(Error::Newf("cannot start {}: pipe: {}", path, std::strerror(errno)));
    }
    ::close(pipeEnds[0]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdoutReaderGone) {
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts with default signal handling and nothing blocked, whatever the test
  // process changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto args = Pointers(argv);
  auto envp = Pointers(env);
  // Owned from here on, so the failure returns below run ChildDeleter; they set `ended` first to
  // make its Kill a no-op.
  ChildPtr child(new Child);
  // Returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&child->pid, path.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
  if (rc != 0) {
    child->ended = ExitStatus{};  // nothing to signal or reap
    return Fail(Error::Newf("cannot start {}: {}", path, std::strerror(rc)));
  }
  if (child->pid <= 0) {
    child->ended = ExitStatus{};
    return Fail(Error::Newf("cannot start {}: no process id", path));
  }
  return child;
}

// Every call below needs a real child's id: kill() with 0 or -1 would reach the whole process
// group or every process of the user.
std::optional<ExitStatus> Poll(Child& child) {
  if (child.ended || child.pid <= 0) return child.ended;
  int status = 0;
  // With WNOHANG the result is 0 while the child runs, which matches neither branch and leaves
  // `ended` empty.
  pid_t r = ::waitpid(child.pid, &status, WNOHANG);
  if (r == child.pid) {
    child.ended = FromWaitStatus(status);
  } else if (r < 0 && errno != EINTR) {
    // No status can be had any more, for example ECHILD after a reap elsewhere; a default
    // ExitStatus stops callers from polling forever.
    child.ended = ExitStatus{};
  }
  return child.ended;
}

goutils::Status SendSignal(Child& child, int signo) {
  if (child.ended || child.pid <= 0) return Fail(Error::New("the program has already ended"));
  // A child that exited but was not polled yet is a zombie that keeps its pid, so the signal
  // cannot hit a stranger and kill() still succeeds.
  if (::kill(child.pid, signo) != 0) {
    return Fail(Error::Newf("kill {}: {}", child.pid, std::strerror(errno)));
  }
  return {};
}

ExitStatus Kill(Child& child) {
  if (child.ended) return *child.ended;
  if (child.pid <= 0) return ExitStatus{};
  ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that exited just before the SIGKILL still reports its own exit code here.
  child.ended = FromWaitStatus(status);
  return *child.ended;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void ChildDeleter::operator()(Child* child) const {
  // Returns at once if `ended` is set; otherwise the child is killed and reaped before its id is
  // lost, so no zombie stays behind.
  Kill(*child);
  delete child;
}

}  // namespace testsupport::internal

// ---- platform.h

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <ctime>

#include "testsupport/platform.h"

namespace testsupport {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  // The C library keeps the zone it has parsed; without this call localtime_r may go on using the
  // old one.
  if (name == "TZ") ::tzset();
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A variable set to the empty string gives an empty string, not nullopt.
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

std::string NoSuchFile() { return "no such file or directory"; }
// POSIX reports ENOENT for a missing file and a missing folder alike.
std::string NoSuchFolder() { return NoSuchFile(); }
std::string IsADirectory() { return "is a directory"; }
std::string AccessDenied() { return "permission denied"; }

bool SetReadOnly(const std::string& path, bool readOnly) {
  return ::chmod(path.c_str(), readOnly ? 0444 : 0644) == 0;
}

bool RunsAsRoot() { return ::geteuid() == 0; }

bool MountTmpfs(const std::string& at, const std::string& options) {
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
}
// MNT_DETACH takes the mount out of the tree at once, even while files on it are open.
void Unmount(const std::string& at) { ::umount2(at.c_str(), MNT_DETACH); }

double PeakResidentMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux counts ru_maxrss in KiB: 51200 gives 50.0.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool MakePipe(int fds[2]) { return ::pipe(fds) == 0; }

bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

}  // namespace testsupport
