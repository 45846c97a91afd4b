/*
 * Exercises the logging facility through what it leaves behind: bytes read back from a redirected
 * descriptor 1, entries stored by a recording hook, and lines gathered by a mock logger.
 * Descriptor 1 and the current logger belong to the whole process, so tests that change them here
 * put them back, except in death tests, whose changes end with the child process. Base loggers
 * built for a recorder get a null output, so their entries reach only the hook. The unnamed
 * namespace is closed and reopened around a formatter specialisation, which has to stand outside
 * it and ahead of the first test that formats the type.
 */
#include "goutils/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "goutils/log/console.h"
#include "goutils/log/exported.h"
#include "testsupport/platform.h"
#include "testsupport/temp_dir.h"

namespace goutils::log {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Counts how often it is turned into text.
struct Expensive {
  // A pointer, so that every copy counts into the same integer and a const object can still be
  // counted.
  int* formatted;
};

// Colour only for a console: a pipe or a file (the usual CI log capture) gets plain text. On
// Windows the decision is GetConsoleMode on the stream's handle, which fails for both.
TEST(ConsoleTest, NeitherAPipeNorAFileIsAConsole) {
  int fds[2];
  ASSERT_TRUE(testsupport::MakePipe(fds));
  EXPECT_FALSE(console::IsConsole(fds[0]));
  EXPECT_FALSE(console::IsConsole(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);

  // A regular file is the second way output gets redirected, and it must be refused like the pipe.
  testsupport::TempDir dir;
  const std::string path = dir.Write("log.txt", "");
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(console::IsConsole(fd));
  ::close(fd);
}

// What goes to the standard output keeps its bytes: "\n" stays "\n" (no "\r\n" on Windows).
TEST(WriteStdoutTest, LineEndsPassUnchanged) {
  int fds[2];
  ASSERT_TRUE(testsupport::MakePipe(fds));
  // Keeps a second handle on the real standard output, because the dup2 below replaces descriptor
  // 1.
  int savedStdout = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  // Nobody reads yet, so the text has to fit the pipe's buffer; it is only 10 bytes long.
  EXPECT_TRUE(WriteStdout("one\ntwo\r\n\n"));
  ::dup2(savedStdout, 1);
  ::close(savedStdout);
  std::string out;
  char buf[256];
  // Ends when read returns 0, which needs every write end closed: fds[1] was closed above, and
  // restoring descriptor 1 dropped the last one. With a write end still open this loop would block
  // forever.
  for (int n; (n = static_cast<int>(::read(fds[0], buf, sizeof buf))) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  EXPECT_EQ(out, "one\ntwo\r\n\n");
}

}  // namespace
}  // namespace goutils::log

// Inheriting from the int formatter reuses its parsing of the format specification, so "{}" works
// and prints 42.
template <>
struct fmt::formatter<goutils::log::Expensive> : fmt::formatter<int> {
  auto format(const goutils::log::Expensive& e, format_context& ctx) const {
    ++*e.formatted;
    return fmt::formatter<int>::format(42, ctx);
  }
};

namespace goutils::log {
namespace {

// Keeps a copy of each entry it is fired with, so tests can inspect fields, level and time
// afterwards. It takes no lock, so entries must come from one thread at a time. The copied
// `logger` pointer does not own the base logger, which has to outlive any use of it.
class EntryRecorder : public LogHook {
 public:
  EntryRecorder() = default;
  explicit EntryRecorder(std::vector<LogLevel> levels) : levels_(std::move(levels)) {}
  std::vector<LogLevel> Levels() override { return levels_; }
  goutils::Status Fire(const LogEntry& entry) override {
    entries.push_back(entry);
    return {};
  }
  std::vector<LogEntry> entries;

