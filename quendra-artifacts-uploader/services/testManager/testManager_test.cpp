/*
 * Drives the three test manager operations against an HTTP server on the loopback interface and
 * checks both the requests that arrive and the results that come back. A test scripts the server's
 * answer, calls an operation and then reads the recorded requests. The client factory, the request
 * function and the shared client are process-wide, so the first two are swapped through scoped
 * slots and the third is reset around each fixture test. The last fixture test replaces the
 * request function itself, so nothing reaches the server there.
 */
#include "quendra-artifacts-uploader/services/testManager/testManager.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "goutils/slot/slot.h"

#include "goutils/log/exported.h"
#include "goutils/quote/quote.h"
#include "testsupport/platform.h"
#include "testsupport/matchers.h"
#include "testsupport/temp_dir.h"

namespace services {
namespace {

using ::testsupport::IsOk;

using goutils::Error;
using goutils::ScopedSlot;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;
using json = nlohmann::json;

// One versioned media type per operation; ExpectAccess wants the same value in Content-Type and in
// Accept.
constexpr const char* kTests = "application/vnd.tm.tests-1+json";
constexpr const char* kArtifacts = "application/vnd.tm.test-artifacts-1+json";
constexpr const char* kActions = "application/vnd.tm.test-actions-1+json";

// A request as it reached the server.
struct Received {
  std::string method;
  std::string target;  // path and query, undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // the ones the client controls
  std::string body;

