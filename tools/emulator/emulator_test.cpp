/*
 * Drives the emulator over real HTTP on a loopback port and checks both the answers and the record
 * it keeps of the requests. Each fixture test calls Serve first, because the request helpers use
 * the client and port it sets. The usual path is a registration that returns an id and a signed
 * URL, an upload to the path and query cut from that URL, and an action that names the id. Record
 * entries follow the order of the answers, so tests index them by the sequence of their own calls.
 * The last two tests leave the fixture aside: one only parses scenario text, the other runs the
 * built program as a child process.
 */
#include "tools/emulator/emulator.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/platform.h"
#include "testsupport/matchers.h"
#include "testsupport/program.h"
#include "testsupport/temp_dir.h"

namespace emulator {
namespace {

using ::testsupport::IsOk;

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// Sent by default through Access. Scenarios that demand a token spell the same text out in their
// JSON, so the two must change together.
constexpr char kToken[] = "tok-7c1d-secret";
// Each endpoint has a media type of its own. The helpers send these as request headers, and tests
// expect the same value as the Content-Type of a successful answer.
constexpr char kTests[] = "application/vnd.tm.tests-1+json";
constexpr char kArtifacts[] = "application/vnd.tm.test-artifacts-1+json";
constexpr char kActions[] = "application/vnd.tm.test-actions-1+json";

// Encodes the raw digest bytes, not their hex text: 16 bytes of MD5 become 24 characters of
// base64.
std::string Md5Base64(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_md5(), nullptr);
  // EVP_EncodeBlock also writes a terminating NUL, so the buffer needs at least 25 bytes. Its
  // return value leaves the NUL out, and the resize trims the string to the 24 characters.
  std::string out(32, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(), n));
  return out;
}

