// The built program against the emulator of the test manager and its storage: a state file in
// a temporary directory, the program run as a subprocess, then its exit code, its log, the
// saved state file and what the emulator received.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "goutils/quote/quote.h"
#include "testsupport/platform.h"
#include "testsupport/log_lines.h"
#include "testsupport/matchers.h"
#include "testsupport/program.h"
#include "testsupport/socket.h"
#include "testsupport/temp_dir.h"
#include "tools/emulator/emulator.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using json = nlohmann::json;
using testsupport::IsOk;
using testsupport::Messages;
using testsupport::ReadFile;
using namespace std::chrono_literals;

// The length and first letters of this value are part of the expected parse errors in
// UnreadableStateFilesNeverShowTheToken: 38 characters before it and its own 14 put the end of the
// input at column 53. As a bare word it starts like the literal "true" and goes wrong at its
// second letter, column 39. A new token means counting those columns again.
constexpr char kToken[] = "tok-e2e-5ecret";

// The expected hash is computed here with OpenSSL, apart from the program's own digest code. It is
// the base64 text of the raw 16-byte MD5, not of its hex form, and so 24 characters long.
std::string Md5Base64(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_md5(), nullptr);
  // EVP_EncodeBlock writes a terminating NUL after the text, 25 bytes for an MD5, so the buffer
  // must be larger than the result. It returns the length without the NUL, and the resize cuts the
  // string to that.
  std::string out(32, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(), n));
  return out;
}

// Runs the program with `args`. The emulator is on the loopback: no proxy may stand in between.
testsupport::ProgramOutcome RunUploader(const std::vector<std::string>& args) {
  // Clients differ in which spelling of the variable they read, so both are set.
  return testsupport::RunProgram(UPLOADER_PROGRAM, args,
                                 testsupport::ProgramOptions()
                                     .Set("NO_PROXY", "127.0.0.1,localhost")
                                     .Set("no_proxy", "127.0.0.1,localhost"));
}

// Fixture for one state file and one emulator at a time. The order of calls matters: Serve sets
// url_, the state file carries url_ as its serverUrl, and only then may the program run. The
// program saves its result into the same state.json, so SavedState means something only after a
// run.
class EndToEndTest : public ::testing::Test {
 protected:
  // The pointer is null in tests that never call Serve, such as the model mode and the unreadable
  // state files.
  void TearDown() override {
    if (emulator_) emulator_->Stop();
  }

  // May be called repeatedly in one test: each call puts a new emulator in place of the old one,
  // so the requests recorded for one table row don't count in the next. The new emulator has its
  // own port, so a state file written before the call points to the wrong address. The function
  // returns void because the ASSERT macros need that, and a failed one leaves only this function,
  // not the calling test.
  void Serve(const json& scenario) {
    auto parsed = emulator::ParseScenario(scenario.dump());
    ASSERT_THAT(parsed, IsOk());
    emulator::Options options;
    options.scenario = std::move(*parsed);
    if (emulator_) emulator_->Stop();
    emulator_ = std::make_unique<emulator::Emulator>(std::move(options));
    // Port 0 asks for a free port; the one actually taken comes back and goes into url_, so
    // parallel runs don't collide on a fixed number.
    auto port = emulator_->Start(0);
    ASSERT_THAT(port, IsOk());
    url_ = "http://127.0.0.1:" + std::to_string(*port);
  }

