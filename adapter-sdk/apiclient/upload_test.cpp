/*
 * Checks the uploader against HTTP servers on the loopback interface, and the progress reader, the
 * multipart writer and splitURL on their own. The UploadTest fixture gives a test a mock logger, a
 * temporary folder and a FakeStorage that records a request before answering it from a script; the
 * test then compares the returned error, the recorded requests and the captured warnings. Failures
 * that are hard to provoke from outside, such as a broken copy, come from swapping the uploader's
 * global hooks for one scope. Hooks, stall timeout and cancel state are shared by the whole
 * process, so a test that changes them must put them back.
 */
#include "adapter-sdk/apiclient/upload.h"
#include "adapter-sdk/apiclient/internal/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "goutils/slot/slot.h"
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "goutils/cancel/cancel.h"
#include "goutils/log/exported.h"
#include "goutils/quote/quote.h"
#include "goutils/secrets/internal/testing.h"
#include "testsupport/platform.h"
#include "testsupport/socket.h"
#include "testsupport/matchers.h"
#include "testsupport/temp_dir.h"

namespace apiclient {
namespace {

using ::testsupport::ErrorIs;
using ::testsupport::IsOk;

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

// ---- helpers ---------------------------------------------------------------------------------

using testsupport::TempDir;

// The fixed seed gives the same bytes on every run, so a failure can be repeated. The mask keeps
// the low 8 bits of each draw, which makes the content binary rather than text.
std::string RandomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

/// The messages the mock logger captured at `level` ("WARNING", "INFO").
std::vector<std::string> Messages(const goutils::log::MockLogger& log, std::string_view level) {
  std::vector<std::string> out;
  // A captured line carries its level as "] WARNING: ". The text up to and including that marker
  // is cut, as is one trailing newline, so tests compare bare messages; lines of another level
  // lack the marker and are skipped.
  const std::string marker = fmt::format("] {}: ", level);
  for (auto line : log.GetLogs()) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    line.erase(0, at + marker.size());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

/// A port on which nothing listens.
int ClosedPort() { return testsupport::ClosedLoopbackPort(); }

// One request as the storage saw it, copied out of the server's objects so that it can be examined
// after the request has ended.
struct Received {
  std::string method;
  std::string target;
  std::string body;
  httplib::Headers headers;
  httplib::MultipartFormDataMap files;  // a multipart body arrives here, not in `body`
  // The client's port. Two attempts with different ports came over different connections, which is
  // how a test sees that a client was not reused.
  int remotePort = 0;
  Clock::time_point at;
};

// A scripted answer; left as it is, it is a plain 200 without a body.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
};

/// Storage on 127.0.0.1 that records every request and gives scripted answers; the last answer
/// repeats.
class FakeStorage {
 public:
  FakeStorage() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test thread may call Answers or
      // Requests, so both sides take this lock.
      std::lock_guard lock(mu_);
      received_.push_back({req.method, req.target, req.body, req.headers, req.files,
                           req.remote_port, Clock::now()});
      // The current request is already recorded, so the size is at least 1. With two answers the
      // first request gets index min(1, 2) - 1 = 0, the second index 1, and the third min(3, 2) -
      // 1 = 1 again. The list must not be empty, or the unsigned subtraction would wrap.
      const Answer& a = answers_[std::min(received_.size(), answers_.size()) - 1];
      res.status = a.status;
      // An empty text/plain answer goes out without set_content. Naming any other type forces the
      // call, so a test can have a Content-Type sent with an empty body.
      if (!a.body.empty() || a.contentType != "text/plain") res.set_content(a.body, a.contentType);
    };
    // Only PUT and POST are routed to the recording handler; a request with another method would
    // not show up in Requests.
    svr_.Put(".*", handler);
    svr_.Post(".*", handler);
    // The system picks a free port, which is known before the serving thread starts, so URL works
    // as soon as the constructor returns.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // stop() does nothing before the server runs, which would leave the thread listening.
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeStorage() {
    // Stopping makes listen_after_bind return; without it the join would wait for ever. The join
    // must finish before the members go, because the thread uses svr_.
    svr_.stop();
    thread_.join();
  }
  /// For clients that keep their connection in a shared pool: the server's stop would wait for
  /// the idle connection's keep-alive time. One request a connection, answered with "Connection:
  /// close"; a keep-alive time of 0 instead would also close a new connection whose first request
  /// takes more than 10 ms to arrive (often so under Wine).
  void CloseConnectionsAfterAnswering() { svr_.set_keep_alive_max_count(1); }
  void Answers(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  // Returns a copy, so a test can walk the list without the lock while the server goes on
  // recording.
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::string URL(std::string_view target) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, target);
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  // A test that never calls Answers gets a 200 for each request.
  std::vector<Answer> answers_{{200, "", "text/plain"}};
  std::vector<Received> received_;
};

class UploadTest : public ::testing::Test {
 protected:
  // Must stay above scopedLog_: members are initialised in the order of declaration, and
  // scopedLog_ is built from this pointer.
  std::shared_ptr<goutils::log::MockLogger> log_ = goutils::log::NewMockLogger();
  goutils::log::ScopedLogger scopedLog_{log_};
  TempDir dir_;
  FakeStorage storage_;