// Leaves only letters, digits and "-_.~" as they are, so an id such as "t/1" becomes "t%2F1" and
// stays one path segment or one query value.
std::string PercentEncode(std::string_view s) {
  std::string out;
  // The unsigned type matters: a negative char would be undefined for isalnum and would not format
  // as two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Hash and size both come from `content`, so an upload of the same bytes matches the registration.
// These five members are the whole accepted shape: the malformed cases below show that leaving one
// out or adding another is answered with 400.
json ArtifactBody(std::string_view content, std::string fileName = "a.zip",
                  std::string assessment = "sast") {
  return {{"artifactType", "TOOL_CAPTURE"},
          {"assessmentType", assessment},
          {"fileHash", Md5Base64(content)},
          {"fileName", fileName},
          {"fileSize", content.size()}};
}

/// The path and query of a signed URL that points at `port`.
std::string StorageTarget(const std::string& signedUrl, int port) {
  // For port 8080 the origin is 21 characters long, and what follows it is the target. The URL
  // must be at least that long, because substr throws when it starts past the end; a scripted
  // empty URL therefore never goes through here.
  const std::string origin = fmt::format("http://127.0.0.1:{}", port);
  EXPECT_TRUE(signedUrl.starts_with(origin)) << signedUrl;
  return signedUrl.substr(origin.size());
}

class EmulatorTest : public ::testing::Test {
 protected:
  // Empty scenario text keeps the scenario already in `options`, by default the one that accepts
  // everything. Other text is parsed and replaces it.
  void Serve(std::string_view scenario = "", Options options = {}) {
    if (!scenario.empty()) {
      auto parsed = ParseScenario(scenario);
      ASSERT_THAT(parsed, IsOk());
      options.scenario = std::move(*parsed);
    }
    emu_ = std::make_unique<Emulator>(std::move(options));
    // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
    auto port = emu_->Start(0);
    ASSERT_THAT(port, IsOk());
    port_ = *port;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_url_encode(false);  // targets go out exactly as written
  }

  // Both headers must carry the same token; the emulator answers 401 when they differ.
  static httplib::Headers Access(const std::string& token = kToken) {
    return {{"Api-Token", token}, {"Authorization", "Bearer " + token}};
  }

  // The request has no body but still needs a Content-Type, since the endpoint answers 415 when
  // that header names another type.
  httplib::Result GetState(const std::string& id, const std::string& token = kToken) {
    auto h = Access(token);
    h.emplace("Content-Type", kTests);
    h.emplace("Accept", kTests);
    return client_->Get("/api/test-manager/tests?id=" + PercentEncode(id), h);
  }
  httplib::Result Register(const json& body, const std::string& token = kToken) {
    auto h = Access(token);
    h.emplace("Accept", kArtifacts);
    return client_->Post("/api/test-manager/tests/artifacts", h, body.dump(), kArtifacts);
  }
  // The id travels as a path segment, so a slash in it must be escaped: an unescaped "a/b" makes
  // two segments and matches no endpoint.
  httplib::Result Act(const std::string& id, const json& body, const std::string& token = kToken) {
    auto h = Access(token);
    h.emplace("Accept", kActions);
    return client_->Patch("/api/test-manager/tests/" + PercentEncode(id), h, body.dump(),
                          kActions);
  }
  /// Registers `content` and returns (artifact id, storage target).
  std::pair<std::string, std::string> RegisterOK(std::string_view content) {
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. When no answer
    // arrives at all, the pair holds two empty strings.
    auto res = Register(ArtifactBody(content));
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    auto j = json::parse(res->body);
    return {j["artifactId"], StorageTarget(j["signedUrl"], port_)};
  }

  // Gives "(none)" for an empty item list, which is the answer both for a scripted null state and
  // for a test the scenario does not list.
  static std::string StateName(const httplib::Result& res) {
    auto j = json::parse(res->body);
    if (j["_items"].empty()) return "(none)";
    return j["_items"][0]["state"]["name"];
  }
  // Checks the form of the error as well as returning its text: the problem media type, and a
  // status in the body equal to the HTTP status. Storage refusals are compared by their body text
  // instead.
  static std::string Detail(const httplib::Result& res) {
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/problem+json");
    auto j = json::parse(res->body);
    EXPECT_EQ(j["status"], res->status);
    return j.value("detail", "");
  }

  // Declared before client_ and so destroyed after it: the client is gone before the server stops.
  std::unique_ptr<Emulator> emu_;
  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
};

TEST_F(EmulatorTest, FullSequenceIsAnsweredAndRecordedWithoutSecrets) {
  Serve(R"({"accessToken": "tok-7c1d-secret",
            "tests": {"t/1": {"states": ["queued", "waiting for capture"]}}})");
  // The space after \x04 ends the hex escape; without it the "ca" of "captured" would be read as
  // more hex digits. The content is 19 bytes long.
  const std::string content = "PK\x03\x04 captured bytes";

  auto poll1 = GetState("t/1");
  ASSERT_TRUE(poll1);
  EXPECT_EQ(poll1->status, 200);
  EXPECT_EQ(poll1->get_header_value("Content-Type"), kTests);
  EXPECT_EQ(StateName(poll1), "queued");
  auto poll2 = GetState("t/1");
  EXPECT_EQ(StateName(poll2), "waiting for capture");
  EXPECT_EQ(json::parse(poll2->body)["_items"][0]["id"], "t/1");

  auto reg = Register(ArtifactBody(content));
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 200) << reg->body;
  EXPECT_EQ(reg->get_header_value("Content-Type"), kArtifacts);
  auto answer = json::parse(reg->body);
  const std::string artifactId = answer["artifactId"];
  const std::string signedUrl = answer["signedUrl"];
  const std::string target = StorageTarget(signedUrl, port_);
  // The 12 skipped characters are "X-Signature=" itself. The rest of the URL is taken as the
  // signature, so it has to be the last parameter.
  const std::string signature = signedUrl.substr(signedUrl.find("X-Signature=") + 12);
  // An empty string is found in any text, so with an empty signature the final check on the dump
  // could not pass.
  ASSERT_FALSE(signature.empty());

  // Sent in pieces without a declared length, as the uploader streams a file.
  size_t sent = 0;
  // httplib calls the provider until it reports done. The 19 bytes go out as 5, 5, 5 and 4, and
  // the fifth call ends the body. As no length is given the transfer is chunked, which the record
  // must show.
  auto put = client_->Put(
      target,
      [&](size_t, httplib::DataSink& sink) {
        if (sent < content.size()) {
          size_t n = std::min<size_t>(5, content.size() - sent);
          sink.write(content.data() + sent, n);
          sent += n;
        } else {
          sink.done();
        }
        return true;
      },
      "");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(emu_->StoredContent(artifactId), content);

  auto resume = Act("t/1", {{"action", "resume"}, {"artifacts", {artifactId}}, {"toolId", "tool-9"}});
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->status, 200) << resume->body;
  EXPECT_EQ(resume->get_header_value("Content-Type"), kActions);

  auto received = emu_->Received();
  // Two polls, the registration, the upload and the action, in that order.
  ASSERT_EQ(received.size(), 5u);
  // The recorded path keeps the escapes as sent, while testId holds the decoded id.
  EXPECT_EQ(received[0]["path"], "/api/test-manager/tests?id=t%2F1");
  EXPECT_EQ(received[0]["testId"], "t/1");
  EXPECT_EQ(received[0]["state"], "queued");
  EXPECT_EQ(received[0]["headers"]["Api-Token"], json::array({"REDACTED"}));
  EXPECT_EQ(received[0]["headers"]["Authorization"], json::array({"Bearer REDACTED"}));
  EXPECT_EQ(received[0]["headers"]["Content-Type"], json::array({kTests}));
  EXPECT_EQ(received[2]["method"], "POST");
  EXPECT_EQ(received[2]["testId"], "t/1");  // the scenario's only test takes the registration
  EXPECT_EQ(received[2]["body"], ArtifactBody(content));
  EXPECT_EQ(received[3]["method"], "PUT");
  EXPECT_EQ(received[3]["artifactId"], artifactId);
  EXPECT_THAT(received[3]["path"].get<std::string>(), HasSubstr("X-Signature=REDACTED"));
  EXPECT_EQ(received[3]["bytes"], content.size());
  EXPECT_EQ(received[3]["md5"], Md5Base64(content));
  EXPECT_EQ(received[3]["md5Matched"], true);
  EXPECT_EQ(received[3]["sizeMatched"], true);
  EXPECT_EQ(received[3]["transfer"], "chunked");
  EXPECT_EQ(received[4]["path"], "/api/test-manager/tests/t%2F1");
  EXPECT_EQ(received[4]["body"]["action"], "resume");
  EXPECT_EQ(received[4]["body"]["artifacts"], json::array({artifactId}));
  for (size_t i = 0; i < received.size(); ++i) {
    // Sequence numbers start at 1, the vector index at 0.
    EXPECT_EQ(received[i]["seq"], i + 1);
    EXPECT_EQ(received[i]["status"], 200);
  }

  auto dump = client_->Get("/_emulator/received");
  ASSERT_TRUE(dump);
  // Still five: a request for the record is answered without being recorded itself.
  EXPECT_EQ(json::parse(dump->body)["received"].size(), 5u);
  EXPECT_THAT(dump->body, Not(HasSubstr(kToken)));
  EXPECT_THAT(dump->body, Not(HasSubstr(signature)));
}