  // An existing file of the same name is overwritten, which the tables rely on when every row
  // writes capture.zip. Binary mode keeps a line feed as one byte, so that size and hash match the
  // string given. The temporary stream closes at the end of its statement, so the content is on
  // disk before the program starts.
  std::string WriteArtifact(const std::string& name, const std::string& content) {
    auto p = dir_ / "captures" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // Wraps `data` in the outer record the program reads and adds a "stages" member, which the first
  // test expects back unchanged. Rewriting the file also removes the upload flag that an earlier
  // row's run saved.
  std::string WriteState(const json& data) {
    auto p = dir_ / "state.json";
    std::ofstream(p, std::ios::binary) << json{{"data", data}, {"stages", {"upload"}}}.dump(2);
    return p.string();
  }

  // A state of one SAST test "t-1" whose artifact is `artifactPath`.
  std::string WriteOneSASTTestState(const std::string& artifactPath) {
    // Besides the test itself the state needs the tolvane block: without its id or with
    // `completed` false the program refuses the upload, as the failure table shows. url_ is read
    // at this moment, so Serve comes first.
    return WriteState({
        {"quendra",
         {{"serverUrl", url_},
          {"accessToken", kToken},
          {"test",
           {{"sast", {{"tests", {{"sast", {{"id", "t-1"}, {"artifacts", {{"path", artifactPath}}}}}}}}}}}}},
        {"tolvane", {{"id", "tool-t"}, {"completed", true}}},
    });
  }
  // Reads the file anew on each call. Text that isn't valid JSON makes the parse throw, which
  // gtest reports as a failure of the test.
  json SavedState() { return json::parse(ReadFile(dir_ / "state.json")); }

  // "METHOD path" of every request the emulator received, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& r : emulator_->Received()) {
      out.push_back(r.value("method", "") + " " + r.value("path", ""));
    }
    return out;
  }
  // Returns the whole records, in order of arrival, for checks on headers, bodies and answers that
  // the short lines of Requests leave out.
  std::vector<json> ReceivedWith(const std::string& method) const {
    std::vector<json> out;
    for (const auto& r : emulator_->Received()) {
      if (r.value("method", "") == method) out.push_back(r);
    }
    return out;
  }

  // Must stay above dir_, which is initialized from it. Members are destroyed in reverse order, so
  // the emulator is gone before the directory is.
  testsupport::TempDir tempDir_{"uploader-e2e"};
  const std::filesystem::path dir_ = tempDir_.Root();
  std::unique_ptr<emulator::Emulator> emulator_;
  std::string url_;
};

