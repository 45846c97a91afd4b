/*
 * Checks the client in two stages: first the requests that buildRequest makes without any network,
 * then whole DoReq calls against a local HTTP server that records what arrives. The server tests
 * set an answer, call DoReq, and compare the returned response, error and targets with the
 * recorded requests. Retry tests swap in a scripted policy and, except for the cancellation test,
 * a replacement for the process-wide wait, so that they need no real delays. The last tests cover
 * a refused connection and one client shared by many threads.
 */
#include "adapter-sdk/apiclient/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "goutils/cancel/cancel.h"
#include "goutils/slot/slot.h"

#include <atomic>
#include <thread>

#include "adapter-sdk/apiclient/test_server.h"
#include "goutils/log/exported.h"
#include "testsupport/matchers.h"

namespace apiclient {
namespace {

using ::testsupport::IsOk;

namespace reflect = goutils::reflect;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TestServer;

// Target for successful answers. Describe ties each member to its JSON key, so "id" in an answer
// lands in Id.
struct Item {
  std::string Id{};
  std::string Name{};
  int64_t Count = 0;
  static void Describe(reflect::RecordBuilder<Item>& r) {
    r.Name("apiclient.Item")
        .Field("Id", &Item::Id, R"(json:"id")")
        .Field("Name", &Item::Name, R"(json:"name")")
        .Field("Count", &Item::Count, R"(json:"count,omitempty")");
  }
};

// Target for failed answers, passed as the third argument of DoReq. It is a separate type from
// Item, so a test can see which of the two targets was filled.
struct Problem {
  std::string Title;
  std::string Detail;
  static void Describe(reflect::RecordBuilder<Problem>& r) {
    r.Name("apiclient.Problem")
        .Field("Title", &Problem::Title, R"(json:"title")")
        .Field("Detail", &Problem::Detail, R"(json:"detail")");
  }
};

using goutils::ScopedSlot;

// New returns the interface, while the tests need buildRequest and the public fields. The downcast
// finds them because New creates an APIClient.
std::shared_ptr<APIClient> MustNew(const std::string& base,
                                   const std::vector<APIClientOption>& options = {}) {
  auto c = New("svc", base, options);
  EXPECT_THAT(c, IsOk());
  return std::dynamic_pointer_cast<APIClient>(*c);
}

// ---- building the request (no network) --------------------------------------------------------

TEST(BuildRequestTest, PathJoinAndResolution) {
  // The joined path is cleaned: a trailing slash, doubled slashes and dot segments go away, and
  // "../../x" under /base stops at the root as /x. Escaped %2F and %3F stay escaped, the query is
  // kept as written, and a reference with its own host keeps that host but still gets the base
  // path in front.
  const struct {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://h/prefix", "/api/x", "https://h/prefix/api/x"},
      {"https://h", "api/x", "https://h/api/x"},
      {"https://h/prefix/", "/api/x/", "https://h/prefix/api/x"},
      {"https://h", "", "https://h"},
      {"https://h/a", "/x?b=1&a=%7e", "https://h/a/x?b=1&a=%7e"},
      {"https://h/prefix", "https://other:8443/api/x", "https://other:8443/prefix/api/x"},
      {"https://h", "/a//b/./c/../d", "https://h/a/b/d"},
      {"https://h/base", "/tests/a%2Fb%3Fc", "https://h/base/tests/a%2Fb%3Fc"},
      {"https://h/base", "../../x", "https://h/x"},
  };
  for (const auto& c : cases) {
    auto client = MustNew(c.base);
    auto req =
        client->buildRequest(RequestMeta{.Description = "d", .Method = "GET", .Path = c.path});
    ASSERT_THAT(req, IsOk()) << c.path;
    EXPECT_EQ(req->url, c.want) << c.base << " + " << c.path;
    EXPECT_EQ(req->body, nullptr);
  }
}

// The three failures carry different prefixes: a bad path starts with the request's description, a
// bad method comes straight from NewRequest without one, and a bad base URL is reported by New,
// before there is any request to describe.
TEST(BuildRequestTest, Failures) {
  auto client = MustNew("https://h/base");
  auto badPath =
      client->buildRequest({.Description = "svc target", .Method = "GET", .Path = "%zz"});
  ASSERT_FALSE(badPath);
  EXPECT_EQ(
      badPath.error().Message(),
      R"(svc target: provided URL path %zz is not valid: parse "%zz": invalid URL escape "%zz")");

  auto badMethod = client->buildRequest({.Description = "d", .Method = "BAD METHOD", .Path = "/x"});
  ASSERT_FALSE(badMethod);
  EXPECT_EQ(badMethod.error().Message(), R"(net/http: invalid method "BAD METHOD")");

  auto badBase = New("svc", "http://a b");
  ASSERT_FALSE(badBase);
  EXPECT_EQ(
      badBase.error().Message(),
      R"(Provided base URL http://a b is not valid: parse "http://a b": invalid character " " in host name)");
  // The wrapped parse error must stay reachable as the cause, not just as text in the message.
  ASSERT_NE(badBase.error().Cause(), nullptr);
}

TEST(BuildRequestTest, StreamBodyDeclaresLengthOnlyForBuffers) {
  auto client = MustNew("https://h");
  RequestMeta meta{.Description = "d", .Method = "PUT", .Path = "/f", .DisableEncoding = true};
  // The explicit shared_ptr of ReadStream picks the stream alternative of the variant. The buffer
  // knows its size, so the five characters of "12345" become a declared length of 5.
  meta.BodyContent = std::shared_ptr<ReadStream>(std::make_shared<BufferStream>("12345"));
  auto buffered = client->buildRequest(meta);
  ASSERT_TRUE(buffered);
  EXPECT_EQ(buffered->contentLength, 5);
  ASSERT_NE(buffered->body, nullptr);

  // DisableEncoding is still true here, so a value has no way to become bytes and buildRequest
  // must refuse it.
  meta.BodyContent = reflect::ValueOf(json{{"a", 1}});
  EXPECT_FALSE(client->buildRequest(meta)) << "a value can't be sent without encoding";
}

TEST(NewTest, AppliesOptionsInOrder) {
  // The test only compares the pointer of this policy and never sends a request, so both methods
  // can simply decline to retry.
  struct Marker : RetryStrategy {
    std::pair<bool, std::chrono::nanoseconds> Retry(std::chrono::nanoseconds&, int, const Response*,
                                                    const Error*) override {
      return {false, {}};
    }
    std::pair<bool, std::chrono::nanoseconds> ShouldRetry(int) override { return {false, {}}; }
  };
  auto marker = std::make_shared<Marker>();
  std::vector<std::string> order;
  // The null option in the middle must be skipped without stopping the ones after it. The first
  // option reads Service, which shows that New fills the client before the options run.
  auto client = MustNew("https://h", {[&](APIClient& c) { order.push_back(c.Service); }, nullptr,
                                      [&](APIClient& c) {
                                        c.RetryPolicy = marker;
                                        order.push_back("second");
                                      }});
  EXPECT_THAT(order, ElementsAre("svc", "second"));
  EXPECT_EQ(client->RetryPolicy, marker);
  // No option touched the HTTP client, so these are the settings of the default one.
  EXPECT_TRUE(client->HTTPClient->Settings().shareDefaultPool);
  EXPECT_EQ(client->HTTPClient->Settings().idleConnectionTimeout, std::chrono::seconds(90));
}

// ---- requests against a server ----------------------------------------------------------------

/// A server whose answer each test sets, and a client for it.
class DoReqTest : public ::testing::Test {
 protected:
  // The handler captures this and looks up answer_ on each request, so a test can change the
  // answer while the server keeps running. Until one is set, the handler leaves the response as it
  // is.
  DoReqTest()
      : server_([this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          if (answer_) answer_(req, res);
        }),
        client_(MustNew(server_.URL() + "/base")) {}

  // Takes the same lock as the server's handler, so an answer is not replaced while it is being
  // produced.
  void Answer(testing::Handler h) {
    std::lock_guard lock(mu_);
    answer_ = std::move(h);
  }

  void AnswerWith(int status, std::string body, std::string contentType) {
    // Captures by value, because the handler outlives this call and may run many times.
    Answer([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, contentType);
    });
  }

  RequestMeta Meta(std::string method = "GET", std::string path = "/x") {
    return RequestMeta{
        .Description = "svc target", .Method = std::move(method), .Path = std::move(path)};
  }

  // The order of these members matters. The mutex and the answer are declared before the server
  // whose handler uses them, so they are built first and destroyed last; client_ comes after
  // server_ because it needs its URL.
  std::mutex mu_;
  testing::Handler answer_;
  TestServer server_;
  std::shared_ptr<APIClient> client_;
};

TEST_F(DoReqTest, QueryParametersJoinThePathsQuery) {
  AnswerWith(204, "", "");
  RequestMeta meta = Meta("GET", "/api/x?a=1");
  // The "a" already in the path comes first and the parameter's value is added behind it. The
  // number kinds, n and f, are left out of the query.
  meta.QueryParams = {{"b", std::vector<std::string>{"2", "3"}},
                      {"a", std::string("0")},
                      {"n", int64_t{5}},
                      {"f", 1.5},
                      {"s", std::string("x y&z/é")}};
  ASSERT_FALSE(client_->DoReq(meta, {}, {}).error);

  // Without QueryParams the query is not parsed and written again, so the order, the %7e and the
  // bare "flag" arrive unchanged.
  RequestMeta asWritten = Meta("GET", "/api/y?z=1&a=%7e&flag");
  ASSERT_FALSE(client_->DoReq(asWritten, {}, {}).error);

  auto arrived = server_.Requests();
  ASSERT_EQ(arrived.size(), 2u);
  // In the query text a space becomes a plus sign, & becomes %26, / becomes %2F, and é goes out as
  // its two UTF-8 bytes.
  EXPECT_EQ(arrived[0].target, "/base/api/x?a=1&a=0&b=2&b=3&s=x+y%26z%2F%C3%A9");
  EXPECT_EQ(arrived[1].target, "/base/api/y?z=1&a=%7e&flag");
}

TEST_F(DoReqTest, HeadersAsTheyArrive) {
  AnswerWith(204, "", "");
  RequestMeta meta = Meta();
  meta.MediaType = "application/vnd.tm.tests-1+json";
  meta.AcceptContentTypes = {"application/vnd.tm.tests-1+json", "application/json"};
  // Names are written in mixed forms on purpose. Each must arrive in canonical form, and
  // content-type and accept must be added as further lines after those from MediaType and
  // AcceptContentTypes.
  meta.Headers = {{"API-Token", "tok"},
                  {"authorization", "Bearer tok"},
                  {"content-type", "text/extra"},
                  {"accept", "text/plain"}};
  ASSERT_FALSE(client_->DoReq(meta, {}, {}).error);

  auto arrived = server_.Requests();
  ASSERT_EQ(arrived.size(), 1u);
  const auto& a = arrived[0];
  EXPECT_EQ(a.method, "GET");
  EXPECT_THAT(a.Values("Content-Type"),
              ElementsAre("application/vnd.tm.tests-1+json", "text/extra"));
  EXPECT_THAT(a.Values("Accept"),
              ElementsAre("application/vnd.tm.tests-1+json", "application/json", "text/plain"));
  EXPECT_THAT(a.Values("Api-Token"), ElementsAre("tok"));
  EXPECT_THAT(a.Values("Authorization"), ElementsAre("Bearer tok"));
  // These lookups show that the spelling used by the caller is really gone from the wire, not just
  // that a canonical line exists too.
  EXPECT_FALSE(a.Has("API-Token"));
  EXPECT_FALSE(a.Has("authorization"));
  EXPECT_FALSE(a.Has("Content-Length")) << "a GET without body content sends no body";
  EXPECT_FALSE(a.Has("Transfer-Encoding"));
  EXPECT_EQ(a.body, "");
}

// An encoded body is sent without a declared length, which is why it arrives chunked. The JSON
// text ends with a newline and the form text does not; both have their keys in sorted order,
// though the form's map lists b first.
TEST_F(DoReqTest, EncodedBodiesGoOutChunked) {
  AnswerWith(204, "", "");
  RequestMeta json1 = Meta("POST", "/artifacts");
  json1.MediaType = "application/vnd.tm.test-artifacts-1+json";
  json1.BodyContent = reflect::ValueOf(
      std::map<std::string, json>{{"fileSize", 0}, {"artifactType", "TOOL_CAPTURE"}});
  ASSERT_FALSE(client_->DoReq(json1, {}, {}).error);

  RequestMeta form = Meta("PATCH", "/form");
  form.MediaType = "application/x-www-form-urlencoded";
  form.BodyContent =
      reflect::ValueOf(std::map<std::string, std::string>{{"b", "x y"}, {"a", "1&2"}});
  ASSERT_FALSE(client_->DoReq(form, {}, {}).error);

  auto arrived = server_.Requests();
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived[0].body, "{\"artifactType\":\"TOOL_CAPTURE\",\"fileSize\":0}\n");
  EXPECT_THAT(arrived[0].Values("Transfer-Encoding"), ElementsAre("chunked"));
  EXPECT_EQ(arrived[1].method, "PATCH");
  EXPECT_EQ(arrived[1].body, "a=1%262&b=x+y");
}

TEST_F(DoReqTest, EncodingFailureSendsNothing) {
  RequestMeta meta = Meta("POST");
  // The media type is looked up exactly as given, so the parameter after the semicolon makes the
  // lookup miss. Encoding comes before the first send, hence no response and no recorded request.
  meta.MediaType = "application/json;charset=utf-8";
  meta.BodyContent = reflect::ValueOf(json::object());
  auto r = client_->DoReq(meta, {}, {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(),
            "svc target: error encoding data for request: Encoder not found for media type "
            "application/json;charset=utf-8");
  EXPECT_EQ(r.response, nullptr);
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(DoReqTest, NoContentNeedsNoResult) {
  AnswerWith(204, "", "");
  auto noContent = client_->DoReq(Meta(), {}, {});
  EXPECT_FALSE(noContent.error);
  ASSERT_NE(noContent.response, nullptr);
  EXPECT_EQ(noContent.response->statusCode, 204);

  // The same call with a 200 must fail, since there is now something to decode and nowhere to put
  // it. The response still comes back with the error.
  AnswerWith(200, R"({"id":"1"})", "application/json");
  auto ok = client_->DoReq(Meta(), {}, {});
  ASSERT_TRUE(ok.error);
  EXPECT_EQ(ok.error->Message(),
            "svc target: the result argument must be a pointer to an interface");
  ASSERT_NE(ok.response, nullptr);
  EXPECT_EQ(server_.Requests().size(), 2u) << "the request is sent before result is examined";
}

// The Content-Type is parsed before the length is looked at, so an empty 200 without a type is an
// error while an empty 200 with one succeeds. In both cases the target keeps its old content.
TEST_F(DoReqTest, ZeroLengthAnswers) {
  Item item{.Id = "untouched"};
  Answer([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  auto noType = client_->DoReq(Meta(), reflect::RefTo(item), {});
  ASSERT_TRUE(noType.error);
  EXPECT_EQ(noType.error->Message(),
            "svc target: error parsing Content-Type header in response: mime: no media type");
  ASSERT_NE(noType.response, nullptr);
  EXPECT_EQ(noType.response->contentLength, 0);

  AnswerWith(200, "", "application/json");
  auto typed = client_->DoReq(Meta(), reflect::RefTo(item), {});
  EXPECT_FALSE(typed.error) << typed.error->Message();
  EXPECT_EQ(item.Id, "untouched");
}

TEST_F(DoReqTest, DecodesSuccessAndUndeclaredLengths) {
  // A chunked answer declares no length, so contentLength is -1 and must not be taken for empty.
  // The charset parameter is dropped before the decoder is chosen, and the unknown key "extra"
  // does no harm.
  Answer([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/vnd.tm.tests-1+json; charset=utf-8", [](size_t, httplib::DataSink& sink) {
          std::string text = R"({"id":"7","name":"n","extra":{"a":[1,2]}})";
          sink.write(text.data(), text.size());
          sink.done();
          return true;
        });
  });
  Item item;
  auto r = client_->DoReq(Meta(), reflect::RefTo(item), {});
  EXPECT_FALSE(r.error) << r.error->Message();
  ASSERT_NE(r.response, nullptr);
  EXPECT_EQ(r.response->contentLength, -1);
  EXPECT_EQ(item.Id, "7");
  EXPECT_EQ(item.Name, "n");
}

// Three failed answers in turn: a readable problem record, broken JSON, and a Content-Type that
// can't be parsed. The status error must come out each time, whatever happens to the body.
TEST_F(DoReqTest, ProblemAnswersFillTheErrorRecord) {
  AnswerWith(404, R"({"title":"Not Found","detail":"no test 42"})", "application/problem+json");
  auto logger = goutils::log::NewMockLogger();
  goutils::log::ScopedLogger scoped(logger);
  Item item;
  Problem problem;
  auto r = client_->DoReq(Meta(), reflect::RefTo(item), reflect::RefTo(problem));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(),
            "svc target: received unexpected response status code '404 Not Found' from svc");
  EXPECT_EQ(problem.Detail, "no test 42");
  ASSERT_NE(r.response, nullptr);
  EXPECT_EQ(r.response->statusCode, 404);
  // Decoding worked, so nothing may be logged yet. The count of one further down then belongs to
  // the broken body alone.
  EXPECT_THAT(logger->GetLogs(), IsEmpty());

  AnswerWith(500, "{broken", "application/problem+json");
  auto broken = client_->DoReq(Meta(), reflect::RefTo(item), reflect::RefTo(problem));
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(
      broken.error->Message(),
      "svc target: received unexpected response status code '500 Internal Server Error' from svc");
  auto logs = logger->GetLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], HasSubstr("WARNING: "));