  std::shared_ptr<FileUploader> Uploader(const std::string& path,
                                         std::string_view target = "/bucket/key") {
    auto up = NewFileUploader(storage_.URL(target), path);
    // Three default retries then wait 10 + 20 + 30 = 60 ms in total instead of the three minutes
    // that the 30-second unit would take.
    up->SetRetryTimeDuration(10ms);
    return up;
  }
  std::vector<std::string> Warnings() const { return Messages(*log_, "WARNING"); }
  // Mirrors the text that doWithRetry logs before a retry, so the two have to change together.
  std::string RetryWarning(const std::string& path, int status) const {
    return fmt::format("retrying uploading file {}: returned status code {}", goutils::Quote(path),
                       status);
  }
};

std::string ReadBody(Response& resp) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = resp.body->Read(buf);
    // A read error ends the loop just like the end of the body. It shows only as a text shorter
    // than the test expects.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// ---- progress ------------------------------------------------------------------------------

TEST(ProgressBufferTest, LogsAtFirstReadEveryQuarterAndCompletion) {
  auto log = goutils::log::NewMockLogger();
  goutils::log::ScopedLogger scoped(log);
  constexpr size_t kSize = 1 << 20;
  auto reader = newProgressReader(std::make_shared<BufferStream>(std::string(kSize, 'x')), kSize,
                                  nullptr);
  // One read is 32768 of 1048576 bytes, or 3.125 percent, shown as 3. The next report is due 25
  // points after the last one, not at round quarters: eight reads later the count is 294912, or 28
  // percent, then 53 and 78. The last read reports 100 although only 22 points have passed.
  std::vector<char> chunk(kSize / 32);
  for (;;) {
    auto n = reader->Read(chunk);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
  }
  EXPECT_THAT(Messages(*log, "INFO"), ElementsAre("Uploading Progress: 3%  32768/1048576",
                                                  "Uploading Progress: 28%  294912/1048576",
                                                  "Uploading Progress: 53%  557056/1048576",
                                                  "Uploading Progress: 78%  819200/1048576",
                                                  "Uploading Progress: 100%  1048576/1048576"));
}

TEST(ProgressBufferTest, ReportsAtTheFirstReadMoreThanThirtySecondsAfterTheLastReport) {
  std::vector<std::tuple<int, int64_t, int64_t>> reports;
  // The reader takes its clock as a function, so the test moves time by hand and never sleeps.
  auto now = Clock::now();
  progressBuffer reader([&](int p, int64_t r, int64_t t) { reports.emplace_back(p, r, t); },
                        std::make_shared<BufferStream>(std::string(100, 'x')), 100,
                        [&] { return now; });
  char chunk[1];
  // The reads happen at 0, 20, 30, 31 and 61 seconds. The first reports. At 30 seconds exactly 30
  // have passed, which is not more than 30, so nothing is reported; at 31 the fourth read reports.
  // At 61 the gap to that report is again exactly 30, so the fifth read stays silent.
  for (auto step : {0s, 20s, 10s, 1s, 30s}) {  // the clock before each read
    now += step;
    ASSERT_TRUE(reader.Read(chunk).has_value());
  }
  EXPECT_THAT(reports, ElementsAre(std::tuple(1, 1, 100), std::tuple(4, 4, 100)));
}

TEST(ProgressBufferTest, EmptyStreamReportsHundredPercentOnce) {
  std::vector<std::tuple<int, int64_t, int64_t>> reports;
  auto reader = newProgressReader(
      std::make_shared<BufferStream>(""), 0,
      [&](int p, int64_t r, int64_t t) { reports.emplace_back(p, r, t); });
  char chunk[16];
  // With a total of 0 there is no ratio to compute, so the end of the stream counts as 100
  // percent. The second read finds the end again and must not report a second time.
  EXPECT_EQ(reader->Read(chunk).value(), 0u);
  EXPECT_EQ(reader->Read(chunk).value(), 0u);
  EXPECT_THAT(reports, ElementsAre(std::tuple(100, 0, 0)));
}

// ---- multipart writer ----------------------------------------------------------------------

TEST(MultipartWriterTest, WritesPartsWithSortedHeadersCRLFAndClosingBoundary) {
  StringWriteStream out;
  MultipartWriter w(out);
  const std::string b = w.Boundary();
  EXPECT_THAT(b, testsupport::MatchesPattern("[0-9a-f]{60}"));
  // A second writer must draw another boundary, which a fixed or repeated value would fail.
  StringWriteStream other;
  EXPECT_NE(MultipartWriter(other).Boundary(), b);
  EXPECT_EQ(w.FormDataContentType(), "multipart/form-data; boundary=" + b);

  auto file = w.CreateFormFile("file", "a\"b\\c\n.txt");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->Write("DATA").has_value());
  ASSERT_TRUE(w.WriteField("f", "v").has_value());
  // X-Z is given first and has two values. The expected bytes have the names sorted and one line
  // per value.
  auto extra = w.CreatePart({{"X-Z", {"1", "2"}}, {"Content-Type", {"text/plain"}}});
  ASSERT_TRUE(extra.has_value());
  ASSERT_TRUE((*extra)->Write("x").has_value());
  ASSERT_TRUE(w.Close().has_value());

  // The first boundary has no line break before it, while the later ones start with CRLF. That
  // CRLF belongs to the delimiter and not to the content of the part it ends.
  EXPECT_EQ(out.Bytes(),
            "--" + b + "\r\n" +
                "Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\\\\c%0A.txt\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\nDATA\r\n--" +
                b + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--" + b +
                "\r\nContent-Type: text/plain\r\nX-Z: 1\r\nX-Z: 2\r\n\r\nx\r\n--" + b + "--\r\n");
  // Close finishes the last part too, so its stream still exists but refuses data.
  EXPECT_FALSE((*extra)->Write("late").has_value());
}

TEST(MultipartWriterTest, RefusesLineBreaksInHeadersAndWritesToFinishedParts) {
  StringWriteStream out;
  MultipartWriter w(out);
  auto first = w.CreatePart({{"X-A", {"1"}}});
  ASSERT_TRUE(first.has_value());
  // Written as it stands, this value would start a second header line inside the part. The refusal
  // has to come before any byte is written, which the final check for "Injected" confirms.
  EXPECT_FALSE(w.CreatePart({{"X-A", {"1\r\nX-Injected: 2"}}}).has_value());
  EXPECT_FALSE(w.CreatePart({{"X-A\nB", {"1"}}}).has_value());
  // A new part finishes the one before it. The earlier stream may still be called, but its Write
  // must fail, or its bytes would land inside the new part.
  ASSERT_TRUE(w.CreatePart({{"X-B", {"2"}}}).has_value());
  auto late = (*first)->Write("late");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "multipart: can't write to finished part");
  EXPECT_THAT(out.Bytes(), Not(HasSubstr("Injected")));
}

// ---- retries ---------------------------------------------------------------------------------

