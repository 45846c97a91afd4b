// The built program and its state file under bad conditions: files that are not regular files,
// files too large or too deep to load, saves that can't be written whole, a folder where no
// file can be made, and kill -9 in the middle of the save. Each row checks the exit code, the
// logged error and what is left in the state file.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kLoadFailure =
    "An input json file was expected as the last argument of the adapter command, but failed to "
    "read file ";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

struct Outcome {
  int exitCode = -1;
  int signal = 0;
  std::string out;
};

// A started program: its pid until it is waited for.
class Program {
 public:
  // `prefix` runs before the program (e.g. setpriv, prlimit); output goes to `outPath`.
  Program(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
          const std::string& outPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> all = prefix;
    all.push_back(UPLOADER_PROGRAM);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << all[0] << ": " << std::strerror(rc);
      pid_ = -1;
    }
    outPath_ = outPath;
  }
  pid_t Pid() const { return pid_; }

  // Waits up to a minute (then kills it: a hang is a failure).
  Outcome Wait() {
    Outcome o;
    if (pid_ < 0) return o;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        ADD_FAILURE() << "the program did not end within a minute";
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    pid_ = -1;
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    o.out = ReadAll(outPath_);
    return o;
  }

 private:
  pid_t pid_ = -1;
  std::string outPath_;
};

class StateFileEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "uploader-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::permissions(root_, fs::perms(0755));
    dir_ = root_ / "ci";
    fs::create_directories(dir_);
    statePath_ = (dir_ / "state.json").string();
    outPath_ = (root_ / "out.txt").string();
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::all, ec);
    fs::remove_all(root_, ec);
  }

  Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    return Program(prefix, args, outPath_).Wait();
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
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) return false;
    mounts_.push_back(at.string());
    return true;
  }

  fs::path root_, dir_;
  std::string statePath_, outPath_;
  std::vector<std::string> mounts_;
};

