/*
 * Runs command lines through option sets whose output and exit are replaced, then checks the usage
 * text and the rewriting to two dashes. Each case gets a fresh harness with the same six options,
 * so no value carries over. The outcome of a parse shows in the returned status, the option
 * values, the recorded exit code and the captured text. Later tests put the dash writer in front
 * of the capturing one to see both halves work together.
 */
#include "goutils/cliopt/cliopt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace goutils::cliopt {
namespace {


// Keeps each write as a separate element, so a test can count the calls as well as compare the
// joined text. With fail set, the bytes are still recorded before the error is returned.
class CaptureWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    if (fail) return Fail(Error::New("broken pipe"));
    return bytes.size();
  }
  std::string Text() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::vector<std::string> writes;
  bool fail = false;
};

// The options of the adapter runtime, registered the same way.
struct Options {
  bool model = false, debug = false, newLog = false, jsonLog = false;
  std::string stage, name;
};

// The options are registered by address and the exit hook holds this, so a Harness has to stay
// where it was built: a copy would leave both pointing at the old object.
struct Harness {
  explicit Harness(std::shared_ptr<Writer> out = nullptr)
      : set("prog", ErrorHandling::ExitOnError) {
    capture = std::make_shared<CaptureWriter>();
    // When a writer is passed in, capture stays empty and the caller reads its own sink instead.
    set.SetOutput(out ? out : capture);
    // Stands in for ending the process, so Parse returns to the test after an error. exitCode
    // stays empty when the hook is not called.
    set.SetExit([this](int code) { exitCode = code; });
    set.BoolVar(&o.model, "model", false, "Print the schemas and types to stdout.");
    set.BoolVar(&o.debug, "debug", false, "Set the logging level to DEBUG.");
    set.BoolVar(&o.newLog, "new-log", false,
                "A temporary option, set the logs to json structure log.");
    set.BoolVar(&o.jsonLog, "json-log", false, "Set the logs to json structure log.");
    set.StringVar(&o.stage, "stage", "", "Set the stage of current adapter.");
    set.StringVar(&o.name, "name", "Quendra Artifacts Uploader", "Set adapter name.");
  }
  FlagSet set;
  Options o;
  std::shared_ptr<CaptureWriter> capture;
  std::optional<int> exitCode;
};

// Entries come sorted by name, not in the order of registration: model is registered first but
// printed third. A default of false or of empty text is left out.
constexpr std::string_view kSingleDashUsage =
    "Usage of prog:\n"
    "  -debug\n"
    "    \tSet the logging level to DEBUG.\n"
    "  -json-log\n"
    "    \tSet the logs to json structure log.\n"
    "  -model\n"
    "    \tPrint the schemas and types to stdout.\n"
    "  -name string\n"
    "    \tSet adapter name. (default \"Quendra Artifacts Uploader\")\n"
    "  -new-log\n"
    "    \tA temporary option, set the logs to json structure log.\n"
    "  -stage string\n"
    "    \tSet the stage of current adapter.\n";

TEST(FlagSetTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool debug, model;
    std::string stage, name;
    std::vector<std::string> rest;
  };
  const std::string dflt = "Quendra Artifacts Uploader";
  // Options end at the first argument that is not one. A lone - is such an argument and stays in
  // the rest, while -- ends the options and is dropped. A text option without = takes the next
  // argument whatever it looks like; --stage= already has its value, the empty text, so x is left
  // over.
  const Case cases[] = {
      {{}, false, false, "", dflt, {}},
      {{"--debug", "-stage", "s1", "state.json"}, true, false, "s1", dflt, {"state.json"}},
      {{"-debug=true", "--model=1", "--name=a=b"}, true, true, "", "a=b", {}},
      {{"--name", "n", "--stage=", "x", "y"}, false, false, "", "n", {"x", "y"}},
      {{"--stage", "--debug"}, false, false, "--debug", dflt, {}},  // a value may begin with -
      {{"state.json", "--debug"}, false, false, "", dflt, {"state.json", "--debug"}},
      {{"-", "--debug"}, false, false, "", dflt, {"-", "--debug"}},
      {{"--", "--debug"}, false, false, "", dflt, {"--debug"}},
      {{"--debug", "--debug=false"}, false, false, "", dflt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h;
    ASSERT_TRUE(h.set.Parse(c.args).has_value());
    EXPECT_EQ(h.o.debug, c.debug);
    EXPECT_EQ(h.o.model, c.model);
    EXPECT_EQ(h.o.stage, c.stage);
    EXPECT_EQ(h.o.name, c.name);
    EXPECT_EQ(h.set.Args(), c.rest);
    EXPECT_EQ(h.exitCode, std::nullopt);
    EXPECT_EQ(h.capture->Text(), "");
  }
}

TEST(FlagSetTest, BooleanWords) {
  for (std::string word : {"1", "t", "T", "TRUE", "true", "True"}) {
    Harness h;
    ASSERT_TRUE(h.set.Parse({"--debug=" + word}).has_value()) << word;
    EXPECT_TRUE(h.o.debug) << word;
  }
  for (std::string word : {"0", "f", "F", "FALSE", "false", "False"}) {
    Harness h;
    // The plain --debug turns the value on first, so a false result shows that the word was
    // applied and not that the default survived.
    ASSERT_TRUE(h.set.Parse({"--debug", "--debug=" + word}).has_value()) << word;
    EXPECT_FALSE(h.o.debug) << word;
  }
}

