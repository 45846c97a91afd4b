#pragma once
// Reading and writing the state file named by the last command-line argument.

#include <string>
#include <vector>

#include "goutils/errors/errors.h"
#include "goutils/reflect/reflect.h"

namespace sdk {

/// The process's argument vector: the program path as invoked, then its arguments. The entry
/// point sets it from main's arguments before `New` runs; tests set it directly.
std::vector<std::string>& Args();
void SetArgs(int argc, const char* const* argv);

/// The state file path: the last element of `Args()` (the program path when there are no
/// arguments).
std::string stateFilePath();

/// The file name of the started program: the last element of its path as invoked, with both
/// "/" and "\\" separating elements and the extension kept.
std::string GetCommandName();

/// Reads the whole state file and decodes it into `target`. Any failure is reported as
/// "An input json file was expected as the last argument of the adapter command, but failed to
/// read file "<path>": <cause>", wrapping the file system's or the decoder's error. `target`
/// may hold part of the file's values afterwards.
goutils::Status Load(goutils::reflect::Ref target);
template <class T>
goutils::Status Load(T& target) {
  return Load(goutils::reflect::RefTo(target));
}

/// Encodes `record` (indented, one line feed at the end) and writes it to the state file,
/// created with mode 0666 less the umask or truncated. The record is encoded before the file is
/// opened, so a record that can't be encoded leaves the file as it was. Returns the encoder's or
/// the file system's error unchanged.
goutils::Status Save(const goutils::reflect::TypeDesc& type, const void* record);
inline goutils::Status Save(goutils::reflect::Ref record) { return Save(*record.type, record.ptr); }
template <class T>
goutils::Status Save(const T& record) {
  return Save(goutils::reflect::TypeOf<T>(), &record);
}

}  // namespace sdk
