/*
 * Tests the adapter runtime both as a started program and in process. The process tests write a
 * state file, run a prebuilt adapter on it and compare the exit code, the output streams and the
 * file left behind; the others drive the runtime core, the plain log writer and the mock registry
 * directly. The fixture's State writes the file and returns its path, normally the last argument
 * given to Run. Many expected texts are compared whole, so a changed message, indent or line end
 * in the runtime fails here.
 */
#include "adapter-sdk/sdk/adapter.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/sdk_testing.h"
#include "goutils/quote/quote.h"
#include "testsupport/matchers.h"
#include "testsupport/platform.h"
#include "testsupport/program.h"
#include "testsupport/temp_dir.h"

namespace sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testsupport::MatchesPattern;
using ::testing::Not;
using ::testsupport::ReadFile;
using ::testsupport::TempDir;
using ::testing::StartsWith;
using ::testsupport::WriteFile;

// The same string starts the program and stands in the expected usage and load errors, so it has
// to match what the program reports as its own path.
const std::string kAdapter = std::string(QA_BINARY_DIR) + "/tests/sdk_test_adapter";
const std::string kModelAdapter = std::string(QA_BINARY_DIR) + "/tests/sdk_model_adapter";

// Ends in a space because the tests append the quoted path, a colon and the reason.
constexpr std::string_view kLoadFailure =
    "An input json file was expected as the last argument of the adapter command, but failed to "
    "read file ";

// Spelled out by hand instead of being built from the runtime's options, so a new or reworded
// option fails the tests until this copy follows. The options are in alphabetical order, and only
// --name shows a default.
std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  --debug\n"
         "    \tSet the logging level to DEBUG.\n"
         "  --json-log\n"
         "    \tSet the logs to json structure log.\n"
         "  --model\n"
         "    \tPrint the schemas and types to stdout.\n"
         "  --name string\n"
         "    \tSet adapter name. (default \"Quendra Artifacts Uploader\")\n"
         "  --new-log\n"
         "    \tA temporary option, set the logs to json structure log.\n"
         "  --stage string\n"
         "    \tSet the stage of current adapter.\n";
}

using Outcome = ::testsupport::ProgramOutcome;

// Runs the test adapter with `args` after the program path.
class AdapterProcessTest : public ::testing::Test {
 protected:
  Outcome Run(const std::vector<std::string>& args, const std::string& program = kAdapter) {
    return ::testsupport::RunProgram(program, args);
  }

  // Each call overwrites the same file, so a loop can give every case a fresh state. Used inside
  // an argument list, it has written the file before the program starts.
  std::string State(const std::string& content) {
    WriteFile(statePath_, content);
    return statePath_;
  }

  // Has to stay above statePath_, whose initializer calls dir_.Path: members are initialized in
  // the order of their declaration.
  TempDir dir_{"sdk-test"};
  std::string statePath_ = dir_.Path("state.json");
};

// How a run ends when its body throws or the run is cancelled: the state file is saved all the
// same (the body's "ran" shows), and the exit code and the last lines say why.
struct EndCase {
  std::string name;
  std::string data;  // the state's data member
  int signal;        // sent once the body logged "waiting"; 0: none
  // After a signal this is 128 plus the signal number: SIGTERM is 15, which gives 143, and SIGINT
  // is 2, which gives 130.
  int wantExit;
  std::vector<std::string> wantLastLines;
};