  // The charset value has no closing quote, so parsing the media type fails. The caller must still
  // see the 503 and not a complaint about the header.
  AnswerWith(503, "<html>", "text/html; charset=\"broken");
  auto unparsable = client_->DoReq(Meta(), reflect::RefTo(item), reflect::RefTo(problem));
  ASSERT_TRUE(unparsable.error);
  EXPECT_THAT(unparsable.error->Message(), HasSubstr("status code '503 Service Unavailable'"));
}

// Without a retry policy of its own a client sends each request once, whatever the answer.
TEST_F(DoReqTest, ADefaultClientNeverRetries) {
  for (int status : {429, 502, 503, 504, 500}) {
    SCOPED_TRACE(status);
    AnswerWith(status, "busy", "text/plain");
    // The server's record keeps growing over the loop, so each status is measured as a difference.
    // With no result target every call ends in an error, so it is the count that shows a single
    // attempt.
    const size_t before = server_.Requests().size();
    auto outcome = client_->DoReq(Meta("GET"), {}, {});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(server_.Requests().size(), before + 1);
  }
}

TEST_F(DoReqTest, UndecodedTypesAreLeftUnread) {
  for (const char* type : {"application/zip", "application/octet-stream"}) {
    AnswerWith(200, "PK\x03\x04 bytes", type);
    Item item;
    auto r = client_->DoReq(Meta(), reflect::RefTo(item), {});
    EXPECT_FALSE(r.error) << type;
    ASSERT_NE(r.response, nullptr);
    // The body must still hold all its bytes when DoReq returns, because for these types reading
    // it is left to the caller.
    EXPECT_EQ(ReadAll(*r.response->body).value(), "PK\x03\x04 bytes") << type;
  }
}

