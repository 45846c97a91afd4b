/*
 * Opens a regular file as a shared, mutex-guarded stream and pairs it with a progress reader that
 * is told the file's size up front.
 */
#include "adapter-sdk/apiclient/internal/upload.h"

namespace apiclient {

using goutils::Fail;
using goutils::Result;

Result<std::shared_ptr<fileStream>> fileStream::Open(const std::string& path) {
  auto file = goutils::fsx::OpenRegularForRead(path);
  if (!file) return Fail(file.error());
  return std::shared_ptr<fileStream>(new fileStream(std::move(*file)));
}

// Runs after an explicit Close() too, so closing the file twice has to stay harmless.
fileStream::~fileStream() { Close(); }

Result<size_t> fileStream::Read(std::span<char> buf) {
  std::lock_guard lock(mu_);
  return file_.Read(buf);
}

Result<int64_t> fileStream::Size() const {
  auto identity = file_.Query();
  if (!identity) return Fail(identity.error());
  return identity->size;
}

void fileStream::Close() {
  // Waits for a Read() in progress, so the file isn't closed underneath it.
  std::lock_guard lock(mu_);
  file_.Close();
}

Result<progressFile> newProgressReaderWithFile(const std::string& path, ProgressLogger logger) {
  auto file = fileStream::Open(path);
  if (!file) return Fail(file.error());
  // The size of the open file, not of whatever the path names a moment later.
  auto size = (*file)->Size();
  // Returning here drops the only reference, which closes the file.
  if (!size) return Fail(size.error());
  return progressFile{newProgressReader(*file, *size, std::move(logger)), *file};
}

}  // namespace apiclient
