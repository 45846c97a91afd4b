// The Windows side of fsx: UTF-8 paths become UTF-16 for the wide-character API; handles,
// GetFileInformationByHandle (64-bit sizes), MoveFileExW and FlushFileBuffers.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "goutils/fsx/fsx.h"
#include "goutils/wide/wide.h"

namespace goutils::fsx {

namespace {

using goutils::wide::Narrow;
using goutils::wide::Widen;

// The system's own text for a Windows error code, without its line break, e.g.
// "The system cannot find the file specified."
std::string windowsReason(DWORD code) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address here,
  // hence the cast of &text; the buffer has to go back through LocalFree.
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason;
  if (n > 0 && text != nullptr) reason = Narrow(std::wstring_view(text, n));
  if (text != nullptr) ::LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
    reason.pop_back();
  }
  // A code the system has no text for still yields a reason, e.g. "Windows error 12345".
  if (reason.empty()) reason = fmt::format("Windows error {}", code);
  return reason;
}

Error pathError(std::string_view op, std::string_view path, DWORD code) {
  return Error::Newf("{} {}: {}", op, path, windowsReason(code));
}
// Reads the thread's last error, so it has to run before another API call, closing a handle
// included, can overwrite that value.
Error pathError(std::string_view op, std::string_view path) {
  return pathError(op, path, ::GetLastError());
}

HANDLE handleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// 100-nanosecond intervals since 1601 to nanoseconds since 1970.
int64_t unixNanos(const FILETIME& t) {
  // The cast widens the high half before the shift; shifting the 32-bit field itself by 32 would
  // be undefined.
  const int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // For example, 116444736000000010 ticks lie 10 ticks after the start of 1970 and give 1000
  // nanoseconds.
  return (ticks - 116444736000000000LL) * 100;
}

// The API splits 64-bit numbers into 32-bit halves: a size with high half 1 and low half 5 is
// 4294967296 + 5 = 4294967301 bytes.
FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{
      .device = info.dwVolumeSerialNumber,
      .fileNumber = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
      .size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                   info.nFileSizeLow),
      .modifiedNanos = unixNanos(info.ftLastWriteTime),
  };
}

