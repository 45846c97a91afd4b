/*
 * Follows log entries from the logging calls through the hooks to their final text, on good paths
 * and failing ones. Small fakes take the place of the writer, the formatter and the hook: some
 * only fail, others record what reaches them. `InitTest` swaps the console writer's output for a
 * memory buffer before it installs the logger, so the free functions can be checked without the
 * real standard output. The last tests register a secret and look for it in what each output
 * received, and in the report of a failing hook.
 */
#include "goutils/log/writer.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "goutils/log/exported.h"
#include "goutils/log/mock_logger.h"
#include "goutils/secrets/internal/testing.h"
#include "goutils/secrets/secrets.h"

namespace goutils::log {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Counts the attempts, so a test can tell a single failed write from a retried one.
class FailingWriter : public Writer {
 public:
  goutils::Status Write(std::string_view) override {
    ++writes;
    return goutils::Fail(goutils::Error::New("disk full"));
  }
  int writes = 0;
};

class FailingFormatter : public LogFormatter {
 public:
  goutils::Result<std::string> Format(const LogEntry&) override {
    return goutils::Fail(goutils::Error::New("cannot format"));
  }
};

// Records the messages it receives; fails when `fail` is set.
class RecordingHook : public LogHook {
 public:
  explicit RecordingHook(std::vector<LogLevel> levels, bool fail = false)
      : levels_(std::move(levels)), fail_(fail) {}
  std::vector<LogLevel> Levels() override {
    ++levelCalls;
    return levels_;
  }
  goutils::Status Fire(const LogEntry& entry) override {
    messages.push_back(entry.message);
    entries.push_back(entry);
    if (fail_) return goutils::Fail(goutils::Error::New("hook broke"));
    return {};
  }
  std::vector<std::string> messages;
  std::vector<LogEntry> entries;
  int levelCalls = 0;

 private:
  std::vector<LogLevel> levels_;
  bool fail_;
};

TEST(CommonWriterTest, LevelsUpToItsLevel) {
  struct Case {
    LogLevel level;
    std::vector<LogLevel> want;
  };
  const Case cases[] = {
      {InfoLevel, {PanicLevel, FatalLevel, ErrorLevel, WarnLevel, InfoLevel}},
      {DebugLevel, {PanicLevel, FatalLevel, ErrorLevel, WarnLevel, InfoLevel, DebugLevel}},
      {PanicLevel, {PanicLevel}},
      {TraceLevel, AllLevels()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // A null writer will do here, as `Levels` reads only the level.
    EXPECT_EQ(newWriter(c.level, std::make_shared<ConsoleFormatter>(), nullptr)->Levels(), c.want);
  }
}

TEST(CommonWriterTest, FireWritesOneFormattedEntryOrReportsTheFailure) {
  LogEntry entry{nullptr, {{"logger", "w"}}, {}, InfoLevel, "two\nlines"};

  auto captured = std::make_shared<mockBuffered>();
  ASSERT_TRUE(newWriter(InfoLevel, std::make_shared<ConsoleFormatter>(), captured)->Fire(entry));
  ASSERT_THAT(captured->GetLogs(), SizeIs(1));
  // The line break inside the message stays, yet the entry is one element because it came in one
  // write.
  EXPECT_THAT(captured->GetLogs()[0], EndsWith(" [w] INFO: two\nlines\n"));

  auto unformatted = newWriter(InfoLevel, std::make_shared<FailingFormatter>(), captured);
  auto st = unformatted->Fire(entry);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot format");
  // Still the one line of the first `Fire`: a formatting error returns before the writer is
  // reached.
  EXPECT_THAT(captured->GetLogs(), SizeIs(1));

  auto failing = std::make_shared<FailingWriter>();
  st = newWriter(InfoLevel, std::make_shared<ConsoleFormatter>(), failing)->Fire(entry);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(failing->writes, 1);

  // A field without a JSON form: the JSON writer writes nothing for that entry.
  LogEntry nan{nullptr, {{"x", std::nan("")}}, {}, InfoLevel, "m"};
  st = newWriter(InfoLevel, std::make_shared<JSONFormatter>(), captured)->Fire(nan);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("failed to marshal fields to JSON, "));
  EXPECT_THAT(captured->GetLogs(), SizeIs(1));
}

TEST(NewConsoleWriterTest, ConsoleOrJSONOnStdout) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    auto writer = std::dynamic_pointer_cast<commonWriter>(NewConsoleWriter(DebugLevel, json));
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->level, DebugLevel);
    EXPECT_EQ(writer->w, StdoutWriter());
    if (json) {
      EXPECT_NE(dynamic_cast<JSONFormatter*>(writer->formatter.get()), nullptr);
    } else {
      auto* console = dynamic_cast<ConsoleFormatter*>(writer->formatter.get());
      ASSERT_NE(console, nullptr);
      EXPECT_EQ(console->Color, StdoutIsConsole());
    }
  }
}

