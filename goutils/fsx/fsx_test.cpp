/*
 * Exercises opening, reading, identity, capped reads and saving through the public functions
 * alone, with the expectations that differ by platform taken from testsupport. Each test builds
 * its files in the fixture's folder, calls one or two fsx functions and checks the result against
 * what is then on disk. Failures are compared by message text, mostly in full, so rewording an
 * error in the library breaks tests here.
 */
#include "goutils/fsx/fsx.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "goutils/fsx/internal/fsx_testing.h"
#include "testsupport/matchers.h"
#include "testsupport/platform.h"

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

TEST_F(FsxTest, OpenNamesThePathAndTheReason) {
  const std::string missing = Path("missing.zip");
  auto file = OpenForRead(missing);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "open " + missing + ": " + testsupport::NoSuchFile());
}

TEST_F(FsxTest, OpenedFileReadsItsContentAndKnowsItsSize) {
  WriteAll(Path("a"), "hello world");
  auto file = OpenRegularForRead(Path("a"));
  ASSERT_THAT(file, IsOk());
  EXPECT_TRUE(file->IsRegular());
  EXPECT_EQ(file->Size(), 11);
  char buf[64];
  auto n = file->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "hello world");
  // The end of the file is a successful read of 0 bytes, not an error. After Close the same call
  // fails instead, so a caller can tell the two apart.
  n = file->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  file->Close();
  EXPECT_FALSE(file->Read(buf));
}

// The size is chosen so that a cut to 32 bits shows: 5 GiB + 7 is 5368709127, which would come
// back as 1073741831. Both the open handle and the lookup by path are checked.
TEST_F(FsxTest, SizeAboveFourGibibytesIsKept) {
  const std::string big = Path("sparse");
  {
    std::ofstream out(big, std::ios::binary);
  }
  fs::resize_file(big, (int64_t{5} << 30) + 7);  // sparse: no disk space is used
  auto file = OpenRegularForRead(big);
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(file->Size(), (int64_t{5} << 30) + 7);
  auto st = Stat(big);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, (int64_t{5} << 30) + 7);
}

// The file clock may count from another epoch than the system clock, so the Unix seconds are
// converted rather than passed as they are.
void SetModified(const std::string& path, time_t seconds) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

TEST_F(FsxTest, IdentityTellsVersionsOfAFileApart) {
  const std::string path = Path("artifact.zip");
  constexpr time_t kWhen = 1'700'000'000;
  struct Change {
    const char* name;
    std::function<void()> apply;
    bool same;
  };
  // Each change aims at a different part of the identity. Appending takes the size from 10 to 11,
  // the rewrite keeps 10 bytes but moves the time by 5 seconds, and the replacement matches in
  // size and time, so only the file number can differ. Both files exist at once before the rename,
  // so they can't share a number.
  const std::vector<Change> changes{
      {"nothing", [] {}, true},
      {"appended", [&] { std::ofstream(path, std::ios::app) << "x"; }, false},
      {"rewritten, same size, later", [&] {
         WriteAll(path, "9876543210");
         SetModified(path, kWhen + 5);
       }, false},
      {"replaced by another file of the same size and time", [&] {
         WriteAll(Path("other"), "0123456789");
         SetModified(Path("other"), kWhen);
         fs::rename(Path("other"), path);
       }, false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Content and time are reset for every row, so no row depends on what the one before left
    // behind.
    WriteAll(path, "0123456789");
    SetModified(path, kWhen);
    auto before = OpenRegularForRead(path);
    ASSERT_TRUE(before);
    before->Close();  // its identity stays; Windows replaces no file that is open
    change.apply();
    auto after = OpenRegularForRead(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Identity() == before->Identity(), change.same);
  }
}

TEST_F(FsxTest, IdentityIsThatOfTheOpenFileNotOfThePathLater_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("replacing a file that is open");
  const std::string path = Path("artifact.zip");
  WriteAll(path, "old");
  auto file = OpenRegularForRead(path);
  ASSERT_TRUE(file);
  WriteAll(Path("new"), "new and longer");
  fs::rename(Path("new"), path);

  // The open handle keeps the replaced file alive, so the query still sees the 3 old bytes while
  // the path already leads to the 14 new ones.
  auto now = file->Query();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, file->Identity());
  EXPECT_EQ(file->Size(), 3);
  auto byPath = Stat(path);
  ASSERT_TRUE(byPath);
  EXPECT_NE(*byPath, file->Identity());
  char buf[16];
  auto n = file->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "old");
}