// Decoding fails only after the answer has arrived, so the response is returned beside the error,
// and the decoder's own error is kept as the cause.
TEST_F(DoReqTest, MissingDecoder) {
  AnswerWith(200, "x", "application/x-unknown");
  Item item;
  auto r = client_->DoReq(Meta(), reflect::RefTo(item), {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(),
            "svc target: error decoding data for response: Decoder not found for response "
            "content type application/x-unknown");
  ASSERT_NE(r.error->Cause(), nullptr);
  EXPECT_NE(r.response, nullptr);
}

/// Answers from a script: retry with the listed delays, then stop. Records what it was given.
class ScriptedPolicy : public RetryStrategy {
 public:
  explicit ScriptedPolicy(std::vector<std::chrono::nanoseconds> delays)
      : delays_(std::move(delays)) {}
  std::pair<bool, std::chrono::nanoseconds> Retry(std::chrono::nanoseconds& delay, int attempt,
                                                  const Response* response, const Error*) override {
    // Recorded before the overwrite below, so seenDelays holds what DoReq passed in and not what
    // this method wrote.
    seenDelays.push_back(delay);
    seenAttempts.push_back(attempt);
    seenStatus.push_back(response ? response->statusCode : 0);
    delay = std::chrono::hours(99);  // written through the reference: must not count
    // The attempt number is the index into the script: with two delays, attempts 0 and 1 ask for a
    // retry and attempt 2 stops, which makes three requests.
    if (static_cast<size_t>(attempt) >= delays_.size()) return {false, {}};
    return {true, delays_[attempt]};
  }
  std::pair<bool, std::chrono::nanoseconds> ShouldRetry(int) override { return {false, {}}; }

  std::vector<std::chrono::nanoseconds> seenDelays;
  std::vector<int> seenAttempts;
  std::vector<int> seenStatus;

 private:
  std::vector<std::chrono::nanoseconds> delays_;
};

TEST_F(DoReqTest, RetryPolicyResendsTheSameBody) {
  using namespace std::chrono;
  std::vector<nanoseconds> slept;
  // Puts a recorder in place of the process-wide wait, so the three seconds of scripted delay are
  // noted and not spent.
  ScopedSlot sleep(retrySleepFunc,
                   std::function<void(nanoseconds)>([&](nanoseconds d) { slept.push_back(d); }));
  auto logger = goutils::log::NewMockLogger();
  goutils::log::ScopedLogger scoped(logger);
  auto policy = std::make_shared<ScriptedPolicy>(std::vector<nanoseconds>{seconds(1), seconds(2)});
  auto client = MustNew(server_.URL(), {[&](APIClient& c) { c.RetryPolicy = policy; }});
  AnswerWith(503, "busy", "text/plain");

  RequestMeta meta = Meta("POST", "/actions");
  meta.MediaType = "application/vnd.tm.test-actions-1+json";
  // The value is encoded once, before the first attempt. The later attempts depend on that buffer
  // being rewound, which the comparison of all three bodies checks.
  meta.BodyContent = reflect::ValueOf(json{{"action", "resume"}});
  Item item;
  std::string problem;
  auto r = client->DoReq(meta, reflect::RefTo(item), reflect::RefTo(problem));

  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Message(), HasSubstr("'503 Service Unavailable' from svc"));
  EXPECT_EQ(problem, "busy");
  auto arrived = server_.Requests();
  ASSERT_EQ(arrived.size(), 3u);
  for (const auto& a : arrived) EXPECT_EQ(a.body, "{\"action\":\"resume\"}\n");
  EXPECT_THAT(slept, ElementsAre(seconds(1), seconds(2)));
  // The first attempt sees zero and each later one sees the delay returned before it. If the 99
  // hours written through the reference counted, they would show up here.
  EXPECT_THAT(policy->seenDelays, ElementsAre(nanoseconds(0), seconds(1), seconds(2)));
  EXPECT_THAT(policy->seenAttempts, ElementsAre(0, 1, 2));
  EXPECT_THAT(policy->seenStatus, ElementsAre(503, 503, 503));

  auto logs = logger->GetLogs();
  // Two log lines for each retry and none for the final attempt: 2 retries give 4 lines.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_THAT(logs[0], HasSubstr("INFO: Request to svc service failed\n"));
  EXPECT_THAT(logs[1], HasSubstr("INFO: Retrying request in 1s\n"));
  EXPECT_THAT(logs[2], HasSubstr("INFO: Request to svc service failed\n"));
  EXPECT_THAT(logs[3], HasSubstr("INFO: Retrying request in 2s\n"));
}