TEST(NewConsoleWriterTest, RedirectedStdoutGetsPlainLines) {
  // Capturing must start before the hook is made: the colour choice is passed in when the
  // formatter is built, and by then the standard output has to be a file, not a console.
  testing::internal::CaptureStdout();
  auto hook = NewConsoleWriter(InfoLevel, false);
  auto logger = NewLogger("plain", {hook});
  logger->Errorf("bad {}", 1);
  logger->Warn("careful");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr(" [plain] ERROR: bad 1\n"));
  EXPECT_THAT(out, HasSubstr(" [plain] WARNING: careful\n"));
  // The escape character opens each terminal colour sequence, so its absence means plain text.
  EXPECT_THAT(out, Not(HasSubstr("\x1b")));
}

// Installs a logger made by Init whose console writer writes into `lines`.
class InitTest : public ::testing::Test {
 protected:
  void InitWith(LogLevel level, bool json) {
    auto writer = std::dynamic_pointer_cast<commonWriter>(NewConsoleWriter(level, json));
    // Replaces the standard output that `NewConsoleWriter` set, while the level and formatter stay
    // as it chose them.
    writer->w = lines;
    Init("Quendra Artifacts Uploader", {writer});
  }
  // Made before the test body runs, so it is given the logger that was current before `Init` put
  // in its own.
  ScopedLogger restore_{CurrentShared()};
  std::shared_ptr<mockBuffered> lines = std::make_shared<mockBuffered>();
};

// Lines per writer level: info gives 1, debug gives 2, and trace also gives 2. The trace writer
// would take the trace entry, so it is the logger's own threshold that drops it.
TEST_F(InitTest, WriterLevelDecidesDebugTraceNeverShows) {
  for (LogLevel level : {InfoLevel, DebugLevel, TraceLevel}) {
    SCOPED_TRACE(level);
    // The three rounds share one buffer, so each has to start empty for the counts to hold.
    lines->Clear();
    InitWith(level, false);
    Debugf("debug {}", 1);
    Logf(TraceLevel, "trace {}", 2);
    Infof("info {}", 3);
    auto got = lines->GetLogs();
    if (level == InfoLevel) {
      ASSERT_THAT(got, SizeIs(1));
    } else {
      ASSERT_THAT(got, SizeIs(2));
      EXPECT_THAT(got[0], EndsWith(" [Quendra Artifacts Uploader] DEBUG: debug 1\n"));
    }
    EXPECT_THAT(got.back(), EndsWith(" [Quendra Artifacts Uploader] INFO: info 3\n"));
  }
}