  // Returns the values in arrival order, so matching against a single element also proves that the
  // header was not sent twice. The name is compared case-sensitively.
  std::vector<std::string> Header(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

// A cpp-httplib server on 127.0.0.1 that records every request and answers as scripted.
class FakeTestManager {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Binds the socket before starting the thread, so port_ is final when the constructor returns
  // and a client may connect even if the accept loop has not begun.
  FakeTestManager() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Received r{req.method, req.target, {}, req.body};
      for (const auto& [k, v] : req.headers) {
        // Both spellings of the token header are kept: one that arrived as API-Token would be
        // recorded, yet not found under Api-Token, and the check in ExpectAccess would fail.
        if (k == "Api-Token" || k == "Authorization" || k == "Content-Type" || k == "Accept" ||
            k == "API-Token") {
          r.headers.emplace_back(k, v);
        }
      }
      Answer answer;
      {
        // The lock covers the record and a copy of the answer, not the call below, so a slow
        // answer never holds up Requests or SetAnswer. Recording comes before the response, so a
        // caller that has its response will find its request in the list.
        std::lock_guard lock(mu_);
        received_.push_back(std::move(r));
        answer = answer_;
      }
      answer(req, res);
    };
    // One request per connection: a connection kept alive would hold `stop` for seconds.
    server_.set_keep_alive_max_count(1);
    // The pattern takes any path, so a request to a wrong target is still recorded and shows up in
    // the comparison of targets instead of as a plain 404.
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Patch(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeTestManager() {
    // A stop that comes before the loop runs is lost and the loop would never end.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    // The join has to follow the stop, which ends the listening loop; destroying a std::thread
    // that is still joinable would terminate the process.
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Applies to requests handled from now on; one whose handler has already copied the previous
  // answer still gets that one.
  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void AnswerJSON(int status, const std::string& contentType, json body) {
    // Captures by copy, since the lambda is stored and runs long after the parameters of this call
    // are gone.
    SetAnswer([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body.dump(), contentType.c_str());
    });
  }
  // Returns a copy because server threads may append to the vector while a test is reading it.
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards received_ and answer_, which the server's threads and the test's threads both use.
  mutable std::mutex mu_;
  std::vector<Received> received_;
  // Until a test scripts an answer each request gets status 500, so a forgotten script does not
  // look like a success.
  Answer answer_ = [](const httplib::Request&, httplib::Response& res) { res.status = 500; };
};

// Gives each test its own server, temporary folder and an empty shared client. Without the resets,
// a client made for an earlier test would still point at that test's port.
class TestManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTestManagerClient();
  }
  void TearDown() override { resetTestManagerClient(); }
  std::string WriteFile(const std::string& rel, const std::string& content) {
    auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any operation looks at the file's size. Binary mode keeps "hello\n" at 6 bytes on platforms
    // that translate line ends.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Counts the clients the package creates, passing on to the real constructor.
  ScopedSlot<NewAPIClientFunc> CountClients(std::atomic<int>& count) {
    // The current factory is copied into `real` while the lambda is being built, before the slot
    // is replaced; reading newAPIClientFn inside the lambda would call the lambda itself. The
    // counter is held by reference and must outlive the returned slot.
    return ScopedSlot<NewAPIClientFunc>(
        newAPIClientFn, [&count, real = newAPIClientFn](const std::string& s, const std::string& u) {
          // Counted before the real constructor runs, so attempts that fail are included.
          ++count;
          EXPECT_EQ(s, "test manager service");
          return real(s, u);
        });
  }

  static void ExpectAccess(const Received& r, const char* mediaType) {
    // The operations set this header as API-Token, as the request slot test shows, but it reaches
    // the server spelled Api-Token.
    EXPECT_THAT(r.Header("Api-Token"), ElementsAre("tok-1"));
    EXPECT_THAT(r.Header("Authorization"), ElementsAre("Bearer tok-1"));
    EXPECT_THAT(r.Header("Content-Type"), ElementsAre(mediaType));
    EXPECT_THAT(r.Header("Accept"), ElementsAre(mediaType));
  }

  FakeTestManager server;
  testsupport::TempDir tempDir_{"tm"};
  // Initialised from tempDir_, so it must stay declared after it.
  const std::filesystem::path dir_ = tempDir_.Root();
};

// Builds the expected text for a bad status: 404 with "Not Found" gives '404 Not Found' between
// the quotes. The service name occurs twice, as the prefix and within the sentence.
std::string StatusError(int code, const std::string& reason) {
  return fmt::format(
      "test manager service: received unexpected response status code '{} {}' from test manager "
      "service",
      code, reason);
}

// ---- the requests as they arrive --------------------------------------------------------------

TEST_F(TestManagerTest, GetTestStateReadsTheTestWithAClientOfItsOwn) {
  // The progress value does not fit in 32 bits, so narrowing would show. The operations mix an
  // object, a string and a number, which must survive as raw JSON, and the second item has no
  // state, which must leave the defaults.
  server.AnswerJSON(200, kTests,
                    {{"_items",
                      {{{"id", "t/1"},
                        {"state",
                         {{"name", "waiting for capture"},
                          {"message", "ready"},
                          {"progress", 5000000000LL},
                          {"error", true},
                          {"operations", {{{"op", "resume"}}, "cancel", 3}},
                          {"unknown", 1}}}},
                       {{"id", "t/2"}}}},
                     {"_links", {{"self", "x"}}}});
  std::atomic<int> clients{0};
  auto slot = CountClients(clients);

  auto test = GetTestState("t 1/?&", server.URL(), "tok-1");
  ASSERT_THAT(test, IsOk());
  ASSERT_EQ(test->Items.size(), 2u);
  const auto& state = test->Items[0].State;
  EXPECT_EQ(test->Items[0].Id, "t/1");
  EXPECT_EQ(state.Name, "waiting for capture");
  EXPECT_EQ(state.Message, "ready");
  EXPECT_EQ(state.Progress, 5000000000LL);
  EXPECT_TRUE(state.Error);
  EXPECT_THAT(state.Operations, ElementsAre(json{{"op", "resume"}}, json("cancel"), json(3)));
  EXPECT_EQ(test->Items[1].State.Name, "");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // In the query the space becomes a plus sign, whereas UpdateTestState writes %20 for a space in
  // its path.
  EXPECT_EQ(requests[0].target, "/api/test-manager/tests?id=t+1%2F%3F%26");
  EXPECT_EQ(requests[0].body, "");
  ExpectAccess(requests[0], kTests);

  EXPECT_TRUE(GetTestState("t2", server.URL(), "tok-1"));
  EXPECT_EQ(clients.load(), 2);  // one client per call
  // Reading a test's state must not publish a client, as that would fix the server URL for the two
  // operations that share one.
  EXPECT_EQ(sharedTestManagerClient(), nullptr);
}

TEST_F(TestManagerTest, GetSignedURLRegistersTheFileByNameSizeAndHash) {
  auto logger = goutils::log::NewMockLogger();
  goutils::log::ScopedLogger guard(logger);
  server.AnswerJSON(200, kArtifacts,
                    {{"artifactId", "a-1"}, {"signedUrl", "https://store/a-1?X-Signature=s"}});
  struct Case {
    std::string rel, content, wantName;
    uint64_t size;  // the file is made this size, sparse beyond its content
  } cases[] = {
      {"deep/dir/capture.zip", "hello\n", "capture.zip", 6},
      {"empty.bin", "", "empty.bin", 0},
      {"large.bin", "", "large.bin", (uint64_t{5} << 30) + 3},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = WriteFile(c.rel, c.content);
    // Sets the length without writing data. The last case becomes 5368709123 bytes long; a size
    // cut to 32 bits would arrive as 1073741827.
    std::filesystem::resize_file(path, c.size);
    auto signedArtifact = GetSignedURL(server.URL(), "tok-1", "sast", "TOOL_CAPTURE", path, "h+/=");
    ASSERT_THAT(signedArtifact, IsOk());
    EXPECT_EQ(signedArtifact->SignedURL, "https://store/a-1?X-Signature=s");
    EXPECT_EQ(signedArtifact->ArtifactID, "a-1");

    // Copies the element out, because the vector returned by Requests is gone at the end of the
    // statement.
    auto r = server.Requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/test-manager/tests/artifacts");
    ExpectAccess(r, kArtifacts);
    json body = json::parse(r.body);
    // The same hash text is expected for three different files: it is passed through as given, not
    // computed from the content. Comparing parsed JSON makes the order of the members irrelevant.
    EXPECT_EQ(body, (json{{"fileHash", "h+/="},
                          {"fileName", c.wantName},
                          {"fileSize", c.size},
                          {"assessmentType", "sast"},
                          {"artifactType", "TOOL_CAPTURE"}}));
    // Needed beside the comparison above, since nlohmann::json treats 6 and 6.0 as equal.
    EXPECT_TRUE(body["fileSize"].is_number_integer());
    EXPECT_THAT(logger->GetLogs().back(),
                HasSubstr(fmt::format("DEBUG: Artifact file size {} size: {}\n", goutils::Quote(path),
                                      c.size)));
  }
  EXPECT_EQ(logger->GetLogs().size(), 3u);  // the debug lines only
  EXPECT_NE(sharedTestManagerClient(), nullptr);
}

TEST_F(TestManagerTest, UpdateTestStateSendsTheActionToTheEncodedTestPath) {
  server.AnswerJSON(200, kActions, {{"id", "x"}, {"state", {{"name", "running"}}}});
  // In the first row the slash and question mark must be escaped, or the id would split into two
  // segments and a query. In the second, ü becomes its two UTF-8 bytes, %C3%BC, while ~._- stay as
  // they are; the absent artifacts arrive as null and the empty tool id as an empty string,
  // neither left out.
  struct Case {
    std::string id;
    std::optional<std::vector<std::string>> artifacts;
    std::string action, tool;
    std::string wantTarget;
    json wantBody;
  } cases[] = {
      {"a/b?c", std::vector<std::string>{"a-1"}, "resume", "tool-1",
       "/api/test-manager/tests/a%2Fb%3Fc",
       {{"action", "resume"}, {"artifacts", {"a-1"}}, {"toolId", "tool-1"}}},
      {"t 1#%ü~._-", std::nullopt, "failed", "", "/api/test-manager/tests/t%201%23%25%C3%BC~._-",
       {{"action", "failed"}, {"artifacts", nullptr}, {"toolId", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto updated = UpdateTestState(c.action, c.id, server.URL(), "tok-1", c.tool, c.artifacts);
    ASSERT_THAT(updated, IsOk());
    auto r = server.Requests().back();
    EXPECT_EQ(r.method, "PATCH");
    EXPECT_EQ(r.target, c.wantTarget);
    ExpectAccess(r, kActions);
    EXPECT_EQ(json::parse(r.body), c.wantBody);
  }
}

// ---- failed requests ----------------------------------------------------------------------------

TEST_F(TestManagerTest, ProblemDetailFollowsTheRequestError) {
  // GetSignedURL examines the file before it sends anything, so a real file is needed to get as
  // far as the server's error.
  const std::string file = WriteFile("f.zip", "x");
  // Reduces each operation to a Status so that one loop can run all three against each of the
  // three answers. GetTestState alone puts its own context in front of the request error.
  struct Op {
    std::string name;
    std::function<goutils::Status()> call;
    std::string wrap;  // context added by the operation
  } ops[] = {
      {"GetTestState",
       [&]() -> goutils::Status {
         auto r = GetTestState("t1", server.URL(), "tok-1");
         if (!r) return goutils::Fail(r.error());
         return {};
       },
       "error while fetching test state: "},
      {"GetSignedURL",
       [&]() -> goutils::Status {
         auto r = GetSignedURL(server.URL(), "tok-1", "sast", "TOOL_CAPTURE", file, "h");
         if (!r) return goutils::Fail(r.error());
         return {};
       },
       ""},
      {"UpdateTestState",
       [&] { return UpdateTestState("resume", "t1", server.URL(), "tok-1", "tool", std::nullopt); },
       ""},
  };
  // A missing detail and an empty one are expected to behave alike: the status error stands
  // without a suffix or a trailing colon.
  struct Answer {
    std::string name;
    int status;
    json body;
    std::string wantSuffix;
  } answers[] = {
      {"with detail", 400, {{"title", "Bad Request"}, {"status", 400}, {"detail", "id is wrong"}},
       ": id is wrong"},
      {"without detail", 400, {{"title", "Bad Request"}, {"status", 400}}, ""},
      {"empty detail", 404, {{"detail", ""}}, ""},
  };
  for (const auto& answer : answers) {
    server.AnswerJSON(answer.status, "application/problem+json", answer.body);
    // Covers just the two statuses in the table; a row with another status needs its own reason
    // phrase here.
    const std::string reason = answer.status == 400 ? "Bad Request" : "Not Found";
    for (const auto& op : ops) {
      SCOPED_TRACE(op.name + " " + answer.name);
      auto err = op.call();
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().Message(),
                op.wrap + StatusError(answer.status, reason) + answer.wantSuffix);
      if (!answer.wantSuffix.empty()) {
        // The detail must be an error of its own at the bottom of the chain, not merely text
        // appended to the message.
        EXPECT_EQ(err.error().Root().Message(), "id is wrong");
      }
    }
  }
}

TEST_F(TestManagerTest, NoContentToGetSignedURLGivesEmptyStrings) {
  // With 204 there is no body to decode, so the answer record keeps its empty defaults and the
  // call still succeeds.
  server.SetAnswer([](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto signedArtifact =
      GetSignedURL(server.URL(), "tok-1", "sca", "TOOL_CAPTURE", WriteFile("f", "x"), "h");
  ASSERT_THAT(signedArtifact, IsOk());
  EXPECT_EQ(signedArtifact->SignedURL, "");
  EXPECT_EQ(signedArtifact->ArtifactID, "");
}

TEST_F(TestManagerTest, MissingFileSendsNothingAndMakesNoClient) {
  std::atomic<int> clients{0};
  auto slot = CountClients(clients);
  const std::string missing = (dir_ / "missing.zip").string();
  auto signedArtifact = GetSignedURL(server.URL(), "tok-1", "sast", "TOOL_CAPTURE", missing, "h");
  ASSERT_FALSE(signedArtifact);
  EXPECT_EQ(signedArtifact.error().Message(),
            "error while fetching file info: stat " + missing + ": " + testsupport::NoSuchFile());
  EXPECT_THAT(server.Requests(), IsEmpty());
  // The file is examined before a client is made, so a missing file cannot fix the shared client's
  // server URL either.
  EXPECT_EQ(clients.load(), 0);
  EXPECT_EQ(sharedTestManagerClient(), nullptr);
}

// ---- the shared client --------------------------------------------------------------------------

TEST_F(TestManagerTest, SharedClientKeepsTheFirstServerURL) {
  FakeTestManager other;
  server.AnswerJSON(200, kArtifacts, {{"artifactId", "a"}, {"signedUrl", "s"}});
  other.AnswerJSON(200, kActions, json::object());
  std::atomic<int> clients{0};
  auto slot = CountClients(clients);

  ASSERT_TRUE(GetSignedURL(server.URL(), "tok-1", "sast", "TOOL_CAPTURE", WriteFile("f", "x"), "h"));
  auto first = sharedTestManagerClient();
  // The script belongs to the server, not to a path, so it is changed before the PATCH requests,
  // which are expected here and not at `other`.
  server.AnswerJSON(200, kActions, json::object());
  ASSERT_TRUE(UpdateTestState("resume", "t1", other.URL(), "tok-1", "tool", std::nullopt));
  // This URL could not create a client, yet the call succeeds: once the shared client exists, the
  // URL argument has no effect.
  ASSERT_TRUE(UpdateTestState("resume", "t1", "http://bad host", "tok-1", "tool", std::nullopt));

  // One POST and two PATCH requests, all at the URL of the first call.
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_THAT(other.Requests(), IsEmpty());
  EXPECT_EQ(clients.load(), 1);
  EXPECT_EQ(sharedTestManagerClient(), first);

  // GetTestState never uses the shared client: a bad URL fails on every call.
  for (int i = 0; i < 2; ++i) {
    auto test = GetTestState("t1", "http://bad host", "tok-1");
    ASSERT_FALSE(test);
    EXPECT_THAT(test.error().Message(),
                StartsWith("error while creating http client: Provided base URL http://bad host is "
                           "not valid"));
  }
  // The one shared client plus the two failed attempts in the loop, which are counted as well.
  EXPECT_EQ(clients.load(), 3);
}

TEST_F(TestManagerTest, FailedCreationLeavesNoClientAndIsTriedAgain) {
  server.AnswerJSON(200, kActions, json::object());
  auto failed = UpdateTestState("failed", "t1", "http://bad host", "tok-1", "", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("error while creating http client: "));
  EXPECT_EQ(sharedTestManagerClient(), nullptr);

  // The other operation shares the client and must try the creation again with its own URL, not
  // find a half-made client left by the first failure.
  auto signedFailed =
      GetSignedURL("http://bad host", "tok-1", "sast", "TOOL_CAPTURE", WriteFile("f", "x"), "h");
  ASSERT_FALSE(signedFailed);
  EXPECT_THAT(signedFailed.error().Message(), StartsWith("error while creating http client: "));

  EXPECT_TRUE(UpdateTestState("failed", "t1", server.URL(), "tok-1", "", std::nullopt));
  EXPECT_NE(sharedTestManagerClient(), nullptr);
  // Only the last call got as far as sending; the two before it failed while making the client.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(TestManagerTest, ConcurrentFirstCallsPublishOneClient) {
  constexpr int kCallers = 8;
  server.AnswerJSON(200, kActions, json::object());
  std::atomic<int> clients{0};
  auto slot = CountClients(clients);
  // Holds the threads until all eight have arrived, so that their first calls overlap as closely
  // as possible.
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      // The Status turns into 0 or 1 and is added atomically, so the total is the number of
      // successful calls. The index is captured by value because the loop goes on changing it.
      ok += bool(UpdateTestState("resume", "t" + std::to_string(i), server.URL(), "tok-1", "tool",
                                 std::nullopt));
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kCallers);
  // The factory itself must run once; making several clients and keeping one of them would fail
  // here.
  EXPECT_EQ(clients.load(), 1);
  EXPECT_EQ(server.Requests().size(), size_t(kCallers));
}

// ---- through the request slot ----------------------------------------------------------------

TEST_F(TestManagerTest, EveryOperationGoesThroughTheRequestSlotAndClosesTheAnswer) {
  std::vector<std::string> seen;
  std::vector<std::shared_ptr<apiclient::Response>> answers;
  // Stands in for the client's DoReq: it sees the request before any HTTP work, fills the error
  // record as decoding a problem body would, and fails with a response attached.
  ScopedSlot<DoReqFunc> slot(doReqFn, [&](apiclient::APIClientImpl&, const apiclient::RequestMeta& meta,
                                          reflect::Ref result, reflect::Ref errResult) {
    EXPECT_EQ(meta.Description, "test manager service");
    EXPECT_THAT(meta.Headers, ElementsAre(Pair("API-Token", "tok-1"), Pair("Authorization", "Bearer tok-1")));
    EXPECT_TRUE(errResult.Is<errorDetails>());
    // The result's type is erased behind the reference, so its registered display name shows which
    // record each operation decodes into.
    seen.push_back(meta.Method + " " + meta.Path + " " + result.type->display);
    errResult.As<errorDetails>()->Detail = "detail text";
    auto response = std::make_shared<apiclient::Response>();
    response->body = std::make_shared<apiclient::BufferStream>("unread");
    // Keeps each response alive past its operation, so that the state of its body can be examined
    // at the end.
    answers.push_back(response);
    return apiclient::DoReqResult{response, Error::New("request failed")};
  });

  auto test = GetTestState("t1", server.URL(), "tok-1");
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error().Message(), "error while fetching test state: request failed: detail text");
  auto signedArtifact =
      GetSignedURL(server.URL(), "tok-1", "sast", "TOOL_CAPTURE", WriteFile("f", "x"), "h");
  ASSERT_FALSE(signedArtifact);
  EXPECT_EQ(signedArtifact.error().Message(), "request failed: detail text");
  // The detail sits directly below the joined message as its cause.
  EXPECT_EQ(signedArtifact.error().Cause()->Message(), "detail text");
  auto updated = UpdateTestState("resume", "t1", server.URL(), "tok-1", "tool", std::nullopt);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().Message(), "request failed: detail text");

  EXPECT_THAT(seen, ElementsAre("GET /api/test-manager/tests services.TestResponse",
                                "POST /api/test-manager/tests/artifacts services.artifactsResponse",
                                "PATCH /api/test-manager/tests/t1 services.testUpdateResponse"));
  // The six bytes of "unread" were never consumed, so a read that returns 0 means the operation
  // closed the body, even though the request had failed.
  for (const auto& a : answers) {
    char buf[8];
    auto n = a->body->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u) << "the answer's body was left open";
  }
  EXPECT_THAT(server.Requests(), IsEmpty());
}

// The file's name is goutils::pathx::BaseName, tested there by the rules of each platform.
TEST(PathTest, SegmentEscaping) {
  // Letters, digits and the four marks -._~ pass through unchanged.
  EXPECT_EQ(escapePathSegment("AZaz09-._~"), "AZaz09-._~");
  // A space turns into %20 and a literal plus into %2B, so neither can be mistaken for the other.
  EXPECT_EQ(escapePathSegment("a/b?c d%:@+"), "a%2Fb%3Fc%20d%25%3A%40%2B");
  // Works byte by byte: one two-byte UTF-8 character gives two escapes.
  EXPECT_EQ(escapePathSegment("\xC3\xBC"), "%C3%BC");
}

}  // namespace
}  // namespace services