// The state file must already be written when this is called, since the program starts at once.
// The ASSERT lines leave only this helper on failure, so a caller that loops goes on to its next
// case.
void CheckRunEnds(const std::string& adapter, const std::string& state,
                  const std::string& statePath, const EndCase& c) {
  SCOPED_TRACE(c.name);
  auto child = ::testsupport::StartProgram(adapter, {state});
  ASSERT_TRUE(child) << child.error().Message();
  const auto start = std::chrono::steady_clock::now();
  // Waiting for the body's own output proves that the body is running; a signal sent right after
  // the start could arrive before the runtime is ready to handle it.
  if (c.signal != 0) {
    ASSERT_TRUE((*child)->WaitForOutput("waiting\n"));
    ASSERT_TRUE((*child)->Signal(c.signal));
  }
  Outcome o = (*child)->Wait();
  // Bounds the whole run, including the 1 s the runtime grants a body that ignores the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(o.exitCode, c.wantExit) << o.out << o.err;
  std::vector<std::string> lines;
  // Splits the output into lines without their line feeds: "waiting\nbye\n" gives "waiting" with
  // end 7, then goes on at 8. If the last line has no line feed, end is npos and substr clips the
  // oversized length to what is left.
  for (size_t at = 0; at < o.out.size();) {
    size_t end = o.out.find('\n', at);
    lines.push_back(o.out.substr(at, end - at));
    at = end == std::string::npos ? o.out.size() : end + 1;
  }
  EXPECT_EQ(lines, c.wantLastLines);
  // With exceptions switched off, a half-written file yields a discarded value, and the next check
  // can print the raw text.
  auto saved = nlohmann::json::parse(ReadFile(statePath), nullptr, false);
  ASSERT_FALSE(saved.is_discarded()) << ReadFile(statePath);
  // On this non-const value a missing key reads as null, so an unsaved body shows up as a failed
  // comparison and not as an exception.
  EXPECT_EQ(saved["data"]["ran"], true) << saved.dump();
}

TEST_F(AdapterProcessTest, ThrowingBodyStillSavesTheState) {
  // The data asks for exit code 0, so the expected 1 can come only from the exception.
  const EndCase c{"body throws", R"({"exitCode": 0, "throw": "boom"})", 0, 1,
                  {"the adapter body failed: boom"}};
  CheckRunEnds(kAdapter, State(R"({"data": )" + c.data + "}"), statePath_, c);
}

TEST_F(AdapterProcessTest, CancelSignalStillSavesTheState_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("signals between processes (Windows sends console events)");
  // The SIGINT case also asks for exit code 1 and still expects 130: the signal's code wins over
  // the body's. SIGHUP goes through a testsupport constant because Windows' signal.h does not
  // define it.
  const EndCase cases[] = {
      {"SIGTERM", R"({"exitCode": 0, "wait": "until cancelled"})", SIGTERM, 143,
       {"waiting", "the run was cancelled by SIGTERM"}},
      {"SIGINT", R"({"exitCode": 1, "wait": "until cancelled"})", SIGINT, 130,
       {"waiting", "the run was cancelled by SIGINT"}},
      {"SIGHUP", R"({"wait": "until cancelled"})", ::testsupport::kHangupSignal, 129,
       {"waiting", "the run was cancelled by SIGHUP"}},
      {"body ignores the cancel", R"({"wait": "ignore cancel"})", SIGTERM, 143,
       {"waiting", "the cancelled run did not end within 1 s; saving the state as it is",
        "the run was cancelled by SIGTERM"}},
  };
  for (const auto& c : cases) {
    CheckRunEnds(kAdapter, State(R"({"data": )" + c.data + "}"), statePath_, c);
  }
}

TEST_F(AdapterProcessTest, HelpPrintsTheUsageWithTwoDashes) {
  // One dash or two, long or short, all ask for help. The usage goes to stderr although the exit
  // code is 0, and the --debug parsed before it changes nothing.
  for (std::string arg : {"--help", "-h", "-help", "--h"}) {
    SCOPED_TRACE(arg);
    Outcome o = Run({"--debug", arg, State("{}")});
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.err, Usage(kAdapter));
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(ReadFile(statePath_), "{}");  // the runtime stopped before the body
}