// A final line feed adds no empty last element, and empty output gives an empty vector.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The happy path with two assessments in one run. The id "grp/sca?2" holds the two characters that
// would break a URL if sent raw: the slash would split the path and the question mark would start
// a query. Expected are %2F and %3F in both the GET query and the PATCH path.
TEST_F(EndToEndTest, SastAndScaSignatureTestsAreUploadedAndResumed) {
  Serve({{"accessToken", kToken},
         {"tests",
          {{"t-sast", {{"fileName", "sast.zip"}}},
           {"grp/sca?2", {{"fileName", "sca.json"}}}}}});
  // The size comes back in the expected log lines "70000/70000" and "size: 70000"; change them
  // together.
  const std::string sastContent(70000, 'S');
  const std::string scaContent = "{\"components\": []}\n";
  const std::string sastPath = WriteArtifact("sast.zip", sastContent);
  const std::string scaPath = WriteArtifact("sca.json", scaContent);
  // The oxbrin block has `completed` false but its signature part completed, and the SCA signature
  // test must still be uploaded: what counts for it is the signature flag. The key "SAST" is in
  // capitals on purpose of the check further down, where the saved file has it as "sast".
  const std::string statePath = WriteState({
      {"quendra",
       {{"serverUrl", url_},
        {"accessToken", kToken},
        {"test",
         {{"SAST", {{"tests", {{"sast", {{"id", "t-sast"}, {"artifacts", {{"path", sastPath}}}}}}}}},
          {"sca",
           {{"tests",
             {{"scaSignature", {{"id", "grp/sca?2"}, {"artifacts", {{"path", scaPath}}}}}}}}}}}}},
      {"tolvane", {{"id", "tool-t"}, {"completed", true}}},
      {"oxbrin", {{"id", "tool-o"}, {"completed", false}, {"signature", {{"completed", true}}}}},
      {"tarnel", {{"log", {{"debug", false}}}}},
  });

  auto run = RunUploader({statePath});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  // Each test's requests in order; the two tests interleave.
  std::vector<std::string> sast, sca;
  // An upload to the storage names only its artifact, not its test. The answer to the POST holds
  // both, so a first pass over all records builds this map before the second pass sorts the
  // requests by test.
  std::map<std::string, std::string> testOfArtifact;
  for (const auto& r : emulator_->Received()) {
    if (r.contains("answer")) testOfArtifact[r["answer"]["artifactId"]] = r["testId"];
  }
  for (const auto& r : emulator_->Received()) {
    std::string line = r.value("method", "") + " " + r.value("path", "");
    // An artifact id that no answer gave out maps to an empty test name. Such a request lands in
    // the sca list, where the exact comparison below fails on the extra line.
    std::string test = r.contains("testId") ? r["testId"].get<std::string>()
                                            : testOfArtifact[r.value("artifactId", "")];
    (test == "t-sast" ? sast : sca).push_back(line);
  }
  EXPECT_THAT(sast, ElementsAre("GET /api/test-manager/tests?id=t-sast",
                                "POST /api/test-manager/tests/artifacts",
                                ::testing::StartsWith("PUT /storage/"),
                                "PATCH /api/test-manager/tests/t-sast"));
  EXPECT_THAT(sca, ElementsAre("GET /api/test-manager/tests?id=grp%2Fsca%3F2",
                               "POST /api/test-manager/tests/artifacts",
                               ::testing::StartsWith("PUT /storage/"),
                               "PATCH /api/test-manager/tests/grp%2Fsca%3F2"));

  // The emulator records credentials as REDACTED, so dumping a record on failure shows no token.
  // Both token headers must be present on each request to the test manager; uploads are skipped
  // here because they go to the signed URL and must not carry the token, which the PUT loop
  // checks.
  for (const auto& r : emulator_->Received()) {
    EXPECT_EQ(r["status"], 200) << r.dump();
    if (r["method"] == "PUT") continue;
    EXPECT_EQ(r["headers"]["Api-Token"], json({"REDACTED"})) << r.dump();
    EXPECT_EQ(r["headers"]["Authorization"], json({"Bearer REDACTED"})) << r.dump();
    EXPECT_FALSE(r.contains("problem")) << r.dump();
  }
  for (const auto& post : ReceivedWith("POST")) {
    const bool isSast = post["testId"] == "t-sast";
    const std::string& content = isSast ? sastContent : scaContent;
    // The whole body is compared, so an additional member fails as well as a wrong one. For the
    // SCA file the size is 19: 18 characters of JSON and the line feed.
    EXPECT_EQ(post["body"], (json{{"artifactType", "TOOL_CAPTURE"},
                                  {"assessmentType", isSast ? "sast" : "sca"},
                                  {"fileHash", Md5Base64(content)},
                                  {"fileName", isSast ? "sast.zip" : "sca.json"},
                                  {"fileSize", content.size()}}));
  }
  for (const auto& put : ReceivedWith("PUT")) {
    EXPECT_FALSE(put["headers"].contains("Api-Token"));
    EXPECT_TRUE(put["md5Matched"].get<bool>()) << put.dump();
    const std::string artifactId = put["artifactId"];
    // The declared length must equal the bytes that arrived, so the upload states its size up
    // front. Header values are recorded as lists, hence the one-element array.
    EXPECT_EQ(put["headers"]["Content-Length"], json({std::to_string(put["bytes"].get<size_t>())}));
    auto stored = emulator_->StoredContent(artifactId);
    ASSERT_TRUE(stored);
    // The record doesn't say which test the bytes belong to, so either content is accepted here;
    // the hash and size checks then tie the record to what was stored.
    EXPECT_TRUE(*stored == sastContent || *stored == scaContent);
    EXPECT_EQ(put["md5"], Md5Base64(*stored));
    EXPECT_EQ(put["bytes"], stored->size());
  }
  for (const auto& patch : ReceivedWith("PATCH")) {
    EXPECT_EQ(patch["body"]["action"], "resume");
    // Each test is resumed with the id of the tool that made its capture: tolvane for SAST, oxbrin
    // for SCA.
    EXPECT_EQ(patch["body"]["toolId"], patch["testId"] == "t-sast" ? "tool-t" : "tool-o");
    EXPECT_EQ(patch["body"]["artifacts"].size(), 1u);
  }

  json data = SavedState()["data"];
  // Saving doesn't copy the input. The false `completed` of oxbrin is dropped, the tarnel block,
  // which held nothing but a false value, vanishes whole, and each artifact gains its upload flag.
  // Member order plays no part in the comparison.
  EXPECT_EQ(data, (json{
                      {"quendra",
                       {{"test",
                         {{"sast",
                           {{"tests",
                             {{"sast",
                               {{"id", "t-sast"},
                                {"artifacts", {{"uploadSuccessful", true}, {"path", sastPath}}}}}}}}},
                          {"sca",
                           {{"tests",
                             {{"scaSignature",
                               {{"id", "grp/sca?2"},
                                {"artifacts", {{"uploadSuccessful", true}, {"path", scaPath}}}}}}}}}}},
                        {"serverUrl", url_},
                        {"accessToken", kToken}}},
                      {"tolvane", {{"id", "tool-t"}, {"completed", true}}},
                      {"oxbrin", {{"id", "tool-o"}, {"signature", {{"completed", true}}}}},
                  }));
  EXPECT_EQ(SavedState()["stages"], json({"upload"}));

  // The plain writer prints bare messages.
  auto lines = Lines(run.out);
  EXPECT_THAT(lines, Contains("uploading artifact for \"SAST\" assessment with id \"t-sast\""));
  EXPECT_THAT(lines, Contains("Uploading artifact " + sastPath + " for \"SAST\" assessment"));
  EXPECT_THAT(lines, Contains("Uploading Progress of \"SAST\" artifact: 100%  70000/70000"));
  EXPECT_THAT(lines, Contains("successfully uploaded artifact " + goutils::Quote(scaPath)));
  EXPECT_THAT(lines, Contains("successfully resumed \"SCA(scaSignature)\" assessment with id "
                              "\"grp/sca?2\""));
  EXPECT_THAT(lines, Contains("Artifact file size " + goutils::Quote(sastPath) + " size: 70000"));
  EXPECT_THAT(run.out, Not(HasSubstr(kToken)));
  EXPECT_THAT(run.out, Not(HasSubstr("X-Signature")));
}

