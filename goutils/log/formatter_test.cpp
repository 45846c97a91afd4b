/*
 * Checks the time text, the console line, the extras and the JSON line against complete expected
 * strings. Tests that print a time use the LocalZone fixture, which fixes the zone so that the
 * results do not depend on the machine. They build entries by hand and call the formatters
 * directly, so no logger is involved. The extras table needs no zone and runs without the fixture.
 */
#include "goutils/log/formatter.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "testsupport/matchers.h"
#include "testsupport/platform.h"

namespace goutils::log {
namespace {

using ::testsupport::IsOk;

using namespace std::chrono;
using nlohmann::json;

// Central European time without summer time rules, so the abbreviation is fixed.
class LocalZone : public ::testing::Test {
 protected:
  // In a POSIX TZ value the sign counts hours west of UTC, so CET-1 is a zone named CET one hour
  // east of it.
  testsupport::ScopedEnv cet_{"TZ", "CET-1"};

  // 2024-11-05 13:03:27 UTC, which is 14:03:27 CET.
  static system_clock::time_point At(microseconds fraction) {
    return sys_days{2024y / 11 / 5} + 13h + 3min + 27s + fraction;
  }
};

using ConsoleTimeTest = LocalZone;

TEST_F(ConsoleTimeTest, FourDigitsTruncated) {
  struct Case {
    microseconds fraction;
    std::string want;
  };
  // One digit step is 100 microseconds: 512090 makes 5120 whole steps and drops the remaining 90,
  // and 99 does not reach the first step.
  const Case cases[] = {
      {microseconds(512090), "2024-11-05 14:03:27.5120 CET"},
      {microseconds(999999), "2024-11-05 14:03:27.9999 CET"},  // not rounded up to :28
      {microseconds(0), "2024-11-05 14:03:27.0000 CET"},
      {microseconds(100), "2024-11-05 14:03:27.0001 CET"},
      {microseconds(99), "2024-11-05 14:03:27.0000 CET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatConsoleTime(At(c.fraction)), c.want);
  }
}

TEST_F(ConsoleTimeTest, BeforeEpochKeepsFractionPositive_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("times before 1970 (the Windows C runtime has none)");
  // This is 3600.75 s before the epoch. Rounding down gives second -3601 and a fraction of .2500;
  // rounding towards zero would leave a negative fraction.
  auto t = sys_days{1969y / 12 / 31} + 22h + 59min + 59s + microseconds(250000);
  EXPECT_EQ(FormatConsoleTime(t), "1969-12-31 23:59:59.2500 CET");
}

using ConsoleFormatterTest = LocalZone;

TEST_F(ConsoleFormatterTest, Lines) {
  // Matches the fraction of 512090 microseconds given to every entry in the loop below.
  const std::string t = "2024-11-05 14:03:27.5120 CET";
  const Fields named{{"logger", "Quendra Artifacts Uploader"}};
  struct Case {
    std::string name;
    Fields fields;
    LogLevel level;
    std::string message;
    bool color;
    std::string want;
  };
  // LogLevel(9) and LogLevel(7) are outside the named levels and must still give a line, with the
  // word UNKNOWN and no colour. The colour codes enclose the word alone, so the colon after it
  // stays plain.
  const Case cases[] = {
      {"info", named, InfoLevel, "Uploading Progress: 50%  512/1024", false,
       t + " [Quendra Artifacts Uploader] INFO: Uploading Progress: 50%  512/1024\n"},
      {"no logger field", {}, WarnLevel, "m", false, t + " [unknown] WARNING: m\n"},
      {"logger field not a text", {{"logger", 7}}, InfoLevel, "m", false, t + " [7] INFO: m\n"},
      {"level out of range", named, LogLevel(9), "m", false,
       t + " [Quendra Artifacts Uploader] UNKNOWN: m\n"},
      {"trailing break kept single", named, InfoLevel, "done\n", false,
       t + " [Quendra Artifacts Uploader] INFO: done\n"},
      {"inner breaks unchanged", named, InfoLevel, "a\nb", false,
       t + " [Quendra Artifacts Uploader] INFO: a\nb\n"},
      {"empty message", named, InfoLevel, "", false, t + " [Quendra Artifacts Uploader] INFO: \n"},
      {"extras", {{"logger", "L"}, {"extras", "a,b"}}, InfoLevel, "m", false,
       t + " [L] [a] [b] INFO: m\n"},
      {"panic red", named, PanicLevel, "m", true,
       t + " [Quendra Artifacts Uploader] \x1b[31mPANIC\x1b[0m: m\n"},
      {"fatal red", named, FatalLevel, "m", true,
       t + " [Quendra Artifacts Uploader] \x1b[31mFATAL\x1b[0m: m\n"},
      {"error red", named, ErrorLevel, "m", true,
       t + " [Quendra Artifacts Uploader] \x1b[31mERROR\x1b[0m: m\n"},
      {"warning yellow", named, WarnLevel, "m", true,
       t + " [Quendra Artifacts Uploader] \x1b[33mWARNING\x1b[0m: m\n"},
      {"info plain in colour", named, InfoLevel, "m", true,
       t + " [Quendra Artifacts Uploader] INFO: m\n"},
      {"debug plain in colour", named, DebugLevel, "m", true,
       t + " [Quendra Artifacts Uploader] DEBUG: m\n"},
      {"unknown plain in colour", named, LogLevel(7), "m", true,
       t + " [Quendra Artifacts Uploader] UNKNOWN: m\n"},
      {"error plain without colour", named, ErrorLevel, "m", false,
       t + " [Quendra Artifacts Uploader] ERROR: m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleFormatter formatter(c.color);
    // The first member can be null because Format reads only the fields, time, level and message.
    LogEntry entry{nullptr, c.fields, At(microseconds(512090)), c.level, c.message};
    auto line = formatter.Format(entry);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.want);
  }
}

TEST(ExtrasTest, Table) {
  struct Case {
    std::string name;
    Fields fields;
    std::string want;
  };
  // An empty text still splits into one empty piece and gives " []", whereas an empty list has no
  // pieces and gives nothing. Elements that are not texts are passed over, so a list of numbers
  // alone also ends up empty.
  const Case cases[] = {
      {"absent", {}, ""},
      {"text", {{"extras", "a,b"}}, " [a] [b]"},
      {"empty text", {{"extras", ""}}, " []"},
      {"pieces not trimmed, empty kept", {{"extras", " a,,b "}}, " [ a] [] [b ]"},
      {"list of texts", {{"extras", json::array({"x", "y"})}}, " [x] [y]"},
      {"one text", {{"extras", json::array({"x"})}}, " [x]"},
      {"mixed list keeps texts", {{"extras", json::array({1, "t", true})}}, " [t]"},
      {"empty list", {{"extras", json::array()}}, ""},
      {"list without texts", {{"extras", json::array({1, 2})}}, ""},
      {"number", {{"extras", 5}}, ""},
      {"object", {{"extras", json::object({{"a", "b"}})}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getExtraLoggerNamesInfo(c.fields), c.want);
  }
}

using JSONFormatterTest = LocalZone;

TEST_F(JSONFormatterTest, SortedKeysMovedFieldsEscapedText) {
  // Has both "time" and "fields.time" to force a clash: the moved "user time" must replace
  // "overwritten". The field "level" holds a number to show that a moved value keeps its type and
  // does not influence the entry's own level.
  Fields fields{{"logger", "Quendra Artifacts Uploader"},
                {"time", "user time"},
                {"msg", "user msg"},
                {"level", 3},
                {"fields.time", "overwritten"},
                {"count", 2}};
  LogEntry entry{nullptr, fields, At(microseconds(512090)), InfoLevel, "<b>bold</b> & co"};
  auto line = JSONFormatter().Format(entry);
  ASSERT_THAT(line, IsOk());
  // Keys are expected in byte order, so the entry's own level, msg and time are spread among the
  // fields. The final line feed is a separate literal because \n inside a raw string would be two
  // characters.
  EXPECT_EQ(*line,
            R"({"count":2,"fields.level":3,"fields.msg":"user msg","fields.time":"user time",)"
            R"("level":"info","logger":"Quendra Artifacts Uploader",)"
            R"("msg":"\u003cb\u003ebold\u003c/b\u003e \u0026 co",)"
            R"("time":"2024-11-05 14:03:27.5120 CET"})"
            "\n");
}

// The usual case, with no clash: no "fields." keys may appear.
TEST_F(JSONFormatterTest, AdapterEntryKeyOrder) {
  LogEntry entry{nullptr, {{"logger", "Q"}}, At(microseconds(0)), InfoLevel, "hello"};
  auto line = JSONFormatter().Format(entry);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            R"({"level":"info","logger":"Q","msg":"hello","time":"2024-11-05 14:03:27.0000 CET"})"
            "\n");
}

TEST_F(JSONFormatterTest, ValueWithoutJSONFormFails) {
  // The JSON library's own dump would write null for these numbers; the formatter must report an
  // error instead of losing the value.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    LogEntry entry{nullptr, {{"ratio", bad}}, At(microseconds(0)), InfoLevel, "m"};
    auto line = JSONFormatter().Format(entry);
    ASSERT_FALSE(line.has_value());
    // Only the prefix is compared, as the cause after it is worded by the codec.
    EXPECT_TRUE(line.error().Message().starts_with("failed to marshal fields to JSON, "))
        << line.error().Message();
  }
}

}  // namespace
}  // namespace goutils::log