TEST_F(UploadTest, GatewayAnswersAreRetriedWithGrowingWaitsThenFailWithTheLastBody) {
  const std::string path = dir_.Write("a.bin", "payload");
  // Four answers for four attempts: the first one and the three default retries. The numbered
  // texts show which answer the final error was taken from.
  storage_.Answers({{503, "busy 1"}, {503, "busy 2"}, {503, "busy 3"}, {503, "busy 4"}});
  auto up = Uploader(path);
  up->SetRetryTimeDuration(30ms);

  auto resp = up->Upload();

  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "busy 4");
  auto reqs = storage_.Requests();
  ASSERT_THAT(reqs, SizeIs(4));
  for (size_t i = 1; i < reqs.size(); ++i) {
    // The gaps must be at least 30, 60 and 90 ms. There is no upper bound, because a busy machine
    // may take longer.
    EXPECT_GE(reqs[i].at - reqs[i - 1].at, 30ms * i) << "wait before attempt " << i;
    EXPECT_NE(reqs[i].remotePort, reqs[i - 1].remotePort) << "every attempt uses a new client";
    EXPECT_EQ(reqs[i].body, "payload");
  }
  EXPECT_THAT(Warnings(), ElementsAre(RetryWarning(path, 503), RetryWarning(path, 503),
                                      RetryWarning(path, 503)));
}

// Opt-in (three minutes of real waiting): the default unit of 30 s gives waits of 30, 60, 90 s.
//   scripts/test-slow.sh
TEST_F(UploadTest, DISABLED_SlowDefaultRetryWaitsAre30And60And90Seconds) {
  const std::string path = dir_.Write("a.bin", "payload");
  storage_.Answers({{503, "busy 1"}, {503, "busy 2"}, {503, "busy 3"}, {503, "busy 4"}});
  auto resp = NewFileUploader(storage_.URL("/bucket/key"), path)->Upload();  // the defaults

  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "busy 4");
  auto reqs = storage_.Requests();
  ASSERT_THAT(reqs, SizeIs(4));
  for (size_t i = 1; i < reqs.size(); ++i) {
    auto wait = reqs[i].at - reqs[i - 1].at;
    EXPECT_GE(wait, 30s * i) << "wait before attempt " << i;
    // The five seconds of slack still catch a wrong growth rule: with doubling, the third wait
    // would be 120 seconds, beyond the 95 allowed here.
    EXPECT_LT(wait, 30s * i + 5s) << "wait before attempt " << i;
  }
  EXPECT_THAT(Warnings(), SizeIs(3));
}

TEST_F(UploadTest, EachRetryableStatusIsRetriedUntilSuccess) {
  const std::string path = dir_.Write("a.bin", "payload");
  for (int status : {429, 502, 503, 504}) {
    SCOPED_TRACE(status);
    // A storage for each status, because the recorded requests and the position in the script
    // carry over from one upload to the next. The log is emptied for the same reason.
    FakeStorage storage;
    storage.Answers({{status, "slow down"}, {200, "stored"}});
    log_->Reset();

    // The setters return a reference into the temporary uploader, which lives until the end of
    // this full expression. Upload therefore has to be called in the same chain; a reference kept
    // for the next line would dangle.
    auto resp = NewFileUploader(storage.URL("/k"), path)->SetRetryTimeDuration(1ms).Upload();

    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ((*resp)->statusCode, 200);
    EXPECT_EQ(ReadBody(**resp), "stored");
    EXPECT_THAT(storage.Requests(), SizeIs(2));
    EXPECT_THAT(Warnings(), ElementsAre(RetryWarning(path, status)));
  }
}

TEST_F(UploadTest, OtherStatusesFailAtOnceWithTheBodyText) {
  const std::string path = dir_.Write("a.bin", "payload");
  // 201 and 204 are here on purpose: other 2xx answers also count as failures, and 204 gives an
  // error with an empty message.
  const std::vector<Answer> cases = {
      {500, "internal trouble"}, {400, "bad request"}, {201, "created"}, {204, ""}};
  for (const auto& answer : cases) {
    SCOPED_TRACE(answer.status);
    FakeStorage storage;
    storage.Answers({answer});

    auto resp = NewFileUploader(storage.URL("/k"), path)->SetRetryTimeDuration(1ms).Upload();

    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Message(), answer.body);
    EXPECT_THAT(storage.Requests(), SizeIs(1));
  }
  // The log is not emptied between the cases, so this covers all four of them.
  EXPECT_THAT(Warnings(), IsEmpty());
}

TEST_F(UploadTest, LongFailureBodyIsClippedInTheError) {
  const std::string path = dir_.Write("a.bin", "payload");
  // 100 * 1024 gives 102400 characters. The error keeps the first 4096 and then names the full
  // size.
  storage_.Answers({{400, std::string(100 * 1024, 'x')}});
  auto resp = Uploader(path)->Upload();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), std::string(4096, 'x') + "… (102400 bytes)");
}

TEST_F(UploadTest, CancelledRunEndsTheWaitBeforeARetry) {
  const std::string path = dir_.Write("a.bin", "payload");
  storage_.Answers({{503, "busy"}, {200, ""}});
  // The cancel comes once the storage has seen the first attempt and its answer has had time to
  // arrive, however slowly the machine starts the attempt; the bound only keeps a broken test
  // finite.
  std::thread canceller([this] {
    for (auto end = Clock::now() + 20s; storage_.Requests().empty() && Clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);
    goutils::cancel::Request();
  });
  const auto start = Clock::now();
  // The wait before the retry would last 60 seconds, so finishing within 5 shows that the cancel
  // cut it short. The second scripted answer is a 200, so a retry made in spite of the cancel
  // would turn the result into a success.
  auto resp = Uploader(path)->SetRetryTimeDuration(60s).Upload();
  const auto took = Clock::now() - start;
  canceller.join();
  // The request to cancel is process-wide, and later tests would find their retry waits ended at
  // once. Resetting after the join makes sure that the canceller cannot set it again.
  goutils::cancel::Reset();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "retrying uploading file " + goutils::Quote(path) + ": the run was cancelled");
  EXPECT_LT(took, 5s);
  EXPECT_THAT(storage_.Requests(), SizeIs(1));
}

TEST_F(UploadTest, RetryCountZeroMakesExactlyOneAttempt) {
  const std::string path = dir_.Write("a.bin", "payload");
  // The second answer is a 200, so an unwanted retry would succeed and fail the test.
  storage_.Answers({{503, "busy"}, {200, ""}});
  auto resp = Uploader(path)->SetRetryCount(0).Upload();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "busy");
  EXPECT_THAT(storage_.Requests(), SizeIs(1));
  EXPECT_THAT(Warnings(), IsEmpty());
}