// The default wait between attempts ends when the run is cancelled, and nothing more is sent.
TEST_F(DoReqTest, CancelledRunEndsTheRetryWait) {
  using namespace std::chrono;
  // The scripted wait of 60 seconds is far longer than the 5 allowed below, so the test can pass
  // only if the cancellation after 200 milliseconds cuts the wait short.
  auto policy = std::make_shared<ScriptedPolicy>(std::vector<nanoseconds>{seconds(60)});
  auto client = MustNew(server_.URL(), {[&](APIClient& c) { c.RetryPolicy = policy; }});
  AnswerWith(503, "busy", "text/plain");
  std::thread canceller([] {
    std::this_thread::sleep_for(milliseconds(200));
    goutils::cancel::Request();
  });
  const auto start = steady_clock::now();
  std::string text, problem;
  auto r = client->DoReq(Meta(), reflect::RefTo(text), reflect::RefTo(problem));
  const auto took = steady_clock::now() - start;
  // The join and the reset come before the assertions. A failing ASSERT leaves the function at
  // once, which would destroy a running thread, and a cancellation left set would reach later
  // tests.
  canceller.join();
  goutils::cancel::Reset();

  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(),
            "svc target: the run was cancelled before the request was sent again");
  EXPECT_EQ(r.response, nullptr);
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_LT(took, seconds(5));
}

