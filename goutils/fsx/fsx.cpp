/*
 * Moves ownership of open files between File objects and reads regular files into memory up to a
 * size cap.
 */
#include "goutils/fsx/fsx.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace goutils::fsx {

// The source is left with kNoHandle, so just one object owns the handle.
File::File(File&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, kNoHandle)),
      identity_(other.identity_),
      regular_(other.regular_) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, moving a file onto itself would close its own handle.
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    identity_ = other.identity_;
    regular_ = other.regular_;
  }
  return *this;
}

File::~File() { Close(); }

Result<File> OpenRegularForRead(const std::string& path) {
  Result<File> file = OpenForRead(path);
  if (!file) return file;
  // The check is made on the opened file, not on the path; on failure the local File is destroyed,
  // which calls Close.
  if (!file->IsRegular()) return Fail(Error::Newf("{} is not a regular file", path));
  return file;
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes) {
  Result<File> file = OpenRegularForRead(path);
  if (!file) return Fail(file.error());
  auto tooLarge = [&] {
    return Fail(Error::Newf("read {}: file is larger than the limit of {} bytes", path, maxBytes));
  };
  if (file->Size() > maxBytes) return tooLarge();
  std::string content;
  content.reserve(static_cast<size_t>(file->Size()));
  // One byte more than the cap is asked for, so that a file that grew since it was opened is
  // caught without reading the rest of it.
  char buf[64 * 1024];
  while (true) {
    // With a cap of 10 and 10 bytes read, room is 1: a read of 0 accepts the file, a read of 1
    // makes 11 and refuses it. Room never falls below 1, so a result of 0 means the end of the
    // file and not an empty request.
    const int64_t room = maxBytes + 1 - static_cast<int64_t>(content.size());
    const size_t want = static_cast<size_t>(std::min<int64_t>(room, sizeof buf));
    Result<size_t> n = file->Read(std::span<char>(buf, want));
    if (!n) return Fail(n.error());
    if (*n == 0) return content;
    content.append(buf, *n);
    if (static_cast<int64_t>(content.size()) > maxBytes) return tooLarge();
  }
}

}  // namespace goutils::fsx
