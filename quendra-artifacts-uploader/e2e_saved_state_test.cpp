// The built program against the emulator where Windows could differ from Linux: paths with
// non-ASCII letters on the command line and in the state file, and the saved state file, whose
// bytes must be the same on every platform.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/matchers.h"
#include "testsupport/program.h"
#include "testsupport/temp_dir.h"
#include "tools/emulator/emulator.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::FromUTF8;
using testsupport::IsOk;
using testsupport::ReadFile;
using testsupport::ToUTF8;

constexpr char kToken[] = "tok-e2e-5ecret";

class SavedStateEndToEndTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (emulator_) emulator_->Stop();
  }

  void Serve(const json& tests) {
    auto parsed = emulator::ParseScenario(json{{"accessToken", kToken}, {"tests", tests}}.dump());
    ASSERT_THAT(parsed, IsOk());
    emulator::Options options;
    options.scenario = std::move(*parsed);
    emulator_ = std::make_unique<emulator::Emulator>(std::move(options));
    auto port = emulator_->Start(0);
    ASSERT_THAT(port, IsOk());
    url_ = "http://127.0.0.1:" + std::to_string(*port);
  }

  // The path (UTF-8, the system's separators) of `relative` (UTF-8, "/" between its parts)
  // inside the test's folder, its folders made.
  std::string Place(const std::string& relative) const {
    const fs::path p = (tempDir_.Root() / FromUTF8(relative)).make_preferred();
    fs::create_directories(p.parent_path());
    return ToUTF8(p);
  }

  // The program with `args`; the emulator is on the loopback, so no proxy may stand in between.
  static testsupport::ProgramOutcome RunUploader(const std::vector<std::string>& args) {
    return testsupport::RunProgram(UPLOADER_PROGRAM, args,
                                   testsupport::ProgramOptions()
                                       .Set("NO_PROXY", "127.0.0.1,localhost")
                                       .Set("no_proxy", "127.0.0.1,localhost"));
  }

  // A state whose sast and scaSignature tests upload `sastPath` and `scaPath`.
  json State(const std::string& sastId, const std::string& sastPath, const std::string& scaId,
             const std::string& scaPath, json adapters = json::array()) const {
    return {{"data",
             {{"quendra",
               {{"serverUrl", url_},
                {"accessToken", kToken},
                {"test",
                 {{"sast", {{"tests", {{"sast", {{"id", sastId}, {"artifacts", {{"path", sastPath}}}}}}}}},
                  {"sca",
                   {{"tests",
                     {{"scaSignature", {{"id", scaId}, {"artifacts", {{"path", scaPath}}}}}}}}}}}}},
              {"tolvane", {{"id", "tool-t"}, {"completed", true}}},
              {"oxbrin", {{"id", "tool-o"}, {"signature", {{"completed", true}}}}}}},
            {"adapters", std::move(adapters)},
            {"stages", {"upload"}}};
  }

  testsupport::TempDir tempDir_{"uploader-saved-state"};
  std::unique_ptr<emulator::Emulator> emulator_;
  std::string url_;
};