TEST_F(EmulatorTest, StoreDirKeepsAcceptedUploadsAndRecordFileFollows) {
  const auto dir = std::filesystem::path(QA_BINARY_DIR) / "emulator_test_store";
  // The directory has a fixed name, so files from an earlier run would upset the count of stored
  // files below.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Options options;
  options.storeDir = dir / "store";
  std::filesystem::create_directories(options.storeDir);
  options.recordFile = dir / "record.json";
  Serve("", std::move(options));

  const std::string content(300000, 'x');
  auto [artifactId, target] = RegisterOK(content);
  // Drops the first byte and adds one at the end, so the length stays 300000 and only the digest
  // can reveal the change.
  auto corrupted = client_->Put(target, content.substr(1) + "y", "application/octet-stream");
  ASSERT_TRUE(corrupted);
  EXPECT_EQ(corrupted->status, 400);
  EXPECT_THAT(corrupted->body, HasSubstr("BadDigest"));
  EXPECT_FALSE(std::filesystem::exists(dir / "store" / artifactId));

  // A refused upload does not count as one, so the artifact cannot be resumed yet. An empty toolId
  // is accepted; the member only has to be present.
  auto resumeEarly = Act("any", {{"action", "resume"}, {"artifacts", {artifactId}}, {"toolId", ""}});
  EXPECT_EQ(resumeEarly->status, 409);
  EXPECT_THAT(Detail(resumeEarly), HasSubstr("has not been uploaded"));

  // The signed URL still works after the refusal, and the record counts this as attempt 2.
  auto put = client_->Put(target, content, "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  std::ifstream stored(dir / "store" / artifactId, std::ios::binary);
  std::stringstream bytes;
  bytes << stored.rdbuf();
  EXPECT_EQ(bytes.str(), content);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "store"),
                          std::filesystem::directory_iterator()),
            1);  // no part files left behind

  std::ifstream recordFile(dir / "record.json");
  auto record = json::parse(recordFile)["received"];
  // Entries 0 to 3 are the registration, the corrupted upload, the early resume and the good
  // upload.
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(record[1]["md5Matched"], false);
  EXPECT_EQ(record[1]["attempt"], 1);
  EXPECT_EQ(record[3]["md5Matched"], true);
  EXPECT_EQ(record[3]["attempt"], 2);
  EXPECT_EQ(record[3]["transfer"], "length");
  EXPECT_EQ(record[3]["stored"], (dir / "store" / artifactId).string());
}