// The state record carries JSON annotations only, so its model can't be derived: the walk stops
// at the first leaf of the quendra block.
// Opt-in (about thirty seconds of real waiting): a test that never shows a decisive state is
// read ten times, three seconds apart, and then uploaded anyway.
//   scripts/test-slow.sh
TEST_F(EndToEndTest, DISABLED_SlowUndecidedTestIsUploadedAfterTenReads) {
  // "running" neither allows the upload nor rules it out, unlike "Not Run" or "Cancelled", so the
  // poll uses up all its reads.
  Serve({{"accessToken", kToken}, {"tests", {{"t-1", {{"states", {"running"}}}}}}});
  const std::string path = WriteArtifact("a.zip", "capture");
  const std::string statePath = WriteOneSASTTestState(path);

  auto started = std::chrono::steady_clock::now();
  auto run = RunUploader({statePath});
  auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // Ten reads with pauses only between them would take 9 x 3 = 27 seconds. The bound of 29
  // therefore also requires the wait after the last read, 30 seconds in all, with one second of
  // slack.
  EXPECT_GE(took, 29s);
  EXPECT_EQ(ReceivedWith("GET").size(), 10u);
  EXPECT_EQ(ReceivedWith("PUT").size(), 1u);
  EXPECT_EQ(SavedState()["data"]["quendra"]["test"]["sast"]["tests"]["sast"]["artifacts"]
                        ["uploadSuccessful"],
            true);
}