// The run as the unprivileged user "nobody" when the suite runs as root: permissions mean
// nothing to root, which may write into any folder and any file.
std::vector<std::string> Unprivileged() {
  if (::geteuid() != 0) return {};
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

TEST_F(StateFileEndToEndTest, StateFilesThatCannotBeLoadedEndWithOneAndStayUntouched) {
  const std::string fifo = (dir_ / "state.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse, so the test costs no disk space: just over the 64 MiB cap.
  const std::string huge = (dir_ / "huge.json").string();
  WriteAll(huge, IdleState().dump());
  fs::resize_file(huge, (std::uintmax_t{64} << 20) + 1);
  // 60 000 levels in 120 KB, which indented would take gigabytes.
  const std::string deep = (dir_ / "deep.json").string();
  WriteAll(deep, R"({"adapters": [)" + std::string(60'000, '[') + std::string(60'000, ']') + "]}");
  const std::string deepText = ReadAll(deep);

  struct Row {
    std::string name, path, cause;
  };
  const Row rows[] = {
      {"FIFO without a writer", fifo, fifo + " is not a regular file"},
      {"endless device", "/dev/zero", "/dev/zero is not a regular file"},
      {"random device", "/dev/urandom", "/dev/urandom is not a regular file"},
      {"folder", dir_.string(), dir_.string() + " is not a regular file"},
      {"over the size cap", huge, "read " + huge + ": file is larger than the limit of 67108864 bytes"},
      {"nested too deep", deep, "JSON nesting deeper than 64 levels at byte 76"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto started = std::chrono::steady_clock::now();
    Outcome run = Run({row.path});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, std::string(kLoadFailure) + "\"" + row.path + "\": " + row.cause + "\n");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(fs::file_size(huge), (std::uintmax_t{64} << 20) + 1);
  EXPECT_EQ(ReadAll(deep), deepText);
}

TEST_F(StateFileEndToEndTest, SavedStateReplacesTheFileKeepsItsModeAndFollowsALink) {
  fs::create_directories(dir_ / "real");
  const fs::path target = dir_ / "real" / "state.json";
  WriteAll(target, IdleState({{{"step", "scan"}}}).dump(2));
  fs::permissions(target, fs::perms(0640));
  fs::create_symlink("real/state.json", statePath_);

  Outcome run = Run({statePath_});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(fs::is_symlink(statePath_));
  json saved = json::parse(ReadAll(target));
  EXPECT_EQ(saved["adapters"], json::array({{{"step", "scan"}}}));
  EXPECT_EQ(saved["stages"], json::array({"upload"}));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  EXPECT_THAT(Leftovers(), ::testing::ElementsAre("real"));
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(dir_ / "real"), {}),
              ::testing::ElementsAre(target));
}

// The save of a file that can't be written whole: RLIMIT_FSIZE makes every write past 4 KiB
// fail (EFBIG), the same path through the code as a full disk, and needs no privileges.
TEST_F(StateFileEndToEndTest, SaveThatCannotBeWrittenWholeEndsWithOneAndKeepsTheOldFile) {
  const std::string original = IdleState({{{"note", std::string(8000, 'a')}}}).dump(2);
  WriteAll(statePath_, original);
  // Ignored signals stay ignored in the started program: the failed write must be an error,
  // not SIGXFSZ.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved);
  Outcome run = Run({statePath_}, {"prlimit", "--fsize=4096", "--"});
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "write " + statePath_ + ": file too large\n");
  EXPECT_EQ(ReadAll(statePath_), original);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_F(StateFileEndToEndTest, SaveToAFullDiskEndsWithOneAndKeepsTheOldFile_NeedsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  if (!MountTmpfs(dir_, "size=64k")) GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
  // 40 KB loads, but the new copy does not fit beside the old one.
  const std::string original = IdleState({{{"note", std::string(40'000, 'a')}}}).dump(2);
  WriteAll(statePath_, original);
  Outcome run = Run({statePath_});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "write " + statePath_ + ": no space left on device\n");
  EXPECT_EQ(ReadAll(statePath_), original);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

// Where the folder is not writable but the file is, the file is written in place; a file that
// is read-only is not replaced even though a rename in its folder would be allowed.
TEST_F(StateFileEndToEndTest, FolderAndFilePermissionsDecideHowTheStateIsSaved) {
  struct Row {
    std::string name;
    fs::perms folder, file;
    int exitCode;
    bool saved;
    std::string out;
  };
  const Row rows[] = {
      {"folder read-only, file writable: in place", fs::perms(0555), fs::perms(0666), 0, true, ""},
      {"folder writable, file read-only: refused", fs::perms(0777), fs::perms(0444), 1, false,
       "open " + statePath_ + ": permission denied\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::permissions(dir_, fs::perms(0755));
    const std::string original = IdleState({{{"step", "scan"}}}).dump(2);
    WriteAll(statePath_, original);
    fs::permissions(statePath_, row.file);
    fs::permissions(dir_, row.folder);
    Outcome run = Run({statePath_}, Unprivileged());
    fs::permissions(dir_, fs::perms(0755));
    EXPECT_EQ(run.exitCode, row.exitCode) << run.out;
    EXPECT_EQ(run.out, row.out);
    if (row.saved) {
      EXPECT_EQ(json::parse(ReadAll(statePath_))["adapters"], json::array({{{"step", "scan"}}}));
      EXPECT_NE(ReadAll(statePath_), original);
    } else {
      EXPECT_EQ(ReadAll(statePath_), original);
    }
    EXPECT_EQ(fs::status(statePath_).permissions(), row.file);
    EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
    fs::permissions(statePath_, fs::perms(0644));
  }
}

// kill -9 at any moment of the final save leaves the old or the new state file, whole.
TEST_F(StateFileEndToEndTest, KillDuringTheSaveLeavesTheOldOrTheNewFile) {
  // About 8 MB of adapter entries: the save takes long enough to be hit in the middle.
  json adapters = json::array();
  for (int i = 0; i < 400; ++i) adapters.push_back({{"n", i}, {"blob", std::string(20'000, 'x')}});
  const std::string original = IdleState(std::move(adapters)).dump(2);

  // The file the save makes when nothing stops it.
  WriteAll(statePath_, original);
  Outcome full = Run({statePath_});
  ASSERT_EQ(full.exitCode, 0) << full.out;
  const std::string saved = ReadAll(statePath_);
  ASSERT_NE(saved, original);

  constexpr int kTrials = 5;
  int killedWhileWriting = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    for (const auto& name : Leftovers()) fs::remove(dir_ / name);
    WriteAll(statePath_, original);
    Program program({}, {statePath_}, outPath_);
    // Kill as soon as the save shows: a new file beside the state file, or the state file
    // itself changed (a save that truncates and writes in place).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      seen = !Leftovers().empty() || fs::file_size(statePath_, ec) != original.size();
    }
    ::kill(program.Pid(), SIGKILL);
    program.Wait();
    if (!Leftovers().empty()) ++killedWhileWriting;  // the half-written new copy
    const std::string after = ReadAll(statePath_);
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