TEST_F(EmulatorTest, ScriptedStatesAndAnswersAreFollowedInTurn) {
  // Each list is used up one entry per matching request, and an empty object stands for the normal
  // answer. The file name ties registrations to t1, the assessment type ties them to t2.
  Serve(R"({
    "tests": {
      "t1": {"states": ["queued", null, "waiting for capture"],
             "stateAnswers": [{"status": 503, "detail": "busy"}, {}],
             "artifactAnswers": [{"signedUrl": ""}, {"artifactId": ""},
                                 {"status": 400, "detail": "hash refused"}, {}],
             "storage": [503, {"status": 200}],
             "actionAnswers": [{"status": 409, "detail": "test is not waiting"}],
             "fileName": "one.zip"},
      "t2": {"assessmentType": "sca", "storage": [{"status": 403, "body": "AccessDenied"}]}
    }})");

  auto failed = GetState("t1");
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(Detail(failed), "busy");
  std::vector<std::string> names;
  // The 503 did not use up a state, so these reads start at "queued". The null state gives an
  // empty list, and once the states run out the last one repeats.
  for (int i = 0; i < 4; ++i) names.push_back(StateName(GetState("t1")));
  EXPECT_THAT(names, ::testing::ElementsAre("queued", "(none)", "waiting for capture",
                                            "waiting for capture"));
  EXPECT_EQ(StateName(GetState("unlisted")), "(none)");

  const std::string content = "abc";
  // The four registrations for one.zip take the four artifactAnswers in turn: empty URL, empty id,
  // refusal, normal answer.
  auto emptyUrl = json::parse(Register(ArtifactBody(content, "one.zip"))->body);
  EXPECT_EQ(emptyUrl["signedUrl"], "");
  EXPECT_NE(emptyUrl["artifactId"], "");
  auto emptyId = json::parse(Register(ArtifactBody(content, "one.zip"))->body);
  EXPECT_EQ(emptyId["artifactId"], "");
  auto refused = Register(ArtifactBody(content, "one.zip"));
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(Detail(refused), "hash refused");

  auto reg = json::parse(Register(ArtifactBody(content, "one.zip"))->body);
  const std::string target = StorageTarget(reg["signedUrl"], port_);
  auto first = client_->Put(target, content, "");
  EXPECT_EQ(first->status, 503);
  // Sent to the same target as the failed attempt, because a retry takes the next storage entry:
  // 503 first, then 200.
  auto second = client_->Put(target, content, "");
  EXPECT_EQ(second->status, 200);

  auto resume = Act("t1", {{"action", "resume"}, {"artifacts", {reg["artifactId"]}}, {"toolId", "x"}});
  EXPECT_EQ(resume->status, 409);
  // The artifact has been uploaded by now, so this 409 can only be the scripted one; the text
  // tells it from the "has not been uploaded" refusal.
  EXPECT_EQ(Detail(resume), "test is not waiting");
  // An action on an unlisted test is a 404, whereas reading its state gives 200 with an empty
  // list.
  auto unknown = Act("unlisted", {{"action", "failed"}, {"artifacts", nullptr}, {"toolId", ""}});
  EXPECT_EQ(unknown->status, 404);

  // The sca registration belongs to t2, whose storage refuses with its body text.
  auto sca = json::parse(Register(ArtifactBody(content, "other.zip", "sca"))->body);
  auto denied = client_->Put(StorageTarget(sca["signedUrl"], port_), content, "");
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->body, "AccessDenied");
  // Tells an answer dictated by the scenario from a refusal the emulator decided on itself.
  EXPECT_EQ(emu_->Received().back()["scripted"], true);
}