TEST_F(FsxTest, WholeFileReadHasACap) {
  const std::string path = Path("state.json");
  WriteAll(path, std::string(100, 'x'));
  struct Case {
    int64_t cap;
    bool ok;
  };
  // The cap is inclusive: 100 bytes pass with a cap of 100 and fail with 99. A cap of 0 does not
  // mean unlimited.
  for (const Case& c : {Case{100, true}, Case{1000, true}, Case{99, false}, Case{0, false}}) {
    SCOPED_TRACE(c.cap);
    auto text = ReadRegularFile(path, c.cap);
    if (c.ok) {
      ASSERT_THAT(text, IsOk());
      EXPECT_EQ(text->size(), 100u);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Message(), "read " + path + ": file is larger than the limit of " +
                                            std::to_string(c.cap) + " bytes");
    }
  }
  // A huge (sparse) file is refused from its size, before anything is allocated for it. 1 GiB:
  // Wine refuses to extend a file beyond the free disk space.
  fs::resize_file(path, int64_t{1} << 30);
  auto huge = ReadRegularFile(path, 64 << 20);
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().Message(), HasSubstr("larger than the limit"));
  // The kind is reported here, not the cap: an endless device has no useful size to compare.
  EXPECT_EQ(ReadRegularFile(testsupport::kEndlessDevice, 64 << 20).error().Message(),
            std::string(testsupport::kEndlessDevice) + " is not a regular file");
}

TEST_F(FsxTest, SaveReplacesTheContentAndLeavesNothingBeside) {
  const std::string path = Path("state.json");
  WriteAll(path, std::string(5000, 'o'));
  ASSERT_TRUE(WriteFileAtomic(path, "new"));
  EXPECT_EQ(ReadAll(path), "new");
  // Saving nothing is a valid save that leaves an empty file.
  ASSERT_TRUE(WriteFileAtomic(path, ""));
  EXPECT_EQ(ReadAll(path), "");
  EXPECT_THAT(Leftovers(dir_, "state.json"), ::testing::IsEmpty());
}

// Paths are UTF-8 text; on Windows they reach the wide-character API, so a folder such as
// C:\Builds\Ärger works and the names on disk are the letters given, not their bytes.
TEST_F(FsxTest, NonASCIIPathsNameTheFilesTheySpell) {
  auto fromUTF8 = [](const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); };
  const std::u8string root8 = dir_.u8string();
  const std::string root(root8.begin(), root8.end());
  // A hex escape runs on for as long as hex digits follow. It ends here because "r" is not one; a
  // letter from a to f would be swallowed.
  const std::string folder = root + "/\xC3\x84rger";  // Ärger
  ASSERT_TRUE(fs::create_directory(fromUTF8(folder)));
  const std::string file = folder + "/capture \xE6\x97\xA5.zip";

  ASSERT_THAT(WriteFileAtomic(file, "content"), IsOk());
  auto read = ReadRegularFile(file, 1 << 20);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(*read, "content");
  auto st = Stat(file);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->size, 7);
  // The folder is listed because reading back through the same functions would also succeed if
  // they garbled the name the same way each time.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fromUTF8(folder))) {
    const std::u8string name = e.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("capture \xE6\x97\xA5.zip"));

  const std::string missing = folder + "/missing.zip";
  auto opened = OpenForRead(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "open " + missing + ": " + testsupport::NoSuchFile());
}

}  // namespace
}  // namespace goutils::fsx
