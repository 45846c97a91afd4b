// The built program and its state file under bad conditions: files that are not regular files,
// files too large or too deep to load, saves that can't be written whole, a folder where no
// file can be made, and kill -9 in the middle of the save. Each row checks the exit code, the
// logged error and what is left in the state file. What needs another user, a mount, a signal
// or file modes is POSIX only (so named); the rest runs on Windows as well.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "goutils/quote/quote.h"
#include "testsupport/platform.h"
#include "testsupport/program.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kLoadFailure =
    "An input json file was expected as the last argument of the adapter command, but failed to "
    "read file ";

using testsupport::ProgramOutcome;
using testsupport::ReadFile;
using testsupport::WriteFile;

class StateFileEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(tmp_.Root(), fs::perms(0755));  // reachable by an unprivileged run
    dir_ = tmp_.Root() / "ci";
    fs::create_directories(dir_);
    statePath_ = (dir_ / "state.json").string();
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) testsupport::Unmount(*it);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::all, ec);
  }

  // The program, or `prefix` (setpriv, prlimit) running it.
  static ProgramOutcome Run(const std::vector<std::string>& args,
                            std::vector<std::string> prefix = {}) {
    if (prefix.empty()) return testsupport::RunProgram(UPLOADER_PROGRAM, args);
    const std::string runner = prefix.front();
    prefix.erase(prefix.begin());
    prefix.push_back(UPLOADER_PROGRAM);
    prefix.insert(prefix.end(), args.begin(), args.end());
    return testsupport::RunProgram(runner, prefix);
  }

  // A state with nothing to upload: the run is the load and the save.
  static json IdleState(json adapters = json::array()) {
    return {{"data", {{"quendra", {{"serverUrl", "http://127.0.0.1:9"}}}}},
            {"adapters", std::move(adapters)},
            {"stages", {"upload"}}};
  }

  // Names in the state file's folder other than the state file: what a save left behind.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "state.json") names.push_back(e.path().filename().string());
    }
    return names;
  }

  bool MountTmpfs(const fs::path& at, const char* options) {
    if (!testsupport::MountTmpfs(at.string(), options)) return false;
    mounts_.push_back(at.string());
    return true;
  }

  testsupport::TempDir tmp_{"uploader-state"};
  fs::path dir_;
  std::string statePath_;
  std::vector<std::string> mounts_;
};

// The run as the unprivileged user "nobody" when the suite runs as root: permissions mean
// nothing to root, which may write into any folder and any file.
std::vector<std::string> Unprivileged() {
  if (!testsupport::RunsAsRoot()) return {};
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// The start-up failure a load refusal ends with: exit code 1 and one line that names the file as
// the program quotes it.
void ExpectLoadRefused(const ProgramOutcome& run, const std::string& path, const std::string& cause) {
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, std::string(kLoadFailure) + goutils::Quote(path) + ": " + cause + "\n");
}

struct LoadRow {
  std::string name, path, cause;
};

void ExpectEachLoadRefusedQuickly(const std::vector<LoadRow>& rows) {
  for (const LoadRow& row : rows) {
    SCOPED_TRACE(row.name);
    const auto started = std::chrono::steady_clock::now();
    ProgramOutcome run = testsupport::RunProgram(UPLOADER_PROGRAM, {row.path});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ExpectLoadRefused(run, row.path, row.cause);
  }
}

