/*
 * Checks how a state file is loaded into a record and saved again, down to the exact text written
 * and the exact error messages. Load and Save take no path; they find it as the last entry of the
 * process's argument vector, so the fixture and several tests swap that vector for a scope. The
 * same goes for the size and nesting limits, which are process-wide too. The remaining tests cover
 * the loader that reads once and decodes many times, and how the path is chosen from the
 * arguments.
 */
#include "adapter-sdk/sdk/sdk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "adapter-sdk/sdk/sdk_testing.h"
#include "goutils/quote/quote.h"
#include "testsupport/platform.h"
#include "testsupport/temp_dir.h"
#include "adapter-sdk/sdk/state.h"
#include "testsupport/matchers.h"

namespace sdk {
namespace {

using ::testsupport::IsOk;

using ::testing::HasSubstr;
using ::testsupport::ReadFile;
using testing::ScopedArgs;
using ::testsupport::TempDir;
using ::testing::StartsWith;
using ::testsupport::WriteFile;

// The expected texts depend on the annotations: note is written even when empty, while count
// disappears at 0.
struct sampleData {
  std::string Note;
  int Count = 0;

  static void Describe(goutils::reflect::RecordBuilder<sampleData>& r) {
    r.Name("main.sampleData")
        .Field("Note", &sampleData::Note, R"(json:"note")")
        .Field("Count", &sampleData::Count, R"(json:"count,omitempty")");
  }
};

using sampleState = stateFile<sampleData>;

// Start of each load failure's message; the quoted path, a colon and the cause's message follow
// it.
constexpr std::string_view kLoadFailure =
    "An input json file was expected as the last argument of the adapter command, but failed to "
    "read file ";

// The order of the members matters: path_ is built from dir_, and args_ copies path_. Destruction
// runs backwards, so the old arguments are back in place before dir_ goes away.
class StateFileTest : public ::testing::Test {
 protected:
  // Loads `content` from a state file and saves the record back to it; gives the saved text.
  std::string RoundTrip(const std::string& content) {
    WriteFile(path_, content);
    sampleState state;
    // Without a record here, input that has no "data" member would leave the pointer null, and
    // omitempty would drop "data" from the saved text.
    state.Data = std::make_shared<sampleData>();
    auto loaded = Load(state);
    EXPECT_THAT(loaded, IsOk());
    // Saving goes to the path that was just loaded, so the input is overwritten and the text read
    // back is what Save wrote.
    auto saved = Save(state);
    EXPECT_THAT(saved, IsOk());
    return ReadFile(path_);
  }

  TempDir dir_{"sdk-test"};
  std::string path_ = dir_.Path("state.json");
  ScopedArgs args_{{"/bin/adapter", "--debug", path_}};
};

TEST_F(StateFileTest, EmptyObjectSavesOnlyTheData) {
  EXPECT_EQ(RoundTrip("{}"),
            "{\n"
            "  \"data\": {\n"
            "    \"note\": \"\"\n"
            "  }\n"
            "}\n");
}

TEST_F(StateFileTest, SavedFileHoldsExactlyWhatTheRecordsModel) {
  const std::string in = R"({
    "DATA": {"note": "a<b>&c", "count": 2, "tarnel": {"log": {"debug": true}}, "extra": 1},
    "schema": {
      "s1": {"description": "", "type": "string", "isSensitive": false},
      "s2": {"description": "d", "isSensitive": true, "other": 1},
      "s0": {}
    },
    "types": {"T": {"m": {"type": "int"}}, "U": null},
    "unknown": {"x": [1, 2]},
    "adapters": [{"a": 1,  "b" : [1, 2]}, "x", 3],
    "stages": ["Scan"]
  })";
  EXPECT_EQ(RoundTrip(in),
            "{\n"
            "  \"data\": {\n"
            "    \"note\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "    \"count\": 2\n"
            "  },\n"
            "  \"schema\": {\n"
            "    \"s0\": {},\n"
            "    \"s1\": {\n"
            "      \"type\": \"string\"\n"
            "    },\n"
            "    \"s2\": {\n"
            "      \"description\": \"d\",\n"
            "      \"isSensitive\": true\n"
            "    }\n"
            "  },\n"
            "  \"types\": {\n"
            "    \"T\": {\n"
            "      \"m\": {\n"
            "        \"description\": \"\",\n"
            "        \"type\": \"int\",\n"
            "        \"isSensitive\": false\n"
            "      }\n"
            "    },\n"
            "    \"U\": null\n"
            "  },\n"
            "  \"adapters\": [\n"
            "    {\n"
            "      \"a\": 1,\n"
            "      \"b\": [\n"
            "        1,\n"
            "        2\n"
            "      ]\n"
            "    },\n"
            "    \"x\",\n"
            "    3\n"
            "  ],\n"
            "  \"stages\": [\n"
            "    \"Scan\"\n"
            "  ]\n"
            "}\n");
}