// An S3 refusal echoes the signature and the credential; the request time and the algorithm are
// what a reader needs to tell a skewed clock or an expired URL, so they stay.
TEST_F(UploadTest, ErrorBodyLosesTheURLsCredentialsAndKeepsItsDateAndAlgorithm) {
  goutils::secrets::ScopedSecrets scope;
  const std::string path = dir_.Write("a.bin", "payload");
  storage_.Answers({{403,
                     "<Error><Code>SignatureDoesNotMatch</Code>"
                     "<AWSAccessKeyId>AKIDEXAMPLE</AWSAccessKeyId>"
                     "<StringToSign>AWS4-HMAC-SHA256\n20240101T000000Z\n20240101/us-east-1/s3/"
                     "aws4_request\nf00d</StringToSign>"
                     "<SignatureProvided>5d672d79c15b13162d9279b0855cfba6</SignatureProvided>"
                     "<RequestTime>20240101T000000Z</RequestTime>"
                     "<Algorithm>AWS4-HMAC-SHA256</Algorithm>"
                     "<Credential>AKIDEXAMPLE/20240101/us-east-1/s3/aws4_request</Credential>"
                     "<Expires>900</Expires></Error>"}});
  // The URL carries the credential with %2F where the body has plain slashes, so the redaction has
  // to match the decoded value as well as the signature.
  auto resp = Uploader(path,
                       "/k?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                       "&X-Amz-Credential=AKIDEXAMPLE%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
                       "&X-Amz-Date=20240101T000000Z&X-Amz-Expires=900"
                       "&X-Amz-Signature=5d672d79c15b13162d9279b0855cfba6")
                  ->Upload();
  ASSERT_FALSE(resp.has_value());
  // The key id alone and the scope line in StringToSign are only parts of the credential value and
  // stay; the complete value and the signature are replaced.
  EXPECT_EQ(resp.error().Message(),
            "<Error><Code>SignatureDoesNotMatch</Code>"
            "<AWSAccessKeyId>AKIDEXAMPLE</AWSAccessKeyId>"
            "<StringToSign>AWS4-HMAC-SHA256\n20240101T000000Z\n20240101/us-east-1/s3/"
            "aws4_request\nf00d</StringToSign>"
            "<SignatureProvided>REDACTED</SignatureProvided>"
            "<RequestTime>20240101T000000Z</RequestTime>"
            "<Algorithm>AWS4-HMAC-SHA256</Algorithm>"
            "<Credential>REDACTED</Credential>"
            "<Expires>900</Expires></Error>");
}

// ---- transport and file failures -------------------------------------------------------------

TEST_F(UploadTest, RefusedConnectionFailsAtOnceWithoutShowingTheQuery) {
  const std::string path = dir_.Write("a.bin", "payload");
  auto up = NewFileUploader(
      fmt::format("http://127.0.0.1:{}/b/k?X-Amz-Signature=secret", ClosedPort()), path);
  up->SetRetryTimeDuration(5s);  // a wait would show in the elapsed time

  const auto start = Clock::now();
  auto resp = up->Upload();

  ASSERT_FALSE(resp.has_value());
  // One retry would wait at least 5 seconds, so staying under 2 shows that a transport error is
  // not retried.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_THAT(resp.error().Message(),
              AllOf(HasSubstr("?REDACTED"), HasSubstr("connect"), Not(HasSubstr("secret"))));
  // The query must be missing from the log as well as from the returned error.
  for (const auto& line : log_->GetLogs()) EXPECT_THAT(line, Not(HasSubstr("secret")));
  EXPECT_THAT(Warnings(), IsEmpty());
}

// Accepts connections into its backlog and never reads nor answers.
class SilentServer {
 public:
  int Port() const { return listener_.Port(); }
  /// The connections made so far.
  int Connections() { return listener_.DrainPending(); }

 private:
  // The system completes connections to a listening socket by itself, so a client can connect and
  // send although accept has not been called. The transfer then stands still, which is what the
  // stall test needs.
  testsupport::LoopbackListener listener_;
};

TEST_F(UploadTest, StalledTransferFailsAsTransportErrorWithoutRetry) {
  const std::string path = dir_.Write("a.bin", "payload");
  SilentServer silent;
  const auto saved = UploadStallTimeout();
  // Lowers the process-wide bound. The client that Upload builds for its attempt reads this value.
  SetUploadStallTimeout(300ms);
  auto up = NewFileUploader(
      fmt::format("http://127.0.0.1:{}/b/k?X-Amz-Signature=secret", silent.Port()), path);
  up->SetRetryTimeDuration(1ms);

  const auto start = Clock::now();
  auto resp = up->Upload();
  const auto elapsed = Clock::now() - start;
  // Restored before the first assertion, since a failing ASSERT returns from the test and would
  // leave 300 ms in force for the tests that follow.
  SetUploadStallTimeout(saved);

  ASSERT_FALSE(resp.has_value());
  // The lower bound shows that the watchdog ended the transfer and not some earlier failure. The
  // single connection checked below shows that there was no second attempt.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_THAT(resp.error().Message(),
              AllOf(HasSubstr("?REDACTED"), HasSubstr("stalled"), Not(HasSubstr("secret"))));
  EXPECT_EQ(silent.Connections(), 1);
  EXPECT_THAT(Warnings(), IsEmpty());
}

TEST_F(UploadTest, MissingFileFailsWithTheFileErrorAndSendsNothing) {
  const std::string path = dir_.Path("missing.bin");
  for (bool multipart : {false, true}) {
    SCOPED_TRACE(multipart);
    auto resp = Uploader(path)->EnableMultipart(multipart).Upload();
    ASSERT_FALSE(resp.has_value());
    // Raw mode passes the file error on as it is, while openBody puts a prefix on it in form mode.
    // The system's wording differs by platform, so it comes from a helper.
    EXPECT_EQ(resp.error().Message(),
              std::string(multipart ? "error while creating upload request: " : "") + "open " +
                  path + ": " + testsupport::NoSuchFile());
  }
  EXPECT_THAT(storage_.Requests(), IsEmpty());
  EXPECT_THAT(Warnings(), IsEmpty());
}

// A FIFO nobody writes to would hang the body for ever, a device would stream without end.
TEST_F(UploadTest, OnlyARegularFileIsUploaded_POSIXOnly) {
  QA_SKIP_UNLESS_POSIX("FIFOs and /dev devices");
  const std::string fifo = dir_.Path("capture.fifo");
  ASSERT_TRUE(testsupport::MakeFifo(fifo));
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom")}) {
    for (bool multipart : {false, true}) {
      SCOPED_TRACE(path + (multipart ? " multipart" : " raw"));
      // Opening a FIFO for reading normally blocks until a writer appears, so an uploader that did
      // not refuse it in time would hang here rather than fail.
      auto resp = Uploader(path)->EnableMultipart(multipart).Upload();
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().Message(),
                std::string(multipart ? "error while creating upload request: " : "") + path +
                    " is not a regular file");
    }
  }
  EXPECT_THAT(storage_.Requests(), IsEmpty());
}