TEST_F(EndToEndTest, ModelModeReportsTheMissingStateAnnotation) {
  // No emulator is needed: this mode ends before any state file or server comes in. The output is
  // compared whole, so a second error line would fail the test.
  auto run = RunUploader({"--model"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "add resource 'quendra.serverUrl' to model error: should have state tag\n");
}

// One sast test with a scripted emulator; every row ends with exit code 1.
struct FailureRow {
  std::string name;
  json test;                                  // the emulator's script of the test
  // Null when the row leaves the state file as it is.
  std::function<void(json& data)> editState;  // changes to the state file's data
  std::vector<std::string> wantErrors;        // {prefix} and {path} are expanded
  std::vector<std::string> wantRequests;      // "METHOD path" in order; {id} is the encoded id
  // Null skips the look at the last PATCH. A PATCH that shouldn't have been sent still shows,
  // since the request list is compared in full.
  json wantLastAction = nullptr;              // body of the last PATCH, when one is expected
  std::string testId = "t-1";
  // Must be the percent-encoded form of testId, written out by hand: "grp/t?1" becomes
  // "grp%2Ft%3F1".
  std::string encodedId = "t-1";
};

TEST_F(EndToEndTest, FailuresAreLoggedReportedToTheTestManagerAndEndWithOne) {
  const std::string statusError =
      "test manager service: received unexpected response status code '{}' from test manager "
      "service";
  // Fills the placeholder in a copy of the template, so status("409 Conflict") gives "... status
  // code '409 Conflict' from test manager service".
  auto status = [&](const std::string& s) {
    std::string e = statusError;
    e.replace(e.find("{}"), 2, s);
    return e;
  };
  const std::string get = "GET /api/test-manager/tests?id={id}";
  const std::string post = "POST /api/test-manager/tests/artifacts";
  const std::string patch = "PATCH /api/test-manager/tests/{id}";
  // Only a prefix, as the emulator chooses the rest. The loop below recognizes this entry by its
  // exact text, so it must hold no placeholder that expand would change.
  const std::string put = "PUT /storage/";
  const json failed = {{"action", "failed"}, {"artifacts", nullptr}, {"toolId", "tool-t"}};

  // In these rows a "failed" PATCH comes right after a GET. Rows refused by a check of the state
  // show one GET in all, rows that reach the POST show two, and "Not Run" ends without a PATCH.
  // Where a script lists a 200 after the 400 for the signed URL, a repeated POST would succeed, so
  // the single POST in the list proves there was no retry. A lone 409 answers both the resume and
  // the failed action.
  const FailureRow rows[] = {
      {"missing path",
       json::object(),
       [](json& d) { d["quendra"]["test"]["sast"]["tests"]["sast"]["artifacts"].erase("path"); },
       {"error while uploading the artifact for \"SAST\" assessment: artifact was not found"},
       {get, patch},
       failed},
      {"empty tool id",
       json::object(),
       [](json& d) { d.erase("tolvane"); },
       {"{prefix}: tool id was found empty"},
       {get, patch},
       {{"action", "failed"}, {"artifacts", nullptr}, {"toolId", ""}}},
      {"scan not completed",
       json::object(),
       [](json& d) { d["tolvane"]["completed"] = false; },
       {"{prefix}: scan was found unsuccessful"},
       {get, patch},
       failed},
      {"not run at the first poll",
       {{"states", {"Not Run"}}},
       nullptr,
       {"test for \"SAST\" assessment has entered either \"Not Run\" or \"Cancelled\" state, will "
        "not attempt artifact upload"},
       {get}},
      {"problem detail on the signed url request",
       {{"artifactAnswers", {{{"status", 400}, {"detail", "file type not accepted"}}, {{"status", 200}}}}},
       nullptr,
       {"{prefix}: error while fetching signed url from test manager service: " +
        status("400 Bad Request") + ": file type not accepted"},
       {get, post, get, patch},
       failed},
      {"empty signed url",
       {{"artifactAnswers", {{{"signedUrl", ""}}}}},
       nullptr,
       {"{prefix}: got empty signed url from test manager service"},
       {get, post, get, patch},
       failed},
      {"empty artifact id",
       {{"artifactAnswers", {{{"artifactId", ""}, {"signedUrl", "http://127.0.0.1:9/storage/x?a=b"}}}}},
       nullptr,
       {"{prefix}: got empty artifact id from test manager service"},
       {get, post, get, patch},
       failed},
      {"upload answered 500",
       {{"storage", {{{"status", 500}, {"body", "InternalError: disk full"}}}}},
       nullptr,
       {"{prefix}: InternalError: disk full"},
       {get, post, put, get, patch},
       failed},
      {"resume refused, then failed sent",
       {{"actionAnswers", {{{"status", 409}, {"detail", "test is locked"}}, {{"status", 200}}}}},
       nullptr,
       {"error while updating test \"t-1\" with action \"resume\": " + status("409 Conflict") +
        ": test is locked"},
       {get, post, put, patch, get, patch},
       failed},
      {"failed refused too",
       {{"actionAnswers", {{{"status", 409}, {"detail", "test is locked"}}}}},
       nullptr,
       {"error while updating test \"t-1\" with action \"resume\": " + status("409 Conflict") +
        ": test is locked",
        "error while updating test \"t-1\" with action \"failed\": " + status("409 Conflict") +
            ": test is locked"},
       {get, post, put, patch, get, patch},
       failed},
      {"id with slash and question mark",
       json::object(),
       [](json& d) { d["tolvane"]["completed"] = false; },
       {"{prefix}: scan was found unsuccessful"},
       {get, patch},
       failed,
       "grp/t?1",
       "grp%2Ft%3F1"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Serve({{"accessToken", kToken}, {"tests", {{row.testId, row.test}}}});
    const std::string path = WriteArtifact("capture.zip", "capture bytes\n");
    json data = {
        {"quendra",
         {{"serverUrl", url_},
          {"accessToken", kToken},
          {"test",
           {{"sast", {{"tests", {{"sast", {{"id", row.testId}, {"artifacts", {{"path", path}}}}}}}}}}}}},
        {"tolvane", {{"id", "tool-t"}, {"completed", true}}},
    };
    if (row.editState) row.editState(data);
    // The row that erases the path falls back to the written one. Its expected error has no
    // placeholder, so the value isn't used there.
    const std::string artifactPath =
        data["quendra"]["test"]["sast"]["tests"]["sast"]["artifacts"].value("path", path);
    const std::string statePath = WriteState(data);

    auto run = RunUploader({"--new-log", "--json-log", statePath});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;

    auto expand = [&](std::string s) {
      auto replace = [&](const std::string& from, const std::string& to) {
        // The search goes on behind the inserted text, so a replacement that contains its own
        // placeholder can't loop forever.
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
          s.replace(at, from.size(), to);
        }
      };
      replace("{prefix}", "error while uploading the artifact " + goutils::Quote(artifactPath) +
                              " for \"SAST\" assessment");
      replace("{path}", artifactPath);
      replace("{id}", row.encodedId);
      return s;
    };
    std::vector<std::string> wantErrors;
    for (const auto& e : row.wantErrors) wantErrors.push_back(expand(e));
    // The order is free but the number isn't: an unexpected extra error line fails the row.
    EXPECT_THAT(Messages(run.out, "error"), UnorderedElementsAreArray(wantErrors)) << run.out;

    auto requests = Requests();
    // Must stop the test on a mismatch, because the loop below indexes wantRequests by the
    // position in `requests`.
    ASSERT_EQ(requests.size(), row.wantRequests.size()) << ::testing::PrintToString(requests);
    for (size_t i = 0; i < requests.size(); ++i) {
      const std::string want = expand(row.wantRequests[i]);
      if (want == put) {
        EXPECT_THAT(requests[i], ::testing::StartsWith(want));
      } else {
        EXPECT_EQ(requests[i], want);
      }
    }
    auto patches = ReceivedWith("PATCH");
    if (!row.wantLastAction.is_null()) {
      ASSERT_FALSE(patches.empty());
      // The last PATCH is the one that counts: when the resume is refused, an earlier PATCH
      // carries "resume" and this one "failed".
      EXPECT_EQ(patches.back()["body"], row.wantLastAction);
      EXPECT_EQ(patches.back()["testId"], row.testId);
    }
    // Holds even where the storage took the file and only the resume was refused. The flag must be
    // written out as false: a missing member would make get<bool> throw.
    EXPECT_FALSE(SavedState()["data"]["quendra"]["test"]["sast"]["tests"]["sast"]["artifacts"]
                     ["uploadSuccessful"]
                         .get<bool>());
    EXPECT_THAT(run.out, Not(HasSubstr(kToken)));
  }
}

// A storage service that refuses every upload the way S3 does when the signature doesn't match:
// a 403 whose XML body echoes the signature and the credential it received, beside the request
// time and the algorithm, which a reader needs to see (a skewed clock, an expired URL).
class S3StyleRefusal {
 public:
  S3StyleRefusal() {
    // The pattern takes any path. httplib hands out query parameters decoded, so the credential is
    // echoed with plain slashes although the URL carried %2F; masking only the spelling found in
    // the URL would let it through.
    server_.Put(".*", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 403;
      res.set_content(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
          "<Message>The request signature we calculated does not match the signature you "
          "provided.</Message><Credential>" + req.get_param_value("X-Amz-Credential") +
              "</Credential><RequestTime>" + req.get_param_value("X-Amz-Date") +
              "</RequestTime><Algorithm>" + req.get_param_value("X-Amz-Algorithm") +
              "</Algorithm><SignatureProvided>" + req.get_param_value("X-Amz-Signature") +
              "</SignatureProvided></Error>",
          "application/xml");
    });
    // Binding happens before the thread starts, so Port() is valid as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~S3StyleRefusal() {
    // The stop has to come first: listen_after_bind returns only when the server stops, and the
    // join waits for that.
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Its 35 characters count in an expected error: 60 characters precede it in the cut-off answer, so
// the text ends after column 95 and the parser complains at column 96.
constexpr char kSignature[] = "5d672d79c15b13162d9279b0855cfba6SIG";
constexpr char kCredential[] = "AKIAE2EXAMPLE7Q/20240101/us-east-1/s3/aws4_request";

// Whatever a server answers, the token and the signed URL's credentials never reach the output:
// each row runs with the plain, the console and the JSON writer.
TEST_F(EndToEndTest, NoServerAnswerBringsTheTokenOrASignatureIntoTheOutput) {
  S3StyleRefusal s3;
  const std::string s3URL = "http://127.0.0.1:" + std::to_string(s3.Port()) +
                            "/bucket/capture.zip?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                            "&X-Amz-Credential=AKIAE2EXAMPLE7Q%2F20240101%2Fus-east-1%2Fs3%2Faws4_"
                            "request&X-Amz-Date=20240101T000000Z&X-Amz-Expires=900"
                            "&X-Amz-Signature=" +
                            kSignature;
  const std::string closedBase =
      "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/bucket/capture.zip";
  // The parameters here have other names than the X-Amz ones, and the expected error shows
  // "?REDACTED" for the whole query, so masking can't depend on a list of known names.
  const std::string closedURL = closedBase + "?sig=" + kSignature + "&se=2030-01-01";
  struct Row {
    std::string name;
    json test;
    std::vector<std::string> wantInErrors;
  };
  const Row rows[] = {
      {"problem detail echoes the token",
       {{"artifactAnswers",
         {{{"status", 401}, {"detail", std::string("token ") + kToken + " is expired"}}}}},
       {"token REDACTED is expired"}},
      {"answer cut off inside the signed URL",
       {{"artifactAnswers",
         {{{"status", 200},
           {"contentType", "application/vnd.tm.test-artifacts-1+json"},
           {"body", std::string(R"({"artifactId":"a-1","signedUrl":"http://x/k?X-Amz-Signature=)") +
                        kSignature}}}}},
       {"parse error at line 1, column 96: syntax error while parsing value - invalid string: "
        "missing closing quote"}},
      {"storage refuses with an S3-style 403",
       {{"artifactAnswers", {{{"signedUrl", s3URL}}}}},
       {"<RequestTime>20240101T000000Z</RequestTime>", "<Algorithm>AWS4-HMAC-SHA256</Algorithm>",
        "<SignatureProvided>REDACTED</SignatureProvided>", "<Credential>REDACTED</Credential>",
        "<Code>SignatureDoesNotMatch</Code>"}},
      {"storage cannot be reached",
       {{"artifactAnswers", {{{"signedUrl", closedURL}}}}},
       {closedBase + "?REDACTED"}},
  };
  // No flag gives the plain writer, --new-log the console writer, and both flags the JSON writer.
  // Four rows with three writers make twelve runs, each with a fresh emulator.
  const std::vector<std::string> writers[] = {{}, {"--new-log"}, {"--new-log", "--json-log"}};
  for (const auto& row : rows) {
    for (const auto& writer : writers) {
      SCOPED_TRACE(row.name + " with" + ::testing::PrintToString(writer));
      Serve({{"accessToken", kToken}, {"tests", {{"t-1", row.test}}}});
      const std::string path = WriteArtifact("capture.zip", "capture bytes\n");
      const std::string statePath = WriteOneSASTTestState(path);
      std::vector<std::string> args = writer;
      args.push_back(statePath);
      auto run = RunUploader(args);
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
      for (const std::string& secret : {std::string(kToken), std::string(kSignature),
                                        std::string(kCredential)}) {
        EXPECT_THAT(run.out, Not(HasSubstr(secret)));
        EXPECT_THAT(run.err, Not(HasSubstr(secret)));
      }
      // JSON lines escape < and >: their messages are read back first.
      std::string shown = run.out;
      // Two arguments mark the JSON writer. PrintToString escapes double quotes and backslashes in
      // turn, so the texts in wantInErrors must do without them.
      if (writer.size() == 2) shown = ::testing::PrintToString(Messages(run.out, "error"));
      for (const auto& want : row.wantInErrors) EXPECT_THAT(shown, HasSubstr(want));
    }
  }
}

// A state file that can't be read reports where and what went wrong, never the text around
// it: the token is not known yet when the file is being read.
TEST_F(EndToEndTest, UnreadableStateFilesNeverShowTheToken) {
  const std::string token = kToken;
  struct Row {
    std::string name;
    std::string text;
    std::string wantError;
  };
  const Row rows[] = {
      {"cut off inside the token", R"({"data": {"quendra": {"accessToken": ")" + token,
       "parse error at line 1, column 53: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"raw line feed after the token",
       "{\"data\": {\"quendra\": {\"accessToken\": \"" + token + "\n\"}}}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped"},
      {"token as a bare word", R"({"data": {"quendra": {"accessToken": )" + token + "}}}",
       "parse error at line 1, column 39: syntax error while parsing value - invalid literal"},
      {"NUL and more after the state",
       std::string(R"({"data": {"quendra": {"serverUrl": "http://127.0.0.1:9"}}})") + '\0' +
           R"({"data": {"quendra": {"accessToken": ")" + token + R"("}}})",
       "parse error at line 1, column 59: syntax error while parsing value - invalid character "
       "NUL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto statePath = dir_ / "state.json";
    std::ofstream(statePath, std::ios::binary) << row.text;
    auto run = RunUploader({"--new-log", "--json-log", statePath.string()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr(token)));
    EXPECT_THAT(run.err, Not(HasSubstr(token)));
    // nlohmann's own parse errors quote the input after the words "last read", which here could be
    // the token.
    EXPECT_THAT(run.out, Not(HasSubstr("last read")));
    EXPECT_THAT(Messages(run.out, "error"),
                ElementsAre(HasSubstr("failed to read file " + goutils::Quote(statePath.string()) +
                                      ": " + row.wantError)))
        << run.out;
  }
}

}  // namespace
