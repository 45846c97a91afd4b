// The POSIX behaviour of fsx: FIFOs and devices, permission bits, symbolic links, file-size
// limits, other users and mounts, none of which Windows has in this form.
#include "goutils/fsx/fsx.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "goutils/fsx/internal/fsx_testing.h"
#include "testsupport/platform.h"
#include "testsupport/matchers.h"
#include "testsupport/temp_dir.h"

namespace goutils::fsx {
namespace {

using ::testsupport::IsOk;
using testing::FsxTest;
using testing::Leftovers;
using testing::ReadAll;
using testing::WriteAll;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}


// Each of these would block a plain open or read for ever (FIFO) or stream without end.
TEST_F(FsxTest, OnlyRegularFilesAreOpenedAndNothingBlocks) {
  const std::string fifo = Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"),
                                  dir_.string()}) {
    SCOPED_TRACE(path);
    auto opening = std::async(std::launch::async, [&] { return OpenRegularForRead(path); });
    if (opening.wait_for(10s) != std::future_status::ready) {
      // Release the blocked open by becoming the FIFO's writer, then fail.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      opening.wait();
      if (w >= 0) ::close(w);
      FAIL() << "opening " << path << " blocked";
    }
    auto file = opening.get();
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message(), path + " is not a regular file");
  }
  // Any kind may be opened on purpose; the FIFO then reads as usual, without O_NONBLOCK.
  auto any = OpenForRead(fifo);
  ASSERT_THAT(any, IsOk());
  EXPECT_FALSE(any->IsRegular());
}

TEST_F(FsxTest, SaveKeepsTheModeAndCreatesWithTheMask) {
  const std::string kept = Path("kept.json");
  WriteAll(kept, "old");
  fs::permissions(kept, fs::perms(0640));
  ASSERT_TRUE(WriteFileAtomic(kept, "new"));
  EXPECT_EQ(ModeOf(kept), 0640u);

  const mode_t oldMask = ::umask(027);
  auto created = WriteFileAtomic(Path("created.json"), "new");
  ::umask(oldMask);
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(ModeOf(Path("created.json")), 0640u);
  EXPECT_EQ(ReadAll(Path("created.json")), "new");
}