TEST_F(StateFileEndToEndTest, StateFilesThatCannotBeLoadedEndWithOneAndStayUntouched) {
  // Sparse where the file system allows it: just over the 64 MiB cap.
  const std::string huge = (dir_ / "huge.json").string();
  WriteFile(huge, IdleState().dump());
  fs::resize_file(huge, (std::uintmax_t{64} << 20) + 1);
  // 60 000 levels in 120 KB, which indented would take gigabytes.
  const std::string deep = (dir_ / "deep.json").string();
  WriteFile(deep, R"({"adapters": [)" + std::string(60'000, '[') + std::string(60'000, ']') + "]}");
  const std::string deepText = ReadFile(deep);
  const std::string missing = (dir_ / "missing.json").string();
  const std::string device = testsupport::kEndlessDevice;

  ExpectEachLoadRefusedQuickly({
      {"endless device", device, device + " is not a regular file"},
      {"folder", dir_.string(), dir_.string() + " is not a regular file"},
      {"over the size cap", huge, "read " + huge + ": file is larger than the limit of 67108864 bytes"},
      {"nested too deep", deep, "JSON nesting deeper than 64 levels at byte 76"},
      {"missing", missing, "open " + missing + ": " + testsupport::NoSuchFile()},
  });
  EXPECT_EQ(fs::file_size(huge), (std::uintmax_t{64} << 20) + 1);
  EXPECT_EQ(ReadFile(deep), deepText);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(StateFileEndToEndTest, FifosAndDevicesAreNotLoaded_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("FIFOs and /dev/urandom");
  const std::string fifo = (dir_ / "state.fifo").string();
  ASSERT_TRUE(testsupport::MakeFifo(fifo)) << std::strerror(errno);
  ExpectEachLoadRefusedQuickly({
      {"FIFO without a writer", fifo, fifo + " is not a regular file"},
      {"random device", "/dev/urandom", "/dev/urandom is not a regular file"},
  });
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
}

TEST_F(StateFileEndToEndTest, SavedStateReplacesTheFileKeepsItsModeAndFollowsALink_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("file modes and symbolic links made without privileges");
  fs::create_directories(dir_ / "real");
  const fs::path target = dir_ / "real" / "state.json";
  WriteFile(target, IdleState({{{"step", "scan"}}}).dump(2));
  fs::permissions(target, fs::perms(0640));
  fs::create_symlink("real/state.json", statePath_);

  ProgramOutcome run = Run({statePath_});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(fs::is_symlink(statePath_));
  json saved = json::parse(ReadFile(target));
  EXPECT_EQ(saved["adapters"], json::array({{{"step", "scan"}}}));
  EXPECT_EQ(saved["stages"], json::array({"upload"}));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  EXPECT_THAT(Leftovers(), ::testing::ElementsAre("real"));
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(dir_ / "real"), {}),
              ::testing::ElementsAre(target));
}