TEST_F(AdapterProcessTest, RejectedCommandLinesExitWith2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages about a known or unknown option name it with one dash however it was typed, while
  // syntax errors repeat the argument as given. "--stage" fails because it comes last and nothing
  // is left to be its value.
  const Case cases[] = {
      {{"--verbose", "s.json"}, "flag provided but not defined: -verbose"},
      {{"--debug=yes", "s.json"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"--stage"}, "flag needs an argument: -stage"},
      {{"---debug", "s.json"}, "bad flag syntax: ---debug"},
      {{"-=1", "s.json"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // No case creates s.json: the command line is rejected before a file is read, or the run would
    // end with 1 for a failed load.
    Outcome o = Run(c.args);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_EQ(o.err, c.message + "\n" + Usage(kAdapter));
    EXPECT_EQ(o.out, "");
  }
}

// The state file is the last element of the argument list, and with no arguments that is the
// program path itself, which does not load as JSON.
TEST_F(AdapterProcessTest, NoArgumentsReadsTheProgramAsStateFile) {
  Outcome o = Run({});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.out, StartsWith(std::string(kLoadFailure) + goutils::Quote(kAdapter) + ": "));
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);  // nothing from the Tarnel read
  EXPECT_EQ(o.err, "");
}

TEST_F(AdapterProcessTest, UnloadableStateFilesExitWith1) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  std::string missing = dir_.Path("missing.json");
  std::string broken = dir_.Path("broken.json");
  WriteFile(broken, "{\"data\": [");
  // In the second case the valid path is not used: the last argument counts as the state file even
  // when it looks like an option.
  const Case cases[] = {
      {"missing",
       {missing},
       std::string(kLoadFailure) + goutils::Quote(missing) + ": open " + missing +
           ": " + testsupport::NoSuchFile() + "\n"},
      {"path followed by an option",
       {State("{}"), "--debug"},
       std::string(kLoadFailure) + "\"--debug\": open --debug: " + testsupport::NoSuchFile() + "\n"},
      {"directory",
       {dir_.Root().string()},
       std::string(kLoadFailure) + goutils::Quote(dir_.Root().string()) + ": " +
           dir_.Root().string() + " is not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(c.args);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.out, c.message);
  }
  // A FIFO nobody writes to and an endless device: refused at once, without reading. Windows
  // has neither; its console device NUL stands for them.
  std::vector<std::string> unreadable{"NUL"};
  if (testsupport::kPosix) {
    unreadable = {dir_.Path("state.fifo"), "/dev/zero"};
    ASSERT_TRUE(testsupport::MakeFifo(unreadable[0]));
  }
  for (const std::string& path : unreadable) {
    SCOPED_TRACE(path);
    Outcome o = Run({path});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.out,
              std::string(kLoadFailure) + goutils::Quote(path) + ": " + path + " is not a regular file\n");
  }
  // Only the start of the message is compared, as the rest is the reason the broken JSON gave.
  Outcome o = Run({broken});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.out, StartsWith(std::string(kLoadFailure) + goutils::Quote(broken) + ": "));
  // A failed load must not be followed by a save, which would replace the user's file.
  EXPECT_EQ(ReadFile(broken), "{\"data\": [");
}

// The Tarnel options and the record come from one read of the file: a file that changes in
// between (or a stream that can be read only once) gives one consistent start.
TEST(AdapterCoreTest, StartUpReadsTheStateFileOnce) {
  TempDir dir{"sdk-test"};
  const std::string path = dir.Path("state.json");
  WriteFile(path, R"({"data": {"tarnel": {"log": {"debug": true}}, "note": "first"}})");
  // The core is handed no path; it finds the file through these arguments, so they have to be set
  // before anything is loaded.
  testing::ScopedArgs args({"/bin/adapter", path});
  adapterCore core("Quendra Artifacts Uploader");
  core.loadTarnelOptions();
  EXPECT_TRUE(core.debug);

  // Replaces the file between the two steps. If loadFn read it again, the note below would be
  // "second".
  WriteFile(path, R"({"data": {"note": "second"}})");
  struct noted {
    std::string Note;
    static void Describe(goutils::reflect::RecordBuilder<noted>& r) {
      r.Field("Note", &noted::Note, R"(json:"note")");
    }
  };
  struct wrapper {
    noted Data;
    static void Describe(goutils::reflect::RecordBuilder<wrapper>& r) {
      r.Field("Data", &wrapper::Data, R"(json:"data")");
    }
  };
  wrapper state;
  ASSERT_TRUE(core.loadFn(goutils::reflect::RefTo(state)).has_value());
  EXPECT_EQ(state.Data.Note, "first");
}

