#pragma once
// Reading and writing the state file named by the last command-line argument.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "goutils/errors/errors.h"
#include "goutils/reflect/reflect.h"

namespace sdk {

/// The process's argument vector: the program path as invoked, then its arguments. The entry
/// point sets it from main's arguments before `New` runs; tests set it directly.
std::vector<std::string>& Args();
void SetArgs(int argc, const char* const* argv);
/// Sets `Args()` from main's arguments as UTF-8 text. On Windows they are read from the wide
/// command line instead (GetCommandLineW), because main's argv there is in the ANSI code page
/// and loses the letters of a path such as C:\Builds\Ärger\capture.zip.
void SetArgsFromMain(int argc, const char* const* argv);

/// The state file path: the last element of `Args()` (the program path when there are no
/// arguments).
std::string stateFilePath();

/// The file name of the started program: the last element of its path as invoked, with both
/// "/" and "\\" separating elements and the extension kept. Without `Args()` (a caller that runs
/// an adapter in its own process) the path the process itself was started by.
std::string GetCommandName();
/// The path the process was started by, from the system rather than `Args()` ("" if unknown).
std::string ownProgramPath();

/// What the state file may hold. A state file is a few kilobytes in practice; the caps keep a
/// wrong path (a disk image, a log) or a hostile file from taking all memory at load, or at the
/// indented save, whose size grows with the nesting depth.
struct StateFileLimits {
  int64_t maxBytes = int64_t{64} << 20;
  int maxDepth = 64;  // arrays and objects inside each other, the outermost object counted
};
/// The limits in force (settable so that tests can check them on small files).
StateFileLimits& stateFileLimits();

/// The state file's bytes: a regular file ("<path> is not a regular file" otherwise, found
/// without blocking on a FIFO or a device) of at most `maxBytes` bytes.
goutils::Result<std::string> ReadStateFile(const std::string& path);

/// Decodes state file text into `target` after checking its nesting depth ("JSON nesting
/// deeper than 64 levels at byte <offset>"). Failures are the decoder's error, unwrapped.
goutils::Status DecodeStateFile(std::string_view text, goutils::reflect::Ref target);

/// Reads the whole state file and decodes it into `target`. Any failure is reported as
/// "An input json file was expected as the last argument of the adapter command, but failed to
/// read file "<path>": <cause>", wrapping the file system's or the decoder's error. `target`
/// may hold part of the file's values afterwards.
goutils::Status Load(goutils::reflect::Ref target);
template <class T>
goutils::Status Load(T& target) {
  return Load(goutils::reflect::RefTo(target));
}

/// `Load` that reads the file at its first call only and decodes those same bytes (or reports
/// the same read failure) at every later call: the start-up decodes the file twice (the Tarnel
/// log options, then the record), and a file that changes or is a stream in between must not
/// give two different states.
class stateFileLoader {
 public:
  goutils::Status Load(goutils::reflect::Ref target);

 private:
  std::optional<goutils::Result<std::string>> text_;
};

/// Encodes `record` (indented, one line feed at the end) and replaces the state file's content
/// with it atomically (see `goutils::fsx::WriteFileAtomic`: a new file beside it, flushed and
/// renamed over it, mode kept; written in place where no file can be made beside it). The
/// record is encoded first, so a record that can't be encoded leaves the file as it was, and so
/// does a failed write. Returns the encoder's or the file system's error unchanged.
goutils::Status Save(const goutils::reflect::TypeDesc& type, const void* record);
inline goutils::Status Save(goutils::reflect::Ref record) { return Save(*record.type, record.ptr); }
template <class T>
goutils::Status Save(const T& record) {
  return Save(goutils::reflect::TypeOf<T>(), &record);
}

}  // namespace sdk
