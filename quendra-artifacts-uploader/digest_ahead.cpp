#include "quendra-artifacts-uploader/digest_ahead.h"

#include <system_error>
#include <utility>

#include "goutils/cancel/cancel.h"
#include "goutils/fsx/fsx.h"

namespace uploader {

namespace {
// Set on a DigestAhead's thread: the digest slot keeps its one-argument form, and the real
// digest still learns that its owner no longer wants the result.
thread_local const std::atomic<bool>* currentAbandonFlag = nullptr;
}  // namespace

bool DigestAbandoned() noexcept {
  if (goutils::cancel::Requested()) return true;
  return currentAbandonFlag != nullptr && currentAbandonFlag->load(std::memory_order_relaxed);
}

DigestAhead::DigestAhead(std::string path) : path_(std::move(path)) {
  try {
    thread_ = std::thread([this] {
      currentAbandonFlag = &abandoned_;
      try {
        result_.emplace(md5HashFn(path_));
      } catch (...) {
        thrown_ = std::current_exception();
      }
      currentAbandonFlag = nullptr;
    });
  } catch (const std::system_error&) {
    // No thread to spare: Take() digests the file itself, as if there were no early digest.
  }
}

DigestAhead::~DigestAhead() {
  abandoned_ = true;
  Finish();
}

void DigestAhead::Finish() {
  if (thread_.joinable()) thread_.join();
}

goutils::Result<artifactDigest> DigestAhead::Take() {
  Finish();
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  if (result_ && *result_) {
    goutils::Result<goutils::fsx::FileIdentity> now = goutils::fsx::Stat(path_);
    if (now && *now == (*result_)->file) return std::move(*result_);
  }
  result_.reset();
  return md5HashFn(path_);
}

}  // namespace uploader