// On Windows the path reaches the program as UTF-16 (CreateProcessW), is read back through
// GetCommandLineW as UTF-8, and the files are opened with the wide-character API: the letters of
// Ärger must survive each step, in the command line and in the state file.
TEST_F(SavedStateEndToEndTest, NonASCIIFoldersOnTheCommandLineAndInTheStateFile) {
  Serve({{"t-sast", {{"fileName", "capture \xE6\x97\xA5.zip"}}},   // capture 日.zip
         {"t-sca", {{"fileName", "signatur\xC3\xA9.json"}}}});     // signaturé.json
  const std::string sastPath = Place("\xC3\x84rger/\xC3\x9C" "bung 1/capture \xE6\x97\xA5.zip");
  const std::string scaPath = Place("\xC3\x84rger/\xE6\x97\xA5\xE6\x9C\xAC/signatur\xC3\xA9.json");
  const std::string statePath = Place("\xC3\x84rger/state.json");
  testsupport::WriteFile(FromUTF8(sastPath), "sast capture bytes");
  testsupport::WriteFile(FromUTF8(scaPath), "{\"components\": []}");
  testsupport::WriteFile(FromUTF8(statePath), State("t-sast", sastPath, "t-sca", scaPath).dump(2));

  auto run = RunUploader({statePath});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  std::map<std::string, json> registered;  // by test id
  for (const auto& r : emulator_->Received()) {
    if (r.value("method", "") == "POST") registered[r.value("testId", "")] = r["body"];
  }
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered["t-sast"]["fileName"], "capture \xE6\x97\xA5.zip");
  EXPECT_EQ(registered["t-sast"]["fileSize"], 18);
  EXPECT_EQ(registered["t-sca"]["fileName"], "signatur\xC3\xA9.json");
  for (const auto& r : emulator_->Received()) {
    if (r.value("method", "") == "PUT") {
      EXPECT_TRUE(r["md5Matched"].get<bool>()) << r.dump();
    }
  }

  // Saved where it was read, the paths as they were given.
  json saved = json::parse(ReadFile(FromUTF8(statePath)));
  const json& tests = saved["data"]["quendra"]["test"];
  EXPECT_EQ(tests["sast"]["tests"]["sast"]["artifacts"],
            (json{{"path", sastPath}, {"uploadSuccessful", true}}));
  EXPECT_EQ(tests["sca"]["tests"]["scaSignature"]["artifacts"],
            (json{{"path", scaPath}, {"uploadSuccessful", true}}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(FromUTF8(statePath)).parent_path())) {
    names.push_back(ToUTF8(e.path().filename()));
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("state.json", "\xC3\x9C" "bung 1",
                                                     "\xE6\x97\xA5\xE6\x9C\xAC"));
  EXPECT_THAT(run.out, ::testing::HasSubstr("Uploading artifact " + sastPath));
}

// The saved state file has the same bytes on every platform: no "\r", the same key order, the
// same escapes. The expected file is testdata/saved-state.json with three stand-ins that differ
// from run to run, each replaced by the run's value as escaped inside a JSON string:
// @SERVER_URL@ (the emulator's port), @SAST_PATH@ and @SCA_PATH@ (the artifacts, under the
// system's temporary folder). Everything else is fixed, and the adapters entry carries letters
// and characters that need escapes.
TEST_F(SavedStateEndToEndTest, SavedStateFileHasTheSameBytesOnEveryPlatform) {
  Serve({{"t-\xC3\x84rger", {{"fileName", "sast.zip"}}}, {"grp/sca?2", {{"fileName", "sca.json"}}}});
  const std::string sastPath = Place("captures/sast.zip");
  const std::string scaPath = Place("captures/sca.json");
  testsupport::WriteFile(sastPath, std::string(1000, 'S'));
  testsupport::WriteFile(scaPath, "{\"components\": []}\n");
  const json adapters = json::parse(R"([{
      "name": "scan \u00c4rger \u65e5\u672c \ud83d\ude00",
      "escapes": "quote \" backslash \\ slash / tab \t line\nfeed \u0001 \u001f \u007f <&> \u2028",
      "numbers": [0, -1, 1.5, 1e300, 12345678901234567890, -9223372036854775808],
      "empty": {}, "list": [], "nothing": null, "yes": true
    }])");
  const std::string statePath = Place("state.json");
  testsupport::WriteFile(statePath,
                         State("t-\xC3\x84rger", sastPath, "grp/sca?2", scaPath, adapters).dump(2));

  auto run = RunUploader({statePath});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  std::string want = ReadFile(SAVED_STATE_EXPECTED);
  ASSERT_FALSE(want.empty()) << SAVED_STATE_EXPECTED;
  auto standIn = [&](const std::string& name, const std::string& value) {
    const std::string quoted = json(value).dump();
    const std::string escaped = quoted.substr(1, quoted.size() - 2);
    for (size_t at = want.find(name); at != std::string::npos; at = want.find(name, at)) {
      want.replace(at, name.size(), escaped);
      at += escaped.size();
    }
  };
  standIn("@SERVER_URL@", url_);
  standIn("@SAST_PATH@", sastPath);
  standIn("@SCA_PATH@", scaPath);
  const std::string saved = ReadFile(statePath);
  EXPECT_EQ(saved.find('\r'), std::string::npos);
  EXPECT_EQ(saved, want);
}

}  // namespace