// The uploader is told which version of the file its digest was made of; any other version is
// not sent, since its hash would not match.
TEST_F(UploadTest, FileChangedAfterItsDigestIsNotSent) {
  const std::string path = dir_.Path("capture.zip");
  // A way to alter the file between taking its identity and uploading it.
  struct Row {
    std::string name;
    std::function<void()> change;
  };
  const Row rows[] = {
      {"unchanged", [] {}},
      {"grown", [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "x"; }},
      {"replaced by another file",
       [&] {
         // Same size and same modification time as the original, so only the identity of the file
         // itself can tell the two apart. A check of size and time alone would let this row
         // through.
         const std::string other = dir_.Write("other.zip", "0123456789");
         std::filesystem::last_write_time(other, std::filesystem::last_write_time(path));
         std::filesystem::rename(other, path);
       }},
      {"rewritten in place later",
       [&] {
         // Opening for input and output leaves the old content in place, so one byte is
         // overwritten and the size stays 10. The time is moved on by 60 seconds, because two
         // quick writes could otherwise carry the same timestamp.
         std::ofstream(path, std::ios::binary | std::ios::in) << "9";
         std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 60s);
       }},
  };
  for (const Row& row : rows) {
    for (bool multipart : {false, true}) {
      SCOPED_TRACE(row.name + (multipart ? " multipart" : " raw"));
      // Each round starts from the same ten bytes, whatever the previous change did to the path.
      testsupport::WriteFile(path, "0123456789");
      auto digested = goutils::fsx::Stat(path);
      ASSERT_TRUE(digested);
      row.change();
      // The storage is shared by the rows, so the test compares against the count before the
      // upload instead of expecting zero.
      const size_t before = storage_.Requests().size();
      auto resp = Uploader(path)->EnableMultipart(multipart).SetExpectedFile(*digested).Upload();
      if (row.name == "unchanged") {
        ASSERT_TRUE(resp.has_value()) << resp.error().Message();
        EXPECT_EQ(storage_.Requests().size(), before + 1);
        continue;
      }
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().Message(),
                std::string(multipart ? "error while creating upload request: " : "") + path +
                    " changed after its digest was computed");
      EXPECT_EQ(storage_.Requests().size(), before);
    }
  }
}

TEST_F(UploadTest, InvalidRequestsFailBeforeSending) {
  const std::string path = dir_.Write("a.bin", "payload");
  struct Case {
    std::string name;
    std::function<void(FileUploader&)> configure;
    std::string url;
    std::string message;
  };
  // The cases stop at different steps. A bad method or URL is refused while the request is
  // created, which gives the "error while creating upload request" prefix. The header value is
  // refused only on sending, so its message names the method and the URL instead. In the URL case
  // the line feed is shown escaped and the query hidden.
  const std::vector<Case> cases = {
      {"method", [](FileUploader& u) { u.SetMethod("BAD METHOD"); }, storage_.URL("/k"),
       "error while creating upload request: net/http: invalid method \"BAD METHOD\""},
      {"header value", [](FileUploader& u) { u.AddHeader("x-a", "1\r\nX-Injected: 2"); },
       storage_.URL("/k"),
       "Put \"" + storage_.URL("/k") + "\": invalid header field value for \"X-A\""},
      {"url", [](FileUploader&) {}, storage_.URL("/k\n?sig=secret"),
       "error while creating upload request: parse \"" + storage_.URL("/k\\n?REDACTED") +
           "\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = NewFileUploader(c.url, path);
    c.configure(*up);
    auto resp = up->Upload();
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Message(), c.message);
  }
  EXPECT_THAT(storage_.Requests(), IsEmpty());
}

// ---- the request -----------------------------------------------------------------------------

TEST_F(UploadTest, RawBodyIsTheFileWithADeclaredLength) {
  // 307207 bytes, which is no multiple of a power-of-two buffer, so the last read is a short one
  // and a lost or padded tail would show.
  const std::string content = RandomBytes(300 * 1024 + 7);
  const std::string path = dir_.Write("a.bin", content);
  std::vector<std::tuple<int, int64_t, int64_t>> reports;
  std::mutex mu;
  auto up = Uploader(path, "/bucket/key?X-Amz-Signature=abc");
  up->AddHeader("x-amz-meta-owner", "me").SetProgressLogger([&](int p, int64_t r, int64_t t) {
    // The callback may run on a thread of the HTTP client, hence the lock.
    std::lock_guard lock(mu);
    reports.emplace_back(p, r, t);
  });

  auto resp = up->Upload();

  ASSERT_THAT(resp, IsOk());
  auto reqs = storage_.Requests();
  ASSERT_THAT(reqs, SizeIs(1));
  const Received& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/bucket/key?X-Amz-Signature=abc");
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 300 KB binary strings
  // on a mismatch.
  EXPECT_TRUE(r.body == content) << "body differs from the file";
  ASSERT_EQ(r.headers.count("Content-Length"), 1u);
  EXPECT_EQ(r.headers.find("Content-Length")->second, std::to_string(content.size()));
  // A declared length and chunked encoding exclude each other, so this confirms that the length
  // reached the HTTP layer.
  EXPECT_EQ(r.headers.count("Transfer-Encoding"), 0u);
  // In raw mode the uploader adds no Content-Type of its own, and this test's caller gave none.
  EXPECT_EQ(r.headers.count("Content-Type"), 0u);
  auto owner = r.headers.find("X-Amz-Meta-Owner");
  ASSERT_NE(owner, r.headers.end());
  EXPECT_EQ(owner->second, "me");
  const auto total = static_cast<int64_t>(content.size());
  ASSERT_THAT(reports, Not(IsEmpty()));
  EXPECT_EQ(reports.back(), std::tuple(100, total, total));
  EXPECT_THAT(Warnings(), IsEmpty());
}