// Covers an empty map, an empty list and a null list; after the load all of them count as empty
// for omitempty.
TEST_F(StateFileTest, EmptyMapsAndListsAreLeftOut) {
  EXPECT_EQ(RoundTrip(R"({"data": {"note": "n"}, "schema": {}, "types": {}, "adapters": [],
                         "stages": null})"),
            "{\n  \"data\": {\n    \"note\": \"n\"\n  }\n}\n");
}

// The spacing inside an entry survives, while the blanks around it in the list do not belong to
// its text. This matters for removal from the queue, which compares that text.
TEST_F(StateFileTest, AdapterEntriesKeepTheirTextOnLoad) {
  WriteFile(path_, R"({"adapters": [ {"a": 1,  "b":[ 1 ]} ]})");
  sampleState state;
  ASSERT_TRUE(Load(state).has_value());
  ASSERT_EQ(state.Adapters.size(), 1u);
  EXPECT_EQ(state.Adapters[0].text, R"({"a": 1,  "b":[ 1 ]})");
}

TEST_F(StateFileTest, NullDataLeavesNoDataRecord) {
  // The runtime gives the body an empty record in this case; Load itself reports what the file
  // says.
  WriteFile(path_, R"({"data": null})");
  sampleState state;
  // Set beforehand so that the check proves that null clears the pointer, and not merely that it
  // was never filled.
  state.Data = std::make_shared<sampleData>();
  ASSERT_TRUE(Load(state).has_value());
  EXPECT_EQ(state.Data, nullptr);
}

TEST_F(StateFileTest, LoadFailuresNameThePathAndWrapTheCause) {
  struct Case {
    std::string name;
    std::string content;  // empty: no file at all
    std::string cause;    // start of the cause's message
  };
  // An empty cause, as for the trailing text, matches any message; that case checks only that the
  // load fails and that the cause is wrapped.
  const Case cases[] = {
      {"missing", "", "open " + path_ + ": " + testsupport::NoSuchFile()},
      {"not JSON", "{\"data\": ", "parse error"},
      {"trailing text", "{} {}", ""},
      {"wrong type", R"({"stages": {"a": 1}})", "json: cannot unmarshal object into"},
      {"wrong type inside data", R"({"data": {"note": true}})", "json: cannot unmarshal bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so the one with empty content really finds none.
    std::filesystem::remove(path_);
    if (!c.content.empty()) WriteFile(path_, c.content);
    sampleState state;
    auto loaded = Load(state);
    ASSERT_FALSE(loaded.has_value());
    const goutils::Error& err = loaded.error();
    ASSERT_NE(err.Cause(), nullptr);
    EXPECT_THAT(err.Cause()->Message(), StartsWith(c.cause));
    EXPECT_EQ(err.Message(),
              std::string(kLoadFailure) + goutils::Quote(path_) + ": " + err.Cause()->Message());
  }
}

// The cause names the path a second time, unquoted, after the quoted one of the common prefix.
TEST_F(StateFileTest, LoadOfADirectoryFails) {
  ScopedArgs dirArgs({"/bin/adapter", dir_.Root().string()});
  sampleState state;
  auto loaded = Load(state);
  ASSERT_FALSE(loaded.has_value());
  const std::string folder = dir_.Root().string();
  EXPECT_EQ(loaded.error().Message(),
            std::string(kLoadFailure) + goutils::Quote(folder) + ": " + folder + " is not a regular file");
}

// None of these may block the load or fill the memory: a FIFO without a writer, endless
// devices, a folder.
TEST_F(StateFileTest, OnlyARegularFileIsLoaded_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("FIFOs and /dev devices");
  const std::string fifo = dir_.Path("state.fifo");
  ASSERT_TRUE(testsupport::MakeFifo(fifo));
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"),
                                  dir_.Root().string()}) {
    SCOPED_TRACE(path);
    ScopedArgs kindArgs({"/bin/adapter", path});
    sampleState state;
    auto loaded = Load(state);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().Message(), std::string(kLoadFailure) + goutils::Quote(path) + ": " + path +
                                            " is not a regular file");
  }
}

