// The POSIX side of fsx: descriptors, fstat, rename and fsync.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "goutils/fsx/fsx.h"

namespace goutils::fsx {

namespace {

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{
      .device = static_cast<uint64_t>(st.st_dev),
      .fileNumber = static_cast<uint64_t>(st.st_ino),
      .size = static_cast<int64_t>(st.st_size),
      .modifiedNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                       static_cast<int64_t>(st.st_mtim.tv_nsec),
  };
}

int fdOf(intptr_t handle) { return static_cast<int>(handle); }

// A descriptor that is closed on every way out unless it was closed (and checked) already.
class ownedFd {
 public:
  explicit ownedFd(int fd) : fd_(fd) {}
  ~ownedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  int get() const { return fd_; }
  /// Closes now and reports the result; EINTR counts as closed (Linux frees the descriptor).
  int closeChecked() {
    int rc = ::close(std::exchange(fd_, -1));
    return rc != 0 && errno == EINTR ? 0 : rc;
  }

 private:
  int fd_;
};

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links from `path` to the file they end at (which need not exist yet).
Result<std::string> followLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", current, errno));
    std::string target(buf.data(), static_cast<size_t>(n));
    if (target.empty()) return Fail(PathError("readlink", current, ENOENT));
    if (target.front() != '/' && current.find('/') != std::string::npos) {
      target = folderOf(current) + "/" + target;
    }
    current = std::move(target);
  }
  return Fail(PathError("open", path, ELOOP));
}

Status writeAll(int fd, const std::string& path, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    if (n == 0) return Fail(PathError("write", path, EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Truncate and write: the way a file is saved where it can't be replaced.
Status writeInPlace(const std::string& path, std::string_view data) {
  // O_NONBLOCK: a FIFO without a reader fails instead of hanging the save.
  ownedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0666));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  if (Status written = writeAll(fd.get(), path, data); !written) return written;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd.get()) != 0) {
    return Fail(PathError("sync", path, errno));
  }
  if (fd.closeChecked() != 0) return Fail(PathError("close", path, errno));
  return {};
}

std::string tempNameBeside(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::string folder = folderOf(target);
  return fmt::format("{}/.{}.tmp-{:x}-{:x}-{:x}", folder == "/" ? "" : folder, nameOf(target),
                     static_cast<unsigned>(::getpid()), counter.fetch_add(1),
                     static_cast<unsigned long long>(now) & 0xffffff);
}

// A new, empty file beside `target`, or -1 with errno set.
int createBeside(const std::string& target, std::string& tempPath) {
  for (int tries = 0; tries < 100; ++tries) {
    tempPath = tempNameBeside(target);
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Flushes the folder's entry of a renamed file. File systems that can't flush a folder say so
// with EINVAL and the like; only an input/output error means the rename may not last.
Status syncFolder(const std::string& folder) {
  ownedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  if (::fsync(fd.get()) != 0 && errno == EIO) return Fail(PathError("sync", folder, errno));
  return {};
}

}  // namespace

Result<File> OpenForRead(const std::string& path) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer or a device; it is
  // cleared again below, so reads behave as usual.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(PathError("open", path, errno));
  File file;
  file.path_ = path;
  file.handle_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  file.identity_ = identityOf(st);
  file.regular_ = S_ISREG(st.st_mode);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(PathError("open", path, errno));
  }
  return file;
}

Result<size_t> File::Read(std::span<char> buf) {
  if (handle_ == kNoHandle) return Fail(Error::Newf("read {}: file already closed", path_));
  while (true) {
    ssize_t n = ::read(fdOf(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

Result<FileIdentity> File::Query() const {
  if (handle_ == kNoHandle) return Fail(Error::Newf("stat {}: file already closed", path_));
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0) return Fail(PathError("stat", path_, errno));
  return identityOf(st);
}

void File::Close() {
  // A file open for reading has nothing left to lose when its close fails.
  if (handle_ != kNoHandle) ::close(fdOf(std::exchange(handle_, kNoHandle)));
}

Result<FileIdentity> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return identityOf(st);
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  Result<std::string> resolved = followLinks(path);
  if (!resolved) return Fail(resolved.error());
  const std::string& target = *resolved;

  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return writeInPlace(path, data);
  if (exists) {
    // A rename needs no write permission on the file itself; a file its owner made read-only
    // must still refuse the save, as an open for writing would.
    ownedFd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (probe.get() < 0) return Fail(PathError("open", path, errno));
  }

  std::string tempPath;
  ownedFd fd(createBeside(target, tempPath));
  if (fd.get() < 0) return writeInPlace(path, data);
  auto discard = [&](Error err) {
    ::unlink(tempPath.c_str());
    return Fail(std::move(err));
  };
  if (exists) {
    // The owner can only be kept by a process allowed to give files away; the mode always.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
      return discard(PathError("chmod", path, errno));
    }
  }
  if (Status written = writeAll(fd.get(), path, data); !written) return discard(written.error());
  if (::fsync(fd.get()) != 0) return discard(PathError("sync", path, errno));
  if (fd.closeChecked() != 0) return discard(PathError("close", path, errno));
  if (::rename(tempPath.c_str(), target.c_str()) != 0) {
    // E.g. a file bind-mounted on its own (EBUSY): it can only be written where it is.
    ::unlink(tempPath.c_str());
    return writeInPlace(path, data);
  }
  return syncFolder(folderOf(target));
}

}  // namespace goutils::fsx