// Every AddHeader entry is added under the canonical form of its name beside what the uploader
// sets itself: the form's Content-Type with its boundary stays, and two names that differ only
// in letter case give a line each.
TEST_F(UploadTest, AddedHeadersGoBesideTheOnesTheUploaderSets) {
  const std::string path = dir_.Write("a.bin", "payload");
  Header sent;
  // Saved before the hook is replaced: the replacement calls it to do the sending and would call
  // itself if it looked the hook up later.
  const auto defaultDo = uploadDoFunc;
  goutils::ScopedSlot slot(uploadDoFunc, [&]() -> uploadSendFunc {
    auto send = defaultDo();
    return [&, send](const Request& req) {
      // Keeps the lines of the latest request only, so the raw upload is checked before the form
      // upload overwrites them.
      sent = req.header;
      return send(req);
    };
  });
  auto values = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : sent) {
      if (n == name) out.push_back(v);
    }
    return out;
  };

  auto raw = Uploader(path);
  raw->AddHeader("x-amz-meta-a", "lower").AddHeader("X-AMZ-META-A", "upper");
  ASSERT_THAT(raw->Upload(), IsOk());
  EXPECT_THAT(values("X-Amz-Meta-A"), UnorderedElementsAre("lower", "upper"));
  EXPECT_EQ(storage_.Requests().back().headers.count("X-Amz-Meta-A"), 2u);

  auto form = Uploader(path);
  // The name is given in lower case but must reach the request as Content-Type, after the line
  // with the boundary. ElementsAre also checks that order.
  form->EnableMultipart(true).SetMethod("POST").AddHeader("content-type", "text/x-extra");
  ASSERT_THAT(form->Upload(), IsOk());
  EXPECT_THAT(values("Content-Type"),
              ElementsAre(StartsWith("multipart/form-data; boundary="), "text/x-extra"));
}

TEST_F(UploadTest, EmptyFileUploadsAndReportsHundredPercent) {
  const std::string path = dir_.Write("empty.bin", "");
  std::vector<int> percents;
  std::mutex mu;
  auto resp = Uploader(path)
                  ->SetProgressLogger([&](int p, int64_t, int64_t) {
                    std::lock_guard lock(mu);
                    percents.push_back(p);
                  })
                  .Upload();
  ASSERT_THAT(resp, IsOk());
  auto reqs = storage_.Requests();
  ASSERT_THAT(reqs, SizeIs(1));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].headers.count("Transfer-Encoding"), 0u);
  // Exactly one report, although there are no bytes to count.
  EXPECT_EQ(percents, std::vector<int>{100});
}

TEST_F(UploadTest, FileChangingSizeDuringTheUploadFailsTheAttempt) {
  constexpr size_t kSize = 4 << 20;
  for (bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    const std::string path = dir_.Write("changing.bin", std::string(kSize, 'x'));
    std::once_flag changed;
    auto up = Uploader(path);
    up->SetProgressLogger([&](int, int64_t, int64_t) {
      // The first progress report comes after the length was taken and a first block was read, so
      // the change falls in the middle of the attempt. Later reports must not change the file
      // again.
      std::call_once(changed, [&] {
        if (grow) {
          std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1 << 20, 'y');
        } else {
          std::filesystem::resize_file(path, 1024);
        }
      });
    });
    auto resp = up->Upload();
    ASSERT_FALSE(resp.has_value()) << "the upload succeeded with a body of the wrong length";
    // After shrinking, the first read has already delivered 65536 bytes and the next one finds the
    // end, as the file is now 1024 bytes long. After growing, more data follows the declared
    // 4194304 bytes.
    EXPECT_EQ(resp.error().Message(),
              grow ? "request body is longer than its declared 4194304 bytes"
                   : "request body ended after 65536 of its declared 4194304 bytes");
  }
  // With a grown file the declared bytes may have reached the storage before the surplus is
  // noticed, so a recorded request is accepted, but only at the full size.
  for (const auto& r : storage_.Requests()) EXPECT_EQ(r.body.size(), kSize);
  EXPECT_THAT(Warnings(), IsEmpty());
}

// The parts of a multipart/form-data body: each part's header lines and content.
struct FormPart {
  std::vector<std::string> headers;
  std::string content;
};

std::vector<FormPart> SplitForm(const std::string& body, const std::string& boundary) {
  std::vector<FormPart> parts;
  const std::string delimiter = "\r\n--" + boundary;
  // The body opens with the boundary and has no CRLF before it. Adding one lets the same delimiter
  // match the first boundary and the later ones. For boundary B and the body "--B\r\nH:
  // 1\r\n\r\nx\r\n--B--\r\n" the first match is at 0, the part starts at 7, and the result is the
  // header "H: 1" with the content "x".
  std::string rest = "\r\n" + body;
  size_t at = rest.find(delimiter);
  while (at != std::string::npos) {
    size_t start = at + delimiter.size();
    // The closing boundary is followed by two dashes instead of a line break, and no part comes
    // after it.
    if (rest.compare(start, 4, "--\r\n") == 0) break;
    start += 2;  // CRLF after the boundary
    size_t next = rest.find(delimiter, start);
    std::string part = rest.substr(start, next - start);
    size_t blank = part.find("\r\n\r\n");
    FormPart fp;
    std::string head = part.substr(0, blank);
    // For the last header line find returns npos, so e becomes the size and s moves past the end,
    // which stops the loop. The CRLF itself is not part of a line.
    for (size_t s = 0; s <= head.size();) {
      size_t e = head.find("\r\n", s);
      if (e == std::string::npos) e = head.size();
      fp.headers.push_back(head.substr(s, e - s));
      s = e + 2;
    }
    fp.content = part.substr(blank + 4);
    parts.push_back(fp);
    at = next;
  }
  return parts;
}

// Passes reads through and keeps a copy of the bytes.
class TeeStream final : public ReadStream {
 public:
  // Holds the copy by reference, so the string must outlive the reads made through this stream.
  TeeStream(std::shared_ptr<ReadStream> in, std::string& copy) : in_(std::move(in)), copy_(copy) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = in_->Read(buf);
    // Only the bytes actually read are kept; the rest of the buffer may hold old data.
    if (n) copy_.append(buf.data(), *n);
    return n;
  }

 private:
  std::shared_ptr<ReadStream> in_;
  std::string& copy_;
};