// Swaps the limits that Load consults, through the reference stateFileLimits() gives, and puts the
// former ones back at the end of the scope. Without that, the tests that run later would meet the
// small caps.
class ScopedStateFileLimits {
 public:
  explicit ScopedStateFileLimits(StateFileLimits limits)
      : saved_(std::exchange(stateFileLimits(), limits)) {}
  ~ScopedStateFileLimits() { stateFileLimits() = saved_; }

 private:
  StateFileLimits saved_;
};

TEST_F(StateFileTest, SizeAndNestingAreCappedAtLoad) {
  // The first content is exactly 37 bytes long, and the second has one more digit. For the depth,
  // the object is level 1, the adapters list level 2, and [[1]] inside it adds levels 3 and 4.
  ScopedStateFileLimits small({.maxBytes = 37, .maxDepth = 4});
  // {"adapters": [...]} is two levels; each entry adds its own.
  struct Case {
    std::string name;
    std::string content;
    std::string cause;  // empty: loads
  };
  // In the too deep case the adapters list opens at offset 13, counted from 0, and the next
  // brackets at 14, 15 and 16; the last one opens level 5, hence "byte 16". The final case shows
  // that brackets inside a string do not count, not even after an escaped quote.
  const Case cases[] = {
      {"at the size cap", R"({"adapters": [[[1]]], "x": "1234567"})", ""},
      {"one byte over", R"({"adapters": [[[1]]], "x": "12345678"})",
       "read " + path_ + ": file is larger than the limit of 37 bytes"},
      {"at the depth cap", R"({"adapters": [[[1]]]})", ""},
      {"one level deeper", R"({"adapters": [[[[1]]]]})",
       "JSON nesting deeper than 4 levels at byte 16"},
      {"brackets inside strings", R"({"adapters": ["[[[[{{{{\"["]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.content);
    sampleState state;
    auto loaded = Load(state);
    if (c.cause.empty()) {
      EXPECT_THAT(loaded, IsOk());
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().Message(), std::string(kLoadFailure) + goutils::Quote(path_) + ": " + c.cause);
    }
  }
}

TEST_F(StateFileTest, DefaultCapsRefuseHugeAndDeepFilesQuickly) {
  // Sparse: 1 GiB that takes no disk space, refused from its size alone (Wine refuses to
  // extend a file beyond the free disk space, so not more).
  WriteFile(path_, "{}");
  std::filesystem::resize_file(path_, std::uintmax_t{1} << 30);
  sampleState state;
  auto loaded = Load(state);
  ASSERT_FALSE(loaded.has_value());
  // 67108864 is 64 * 1024 * 1024, so the 1 GiB file is sixteen times the limit.
  EXPECT_THAT(loaded.error().Message(), HasSubstr("file is larger than the limit of 67108864 bytes"));

  // 60 000 levels in 120 KB: indented, this would take gigabytes to save.
  WriteFile(path_, "{\"adapters\": [" + std::string(60'000, '[') + std::string(60'000, ']') + "]}");
  loaded = Load(state);
  ASSERT_FALSE(loaded.has_value());
  // Level 1 opens at offset 0 and level 2 at 13, so level n opens at 11 + n from there on. Level
  // 65, the first one too many, is at 76.
  EXPECT_THAT(loaded.error().Message(), HasSubstr("JSON nesting deeper than 64 levels at byte 76"));
}

// The file changes between the two loads, yet the second record gets "first": the loader decodes
// the text it kept and does not look at the disk again.
TEST_F(StateFileTest, LoaderReadsTheFileOnceAndDecodesItAsOftenAsAsked) {
  WriteFile(path_, R"({"data": {"note": "first"}})");
  stateFileLoader loader;
  sampleState first;
  ASSERT_TRUE(loader.Load(goutils::reflect::RefTo(first)).has_value());
  WriteFile(path_, R"({"data": {"note": "second"}})");
  sampleState again;
  ASSERT_TRUE(loader.Load(goutils::reflect::RefTo(again)).has_value());
  ASSERT_NE(again.Data, nullptr);
  EXPECT_EQ(again.Data->Note, "first");

  // A failed read is reported again, not retried.
  std::filesystem::remove(path_);
  // A new loader is needed because the one above already holds a text and would succeed without
  // the file.
  stateFileLoader missing;
  EXPECT_FALSE(missing.Load(goutils::reflect::RefTo(first)).has_value());
  // The file is there now, but this loader still answers with its first error.
  WriteFile(path_, "{}");
  auto later = missing.Load(goutils::reflect::RefTo(first));
  ASSERT_FALSE(later.has_value());
  EXPECT_THAT(later.error().Message(), HasSubstr(testsupport::NoSuchFile()));
}

TEST_F(StateFileTest, PathIsQuotedWithEscapes_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("file names with quotes and tabs");
  // The file is never created, so the load fails and the message shows the path. In the quoted
  // part the quote, the backslash and the tab each appear as an escape.
  std::string odd = dir_.Path("a\"b\\c\td.json");
  ScopedArgs oddArgs({"/bin/adapter", odd});
  sampleState state;
  auto loaded = Load(state);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_THAT(loaded.error().Message(),
              HasSubstr("read file \"" + dir_.Root().string() + "/a\\\"b\\\\c\\td.json\": open "));
}

// The record has to be encoded before the file is opened for writing; in the other order a failed
// encoding would leave a truncated file and lose the old state.
TEST_F(StateFileTest, UnencodableRecordLeavesTheFileUntouched) {
  WriteFile(path_, "{\"stages\": [\"keep\"]}");
  sampleState state;
  // Queueing does not check the text, so the broken JSON comes to light only in Save.
  state.QueueUpAdapters({{"{not json"}});
  auto saved = Save(state);
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().Message(), HasSubstr("json.RawMessage"));
  EXPECT_EQ(ReadFile(path_), "{\"stages\": [\"keep\"]}");
}

// A fresh record has a null data pointer and empty maps and lists, all marked omitempty, so it is
// saved as a bare {}. A failed open gives its own message, with neither the load prefix nor a
// cause.
TEST_F(StateFileTest, SaveCreatesTheFileAndReportsOpenFailuresUnwrapped) {
  sampleState state;
  ASSERT_TRUE(Save(state).has_value());
  EXPECT_EQ(ReadFile(path_), "{}\n");

  std::string inMissingDir = dir_.Path("nope/state.json");
  ScopedArgs missingDir({"/bin/adapter", inMissingDir});
  auto saved = Save(state);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Message(), "open " + inMissingDir + ": " + testsupport::NoSuchFolder());
  EXPECT_EQ(saved.error().Cause(), nullptr);
}

TEST(ArgsTest, StatePathIsTheLastArgumentOrTheProgram) {
  {
    const char* argv[] = {"/bin/adapter", "--debug", "s.json"};
    // Made before SetArgs replaces the vector, so that the end of the block restores what was
    // there before.
    ScopedArgs scope(std::vector<std::string>{});
    SetArgs(3, argv);
    EXPECT_EQ(stateFilePath(), "s.json");
  }
  // With no further arguments the program's own path is the last entry, and so it is taken as the
  // state path.
  ScopedArgs programOnly({"/bin/adapter"});
  EXPECT_EQ(stateFilePath(), "/bin/adapter");
}

}  // namespace
}  // namespace sdk
