#pragma once
// File access with the few guarantees the program relies on: paths are UTF-8 text; a file
// opened for reading carries the identity of what was opened (not of what the path names a
// moment later); opening never blocks, so a FIFO or a device is refused instead of hanging a
// read; a whole-file read has a cap; a save replaces the file atomically.
//
// The operating-system calls live in fsx_posix.cpp and fsx_windows.cpp. Errors read
// "<operation> <path>: <reason>", e.g. "open /ci/state.json: no such file or directory".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "goutils/errors/errors.h"

namespace goutils::fsx {

/// What tells one version of a file from another: which file it is (device and file number;
/// on Windows the volume serial number and file index), its size and its modification time.
/// Two identities are equal when the same file was opened and had neither grown nor shrunk
/// nor been written to in between, as far as the file system's clock can tell.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t fileNumber = 0;
  int64_t size = 0;
  int64_t modifiedNanos = 0;  // nanoseconds since 1970 (as precise as the file system keeps it)

  bool operator==(const FileIdentity&) const = default;
};

/// A file open for reading, owned: closed when the handle goes. Move-only.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  /// Reads up to `buf.size()` bytes; 0 at the end of the file. "read <path>: <reason>".
  Result<size_t> Read(std::span<char> buf);
  /// Identity of the open file now (a fresh query of the handle, not of the path).
  Result<FileIdentity> Query() const;
  /// Identity of the file when it was opened.
  const FileIdentity& Identity() const { return identity_; }
  /// Size when opened, in bytes.
  int64_t Size() const { return identity_.size; }
  /// True for a regular file (not a directory, FIFO, socket or device).
  bool IsRegular() const { return regular_; }
  const std::string& Path() const { return path_; }
  bool IsOpen() const { return handle_ != kNoHandle; }
  /// Closes the handle now; later reads fail. Closing twice does nothing.
  void Close();

 private:
  friend Result<File> OpenForRead(const std::string& path);
  static constexpr intptr_t kNoHandle = -1;

  std::string path_;
  intptr_t handle_ = kNoHandle;  // a descriptor on POSIX, a HANDLE on Windows
  FileIdentity identity_;
  bool regular_ = false;
};

/// Opens `path` for reading without blocking on a FIFO or a device, of any kind. The identity
/// and kind come from the open handle.
Result<File> OpenForRead(const std::string& path);

/// As `OpenForRead`, but anything other than a regular file is refused (and closed at once)
/// with "<path> is not a regular file".
Result<File> OpenRegularForRead(const std::string& path);

/// The identity of the file `path` names (symbolic links followed); "stat <path>: <reason>".
Result<FileIdentity> Stat(const std::string& path);

/// Reads the whole regular file at `path`. A file of more than `maxBytes` bytes fails with
/// "read <path>: file is larger than the limit of <maxBytes> bytes" before anything is read
/// into memory (and so does one that grows past the cap while it is read).
Result<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes);

/// Replaces the content of the file at `path` by `data` so that a crash or a kill at any moment
/// leaves either the old or the new content, never a mix or a truncated file: the data is
/// written to a new file in the same folder, flushed to the disk, renamed over the target, and
/// the folder is flushed. A symbolic link is followed and its target replaced (the link stays).
/// The replaced file keeps its permission bits (and its owner where the process may set it);
/// a new file gets 0666 less the process's file-creation mask. A file that can't be opened for
/// writing (read-only to this user) is left alone and the open's error returned.
///
/// Where no file can be made beside the target (a folder that is not writable while the file
/// is), or the target can't be replaced by a rename (a file that is a mount point of its own),
/// or the target is not a regular file, the data is written in place instead: truncate, write,
/// flush. Every write, the flush and the close are checked; any failure is returned (e.g.
/// "write /ci/state.json: no space left on device") and a partly written new file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace goutils::fsx
