#include "quendra-artifacts-uploader/digest_ahead.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "goutils/slot/slot.h"
#include "testsupport/platform.h"
#include "testsupport/temp_dir.h"

namespace uploader {
namespace {

using namespace std::chrono_literals;

std::string Base64Of(const goutils::Result<artifactDigest>& d) {
  return d ? base64Encode(d->md5.data(), d->md5.size()) : "error: " + d.error().Message();
}

// What Take() gives when the file changed, or only appeared, while the poll waited: the digest
// of the file as it is when the test is ready, never the early one of another version.
TEST(DigestAheadTest, TakeGivesTheDigestOfTheFileAsItIsWhenTaken) {
  testsupport::TempDir temp("digest");
  const std::filesystem::path& dir = temp.Root();
  struct Case {
    std::string name;
    std::optional<std::string> before;  // content when the digest starts; none: no file yet
    std::optional<std::string> after;   // content written during the wait; none: unchanged
    std::string want;
    int wantDigests;
  } cases[] = {
      {"unchanged", "hello\n", std::nullopt, "sZRqySSS0jR8YjW00mERhA==", 1},
      {"rewritten", "hello\n", "abc", "kAFQmDzST7DWlj99KOF/cg==", 2},
      {"appeared", std::nullopt, "abc", "kAFQmDzST7DWlj99KOF/cg==", 2},
      {"never there", std::nullopt, std::nullopt, "error: open {path}: " + testsupport::NoSuchFile(),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    if (c.before) std::ofstream(path, std::ios::binary) << *c.before;
    std::atomic<int> digests{0};
    goutils::ScopedSlot<MD5HashFunc> md5(md5HashFn, [&](const std::string& p) {
      auto d = md5Hash(p);
      ++digests;
      return d;
    });
    DigestAhead ahead(path);
    while (digests == 0) std::this_thread::sleep_for(1ms);
    if (c.after) std::ofstream(path, std::ios::binary | std::ios::trunc) << *c.after;
    std::string want = c.want;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(Base64Of(ahead.Take()), want);
    EXPECT_EQ(digests, c.wantDigests);
  }
}

// An exception of the digest comes out where the digest is taken, as it did when the digest
// ran on the test's own thread.
TEST(DigestAheadTest, ExceptionOfTheDigestIsThrownByTake) {
  goutils::ScopedSlot<MD5HashFunc> md5(md5HashFn, [](const std::string&) -> goutils::Result<artifactDigest> {
    throw std::runtime_error("out of memory");
  });
  DigestAhead ahead("/nowhere");
  EXPECT_THROW(
      {
        try {
          (void)ahead.Take();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "out of memory");
          throw;
        }
      },
      std::runtime_error);
}

// Abandoned only on its own thread: other threads' digests go on.
TEST(DigestAheadTest, AbandonedOnlyOnTheThreadOfTheDroppedDigest) {
  std::atomic<bool> sawAbandoned{false};
  std::atomic<bool> started{false};
  {
    goutils::ScopedSlot<MD5HashFunc> md5(md5HashFn, [&](const std::string&) -> goutils::Result<artifactDigest> {
      started = true;
      while (!DigestAbandoned()) std::this_thread::sleep_for(1ms);
      sawAbandoned = true;
      return goutils::Fail(goutils::Error::New("abandoned"));
    });
    DigestAhead ahead("/nowhere");
    while (!started) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(DigestAbandoned());
  }  // dropped without Take(): the destructor abandons and waits
  EXPECT_TRUE(sawAbandoned);
  EXPECT_FALSE(DigestAbandoned());
}

}  // namespace
}  // namespace uploader