// A handle that is closed on every way out unless it was closed (and checked) already.
class ownedHandle {
 public:
  explicit ownedHandle(HANDLE h) : h_(h) {}
  ~ownedHandle() {
    if (valid()) ::CloseHandle(h_);
  }
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  HANDLE get() const { return h_; }
  // CreateFileW reports failure with INVALID_HANDLE_VALUE rather than null, so both count as no
  // handle.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Gives up the handle before closing it, so the destructor doesn't close it again even if
  // CloseHandle fails. Call it on a valid handle only.
  bool closeChecked() { return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0; }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens what `path` names, a folder too (so that it is told apart instead of failing).
HANDLE openExisting(const std::string& path, DWORD access) {
  // An access of 0 asks for metadata only, without the right to read the content.
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
  return ::CreateFileW(Widen(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool isRegular(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  return ::GetFileType(h) == FILE_TYPE_DISK &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

size_t lastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

bool hasDrive(const std::string& path) { return path.size() >= 2 && path[1] == ':'; }

std::string folderOf(const std::string& path) {
  size_t sep = lastSeparator(path);
  // "C:name" lies in the drive's current folder.
  if (sep == std::string::npos) return hasDrive(path) ? path.substr(0, 2) : ".";
  // A root keeps its separator: "C:\a.txt" gives "C:\", because a bare "C:" would mean the drive's
  // current folder.
  if (sep == 0 || (sep == 2 && hasDrive(path))) return path.substr(0, sep + 1);
  return path.substr(0, sep);
}

// The counterpart of folderOf: "C:a.txt" splits into "C:" and "a.txt", "d\a.txt" into "d" and
// "a.txt".
std::string nameOf(const std::string& path) {
  size_t sep = lastSeparator(path);
  if (sep == std::string::npos) return hasDrive(path) ? path.substr(2) : path;
  return path.substr(sep + 1);
}

std::string join(const std::string& folder, const std::string& name) {
  // "C:" and "a.txt" join to "C:a.txt"; a separator between them would move the file to the
  // drive's root.
  if (folder.empty() || folder.back() == '\\' || folder.back() == '/' || folder.back() == ':') {
    return folder + name;
  }
  return folder + "\\" + name;
}

// The file a symbolic link ends at, so that a save replaces the target and keeps the link.
std::string followLinks(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  ownedHandle h(openExisting(path, 0));
  if (!h.valid()) return path;
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // On success n is the length without the terminator; with too small a buffer it is the size
  // needed, so n >= buf.size() means no usable result and the given path stands.
  if (n == 0 || n >= buf.size()) return path;
  buf.resize(n);
  return Narrow(buf);
}

Status writeAll(HANDLE h, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), want, &n, nullptr)) return Fail(pathError("write", path));
    // A write that succeeds with zero bytes would repeat this loop forever, so it is turned into
    // an error.
    if (n == 0) return Fail(pathError("write", path, ERROR_WRITE_FAULT));
    data.remove_prefix(n);
  }
  return {};
}

// Truncate and write: the way a file is saved where it can't be replaced.
Status writeInPlace(const std::string& path, std::string_view data) {
  ownedHandle h(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(pathError("open", path));
  // Pipes and devices have no length to cut and no disk buffers to flush, so both steps are for
  // disk files.
  const bool onDisk = ::GetFileType(h.get()) == FILE_TYPE_DISK;
  // OPEN_ALWAYS keeps the old content and the file pointer starts at 0, so this cuts the file to
  // nothing before the write.
  if (onDisk && !::SetEndOfFile(h.get())) return Fail(pathError("truncate", path));
  if (Status written = writeAll(h.get(), path, data); !written) return written;
  if (onDisk && !::FlushFileBuffers(h.get())) return Fail(pathError("sync", path));
  if (!h.closeChecked()) return Fail(pathError("close", path));
  return {};
}

// The name lies in the target's own folder, so the later move stays a rename there. Process id,
// counter and clock keep concurrent saves apart; "a.txt" in process 500 gives ".a.txt.tmp-1f4-"
// plus the other two in hex.
std::string tempNameBeside(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return join(folderOf(target),
              fmt::format(".{}.tmp-{:x}-{:x}-{:x}", nameOf(target),
                          static_cast<unsigned>(::GetCurrentProcessId()), counter.fetch_add(1),
                          static_cast<unsigned long long>(now) & 0xffffff));
}

// A new, empty file beside `target`; an invalid handle when none can be made.
HANDLE createBeside(const std::string& target, std::string& tempPath) {
  for (int tries = 0; tries < 100; ++tries) {
    tempPath = tempNameBeside(target);
    // CREATE_NEW refuses a name that is taken, so a stranger's file is never overwritten. Sharing
    // mode 0 keeps other programs out while the file is being written.
    HANDLE h = ::CreateFileW(Widen(tempPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a taken name is worth another try; a different failure, such as a folder without write
    // permission, would just repeat.
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

Result<File> OpenForRead(const std::string& path) {
  HANDLE h = openExisting(path, GENERIC_READ);
  if (h == INVALID_HANDLE_VALUE) return Fail(pathError("open", path));
  File file;
  file.path_ = path;
  file.handle_ = reinterpret_cast<intptr_t>(h);
  // A pipe or a device has no file information: an empty identity, and not regular.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info)) {
    file.identity_ = identityOf(info);
    file.regular_ = isRegular(h, info);
  }
  return file;
}

Result<size_t> File::Read(std::span<char> buf) {
  if (handle_ == kNoHandle) return Fail(Error::Newf("read {}: file already closed", path_));
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  DWORD n = 0;
  if (!::ReadFile(handleOf(handle_), buf.data(), want, &n, nullptr)) {
    const DWORD code = ::GetLastError();
    // A pipe whose writer has gone reports an error rather than zero bytes; both mean the end of
    // the data here.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    return Fail(pathError("read", path_, code));
  }
  return static_cast<size_t>(n);
}

// Asks the open handle, not the path, so the answer is about the file that was opened even if
// another has since taken its name.
Result<FileIdentity> File::Query() const {
  if (handle_ == kNoHandle) return Fail(Error::Newf("stat {}: file already closed", path_));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handleOf(handle_), &info)) {
    return Fail(pathError("stat", path_));
  }
  return identityOf(info);
}

void File::Close() {
  // The handle is swapped out before closing, which makes a second Close do nothing.
  if (handle_ != kNoHandle) ::CloseHandle(handleOf(std::exchange(handle_, kNoHandle)));
}

Result<FileIdentity> Stat(const std::string& path) {
  ownedHandle h(openExisting(path, 0));
  if (!h.valid()) return Fail(pathError("stat", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return Fail(pathError("stat", path));
  return identityOf(info);
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string target = followLinks(path);
  const DWORD attributes = ::GetFileAttributesW(Widen(target).c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  // Opening a folder for writing fails without backup semantics, so this path produces the
  // caller's open error.
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return writeInPlace(path, data);
  if (exists) {
    // A read-only file must refuse the save, as an open for writing does.
    ownedHandle probe(::CreateFileW(Widen(target).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    if (!probe.valid()) return Fail(pathError("open", path));
    if (::GetFileType(probe.get()) != FILE_TYPE_DISK) {
      // The probe has to be closed first, since an instance of a pipe takes one client at a time
      // and the open in writeInPlace would meet it.
      probe.closeChecked();
      return writeInPlace(path, data);
    }
  }

  std::string tempPath;
  ownedHandle h(createBeside(target, tempPath));
  if (!h.valid()) return writeInPlace(path, data);
  auto discard = [&](Error err) {
    // The temporary file was opened without sharing, so it can't be deleted while this handle is
    // open. The error was built before the call, so these API calls don't disturb it.
    if (h.valid()) h.closeChecked();
    ::DeleteFileW(Widen(tempPath).c_str());
    return Fail(std::move(err));
  };
  if (Status written = writeAll(h.get(), path, data); !written) return discard(written.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file with missing content.
  if (!::FlushFileBuffers(h.get())) return discard(pathError("sync", path));
  // The handle also has to be closed before the move, because its sharing mode forbids renaming
  // the file.
  if (!h.closeChecked()) return discard(pathError("close", path));
  if (!::MoveFileExW(Widen(tempPath).c_str(), Widen(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // E.g. a file another program holds open without sharing its deletion.
    ::DeleteFileW(Widen(tempPath).c_str());
    return writeInPlace(path, data);
  }
  return {};
}

}  // namespace goutils::fsx