TEST_F(InitTest, JSONLines) {
  InitWith(InfoLevel, true);
  Infof("uploaded {}", "<a.zip>");
  WithField("time", "mine")->Warn("w");
  auto got = lines->GetLogs();
  ASSERT_THAT(got, SizeIs(2));
  EXPECT_THAT(got[0], StartsWith(R"({"level":"info","logger":"Quendra Artifacts Uploader",)"
                                 R"("msg":"uploaded \u003ca.zip\u003e","time":")"));
  EXPECT_THAT(got[0], EndsWith("\"}\n"));
  // The caller's `time` field clashes with the entry's own `time` key, so it moves to
  // `fields.time`, and both values survive.
  EXPECT_THAT(got[1], StartsWith(R"({"fields.time":"mine","level":"warning",)"));
  EXPECT_THAT(got[1], HasSubstr(R"(,"time":")"));
}

TEST_F(InitTest, OwnOutputDiscardsAndHooksFireInOrder) {
  auto first = std::make_shared<RecordingHook>(std::vector<LogLevel>{InfoLevel, ErrorLevel});
  auto second = std::make_shared<RecordingHook>(std::vector<LogLevel>{ErrorLevel});
  testing::internal::CaptureStdout();
  Init("n", {first, second});
  Infof("i");
  Errorf("e");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Two entries but one call: the levels are not asked for again with each entry.
  EXPECT_EQ(first->levelCalls, 1);
  EXPECT_THAT(first->messages, ElementsAre("i", "e"));
  EXPECT_THAT(second->messages, ElementsAre("e"));
  EXPECT_EQ(first->entries[0].data.at("logger"), "n");
  EXPECT_EQ(first->entries[0].level, InfoLevel);
}

TEST(BaseLoggerTest, FirstHookErrorStopsTheRest) {
  auto broken = std::make_shared<RecordingHook>(std::vector<LogLevel>{InfoLevel}, true);
  auto later = std::make_shared<RecordingHook>(std::vector<LogLevel>{InfoLevel});
  auto logger = NewLogger("n", {broken, later});
  testing::internal::CaptureStderr();
  logger->Info("lost");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to fire hook: hook broke\n");
  // The broken hook records before it fails, so it has the message, while the hook after it is not
  // reached.
  EXPECT_THAT(broken->messages, ElementsAre("lost"));
  EXPECT_THAT(later->messages, IsEmpty());
}

TEST(BaseLoggerTest, OwnOutputFailuresGoToStderr) {
  auto base = std::make_shared<BaseLogger>();
  FieldLogger logger(base, {});

  base->SetOutput(std::make_shared<FailingWriter>());
  testing::internal::CaptureStderr();
  logger.Info("m");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to write to log, disk full\n");

  // The failing writer is still in place, so the single message below shows that a formatting
  // error ends the entry before its write.
  base->SetFormatter(std::make_shared<FailingFormatter>());
  testing::internal::CaptureStderr();
  logger.Info("m");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to obtain reader, cannot format\n");
}

// Keeps every write, as the standard output would show it.
class CapturingWriter : public Writer {
 public:
  goutils::Status Write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

TEST(RedactionTest, NoWriterShowsARegisteredSecretInMessageOrFields) {
  goutils::secrets::ScopedSecrets scope;
  const std::string token = "TOKEN-9f8e7d6c";
  goutils::secrets::Add(token);

  auto console = std::make_shared<CapturingWriter>();
  auto json = std::make_shared<CapturingWriter>();
  // Has no formatter, so what it records shows that the message was already redacted when the
  // hooks got it.
  auto plain = std::make_shared<RecordingHook>(AllLevels());
  auto logger = NewLogger("n", {newWriter(DebugLevel, std::make_shared<ConsoleFormatter>(), console),
                                newWriter(DebugLevel, std::make_shared<JSONFormatter>(), json),
                                plain});
  auto mock = NewMockLogger();
  // The mock logger gets the same entry, since its text takes the other route: the base logger's
  // own output, not a hook.
  for (Logger* l : {static_cast<Logger*>(logger.get()), static_cast<Logger*>(mock.get())}) {
    l->WithField("extras", nlohmann::json::array({"a", token}))
        ->WithField("cause", goutils::Error::New("x"))
        ->WithField("detail", nlohmann::json{{"nested", {1, "token " + token + " is expired"}}})
        ->Errorf("request failed: token {} is expired", token);
  }

  const std::string outputs[] = {console->text, json->text, plain->messages.at(0),
                                 mock->GetLogs().at(0)};
  for (const auto& out : outputs) {
    EXPECT_THAT(out, Not(HasSubstr(token))) << out;
    EXPECT_THAT(out, HasSubstr("token REDACTED is expired")) << out;
  }
  // Each array element of `extras` gets its own brackets, and the secret is replaced inside them.
  EXPECT_THAT(console->text, HasSubstr("[a] [REDACTED]"));
  // Strings deep inside a JSON value are redacted too, while the number next to them stays as it
  // is.
  EXPECT_THAT(json->text, HasSubstr(R"("nested":[1,"token REDACTED is expired"])"));
}

TEST(RedactionTest, FailureReportsOnStderrHoldNoSecret) {
  goutils::secrets::ScopedSecrets scope;
  // The hook's error was made before the secret was known.
  class EarlyFailure : public LogHook {
   public:
    std::vector<LogLevel> Levels() override { return {InfoLevel}; }
    goutils::Status Fire(const LogEntry&) override { return goutils::Fail(made); }
    goutils::Error made = goutils::Error::New("hook broke");
  };
  auto logger = NewLogger("n", {std::make_shared<EarlyFailure>()});
  // Registered after the error was made, so the replacement of "broke" has to happen when the
  // report is written, not when the error is created.
  goutils::secrets::Add("broke");
  testing::internal::CaptureStderr();
  logger->Info("m");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to fire hook: hook REDACTED\n");
}

}  // namespace
}  // namespace goutils::log