TEST_F(UploadTest, MultipartFormHasTheFileFirstThenFieldsThenExtraParts) {
  const std::string content = RandomBytes(2000);
  const std::string path = dir_.Write("report.zip", content);
  storage_.Answers({{503, ""}, {200, ""}});  // the second attempt must rebuild the whole form
  // The storage parses a form into its parts; the bytes on the wire are taken on the way out.
  std::vector<std::string> sent;
  const auto defaultDo = uploadDoFunc;
  goutils::ScopedSlot slot(uploadDoFunc, [&]() -> uploadSendFunc {
    auto send = defaultDo();
    return [&, send](const Request& req) {
      Request copy = req;
      // Each attempt gets a string of its own, so the two bodies can be checked separately. The
      // request is const, so a copy carries the wrapped body while its declared length stays the
      // same.
      copy.body = std::make_shared<TeeStream>(req.body, sent.emplace_back());
      return send(copy);
    };
  });
  auto up = Uploader(path);
  up->EnableMultipart(true)
      .SetMethod("POST")
      .AddMultipartField("a", "1")
      .AddMultipartField("b", "2")
      .AddMultipart({{"Content-Type", {"text/plain"}},
                     {"Content-Disposition", {"form-data; name=\"extra\""}}},
                    std::make_shared<BufferStream>("extra body"));

  auto resp = up->Upload();

  ASSERT_THAT(resp, IsOk());
  auto reqs = storage_.Requests();
  ASSERT_THAT(reqs, SizeIs(2));
  ASSERT_THAT(sent, SizeIs(2));
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    const Received& r = reqs[i];
    const std::string& body = sent[i];
    EXPECT_EQ(r.method, "POST");
    const std::string type = r.headers.find("Content-Type")->second;
    ASSERT_THAT(type, StartsWith("multipart/form-data; boundary="));
    // The boundary consists of hex digits and the first equals sign is the one before it, so the
    // rest of the value is the boundary.
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_THAT(body, StartsWith("--" + boundary + "\r\n"));
    EXPECT_THAT(body, ::testing::EndsWith("\r\n--" + boundary + "--\r\n"));
    // The declared length must equal the bytes read from the body stream, delimiters and part
    // headers included.
    EXPECT_EQ(r.headers.find("Content-Length")->second, std::to_string(body.size()));
    EXPECT_EQ(r.headers.count("Transfer-Encoding"), 0u);

    auto parts = SplitForm(body, boundary);
    ASSERT_THAT(parts, SizeIs(4));
    EXPECT_THAT(parts[0].headers, ElementsAre("Content-Disposition: form-data; name=\"file\"; "
                                              "filename=\"report.zip\"",
                                              "Content-Type: application/octet-stream"));
    EXPECT_TRUE(parts[0].content == content);
    // Collected in a set, so the test does not depend on the order in which the two fields are
    // written. Their place after the file and before the extra part is still checked by index.
    std::set<std::pair<std::string, std::string>> fields;
    for (int p : {1, 2}) {
      ASSERT_THAT(parts[p].headers, SizeIs(1));
      fields.emplace(parts[p].headers[0], parts[p].content);
    }
    EXPECT_THAT(fields, ElementsAre(std::pair("Content-Disposition: form-data; name=\"a\"", "1"),
                                    std::pair("Content-Disposition: form-data; name=\"b\"", "2")));
    EXPECT_THAT(parts[3].headers, ElementsAre("Content-Disposition: form-data; name=\"extra\"",
                                              "Content-Type: text/plain"));
    // Both attempts read the same BufferStream, so in the second round this holds only if the
    // stream was taken back to its start.
    EXPECT_EQ(parts[3].content, "extra body");

    // The storage read the same form.
    ASSERT_EQ(r.files.count("file"), 1u);
    EXPECT_EQ(r.files.find("file")->second.filename, "report.zip");
    EXPECT_TRUE(r.files.find("file")->second.content == content);
    ASSERT_EQ(r.files.count("extra"), 1u);
    EXPECT_EQ(r.files.find("extra")->second.content, "extra body");
  }
}

TEST_F(UploadTest, FormBuildingFailuresNameTheirStep) {
  const std::string path = dir_.Write("a.bin", "payload");
  const auto boom = [] { return Error::New("boom"); };
  struct Case {
    std::string name;
    std::function<Result<WriteStream*>(MultipartWriter&, std::string_view, std::string_view)> form;
    std::function<Result<int64_t>(WriteStream&, ReadStream&)> copy;
    std::string message;
  };
  // The real copy, taken before any slot replaces the hook, so that the wrapper in the third case
  // does not call itself.
  const auto defaultCopy = copyFunc;
  int copies = 0;
  const std::vector<Case> cases = {
      {"file part",
       [&](auto&, auto, auto) -> Result<WriteStream*> { return goutils::Fail(boom()); }, nullptr,
       "error creating form data for file " + path + ": boom"},
      {"file content", nullptr,
       [&](WriteStream&, ReadStream&) -> Result<int64_t> { return goutils::Fail(boom()); },
       "error copying file part for file " + path + ": boom"},
      {"extra part", nullptr,
       [&](WriteStream& w, ReadStream& r) -> Result<int64_t> {
         if (++copies == 2) return goutils::Fail(boom());  // the first copy is the file's
         return defaultCopy(w, r);
       },
       "error creating form part for map[\"X-Part\":[\"1\" \"two\"]]: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null entry in the table means that the current hook stays. Each slot is bound to one pass
    // of the loop, so a fault set for one case does not reach the next.
    goutils::ScopedSlot formSlot(createFormFileFunc, c.form ? c.form : createFormFileFunc);
    goutils::ScopedSlot copySlot(copyFunc, c.copy ? c.copy : copyFunc);
    auto resp = Uploader(path)
                    ->EnableMultipart(true)
                    .AddMultipart({{"X-Part", {"1", "two"}}}, std::make_shared<BufferStream>("x"))
                    .Upload();
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Message(), "error while creating upload request: " + c.message);
  }
  EXPECT_THAT(storage_.Requests(), IsEmpty());
}

// ---- splitting and the API client ------------------------------------------------------------

TEST(SplitURLTest, SplitsBeforeThePath) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://h.example/p/q?x=1", "https://h.example", "/p/q?x=1"},
      {"https://user@h.example:8443/a/b#frag", "https://user@h.example:8443", "/a/b#frag"},
      {"http://b/b", "http://b", "/b"},
      {"https://h.example", "", "https://h.example"},
      {"https://h.example?x=1", "", "https://h.example?x=1"},
      {"/p/q?x=1", "", "/p/q?x=1"},
  };
  for (const auto& [url, base, path] : cases) {
    SCOPED_TRACE(url);
    auto parts = splitURL(url);
    ASSERT_THAT(parts, IsOk());
    EXPECT_EQ(parts->first, base);
    EXPECT_EQ(parts->second, path);
  }
}