// Unlike the loop over status codes above, this test passes both targets, so the 503 body gets
// decoded. It also checks that the retry log lines are absent.
TEST_F(DoReqTest, NeverRetryMakesOneAttempt) {
  auto logger = goutils::log::NewMockLogger();
  goutils::log::ScopedLogger scoped(logger);
  AnswerWith(503, "busy", "text/plain");
  std::string text, problem;
  auto r = client_->DoReq(Meta(), reflect::RefTo(text), reflect::RefTo(problem));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(problem, "busy");
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_THAT(logger->GetLogs(), IsEmpty());
}

// A stream that can't go back to its start.
class OneWayStream : public ReadStream {
 public:
  // Reading is passed on to a buffer that could seek, but the class itself derives only from
  // ReadStream, so the cast in trySeekStart finds nothing to rewind.
  Result<size_t> Read(std::span<char> buf) override { return inner_.Read(buf); }

 private:
  BufferStream inner_{"raw bytes"};
};

TEST_F(DoReqTest, RetryNeedsASeekableBody) {
  ScopedSlot sleep(retrySleepFunc,
                   std::function<void(std::chrono::nanoseconds)>([](std::chrono::nanoseconds) {}));
  goutils::log::ScopedLogger quiet(goutils::log::NewMockLogger());
  auto policy = std::make_shared<ScriptedPolicy>(
      std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(1)});
  auto client = MustNew(server_.URL(), {[&](APIClient& c) { c.RetryPolicy = policy; }});
  AnswerWith(502, "", "text/plain");

  // The first attempt needs no rewind and arrives complete. The failure comes only when the policy
  // asks for a second one, so exactly one request is recorded and its response is not returned.
  RequestMeta meta = Meta("PUT", "/upload");
  meta.DisableEncoding = true;
  meta.BodyContent = std::shared_ptr<ReadStream>(std::make_shared<OneWayStream>());
  std::string text;
  auto r = client->DoReq(meta, reflect::RefTo(text), {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(),
            "Request body must be seekable in order for request to be retryable");
  EXPECT_EQ(r.response, nullptr);
  auto arrived = server_.Requests();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].body, "raw bytes");
}