// A scripted signed URL sends the upload to another server (a benchmark's sink, say): the
// emulator never sees it, and a resume of that artifact is accepted without it.
TEST_F(EmulatorTest, ScriptedSignedUrlPointsTheUploadElsewhere) {
  Serve(R"({"tests": {"t1": {"artifactAnswers": [{"signedUrl": "http://127.0.0.1:9/sink?sig=1"}, {}]}}})");
  auto elsewhere = json::parse(Register(ArtifactBody("abc", "one.zip"))->body);
  EXPECT_EQ(elsewhere["signedUrl"], "http://127.0.0.1:9/sink?sig=1");
  auto resumed = Act("t1", {{"action", "resume"}, {"artifacts", {elsewhere["artifactId"]}}, {"toolId", "x"}});
  EXPECT_EQ(resumed->status, 200);

  // The second answer is normal, so this URL points at the emulator again and the usual rule
  // returns: no resume before the upload.
  auto here = json::parse(Register(ArtifactBody("abc", "one.zip"))->body);
  auto early = Act("t1", {{"action", "resume"}, {"artifacts", {here["artifactId"]}}, {"toolId", "x"}});
  EXPECT_EQ(early->status, 409);
}

// Every test of a run keeps its connection open between its requests; in a run of twenty tests
// none may wait for another's idle connection to close before it is served.
TEST_F(EmulatorTest, ManyOpenConnectionsDoNotHoldUpANewOne) {
  Serve();
  // Taken after Serve, so startup time does not count against the limit.
  const auto start = std::chrono::steady_clock::now();
  // Holds the clients until the test ends; destroying one would close its connection and free the
  // worker it occupies.
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<httplib::Client>("127.0.0.1", port_));
    idle.back()->set_keep_alive(true);
    auto h = Access();
    h.emplace("Content-Type", kTests);
    h.emplace("Accept", kTests);
    auto res = idle.back()->Get("/api/test-manager/tests?id=t" + std::to_string(i), h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  auto res = GetState("another");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A request queued behind an idle connection would have to wait for that connection's keep-alive
  // to end and miss this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// One row of the table below. `detail` is only a part of the expected error text.
struct BadRequest {
  const char* name;
  std::string method;
  std::string target;
  httplib::Headers headers;
  std::string body;
  int status;
  std::string detail;
};

TEST_F(EmulatorTest, MalformedRequestsGetClearClientErrors) {
  Serve();
  // Made before any bad request, so that the storage cases and the final upload have a valid
  // target to start from.
  auto [artifactId, storage] = RegisterOK("data");
  auto withAccess = [](httplib::Headers h) {
    for (auto& kv : Access()) h.insert(kv);
    return h;
  };
  const httplib::Headers getHeaders = withAccess({{"Content-Type", kTests}, {"Accept", kTests}});
  const httplib::Headers postHeaders =
      withAccess({{"Content-Type", kArtifacts}, {"Accept", kArtifacts}});
  const httplib::Headers patchHeaders =
      withAccess({{"Content-Type", kActions}, {"Accept", kActions}});
  const std::string tests = "/api/test-manager/tests";
  const std::string post = tests + "/artifacts";
  // Starts from a valid body and applies one change, so each row that uses it fails for a single
  // reason.
  auto artifact = [](std::function<void(json&)> change) {
    json j = ArtifactBody("data");
    change(j);
    return j.dump();
  };
  // Long enough to be cut in the record, yet short enough for the server to accept the request
  // target; the 9000-character id further down is not.
  const std::string hugeId(7000, 'i');

  // Some rows look alike but differ in cause. In "id=a&b" the bare ampersand starts a second
  // parameter, while "a%2" breaks off inside an escape. The hex digest consists of base64
  // characters too, but its 32 would decode to 24 bytes instead of 16. The oversized body is all
  // spaces, so it must be refused for its size before it is parsed, or the answer would be 400. A
  // known path with the wrong method gives 405, an unknown path 404.
  const BadRequest cases[] = {
      {"no id", "GET", tests, getHeaders, "", 400, "\"id\" is missing"},
      {"two ids", "GET", tests + "?id=a&id=b", getHeaders, "", 400, "more than once"},
      {"unencoded ampersand", "GET", tests + "?id=a&b", getHeaders, "", 400, "unexpected query"},
      {"broken escape", "GET", tests + "?id=a%2", getHeaders, "", 400, "percent escape"},
      {"wrong content type", "GET", tests + "?id=a",
       withAccess({{"Content-Type", "application/json"}, {"Accept", kTests}}), "", 415,
       "Content-Type must be"},
      {"no accept", "GET", tests + "?id=a", withAccess({{"Content-Type", kTests}}), "", 406,
       "Accept must list"},
      {"not json", "POST", post, postHeaders, "{\"fileName\":", 400, "not valid JSON"},
      {"not an object", "POST", post, postHeaders, "[1,2]", 400, "must be a JSON object"},
      {"missing member", "POST", post, postHeaders,
       artifact([](json& j) { j.erase("fileHash"); }), 400, "lacks the member \"fileHash\""},
      {"extra member", "POST", post, postHeaders, artifact([](json& j) { j["testId"] = "t"; }),
       400, "unexpected member \"testId\""},
      {"hex digest", "POST", post, postHeaders,
       artifact([](json& j) { j["fileHash"] = "8d777f385d3dfec8815d20f7496026dc"; }), 400,
       "fileHash"},
      {"size as text", "POST", post, postHeaders, artifact([](json& j) { j["fileSize"] = "4"; }),
       400, "fileSize"},
      {"negative size", "POST", post, postHeaders, artifact([](json& j) { j["fileSize"] = -1; }),
       400, "fileSize"},
      {"path as name", "POST", post, postHeaders,
       artifact([](json& j) { j["fileName"] = "out/a.zip"; }), 400, "fileName"},
      {"other artifact type", "POST", post, postHeaders,
       artifact([](json& j) { j["artifactType"] = "REPORT"; }), 400, "TOOL_CAPTURE"},
      {"body too large", "POST", post, postHeaders, std::string(1100000, ' '), 413, "larger"},
      {"unknown action", "PATCH", tests + "/t1", patchHeaders,
       R"({"action":"pause","artifacts":null,"toolId":""})", 400, "action must be"},
      {"resume without artifacts", "PATCH", tests + "/t1", patchHeaders,
       R"({"action":"resume","artifacts":null,"toolId":""})", 400, "needs the uploaded"},
      {"artifacts not strings", "PATCH", tests + "/t1", patchHeaders,
       R"({"action":"failed","artifacts":[1],"toolId":""})", 400, "list of strings"},
      {"missing tool id", "PATCH", tests + "/t1", patchHeaders,
       R"({"action":"failed","artifacts":null})", 400, "\"toolId\""},
      {"unknown artifact", "PATCH", tests + "/t1", patchHeaders,
       R"({"action":"resume","artifacts":["nope"],"toolId":""})", 400, "no artifact"},
      {"id with unencoded slash", "PATCH", tests + "/a/b", patchHeaders,
       R"({"action":"failed","artifacts":null,"toolId":""})", 404, "no endpoint"},
      {"wrong method", "DELETE", tests, getHeaders, "", 405, "not allowed"},
      {"unknown path", "GET", "/api/other", getHeaders, "", 404, "no endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because the table needs arbitrary methods and raw targets, query included.
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    req.headers = c.headers;
    req.body = c.body;
    auto res = client_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_THAT(Detail(res), HasSubstr(c.detail));
  }

  const std::string content = "data";
  // Replaces the last four characters and keeps the length, so only the signature's value is
  // wrong.
  const std::string badSignature = storage.substr(0, storage.size() - 4) + "0000";
  // An unknown id with an otherwise valid query gives 404 rather than 403. The last row has a
  // correct signature and is refused only because access headers came along.
  struct StorageCase {
    const char* name;
    std::string target;
    httplib::Headers headers;
    int status;
    std::string text;
  } storageCases[] = {
      {"wrong signature", badSignature, {}, 403, "SignatureDoesNotMatch"},
      {"no query", storage.substr(0, storage.find('?')), {}, 403, "SignatureDoesNotMatch"},
      {"unknown artifact", "/storage/nope?" + storage.substr(storage.find('?') + 1), {}, 404,
       "NoSuchKey"},
      {"token sent to storage", storage, Access(), 400, "must not carry the access token"},
  };
  for (const auto& c : storageCases) {
    SCOPED_TRACE(c.name);
    auto res = client_->Put(c.target, c.headers, content, "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_THAT(res->body, HasSubstr(c.text));
  }

  // Long ids are answered and recorded cut short; an over-long target is refused by the server.
  auto huge = GetState(hugeId);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 200);
  EXPECT_LT(emu_->Received().back()["testId"].get<std::string>().size(), 300u);
  auto tooLong = GetState(std::string(9000, 'i'));
  ASSERT_TRUE(tooLong);
  // Checks only for a client error, since the exact status is httplib's choice.
  EXPECT_GE(tooLong->status, 400);
  EXPECT_LT(tooLong->status, 500);

  // Nothing above disturbed the service.
  EXPECT_EQ(client_->Put(storage, content, "")->status, 200);
  // With no scenario text even an id never seen before is waiting for capture, unlike an unlisted
  // id in a scenario that names its tests.
  EXPECT_EQ(StateName(GetState("t1")), "waiting for capture");
}

TEST_F(EmulatorTest, AccessTokenIsRequiredOnEveryTestManagerRequest) {
  // A test's own token replaces the scenario's token for that test: "own" refuses the general one.
  // The id "any" is not listed, so the general token applies to it.
  Serve(R"({"accessToken": "tok-7c1d-secret",
            "tests": {"own": {"accessToken": "own-token-55"}}})");
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string id;
    int status;
    std::string detail;
  } cases[] = {
      {"right token", Access(), "any", 200, ""},
      {"test's own token", Access("own-token-55"), "own", 200, ""},
      {"scenario token on a test with its own", Access(), "own", 401, "not valid"},
      {"wrong token", Access("tok-wrong"), "any", 401, "not valid"},
      {"no Api-Token", {{"Authorization", std::string("Bearer ") + kToken}}, "any", 401,
       "Api-Token"},
      {"no Authorization", {{"Api-Token", kToken}}, "any", 401, "Authorization"},
      {"basic scheme", {{"Api-Token", kToken}, {"Authorization", std::string("Basic ") + kToken}},
       "any", 401, "Bearer"},
      {"different tokens", {{"Api-Token", kToken}, {"Authorization", "Bearer other"}}, "any", 401,
       "different tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = c.headers;
    h.emplace("Content-Type", kTests);
    h.emplace("Accept", kTests);
    auto res = client_->Get("/api/test-manager/tests?id=" + c.id, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      EXPECT_THAT(Detail(res), HasSubstr(c.detail));
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
      // The valid general token and the wrong one share this prefix, so one search shows that
      // neither is echoed.
      EXPECT_THAT(res->body, Not(HasSubstr("tok-")));
    }
  }
  EXPECT_EQ(Register(ArtifactBody("x"), "tok-wrong")->status, 401);
  EXPECT_EQ(Act("own", {{"action", "failed"}, {"artifacts", nullptr}, {"toolId", ""}}, kToken)->status,
            401);
  EXPECT_THAT(emu_->ReceivedJSON(), Not(HasSubstr("tok-")));
  // Needs a search of its own, because "own-token" does not contain "tok-".
  EXPECT_THAT(emu_->ReceivedJSON(), Not(HasSubstr("own-token")));
}

// Needs no server: parsing alone must fail, with a message that leads to the faulty member.
// Members are checked by place too, so signedUrl is unknown inside stateAnswers although
// artifactAnswers accepts it.
TEST(ScenarioTest, RejectsMistakesWithTheMemberNamed) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"tests": {"t": {"state": ["x"]}}})", "scenario.tests.\"t\".\"state\": unknown member"},
      {R"({"tests": {"t": {"states": [1]}}})", "states[0]: must be a string or null"},
      {R"({"tests": {"t": {"storage": ["503"]}}})", "storage[0]: must be a status or an object"},
      {R"({"tests": {"t": {"stateAnswers": [{"status": 99}]}}})", "must lie between 200 and 599"},
      {R"({"tests": {"t": {"stateAnswers": [{"signedUrl": ""}]}}})", "unknown member"},
      {R"({"tests": {"t": {"artifactAnswers": [{"artifactId": "../x"}]}}})", "artifactId"},
      {R"({"accessToken": ""})", "must not be empty"},
      {R"({"tests": [)", "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseScenario(c.text);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), HasSubstr(c.message));
  }
  // An empty object is a valid scenario and sets no default test.
  auto none = ParseScenario("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->defaultTest);
}

