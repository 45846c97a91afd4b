#pragma once
// The artifact's digest, made on a thread of its own while the test's state is polled, so that
// when the test manager is ready for the capture the hash usually is too. Nothing of it shows:
// the digest makes no request and logs nothing, and its result (or error) is taken at the point
// where the workflow would otherwise have computed it.

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "goutils/errors/errors.h"
#include "quendra-artifacts-uploader/workflow.h"

namespace uploader {

/// Starts `md5HashFn(path)` on its own thread. One object per test, so one digest per test in
/// flight. Destroying it without Take() abandons the digest: its read loop stops at the next
/// buffer and closes the file before the destructor returns.
class DigestAhead {
 public:
  explicit DigestAhead(std::string path);
  ~DigestAhead();
  DigestAhead(const DigestAhead&) = delete;
  DigestAhead& operator=(const DigestAhead&) = delete;

  /// Waits for the early digest and returns it when the file is still the one it read.
  /// Otherwise (the file changed during the wait, the early digest failed, or its thread could
  /// not be started) the file is digested now, as it is, so the result is the one a digest made
  /// at this point would give. An exception of the digest is rethrown here.
  goutils::Result<artifactDigest> Take();

 private:
  void Finish();  // asks the digest to stop and waits for its thread

  std::string path_;
  std::atomic<bool> abandoned_{false};
  std::optional<goutils::Result<artifactDigest>> result_;
  std::exception_ptr thrown_;
  std::thread thread_;
};

/// True on the thread of an abandoned DigestAhead, and on any thread once the run is cancelled:
/// a digest asks it between reads and gives up.
bool DigestAbandoned() noexcept;

}  // namespace uploader