TEST_F(FsxTest, SaveFollowsSymbolicLinksAndReplacesTheirTarget) {
  fs::create_directories(dir_ / "real" / "deeper");
  WriteAll(dir_ / "real" / "deeper" / "state.json", "old");
  fs::permissions(dir_ / "real" / "deeper" / "state.json", fs::perms(0600));
  // A relative link to a relative link, each resolved from its own folder.
  fs::create_symlink("deeper/state.json", dir_ / "real" / "hop.json");
  fs::create_symlink("real/hop.json", dir_ / "link.json");

  ASSERT_TRUE(WriteFileAtomic(Path("link.json"), "new"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "real" / "hop.json"));
  EXPECT_EQ(ReadAll(dir_ / "real" / "deeper" / "state.json"), "new");
  EXPECT_EQ(ModeOf(dir_ / "real" / "deeper" / "state.json"), 0600u);
  EXPECT_THAT(Leftovers(dir_ / "real" / "deeper", "state.json"), ::testing::IsEmpty());

  // A link to a file that does not exist yet creates the file where the link points.
  fs::create_symlink("fresh.json", dir_ / "dangling.json");
  ASSERT_TRUE(WriteFileAtomic(Path("dangling.json"), "made"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.json"));
  EXPECT_EQ(ReadAll(dir_ / "fresh.json"), "made");
}

TEST_F(FsxTest, SaveToAFullDeviceReportsTheFailure) {
  auto saved = WriteFileAtomic("/dev/full", "some state");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "write /dev/full: no space left on device");
}

TEST_F(FsxTest, SaveToAFifoWithoutReaderFailsInsteadOfBlocking) {
  const std::string fifo = Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // More than a pipe holds: a blocking write would wait for a reader for ever.
  auto saving = std::async(std::launch::async,
                           [&] { return WriteFileAtomic(fifo, std::string(1 << 20, 'x')); });
  if (saving.wait_for(10s) != std::future_status::ready) {
    int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    char sink[65536];
    while (saving.wait_for(10ms) != std::future_status::ready) (void)::read(r, sink, sizeof sink);
    ::close(r);
    FAIL() << "the save blocked";
  }
  auto saved = saving.get();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "write " + fifo + ": resource temporarily unavailable");
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

// A write past the file size limit fails like a write to a full disk (EFBIG instead of
// ENOSPC); the limit needs no privileges, so the atomic path's checks are tested everywhere.
TEST_F(FsxTest, SaveThatCannotBeWrittenWholeKeepsTheOldFile) {
  const std::string path = Path("state.json");
  WriteAll(path, "old state");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = WriteFileAtomic(path, std::string(100'000, 'n'));
    _exit(saved ? 0 : saved.error().Message() == "write " + path + ": file too large" ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "0: success reported, 4: another error";
  EXPECT_EQ(ReadAll(path), "old state");
  EXPECT_THAT(Leftovers(dir_, "state.json"), ::testing::IsEmpty());
}

// Runs `body` in a child process as the unprivileged user "nobody" when the test runs as root
// (root may create files in any folder, so the folder's permissions would mean nothing), or as
// the current user otherwise. Returns the child's exit code.
int RunUnprivileged(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      _exit(100);
    }
    _exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(FsxTest, SaveWritesInPlaceWhereNoFileCanBeMadeBesideIt) {
  const std::string path = Path("state.json");
  WriteAll(path, "old");
  fs::permissions(path, fs::perms(0666));
  fs::permissions(dir_, fs::perms(0555));  // readable and searchable, not writable
  const int code = RunUnprivileged([&] {
    auto saved = WriteFileAtomic(path, "new state");
    return saved ? 0 : 1;
  });
  fs::permissions(dir_, fs::perms(0700));
  ASSERT_NE(code, 100) << "could not become an unprivileged user";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadAll(path), "new state");
  EXPECT_THAT(Leftovers(dir_, "state.json"), ::testing::IsEmpty());
}

TEST_F(FsxTest, SaveRefusesAFileThatIsReadOnlyToTheUser) {
  const std::string path = Path("state.json");
  WriteAll(path, "old");
  fs::permissions(path, fs::perms(0444));
  fs::permissions(dir_, fs::perms(0777));  // the folder would allow a rename over the file
  const int code = RunUnprivileged([&] {
    auto saved = WriteFileAtomic(path, "new state");
    if (saved) return 0;
    return saved.error().Message() == "open " + path + ": permission denied" ? 1 : 2;
  });
  fs::permissions(dir_, fs::perms(0700));
  ASSERT_NE(code, 100) << "could not become an unprivileged user";
  EXPECT_EQ(code, 1) << "0: saved, 2: another error";
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_THAT(Leftovers(dir_, "state.json"), ::testing::IsEmpty());
}

// Mounting needs root; as another user there is nothing to test here.
class FsxMountTest : public FsxTest {
 protected:
  void SetUp() override {
    FsxTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    FsxTest::TearDown();
  }
  bool Mount(const char* source, const std::string& target, const char* type,
             unsigned long flags, const char* options) {
    if (::mount(source, target.c_str(), type, flags, options) != 0) return false;
    mounts_.push_back(target);
    return true;
  }
  std::vector<std::string> mounts_;
};

TEST_F(FsxMountTest, SaveToAFullDiskReportsTheFailureAndKeepsTheOldFile_NeedsRoot) {
  fs::create_directories(dir_ / "small");
  if (!Mount("tmpfs", (dir_ / "small").string(), "tmpfs", 0, "size=64k")) {
    GTEST_SKIP() << "no tmpfs could be mounted here: " << std::strerror(errno);
  }
  const std::string path = (dir_ / "small" / "state.json").string();
  WriteAll(path, "old state");
  auto saved = WriteFileAtomic(path, std::string(1 << 20, 'n'));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "write " + path + ": no space left on device");
  EXPECT_EQ(ReadAll(path), "old state");
  EXPECT_THAT(Leftovers(dir_ / "small", "state.json"), ::testing::IsEmpty());
}

TEST_F(FsxMountTest, SaveWritesInPlaceWhenTheFileIsAMountOfItsOwn_NeedsRoot) {
  // How a container often gets its state file: the file alone, bind-mounted.
  const std::string outside = Path("outside.json");
  const std::string inside = Path("inside.json");
  WriteAll(outside, "old");
  WriteAll(inside, "");
  if (!Mount(outside.c_str(), inside, nullptr, MS_BIND, nullptr)) {
    GTEST_SKIP() << "no bind mount could be made here: " << std::strerror(errno);
  }
  auto saved = WriteFileAtomic(inside, "new state");
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(ReadAll(outside), "new state");
  EXPECT_THAT(Leftovers(dir_, "inside.json"), ::testing::ElementsAre("outside.json"));
}

}  // namespace
}  // namespace goutils::fsx
