#pragma once
// What tests change or ask of the operating system: environment variables, FIFOs, and whether
// POSIX-only behaviour can be checked at all. The calls live in process_posix.cpp and
// process_windows.cpp.
//
// A test of something Windows does not have (FIFOs, signals, file modes, other users) carries
// "POSIXOnly" in its name and starts with QA_SKIP_UNLESS_POSIX, so that the Windows run lists it
// as skipped with the reason instead of passing it silently.

#include <csignal>
#include <optional>
#include <string>

namespace testsupport {

#ifdef _WIN32
inline constexpr bool kPosix = false;
#else
inline constexpr bool kPosix = true;
#endif

/// A device that reads without end: /dev/zero; NUL on Windows (which reads as empty).
#ifdef _WIN32
inline constexpr const char* kEndlessDevice = "NUL";
#else
inline constexpr const char* kEndlessDevice = "/dev/zero";
#endif

/// The signal a killed program reports (SIGKILL); 0 on Windows, which has no signals.
#ifdef _WIN32
inline constexpr int kKillSignal = 0;
#else
inline constexpr int kKillSignal = 9;
#endif

/// The hang-up signal (SIGHUP); Windows has none, so a number no Windows form accepts.
#ifdef _WIN32
inline constexpr int kHangupSignal = 1;
#else
inline constexpr int kHangupSignal = SIGHUP;
#endif

/// Sets (a value) or removes (nullopt) an environment variable of this process; a change of TZ
/// also resets the C library's time zone.
void SetEnv(const std::string& name, const std::optional<std::string>& value);
/// The variable's value, nullopt when unset.
std::optional<std::string> GetEnv(const std::string& name);

/// Sets an environment variable for the scope and restores the previous state at its end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), saved_(GetEnv(name_)) {
    SetEnv(name_, value);
  }
  ~ScopedEnv() { SetEnv(name_, saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

/// The reason the system gives for a missing file ("no such file or directory" on POSIX, the
/// system's own text on Windows), and for a path whose folder is missing.
std::string NoSuchFile();
std::string NoSuchFolder();
/// The reason for opening a folder to write it ("is a directory"; Windows denies the access).
std::string IsADirectory();
/// The reason for opening a read-only file to write it ("permission denied"; on Windows the
/// system's text for a denied access).
std::string AccessDenied();

/// Makes the file at `path` read-only (mode 0444; the read-only attribute on Windows) or
/// writable again (0644, the attribute cleared); false when it cannot.
bool SetReadOnly(const std::string& path, bool readOnly);

/// Whether this process runs as root, to whom file modes mean nothing; never on Windows.
bool RunsAsRoot();

/// Mounts a tmpfs with `options` ("size=64k") at the folder `at`; false (errno set) when it
/// cannot, always on Windows. Unmount detaches it again.
bool MountTmpfs(const std::string& at, const std::string& options);
void Unmount(const std::string& at);

/// The most memory this process has held resident so far, in MiB.
double PeakResidentMiB();

/// Makes an anonymous pipe: fds[0] reads, fds[1] writes (binary on Windows). False on failure.
bool MakePipe(int fds[2]);

/// Makes a FIFO at `path` (mode 0600); false (errno set) when it cannot. POSIX only.
bool MakeFifo(const std::string& path);

}  // namespace testsupport

#define QA_SKIP_UNLESS_POSIX(what) \
  if (!::testsupport::kPosix) GTEST_SKIP() << "POSIX only: " << (what)