/// The program itself: the listening line, the port file, and a clean stop on SIGTERM.
TEST(ProgramTest, ServesUntilTerminated_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("signals between processes");
  const std::string program = std::string(QA_BINARY_DIR) + "/bin/qtm-emulator";
  const ::testsupport::TempDir dir("emulator-program");
  const std::string portFile = dir.Path("port");
  auto child = ::testsupport::StartProgram(program, {"--port-file=" + portFile, "--quiet"});
  ASSERT_THAT(child, IsOk());
  // Waits for the newline so that the whole line, with all digits of the port, is there before it
  // is parsed.
  ASSERT_TRUE((*child)->WaitForOutput("\n")) << (*child)->Stderr();
  int port = 0;
  const std::string line = (*child)->Stdout();
  // A result of 1 means that the fixed text matched and the port was read.
  ASSERT_EQ(std::sscanf(line.c_str(), "listening on http://127.0.0.1:%d", &port), 1) << line;
  // Opened as soon as the line has appeared, so the program has to write the file before it
  // prints. If the file were missing, filePort would stay 0 and the comparison would fail.
  std::ifstream portText(portFile);
  int filePort = 0;
  portText >> filePort;
  EXPECT_EQ(filePort, port);

  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/_emulator/received");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  ASSERT_THAT((*child)->Signal(SIGTERM), IsOk());
  auto ended = (*child)->Wait();
  // Signal 0 with exit code 0 means the program caught SIGTERM and returned normally instead of
  // being killed by it.
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exitCode, 0);
}

}  // namespace
}  // namespace emulator