 private:
  // Applies only to the default constructor; the other one replaces it. The list is read once, in
  // AddHook, so it must be complete before registration.
  std::vector<LogLevel> levels_ = AllLevels();
};

TEST(JoinOperandsTest, SpacesOnlyBetweenNonTexts) {
  auto err = goutils::Error::New("disk full");
  EXPECT_EQ(detail::JoinOperands("a", "b"), "ab");
  EXPECT_EQ(detail::JoinOperands(1, 2), "1 2");
  // Only the pair 1, 2 has no text on either side, so only there does a space appear.
  EXPECT_EQ(detail::JoinOperands("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(detail::JoinOperands(std::string("x="), 3.5, true), "x=3.5 true");
  EXPECT_EQ(detail::JoinOperands("failed: ", err), "failed: disk full");
  // An Error prints as its message but does not count as a text, hence the space before 5.
  EXPECT_EQ(detail::JoinOperands(err, 5), "disk full 5");
  // InfoLevel has no formatter of its own and prints as its underlying number, 4; the text "v"
  // before it suppresses the space.
  EXPECT_EQ(detail::JoinOperands('c', 1, std::string_view("v"), InfoLevel), "c1v4");
  // A JSON string loses its quotes, yet JSON values are not texts for spacing, so the two are
  // separated.
  EXPECT_EQ(detail::JoinOperands(nlohmann::json("t"), nlohmann::json(1)), "t 1");
  EXPECT_EQ(detail::JoinOperands(), "");
  const char* none = nullptr;
  // The null check comes before the pointer is turned into a string_view, which must not be built
  // from null.
  EXPECT_EQ(detail::JoinOperands("p=", none), "p=<nil>");
}

TEST(LevelWordTest, Table) {
  // 7 is the first value past the seven-word tables, and 0xffffffff the largest the enum's
  // underlying type holds; both take the fallback word.
  const std::pair<LogLevel, std::string_view> cases[] = {
      {PanicLevel, "panic"}, {FatalLevel, "fatal"}, {ErrorLevel, "error"},
      {WarnLevel, "warning"}, {InfoLevel, "info"}, {DebugLevel, "debug"},
      {TraceLevel, "trace"}, {LogLevel(7), "unknown"}, {LogLevel(0xffffffff), "unknown"},
  };
  for (auto [level, word] : cases) {
    EXPECT_EQ(LevelWord(level), word);
    std::string upper(word);
    // toupper is undefined for negative values other than EOF, so the character goes through
    // unsigned char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(LevelConsoleWord(level), upper);
  }
  EXPECT_THAT(AllLevels(), ElementsAre(PanicLevel, FatalLevel, ErrorLevel, WarnLevel, InfoLevel,
                                       DebugLevel, TraceLevel));
}

// Relies on the default logger being the installed one when the test starts, with its info
// threshold.
TEST(DefaultLoggerTest, InfoShownAsDefaultDebugDropped) {
  testing::internal::CaptureStdout();
  Infof("hello {}", 1);
  Debugf("hidden");
  Logf(TraceLevel, "hidden");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, EndsWith(" [default] INFO: hello 1\n"));
  // A single newline shows that neither hidden entry produced a line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(DefaultLoggerTest, RedirectedStdoutHasNoColour) {
  // Capturing must start first: NewDefaultLogger asks whether descriptor 1 is a console once,
  // while building its formatter.
  testing::internal::CaptureStdout();
  auto logger = NewDefaultLogger();
  logger->Errorf("bad");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, EndsWith(" [default] ERROR: bad\n"));
  EXPECT_THAT(out, Not(HasSubstr("\x1b")));
}

TEST(FatalDeathTest, EndsProcessWithStatusOneAfterTheLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sends its standard output to stderr, where the death test can match it.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        Fatal("boom ", 7);
      },
      ::testing::ExitedWithCode(1), "\\[default\\] FATAL: boom 7\n");
  // After Init the base logger's own output discards, so this line can only come from the console
  // hook. The logger derived by WithField shares that base and so its exit action.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        Init("adapter", {NewConsoleWriter(InfoLevel, false)});
        WithField("k", 1)->Fatalf("bad {}", "thing");
      },
      ::testing::ExitedWithCode(1), "\\[adapter\\] FATAL: bad thing\n");
}