TEST(FlagSetTest, RejectedCommandLinesPrintMessageAndUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--debug", "-nope=1", "x"}, "flag provided but not defined: -nope"},
      {{"--debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-model="}, "invalid boolean value \"\" for -model: parse error"},
      {{"--debug=\"x\\"}, "invalid boolean value \"\\\"x\\\\\" for -debug: parse error"},
      {{"--stage"}, "flag needs an argument: -stage"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h;
    auto st = h.set.Parse(c.args);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_FALSE(IsHelpRequest(st.error()));
    EXPECT_EQ(h.exitCode, 2);
    EXPECT_EQ(h.capture->Text(), c.message + "\n" + std::string(kSingleDashUsage));
  }
}

TEST(FlagSetTest, HelpPrintsUsageOnlyAndExits0) {
  for (std::string arg : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(arg);
    Harness h;
    // Parsing stops at the help request, so the --model behind it must not take effect. No message
    // precedes the usage, unlike for a rejected line.
    auto st = h.set.Parse({"--debug", arg, "--model"});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsHelpRequest(st.error()));
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_EQ(h.capture->Text(), kSingleDashUsage);
    EXPECT_FALSE(h.o.model);
  }
}

TEST(FlagSetTest, ContinueOnErrorReturnsWithoutExit) {
  FlagSet set("prog", ErrorHandling::ContinueOnError);
  auto out = std::make_shared<CaptureWriter>();
  set.SetOutput(out);
  bool exited = false;
  set.SetExit([&](int) { exited = true; });
  // No option is registered, so the usage after the message is only its heading.
  auto st = set.Parse({"-x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(exited);
  EXPECT_EQ(out->Text(), "flag provided but not defined: -x\nUsage of prog:\n");
}

TEST(FlagSetTest, UsageFormsOfOtherOptions) {
  FlagSet set;
  auto out = std::make_shared<CaptureWriter>();
  set.SetOutput(out);
  bool v = false, on = false;
  std::string s;
  // The help text follows on the same line only for v, a one-letter boolean. The name s is as
  // short, but its type word moves the help to the next line. Further help lines get the same
  // indent, a default of true is shown, and a set without a name prints a bare heading.
  set.BoolVar(&v, "v", false, "verbose");
  set.BoolVar(&on, "on", true, "two\nlines");
  set.StringVar(&s, "s", "a\"b", "text");
  ASSERT_FALSE(set.Parse({"-h"}).has_value());
  EXPECT_EQ(out->Text(),
            "Usage:\n"
            "  -on\n    \ttwo\n    \tlines (default true)\n"
            "  -s string\n    \ttext (default \"a\\\"b\")\n"
            "  -v\tverbose\n");
}

TEST(AppendDashWriterTest, DoublesTheDashOfIndentedWrites) {
  struct Case {
    std::string in, out;
  };
  // Only two spaces and a dash at the very start of a write are changed. The shortest text that
  // qualifies is those three bytes alone; one space, or a dash further on, passes through as it
  // is.
  const Case cases[] = {
      {"  -debug\n    \thelp\n", "  --debug\n    \thelp\n"},
      {"  -", "  --"},
      {"  -name string", "  --name string"},
      {" -x", " -x"},
      {"  x-", "  x-"},
      {"  ", "  "},
      {"Usage of prog:\n", "Usage of prog:\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto sink = std::make_shared<CaptureWriter>();
    appendDashWriter w(sink);
    auto n = w.Write(c.in);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.in.size());
    EXPECT_EQ(sink->Text(), c.out);
  }
}

TEST(AppendDashWriterTest, ReportsFullLengthWhenTheSinkFails) {
  auto sink = std::make_shared<CaptureWriter>();
  sink->fail = true;
  appendDashWriter w(sink);
  auto n = w.Write("  -debug\n");
  ASSERT_TRUE(n.has_value());
  // The count is that of the bytes handed in: 9 here, although the rewritten entry has 10. The
  // sink's error is dropped, so the caller sees a full write.
  EXPECT_EQ(*n, 9u);
}

TEST(AppendDashWriterTest, EveryOptionLineOfTheUsageShowsTwoDashes) {
  auto sink = std::make_shared<CaptureWriter>();
  Harness h(std::make_shared<appendDashWriter>(sink));
  ASSERT_FALSE(h.set.Parse({"--help"}).has_value());
  EXPECT_EQ(sink->Text(),
            "Usage of prog:\n"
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
            "    \tSet the stage of current adapter.\n");
  // The dash writer looks only at the start of each write, so two entries joined in one write
  // would leave the second with a single dash.
  EXPECT_EQ(sink->writes.size(), 7u);  // the header and one write per option
}

TEST(CommandLineTest, IsOneSetWritingThroughAppendDashWriter) {
  FlagSet& set = CommandLine();
  EXPECT_EQ(&set, &CommandLine());
  // The set is only inspected here. Parsing a rejected line or a help request with it would end
  // the test process, since its exit is not replaced.
  EXPECT_NE(dynamic_cast<appendDashWriter*>(&set.Output()), nullptr);
}

}  // namespace
}  // namespace goutils::cliopt