// The option set keeps pointers to what it writes into; those values belong to whoever owns
// the set, so a set parsed again after the runtime is gone writes into live memory.
TEST(AdapterCoreTest, OptionValuesLiveAsLongAsTheirSet) {
  // The set and its values are declared outside the inner block, so both outlive the core that is
  // destroyed at its end.
  goutils::cliopt::FlagSet set("prog");
  optionValues values;
  {
    adapterCore core("Quendra Artifacts Uploader");
    ASSERT_TRUE(core.initOptions(set, values, {"--debug", "--name=first", "state.json"}));
    EXPECT_TRUE(core.debug);
    EXPECT_EQ(core.name, "first");
    EXPECT_FALSE(core.model);
  }
  ASSERT_TRUE(set.Parse({"--model", "--name=second"}));
  EXPECT_TRUE(values.model);
  EXPECT_EQ(values.name, "second");
}

TEST_F(AdapterProcessTest, RunSavesTheStateAndExitsWithTheBodysCode) {
  // The key "DATA" is matched without regard to case and saved as "data", the unknown member
  // "other" is dropped, and the stage "b" queued by the body is appended to the existing "a".
  Outcome o = Run({"--stage", "build", State(R"({"DATA": {"exitCode": 3, "queueStages": ["b"]},
                                                 "stages": ["a"], "other": 1})")});
  EXPECT_EQ(o.exitCode, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(ReadFile(statePath_),
            "{\n"
            "  \"data\": {\n"
            "    \"exitCode\": 3,\n"
            "    \"queueStages\": [\n"
            "      \"b\"\n"
            "    ],\n"
            "    \"ran\": true\n"
            "  },\n"
            "  \"stages\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ]\n"
            "}\n");
}

TEST_F(AdapterProcessTest, NullDataGivesTheBodyAnEmptyRecord) {
  Outcome o = Run({State(R"({"data": null})")});
  EXPECT_EQ(o.exitCode, 0);
  // Neither an exit code nor a stage list is written: members left empty are omitted from the
  // saved file.
  EXPECT_EQ(ReadFile(statePath_), "{\n  \"data\": {\n    \"ran\": true\n  }\n}\n");
}

TEST_F(AdapterProcessTest, FailedSaveTurns0Into1AndKeepsOtherCodes) {
  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    // The previous round left a directory at this path, which is how breakSave makes the save
    // fail, and State could not write a file over it.
    std::filesystem::remove_all(statePath_);
    // Doubled braces are literal ones for fmt, so code 3 gives {"data": {"exitCode": 3,
    // "breakSave": true}}.
    Outcome o =
        Run({State(fmt::format(R"({{"data": {{"exitCode": {}, "breakSave": true}}}})", code))});
    EXPECT_EQ(o.exitCode, code == 0 ? 1 : code);
    EXPECT_EQ(o.out, "open " + statePath_ + ": " + testsupport::IsADirectory() + "\n");
  }
}

// Which writer the logger got, seen from what a debug and an info message print.
TEST_F(AdapterProcessTest, LogWriterFollowsOptionsAndTarnelBlock) {
  const std::string plain = "dbg\nhello\n";
  // The time part is 13 characters of digits, colons and dots, for example 12:34:56.7890.
  const std::string consoleLine =
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]{13} [^ ]+ \\[NAME\\] LEVEL: TEXT";
  // Fills the placeholders in the pattern. The values are pasted in as they are, so characters
  // special to a regular expression would act as such.
  auto console = [&](std::string level, std::string text,
                     std::string name = "Quendra Artifacts Uploader") {
    std::string line = consoleLine;
    line.replace(line.find("NAME"), 4, name);
    line.replace(line.find("LEVEL"), 5, level);
    line.replace(line.find("TEXT"), 4, text);
    return line;
  };
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string tarnelLog;  // the data.tarnel.log member
    std::string want;       // "plain", "info", "debug" or "json"
  };
  // --debug and --json-log have no effect until the new log is switched on, by option or by the
  // Tarnel block. The block can only add: newlog false leaves --new-log in force while its jsonlog
  // still applies. A member of the wrong type, such as debug "yes", voids the whole block, so even
  // its newlog true is ignored.
  const Case cases[] = {
      {"no options", {}, "", "plain"},
      {"--debug alone", {"--debug"}, "", "plain"},
      {"--json-log alone", {"--json-log"}, "", "plain"},
      {"--new-log", {"--new-log"}, "", "info"},
      {"--new-log --debug", {"--new-log", "-debug"}, "", "debug"},
      {"--new-log --json-log", {"--new-log", "--json-log"}, "", "json"},
      {"Tarnel debug with --new-log", {"--new-log"}, R"({"debug": true})", "debug"},
      {"Tarnel newlog", {}, R"({"newlog": true})", "info"},
      {"Tarnel cannot switch off", {"--new-log"}, R"({"newlog": false, "jsonlog": true})", "json"},
      {"Tarnel debug as text", {}, R"({"debug": "yes", "newlog": true, "jsonlog": true})", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data =
        R"("logs": [{"level": "debug", "text": "dbg"}, {"level": "info", "text": "hello"}])";
    // An empty tarnelLog leaves the block out altogether, which differs from giving an empty one.
    if (!c.tarnelLog.empty()) data += R"(, "tarnel": {"log": )" + c.tarnelLog + "}";
    std::vector<std::string> args = c.options;
    args.push_back(State("{\"data\": {" + data + "}}"));
    Outcome o = Run(args);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.err, "");
    if (c.want == "plain") {
      EXPECT_EQ(o.out, plain);
    } else if (c.want == "info") {
      EXPECT_THAT(o.out, MatchesPattern(console("INFO", "hello") + "\n"));
    } else if (c.want == "debug") {
      EXPECT_THAT(o.out,
                  MatchesPattern(console("DEBUG", "dbg") + "\n" + console("INFO", "hello") + "\n"));
    } else {
      // One line only: the debug message is filtered out, as it is for "info".
      ASSERT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
      auto line = nlohmann::json::parse(o.out, nullptr, false);
      ASSERT_FALSE(line.is_discarded()) << o.out;
      EXPECT_EQ(line["msg"], "hello");
      EXPECT_EQ(line["level"], "info");
    }
    // The Tarnel block steers the start and is not part of the saved record.
    EXPECT_THAT(ReadFile(statePath_), Not(HasSubstr("tarnel")));
  }
  Outcome named = Run({"--new-log", "--name", "Other Name",
                       State("{\"data\": {\"logs\": [{\"level\": \"info\", \"text\": \"hi\"}]}}")});
  EXPECT_THAT(named.out, MatchesPattern(console("INFO", "hi", "Other Name") + "\n"));
}