TEST(FieldLoggerTest, FatalRunsExitActionLogAtFatalLevelDoesNot) {
  auto base = std::make_shared<BaseLogger>();
  auto recorder = std::make_shared<EntryRecorder>();
  base->SetOutput(nullptr);
  base->AddHook(recorder);
  std::vector<int> exits;
  // Replaces std::exit, so the fatal calls return and the test can go on.
  base->SetExitFunc([&](int code) { exits.push_back(code); });
  FieldLogger logger(base, {});

  // Log and Logf end in Emit, which never runs the exit action; only FatalEmit does, after
  // logging.
  logger.Log(FatalLevel, "only written");
  logger.Logf(FatalLevel, "only {}", "written");
  EXPECT_THAT(exits, IsEmpty());
  logger.Fatal("a", 1);
  logger.Fatalf("b{}", 2);
  EXPECT_THAT(exits, ElementsAre(1, 1));
  ASSERT_THAT(recorder->entries, SizeIs(4));
  EXPECT_EQ(recorder->entries[2].message, "a1");
  EXPECT_EQ(recorder->entries[3].level, FatalLevel);

  // Even with fatal entries above the threshold the process still ends.
  base->SetLevel(PanicLevel);
  // Fatal (1) is now above the threshold panic (0), so the entry is dropped, but FatalEmit calls
  // Exit regardless: a third exit and still four entries.
  logger.Fatal("dropped");
  EXPECT_THAT(exits, ElementsAre(1, 1, 1));
  EXPECT_THAT(recorder->entries, SizeIs(4));
}

// A hook is filed under each level of its list, so a level listed twice fires it twice.
TEST(BaseLoggerTest, AHookIsFiledUnderEachLevelOfItsList) {
  auto base = std::make_shared<BaseLogger>();
  base->SetOutput(nullptr);
  base->SetLevel(DebugLevel);
  auto recorder = std::make_shared<EntryRecorder>(
      std::vector<LogLevel>{InfoLevel, ErrorLevel, InfoLevel});
  base->AddHook(recorder);
  FieldLogger logger(base, {});
  logger.Info("i");
  logger.Error("e");
  // Passes the debug threshold, but no hook is filed under debug and the output is null, so it
  // leaves no trace.
  logger.Debug("d");
  std::vector<std::string> fired;
  for (const auto& e : recorder->entries) fired.push_back(e.message);
  EXPECT_THAT(fired, ElementsAre("i", "i", "e"));
}