TEST(SplitURLTest, RefusesURLsItCannotSplitFaithfully) {
  // The first URL is valid, but its decoded path "/a b" does not occur in the text "/a%20b", so
  // there is no place to split at. The others do not parse, and their errors must hide the query.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example/a%20b?x=1",
       "error while splitting url: the path \"/a b\" is not written literally in the url"},
      {"https://h.example:port/x?sig=secret",
       "error while parsing url: parse \"https://h.example:port/x?REDACTED\": invalid port "
       "\":port\" after host"},
      {"https://h.example/%zz?sig=secret",
       "error while parsing url: parse \"https://h.example/%zz?REDACTED\": invalid URL escape "
       "\"%zz\""},
      {":no-scheme", "error while parsing url: parse \":no-scheme\": missing protocol scheme"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    auto parts = splitURL(url);
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().Message(), message);
  }
}

TEST_F(UploadTest, UploadWithAPIClientSendsThroughDoReq) {
  const std::string path = dir_.Write("a.bin", "payload");
  storage_.CloseConnectionsAfterAnswering();
  storage_.Answers({{200, "", "application/octet-stream"}});
  nlohmann::json result, errResult;
  auto resp = Uploader(path, "/bucket/key?x=1")
                  ->AddHeader("x-amz-meta-owner", "me")
                  .UploadWithAPIClient(goutils::reflect::RefTo(result),
                                       goutils::reflect::RefTo(errResult));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ((*resp)->statusCode, 200);
  auto reqs = storage_.Requests();
  ASSERT_THAT(reqs, SizeIs(1));
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/bucket/key?x=1");
  EXPECT_EQ(reqs[0].body, "payload");
  EXPECT_EQ(reqs[0].headers.find("X-Amz-Meta-Owner")->second, "me");
}

TEST_F(UploadTest, UploadWithAPIClientEndsAtTheFirstFailedStatus) {
  const std::string path = dir_.Write("a.bin", "payload");
  storage_.CloseConnectionsAfterAnswering();
  // Upload would retry this 503 and then succeed with the 200. Here DoReq turns the status into an
  // error, so the loop ends after one request.
  storage_.Answers({{503, "busy"}, {200, ""}});
  nlohmann::json result, errResult;
  auto resp = Uploader(path)->UploadWithAPIClient(goutils::reflect::RefTo(result),
                                                  goutils::reflect::RefTo(errResult));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Upload File: received unexpected response status code '503 Service Unavailable' from "
            "Upload");
  EXPECT_THAT(storage_.Requests(), SizeIs(1));
  EXPECT_THAT(Warnings(), IsEmpty());
}

// A signature covers the path as signed: a path the API client would change on the way (by
// decoding it, or by cleaning it when it joins it to the base) is refused before anything is
// sent.
TEST_F(UploadTest, UploadWithAPIClientRefusesAPathItWouldChange) {
  const std::string path = dir_.Write("a.bin", "payload");
  struct Case {
    const char* target;
    const char* message;
  };
  // The first target is refused by splitURL because of its percent-encoding. The others split well
  // but differ from their cleaned form: a trailing slash, a double slash and two dot segments. The
  // message names the path without query or fragment.
  const Case cases[] = {
      {"/my%20bucket/key", "error while splitting url: "},
      {"/bucket/dir/?sig=1", "the path \"/bucket/dir/\" would not be sent as it is"},
      {"/bucket//key?sig=1", "the path \"/bucket//key\" would not be sent as it is"},
      {"/bucket/./key", "the path \"/bucket/./key\" would not be sent as it is"},
      {"/bucket/x/../key#f", "the path \"/bucket/x/../key\" would not be sent as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    nlohmann::json result, errResult;
    auto resp = Uploader(path, c.target)
                    ->UploadWithAPIClient(goutils::reflect::RefTo(result),
                                          goutils::reflect::RefTo(errResult));
    EXPECT_THAT(resp, ErrorIs(c.message));
  }
  EXPECT_THAT(storage_.Requests(), IsEmpty());
}

// ---- memory ----------------------------------------------------------------------------------

// Opt-in (slow, writes a sparse 1 GiB file):
//   build/tests/apiclient_test --gtest_also_run_disabled_tests
//       --gtest_filter='*PeakMemoryStaysFlat*'
TEST(UploadMemoryTest, DISABLED_PeakMemoryStaysFlatForAOneGiBFile) {
  auto log = goutils::log::NewMockLogger();
  goutils::log::ScopedLogger scoped(log);
  TempDir dir;
  constexpr int64_t kSize = int64_t{1} << 30;
  const std::string path = dir.Path("big.bin");
  std::ofstream(path, std::ios::binary).close();
  // Extends the empty file to 1073741824 bytes without writing any, so a file system with sparse
  // files needs hardly any disk space for it.
  std::filesystem::resize_file(path, kSize);

  httplib::Server svr;
  std::atomic<int64_t> received{0};
  svr.Put(".*", [&](const httplib::Request&, httplib::Response& res,
                    const httplib::ContentReader& reader) {
    // Counts each block and drops it. The server runs in the same process, so a handler that
    // collected the body would add 1 GiB to the memory being measured.
    reader([&](const char*, size_t n) {
      received += static_cast<int64_t>(n);
      return true;
    });
    res.status = 200;
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  std::thread th([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(1ms);

  auto resp = NewFileUploader(fmt::format("http://127.0.0.1:{}/big", port), path)->Upload();
  // Stopped and joined before the first assertion: a failing ASSERT returns at once, and
  // destroying a thread that is still joinable ends the program.
  svr.stop();
  th.join();

  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(received.load(), kSize);
  // The peak belongs to the whole process, the server and earlier tests included, so the figure
  // means most when this test runs alone.
  const double peakMiB = testsupport::PeakResidentMiB();
  std::cout << "peak RSS after uploading 1 GiB: " << peakMiB << " MiB\n";
  // A thirty-second part of the file size, so an uploader that held the file in memory would go
  // far beyond it.
  EXPECT_LT(peakMiB, 32.0);
}

}  // namespace
}  // namespace apiclient