// The plain writer adds a line feed only where the message does not end in one. An empty text thus
// prints an empty line, "\n" prints the same, and the inner line feed of "two\nlines" stays
// untouched.
TEST_F(AdapterProcessTest, PlainWriterLineEnds) {
  Outcome o = Run({State(R"({"data": {"logs": [
      {"level": "debug", "text": "no line end"},
      {"level": "info", "text": "own line end\n"},
      {"level": "info", "text": ""},
      {"level": "error", "text": "two\nlines"},
      {"level": "warn", "text": "\n"}]}})")});
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.out, "no line end\nown line end\n\ntwo\nlines\n\n");
}

// ---- in-process -------------------------------------------------------------------------------

class captureWriter : public goutils::log::Writer {
 public:
  // Keeps every call as its own element, so a test can tell one write from several.
  goutils::Status Write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> writes;
};

TEST_F(AdapterProcessTest, ModelModePrintsTheModelWithoutAStateFile) {
  // Compared byte for byte: angle brackets and ampersands are escaped, isSensitive appears only
  // when true, and the model's keys are sorted because AdapterModel keeps them in a std::map.
  const std::string model = R"({
  "name": "Model Adapter",
  "type": "ConfiguredExecutable",
  "stage": "STAGE_PLACE_HOLDER",
  "config": {
    "command": [
      "sdk_model_adapter"
    ],
    "in": [
      "server.url",
      "server.token"
    ],
    "out": [
      "server.report"
    ]
  },
  "types": {},
  "model": {
    "server.report": {
      "description": "",
      "type": "string"
    },
    "server.token": {
      "description": "Access token",
      "type": "string",
      "isSensitive": true
    },
    "server.url": {
      "description": "Base URL of the \u003cserver\u003e \u0026 its API",
      "type": "string"
    }
  }
}
)";
  // A field without a description method is reported but is no failure: its description stays
  // empty and the exit code 0. The warning shares stdout with the model and comes first.
  const std::string warning =
      "cant find description method for Report, please define a method 'ReportDesc() string' in "
      "serverInfo\n";
  Outcome o = Run({"--model"}, kModelAdapter);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.out, warning + model);
  EXPECT_EQ(o.err, "");

  // --name names the logger only; the model keeps the name given to New.
  o = Run({"--name", "Other", "--model", State("{}")}, kModelAdapter);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.out, warning + model);
  EXPECT_EQ(ReadFile(statePath_), "{}");  // model mode never loads or saves
}