// The save of a file that can't be written whole: RLIMIT_FSIZE makes every write past 4 KiB
// fail (EFBIG), the same path through the code as a full disk, and needs no privileges.
TEST_F(StateFileEndToEndTest, SaveThatCannotBeWrittenWholeEndsWithOneAndKeepsTheOldFile_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("a file size limit (prlimit) and SIGXFSZ");
  const std::string original = IdleState({{{"note", std::string(8000, 'a')}}}).dump(2);
  WriteFile(statePath_, original);
  // SIGXFSZ ignored (an ignored signal stays ignored across exec): the failed write must come
  // back as an error, the way a full disk's does, not end the process.
  ProgramOutcome run = Run({statePath_}, {"/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh",
                                          "/usr/bin/prlimit", "--fsize=4096", "--"});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "write " + statePath_ + ": file too large\n");
  EXPECT_EQ(ReadFile(statePath_), original);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_F(StateFileEndToEndTest, SaveToAFullDiskEndsWithOneAndKeepsTheOldFile_NeedsRoot_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("mounting a small file system");
  if (!testsupport::RunsAsRoot()) GTEST_SKIP() << "mounting a small file system needs root";
  if (!MountTmpfs(dir_, "size=64k")) GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
  // 40 KB loads, but the new copy does not fit beside the old one.
  const std::string original = IdleState({{{"note", std::string(40'000, 'a')}}}).dump(2);
  WriteFile(statePath_, original);
  ProgramOutcome run = Run({statePath_});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "write " + statePath_ + ": no space left on device\n");
  EXPECT_EQ(ReadFile(statePath_), original);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

// Where the folder is not writable but the file is, the file is written in place.
TEST_F(StateFileEndToEndTest, ReadOnlyFolderWithAWritableFileIsSavedInPlace_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("folder permissions (a read-only folder on Windows still takes new files)");
  const std::string original = IdleState({{{"step", "scan"}}}).dump(2);
  WriteFile(statePath_, original);
  fs::permissions(statePath_, fs::perms(0666));
  fs::permissions(dir_, fs::perms(0555));
  ProgramOutcome run = Run({statePath_}, Unprivileged());
  fs::permissions(dir_, fs::perms(0755));
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(json::parse(ReadFile(statePath_))["adapters"], json::array({{{"step", "scan"}}}));
  EXPECT_NE(ReadFile(statePath_), original);
  EXPECT_EQ(fs::status(statePath_).permissions(), fs::perms(0666));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

// A read-only state file (mode 0444; the read-only attribute on Windows) is not replaced, even
// though a rename in its folder would be allowed: the save fails, the exit code is 1 and the
// file keeps its bytes.
TEST_F(StateFileEndToEndTest, ReadOnlyStateFileIsNotReplacedAndEndsWithOne) {
  const std::string original = IdleState({{{"step", "scan"}}}).dump(2);
  WriteFile(statePath_, original);
  ASSERT_TRUE(testsupport::SetReadOnly(statePath_, true));
  if (!testsupport::kPosix && std::ofstream(statePath_, std::ios::app)) {
    EXPECT_TRUE(testsupport::SetReadOnly(statePath_, false));
    GTEST_SKIP() << "this process may write a read-only file (Wine run by root)";
  }
  ProgramOutcome run = Run({statePath_}, Unprivileged());
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_EQ(run.out, "open " + statePath_ + ": " + testsupport::AccessDenied() + "\n");
  EXPECT_EQ(ReadFile(statePath_), original);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
  EXPECT_TRUE(testsupport::SetReadOnly(statePath_, false));
}

// kill -9 at any moment of the final save leaves the old or the new state file, whole.
TEST_F(StateFileEndToEndTest, KillDuringTheSaveLeavesTheOldOrTheNewFile_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("kill -9 timed against the save");
  // About 8 MB of adapter entries: the save takes long enough to be hit in the middle.
  json adapters = json::array();
  for (int i = 0; i < 400; ++i) adapters.push_back({{"n", i}, {"blob", std::string(20'000, 'x')}});
  const std::string original = IdleState(std::move(adapters)).dump(2);

  // The file the save makes when nothing stops it.
  WriteFile(statePath_, original);
  ProgramOutcome full = Run({statePath_});
  ASSERT_EQ(full.exitCode, 0) << full.out;
  const std::string saved = ReadFile(statePath_);
  ASSERT_NE(saved, original);

  constexpr int kTrials = 5;
  int killedWhileWriting = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    for (const auto& name : Leftovers()) fs::remove(dir_ / name);
    WriteFile(statePath_, original);
    auto program = testsupport::StartProgram(UPLOADER_PROGRAM, {statePath_});
    ASSERT_TRUE(program) << program.error().Message();
    // Kill as soon as the save shows: a new file beside the state file, or the state file
    // itself changed (a save that truncates and writes in place).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      seen = !Leftovers().empty() || fs::file_size(statePath_, ec) != original.size();
    }
    ASSERT_TRUE((*program)->Signal(testsupport::kKillSignal));
    (*program)->Wait();
    if (!Leftovers().empty()) ++killedWhileWriting;  // the half-written new copy
    const std::string after = ReadFile(statePath_);
    EXPECT_TRUE(after == original || after == saved)
        << "state file of " << after.size() << " bytes is neither the old nor the new one";
    EXPECT_FALSE(json::parse(after, nullptr, false).is_discarded());
  }
  // Without a kill in the middle of the write the test would show nothing.
  EXPECT_GT(killedWhileWriting, 0);
  RecordProperty("killedWhileWriting", killedWhileWriting);
  std::cout << "kill -9 while the new state file was written: " << killedWhileWriting << " of "
            << kTrials << " trials\n";
}

}  // namespace