TEST(DoReqTransportTest, ErrorIsUnchangedAndHidesSecrets) {
  // The port is closed, so the connection fails and no response ever exists. DoReq passes such an
  // error on as it is, without the description in front.
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto client = MustNew(base);
  RequestMeta meta{.Description = "svc target", .Method = "GET", .Path = "/f?sig=secret"};
  // The word "secret" is placed in the path's query, in a header and in a query parameter, so the
  // last check covers all three ways it could get into the message.
  meta.Headers = {{"Authorization", "Bearer secret-token"}};
  meta.QueryParams = {{"token", std::string("secret2")}};
  std::string text;
  auto r = client->DoReq(meta, reflect::RefTo(text), {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.response, nullptr);
  EXPECT_THAT(r.error->Message(), HasSubstr("Get \"" + base + "/f?REDACTED\": "));
  EXPECT_THAT(r.error->Message(), Not(HasSubstr("svc target"))) << "no context is added";
  EXPECT_THAT(r.error->Message(), Not(HasSubstr("secret")));
}

TEST(DoReqConcurrencyTest, ManyThreadsShareOneClient) {
  // The server echoes the id and the method of each request, so an answer that reached the wrong
  // thread would not match what that thread sent.
  TestServer server(
      [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(json{{"id", req.get_param_value("id")}, {"name", req.method}}.dump(),
                        "application/json");
      },
      testing::KeepAlive::Yes);
  auto client = MustNew(server.URL());
  constexpr int kThreads = 8, kEach = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and step together make the id unique, for example "3-7", across all 96 requests.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        RequestMeta meta{.Description = "d", .Method = i % 2 ? "POST" : "GET", .Path = "/items"};
        meta.QueryParams = {{"id", id}};
        meta.MediaType = "application/json";
        if (i % 2) meta.BodyContent = reflect::ValueOf(json{{"n", i}});
        Item item;
        // Each thread has its own meta and item, so the client is the only thing shared on this
        // side. Mismatches go into an atomic counter that is checked once, after the threads are
        // done.
        auto r = client->DoReq(meta, reflect::RefTo(item), {});
        if (r.error || item.Id != id || item.Name != meta.Method) ++failures;
      }
    });
  }
  // All threads must be joined before the totals are read, and before the client and server they
  // use go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace apiclient