TEST_F(AdapterProcessTest, ModelModeLogsTheWalkErrorThroughTheChosenWriter) {
  // The test adapter's record has ExitCode directly at its first level, where the model walk
  // accepts no plain values, so this program cannot print a model.
  Outcome o = Run({"--model"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.out, "cannot have first level resources: ExitCode\n");

  // The record is not loaded in model mode, yet the file's Tarnel block still chooses the writer:
  // the same error now arrives as a console line.
  o = Run({"--model", State(R"({"data": {"tarnel": {"log": {"newlog": true}}}})")});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.out, MatchesPattern(".* \\[Quendra Artifacts Uploader\\] ERROR: cannot have first "
                                  "level resources: ExitCode\n"));
}

TEST(SimpleWriterTest, EachEntryIsOneWriteEndingInOneLineFeed) {
  auto sink = std::make_shared<captureWriter>();
  simpleWriter w(sink);
  for (std::string m : {"a", "b\n", "", "c\n\n"}) {
    goutils::log::LogEntry e;
    e.message = m;
    // Extra data on an entry must not reach the plain output, which holds the message alone.
    e.data["logger"] = "x";
    ASSERT_TRUE(w.Fire(e).has_value());
  }
  EXPECT_THAT(sink->writes, ElementsAre("a\n", "b\n", "\n", "c\n\n"));
  EXPECT_EQ(w.Levels().size(), 7u);
}

// Has no fields; the two records differ by their described names, which the death test below looks
// for.
struct mockedData {
  static void Describe(goutils::reflect::RecordBuilder<mockedData>& r) {
    r.Name("main.mockedData");
  }
};
struct otherData {
  static void Describe(goutils::reflect::RecordBuilder<otherData>& r) { r.Name("main.otherData"); }
};

template <class T>
class fakeRuntime : public AdapterSDK<T> {
 public:
  void Run(AdapterBody<T>) override {}
};

TEST(MockSDKTest, NewReturnsTheRegisteredRuntimeBeforeAnyStartUp) {
  auto fake = std::make_shared<fakeRuntime<mockedData>>();
  RegisterMockSDK<mockedData>(fake);
  std::shared_ptr<AdapterSDK<mockedData>> runtime = New<mockedData>("n", "t");
  // The registry outlives a single test, so a mock left in it would be handed to later tests in
  // this process. The local shared pointers keep the fake alive for the comparison.
  ClearMockSDK();
  EXPECT_EQ(runtime.get(), fake.get());
  EXPECT_EQ(RegisteredMock<mockedData>(), nullptr);
}

TEST(MockSDKDeathTest, RuntimeForAnotherTypeIsAProgrammingError) {
  // The statement runs in a child process, so this registration does not reach the parent's
  // registry and needs no clearing. The pattern expects the registered type first, then the
  // requested one.
  EXPECT_DEATH(
      {
        RegisterMockSDK<otherData>(std::make_shared<fakeRuntime<otherData>>());
        (void)New<mockedData>("n", "t");
      },
      "programming error: .*otherData.*New was called for .*mockedData");
}

}  // namespace
}  // namespace sdk