TEST(FieldLoggerTest, MessageNotBuiltAboveThreshold) {
  auto base = std::make_shared<BaseLogger>();
  base->SetOutput(nullptr);
  FieldLogger logger(base, {});
  int formatted = 0;
  logger.Debugf("{}", Expensive{&formatted});
  logger.Debug(Expensive{&formatted});
  logger.Logf(TraceLevel, "{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 0);
  // Info is the default threshold, so this one is formatted; it proves the counter works and the
  // zero above means something.
  logger.Infof("{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST(FieldLoggerTest, WithFieldDerivesWithoutChangingTheOriginal) {
  auto base = std::make_shared<BaseLogger>();
  auto recorder = std::make_shared<EntryRecorder>();
  base->SetOutput(nullptr);
  base->AddHook(recorder);
  auto root = std::make_shared<FieldLogger>(base, Fields{{"logger", "r"}, {"a", 1}});

  // The second call picks the Error overload, which stores the message text, so the field compares
  // equal to "oops".
  auto derived = root->WithField("a", 2)->WithField("err", goutils::Error::New("oops"));
  auto more = derived->WithFields({{"b", "x"}, {"logger", "other"}});
  root->Info("root");
  derived->Info("derived");
  more->Info("more");

  // All three loggers share one base, so the single recorder sees their entries in call order.
  ASSERT_THAT(recorder->entries, SizeIs(3));
  EXPECT_EQ(recorder->entries[0].data, (Fields{{"logger", "r"}, {"a", 1}}));
  EXPECT_EQ(recorder->entries[1].data, (Fields{{"logger", "r"}, {"a", 2}, {"err", "oops"}}));
  EXPECT_EQ(recorder->entries[2].data,
            (Fields{{"logger", "other"}, {"a", 2}, {"err", "oops"}, {"b", "x"}}));
  EXPECT_EQ(recorder->entries[1].logger, base.get());
}

TEST(FieldLoggerTest, EntryTimeComesFromTheClock) {
  auto base = std::make_shared<BaseLogger>();
  auto recorder = std::make_shared<EntryRecorder>();
  base->SetOutput(nullptr);
  base->AddHook(recorder);
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  base->SetClock([&] { return fixed; });
  FieldLogger(base, {}).Warn("w");
  ASSERT_THAT(recorder->entries, SizeIs(1));
  EXPECT_EQ(recorder->entries[0].time, fixed);
}

TEST(CurrentLoggerTest, ScopedLoggerInstallsAndRestores) {
  Logger* before = &Current();
  auto outer = NewMockLogger();
  {
    ScopedLogger g1(outer);
    EXPECT_EQ(&Current(), outer.get());
    auto inner = NewMockLogger();
    {
      ScopedLogger g2(inner);
      Info("to inner");
      Warnf("{}", "to inner");
    }
    EXPECT_THAT(inner->GetLogs(), SizeIs(2));
    Error("to outer");
    // The derived logger writes through outer's base, so its line lands in outer's logs as well.
    WithFields({{"extras", "x"}})->Info("extra");
  }
  EXPECT_EQ(&Current(), before);
  auto got = outer->GetLogs();
  ASSERT_THAT(got, SizeIs(2));
  EXPECT_THAT(got[0], EndsWith(" [mock] ERROR: to outer\n"));
  EXPECT_THAT(got[1], EndsWith(" [mock] [x] INFO: extra\n"));
}

TEST(CurrentLoggerTest, NullReinstallsTheDefault) {
  // Reinstalls the logger already in force, purely so that its destructor undoes the two
  // SetCurrent calls below.
  ScopedLogger restore(CurrentShared());
  SetCurrent(NewMockLogger());
  SetCurrent(nullptr);
  testing::internal::CaptureStdout();
  Info("back");
  EXPECT_THAT(testing::internal::GetCapturedStdout(), EndsWith(" [default] INFO: back\n"));
}

TEST(ConcurrencyTest, LinesFromManyThreadsStayWhole) {
  auto lines = std::make_shared<mockBuffered>();
  auto logger = NewLogger("c", {newWriter(InfoLevel, std::make_shared<ConsoleFormatter>(), lines)});
  ScopedLogger g(logger);
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) Infof("thread {} line {}", t, i);
    });
  }
  // Joining first ensures that all lines are in before they are counted.
  for (auto& th : threads) th.join();
  auto got = lines->GetLogs();
  ASSERT_THAT(got, SizeIs(kThreads * kPerThread));
  std::set<std::string> unique;
  for (const auto& line : got) {
    auto at = line.find("INFO: ");
    ASSERT_NE(at, std::string::npos) << line;
    // Cutting at "INFO: " removes the varying prefix and leaves the thread and line numbers,
    // unique per call. 8 x 200 = 1600 distinct texts mean no line was lost, doubled or mixed.
    unique.insert(line.substr(at));
  }
  EXPECT_THAT(unique, SizeIs(kThreads * kPerThread));
}

TEST(WriteStdoutTest, ConcurrentWritesLargerThanAPipeNeverInterleave) {
  // A pipe takes at most its buffer per write, so without the lock big writes would mix.
  int fds[2];
  ASSERT_TRUE(testsupport::MakePipe(fds));
  int savedStdout = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  std::string out;
  // Has to drain the pipe while the writers run: they send 20 x 300001 bytes, about 6 MB, and
  // would block on a full pipe.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  });
  const std::string a(300000, 'a'), b(300000, 'b');
  std::thread ta([&] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(WriteStdout(a + "\n"));
  });
  std::thread tb([&] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(WriteStdout(b + "\n"));
  });
  // Both writers must finish before descriptor 1 is restored, or their remaining lines would go to
  // the real output.
  ta.join();
  tb.join();
  ::dup2(savedStdout, 1);  // closes the pipe's last write end: the reader sees the end
  ::close(savedStdout);
  reader.join();
  ::close(fds[0]);
  std::istringstream in(out);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    // One foreign byte inside a line makes it differ from both patterns.
    ASSERT_TRUE(line == a || line == b) << line.substr(0, 80);
  }
  EXPECT_EQ(count, 20);
}

}  // namespace
}  // namespace goutils::log

