// The program against a misbehaving test manager and storage on 127.0.0.1: one table, one row
// per fault. The server speaks HTTP/1.1 over raw sockets, so that it can do what no HTTP library
// does on purpose: never answer, answer a byte a second, reset in the middle of a body, close
// before the answer, truncate an answer, answer with megabytes. Each row runs the test build of
// the program (its bounds shortened, see fault_bounds.cpp) on a state file with one sast test
// and checks the exit code, the errors logged, the actions the test manager received ("failed"
// sent or not) and the saved state file.
//
// To add a row: give it a name, the request that misbehaves and how, and what must come out.
// `editState` changes the state file before the run (a FIFO as artifact, say); `whileRunning`
// runs while the program does (to send it a signal once a request has arrived, say). Rows that
// mean nothing on Windows end in "_POSIXOnly" and say why in `posixOnly`.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter-sdk/apiclient/test_raw_server.h"
#include "goutils/quote/quote.h"
#include "testsupport/log_lines.h"
#include "testsupport/matchers.h"
#include "testsupport/platform.h"
#include "testsupport/program.h"
#include "testsupport/temp_dir.h"

namespace {

using ::testing::AnyOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono_literals;
using apiclient::testing::RawAnswer;
using apiclient::testing::RawConnection;
using apiclient::testing::RawRequest;
using apiclient::testing::RawServer;
using testsupport::IsOk;
using testsupport::Messages;
using testsupport::ProgramOptions;
using testsupport::ReadFile;
using testsupport::RunningProgram;

constexpr char kToken[] = "tok-fault-5ecret";
constexpr char kSignature[] = "s1gnature-5ecret";
constexpr char kTestId[] = "t-1";
constexpr char kToolId[] = "tool-t";

// ---- the misbehaving server ------------------------------------------------------------------

enum class Fault {
  None,
  NeverAnswers,       // reads the request, then nothing
  Dribbles,           // reads the request, then its answer a byte a second
  ResetMidBody,       // half the answer's body, then a reset
  CloseBeforeAnswer,  // reads the request and closes
  TruncatedAnswer,    // declares more body than it sends, then closes
  HugeAnswer,         // 5 MiB of body
  LongErrorBody,      // status 400 with 100 KiB of text (a problem detail on the test manager)
  EchoesCredentials,  // refuses, echoing the token (test manager) or the signature (storage)
};

struct Arrival {
  std::string method;
  std::string target;
  std::string body;
};

/// Plays the test manager (test state "waiting for capture", a signed URL, actions) and the
/// storage behind the signed URL; the first `times` arrivals of `method` get `fault` instead.
class FaultServer {
 public:
  FaultServer(std::string method, Fault fault, int times)
      : method_(std::move(method)),
        fault_(fault),
        times_(times),
        raw_([this](RawConnection& c) { Serve(c); }) {}

  std::string URL() const { return raw_.URL(); }

  /// Runs when the signed URL is asked for, before it is answered: after the artifact's digest,
  /// before its upload.
  void OnSignedURLRequest(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onSignedURL_ = std::move(hook);
  }

  std::vector<Arrival> Arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  int Count(const std::string& method) const {
    int n = 0;
    for (const auto& a : Arrivals()) n += a.method == method;
    return n;
  }
  /// The "action" of every PATCH, in order.
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const auto& a : Arrivals()) {
      if (a.method != "PATCH") continue;
      json body = json::parse(a.body, nullptr, false);
      out.push_back(body.is_object() ? body.value("action", "?") : "?");
    }
    return out;
  }

 private:
  void Serve(RawConnection& c) {
    while (auto req = c.ReadRequest()) {
      int seen = 0;
      std::function<void()> onSignedURL;
      {
        std::lock_guard lock(mu_);
        arrivals_.push_back({req->method, req->target, req->body});
        if (req->method == method_) seen = ++counts_[req->method];
        onSignedURL = onSignedURL_;
      }
      if (req->method == "POST" && onSignedURL) onSignedURL();
      const bool faulty = req->method == method_ && (times_ < 0 || seen <= times_);
      const std::string answer = NormalAnswer(*req);
      if (!faulty || fault_ == Fault::None) {
        if (!c.Send(answer)) return;
        continue;
      }
      Misbehave(c, *req, answer);
      return;  // a faulty exchange ends its connection
    }
  }

  std::string NormalAnswer(const RawRequest& req) const {
    const std::string target = req.target;
    if (req.method == "GET" && target.starts_with("/api/test-manager/tests?")) {
      json body = {{"_items", {{{"id", kTestId}, {"state", {{"name", "waiting for capture"}}}}}}};
      return RawAnswer("200 OK", "application/vnd.tm.tests-1+json", body.dump());
    }
    if (req.method == "POST" && target == "/api/test-manager/tests/artifacts") {
      json body = {{"artifactId", "a-1"},
                   {"signedUrl", URL() + "/storage/a-1?X-Signature=" + kSignature}};
      return RawAnswer("200 OK", "application/vnd.tm.test-artifacts-1+json", body.dump());
    }
    if (req.method == "PUT" && target.starts_with("/storage/")) {
      return RawAnswer("200 OK", "text/plain", "");
    }
    if (req.method == "PATCH" && target == std::string("/api/test-manager/tests/") + kTestId) {
      json body = {{"id", kTestId}, {"state", {{"name", "running"}}}};
      return RawAnswer("200 OK", "application/vnd.tm.test-actions-1+json", body.dump());
    }
    return RawAnswer("404 Not Found", "text/plain", "no such thing");
  }

  void Misbehave(RawConnection& c, const RawRequest& req, const std::string& answer) {
    const size_t headEnd = answer.find("\r\n\r\n") + 4;
    switch (fault_) {
      case Fault::None:
        return;
      case Fault::NeverAnswers:
        c.Hold();
        return;
      case Fault::Dribbles:
        c.Dribble(answer, 1s);
        return;
      case Fault::ResetMidBody: {
        const std::string body(64 * 1024, ' ');
        std::string whole = RawAnswer("200 OK", "application/json", body);
        c.Send(whole.substr(0, whole.size() - body.size() / 2));
        c.Reset();
        return;
      }
      case Fault::CloseBeforeAnswer:
        return;
      case Fault::TruncatedAnswer: {
        std::string head = answer.substr(0, headEnd);
        const std::string body = answer.substr(headEnd);
        const std::string declared = "Content-Length: " + std::to_string(body.size());
        head.replace(head.find(declared), declared.size(),
                     "Content-Length: " + std::to_string(body.size() + 50));
        c.Send(head + body);
        return;
      }
      case Fault::HugeAnswer: {
        std::string head = answer.substr(0, headEnd);
        const std::string declared = "Content-Length: " + std::to_string(answer.size() - headEnd);
        head.replace(head.find(declared), declared.size(), "Content-Length: 5242880");
        c.Send(head);
        const std::string piece(64 * 1024, ' ');
        for (int i = 0; i < 80; ++i) {
          if (!c.Send(piece)) return;
        }
        return;
      }
      case Fault::EchoesCredentials: {
        if (req.method == "PUT") {
          const std::string query = req.target.substr(req.target.find('?') + 1);
          c.Send(RawAnswer("403 Forbidden", "application/xml",
                           "<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>" +
                               query.substr(query.find('=') + 1) +
                               "</SignatureProvided><RequestTime>20240101T000000Z</RequestTime>"
                               "</Error>"));
        } else {
          std::string token = req.Header("Authorization");
          token = token.substr(token.find(' ') + 1);
          c.Send(RawAnswer("401 Unauthorized", "application/problem+json",
                           json{{"title", "Unauthorized"},
                                {"status", 401},
                                {"detail", "token " + token + " is expired"}}
                               .dump()));
        }
        return;
      }
      case Fault::LongErrorBody: {
        const std::string text(100 * 1024, 'e');
        if (req.method == "PUT") {
          c.Send(RawAnswer("400 Bad Request", "text/plain", text));
        } else {
          c.Send(
              RawAnswer("400 Bad Request", "application/problem+json",
                        json{{"title", "Bad Request"}, {"status", 400}, {"detail", text}}.dump()));
        }
        return;
      }
    }
  }

  std::string method_;
  Fault fault_;
  int times_;
  std::function<void()> onSignedURL_;
  mutable std::mutex mu_;
  std::vector<Arrival> arrivals_;
  std::map<std::string, int> counts_;
  RawServer raw_;  // last: its threads use the members above
};

// ---- running the program ---------------------------------------------------------------------

// Runs `program` with `args`; `whileRunning` runs while it does, before the wait for its end
// (on this thread: it may signal the program). The row fails when the program still runs
// `limit` after its start.
testsupport::ProgramOutcome RunFaulted(const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::seconds limit,
                                       const std::function<void(RunningProgram&)>& whileRunning,
                                       bool stdoutReaderGone) {
  // The servers are on the loopback: no proxy may stand in between.
  ProgramOptions options = ProgramOptions()
                               .Set("NO_PROXY", "127.0.0.1,localhost")
                               .Set("no_proxy", "127.0.0.1,localhost")
                               .Timeout(limit);
  if (stdoutReaderGone) options.StdoutReaderGone();
  const auto start = std::chrono::steady_clock::now();
  auto started = testsupport::StartProgram(program, args, options);
  if (!started) {
    ADD_FAILURE() << started.error().Message();
    return {};
  }
  RunningProgram& running = **started;
  if (whileRunning) whileRunning(running);
  const auto left = limit - (std::chrono::steady_clock::now() - start);
  if (auto ended = running.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
    return *ended;
  }
  ADD_FAILURE() << "the program was still running after " << limit.count() << " s";
  return running.Wait();  // killed at its time-out
}

// ---- the table -------------------------------------------------------------------------------

// Puts a FIFO in place of `path`; nobody ever writes to it.
void PutFifo(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  ASSERT_TRUE(testsupport::MakeFifo(path.string())) << std::strerror(errno);
}

// Puts a symbolic link to `target` in place of `path`.
void LinkTo(const std::filesystem::path& path, const std::filesystem::path& target) {
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
}

struct FaultRow {
  std::string name;      // a test name: letters, digits and underscores
  std::string method{};  // the request that misbehaves: GET, POST, PUT or PATCH
  Fault fault = Fault::None;
  int times = 1;  // that many of its arrivals misbehave, from the first; -1: every one
  int wantExit = 1;
  /// One entry per error line, in order: text each line must contain. "{url}" stands for the
  /// server's URL, "{prefix}" for the workflow's "error while uploading the artifact …" text.
  std::vector<std::string> wantErrors{};
  /// The actions the test manager received for the test, in order.
  std::vector<std::string> wantActions{};
  bool wantUploaded = false;
  /// Arrivals of a method, where the count matters (a request that must not go out twice).
  std::map<std::string, int> wantArrivals{};
  /// Changes to the state file's data before the run; `dir` is the row's folder.
  std::function<void(json& data, const std::filesystem::path& dir)> editState{};
  /// Runs while the program does (before the wait for its end): sends it a signal, say.
  std::function<void(RunningProgram&, FaultServer&)> whileRunning{};
  /// Changes the artifact (its path given) after its digest, before its upload.
  std::function<void(const std::string& artifact)> afterDigest{};
  /// The program must end within this (the row fails, and the program is killed, past it).
  std::chrono::seconds limit{60};
  /// Runs the program as shipped (its real bounds) instead of the test build: for rows that
  /// need a request held for longer than the test build's stall bound of a second.
  bool shipped = false;
  /// The state file must be left as it was written (the program ended before saving).
  bool wantStateUntouched = false;
  /// The standard output is a pipe whose reader went away before the program started.
  bool stdoutReaderGone = false;
  /// Why the row means nothing on Windows (signals, FIFOs, devices); its name ends in
  /// "_POSIXOnly" and the Windows run lists it as skipped with this.
  std::string posixOnly{};
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

const std::string kPrefix =
    "error while uploading the artifact {quoted path} for \"SAST\" assessment";
const std::string kSignedURLError =
    kPrefix +
    ": error while fetching signed url from test manager service: Post "
    "\"{url}/api/test-manager/tests/artifacts\": ";
const std::string kUploadError = kPrefix + ": Put \"{url}/storage/a-1?REDACTED\": ";
const std::string kResumeError = "Patch \"{url}/api/test-manager/tests/t-1\": ";
// Where a reset in the middle of an answer shows (Fault::ResetMidBody): on POSIX the reset's
// own text. Under Wine the server's abortive close reaches the program as an orderly one, so
// there the answer may instead end short of its declared length; Windows words the reset itself
// in its own way. RunRow accepts either on Windows.
const std::string kResetMidAnswer = "{reset mid-answer}";
const std::string kResetText =
    "Failure when receiving data from the peer: Recv failure: Connection reset by peer";
const std::string kResetOnWindows = "Failure when receiving data from the peer: Recv failure: ";
const std::string kCutShortOnWindows =
    "Transferred a partial file: transfer closed with 32768 bytes remaining to read";

// Waits until `n` requests of `method` have arrived (at most 20 s), then sends `signo`.
void SignalOnArrival(RunningProgram& program, const FaultServer& server, const std::string& method,
                     int n, int signo) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server.Count(method) < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);  // the request is in flight, not just arrived
  EXPECT_THAT(program.Signal(signo), IsOk());
}

const FaultRow kRows[] = {
    {.name = "NoFault",
     .wantExit = 0,
     .wantActions = {"resume"},
     .wantUploaded = true,
     .wantArrivals = {{"GET", 1}, {"POST", 1}, {"PUT", 1}, {"PATCH", 1}}},
    // The poll gives up after its reads (each ended by the stall bound) and goes on.
    {.name = "TestManagerNeverAnswersTheStateRead",
     .method = "GET",
     .fault = Fault::NeverAnswers,
     .times = -1,
     .wantExit = 0,
     .wantActions = {"resume"},
     .wantUploaded = true,
     .wantArrivals = {{"GET", 3}}},
    {.name = "TestManagerDribblesTheStateRead",
     .method = "GET",
     .fault = Fault::Dribbles,
     .times = -1,
     .wantExit = 0,
     .wantActions = {"resume"},
     .wantUploaded = true,
     .wantArrivals = {{"GET", 3}}},
    {.name = "TestManagerNeverAnswersTheSignedURLRequest",
     .method = "POST",
     .fault = Fault::NeverAnswers,
     .wantErrors = {kSignedURLError + "Timeout was reached: Operation too slow. Less than 1024 "
                                      "bytes/sec transferred the last 1 seconds"},
     .wantActions = {"failed"},
     .wantArrivals = {{"POST", 1}}},
    {.name = "TestManagerDribblesTheSignedURLAnswer",
     .method = "POST",
     .fault = Fault::Dribbles,
     .wantErrors = {kSignedURLError + "Timeout was reached: Operation too slow."},
     .wantActions = {"failed"},
     .wantArrivals = {{"POST", 1}}},
    // The signed-URL request makes an artifact: it must not go out again by itself.
    {.name = "TestManagerClosesBeforeAnsweringTheSignedURLRequest",
     .method = "POST",
     .fault = Fault::CloseBeforeAnswer,
     .wantErrors = {kSignedURLError + "Server returned nothing (no headers, no data)"},
     .wantActions = {"failed"},
     .wantArrivals = {{"POST", 1}}},
    {.name = "TestManagerResetsInTheMiddleOfTheSignedURLAnswer",
     .method = "POST",
     .fault = Fault::ResetMidBody,
     .wantErrors = {kSignedURLError + kResetMidAnswer},
     .wantActions = {"failed"},
     .wantArrivals = {{"POST", 1}}},
    {.name = "TestManagerTruncatesTheSignedURLAnswer",
     .method = "POST",
     .fault = Fault::TruncatedAnswer,
     .wantErrors = {kSignedURLError +
                    "Transferred a partial file: transfer closed with 50 bytes remaining to read"},
     .wantActions = {"failed"}},
    {.name = "TestManagerAnswersTheSignedURLRequestWithMegabytes",
     .method = "POST",
     .fault = Fault::HugeAnswer,
     .wantErrors = {kSignedURLError + "the answer (200 OK) is larger than the 4 MiB allowed"},
     .wantActions = {"failed"}},
    // A problem detail of 100 KiB: the error (and its log line) carries the first 4 KiB.
    {.name = "TestManagerAnswersTheSignedURLRequestWithAHugeProblemDetail",
     .method = "POST",
     .fault = Fault::LongErrorBody,
     .wantErrors = {kSignedURLError.substr(0, kSignedURLError.find(" Post ")) +
                    " test manager service: received unexpected response status code '400 Bad "
                    "Request' from test manager service: " +
                    std::string(4096, 'e') + "… (102400 bytes)"},
     .wantActions = {"failed"}},
    // A problem detail or a refusal that echoes a credential keeps its text, not the credential.
    {.name = "TestManagerEchoesTheTokenInTheSignedURLProblem",
     .method = "POST",
     .fault = Fault::EchoesCredentials,
     .wantErrors = {kSignedURLError.substr(0, kSignedURLError.find(" Post ")) +
                    " test manager service: received unexpected response status code '401 "
                    "Unauthorized' from test manager service: token REDACTED is expired"},
     .wantActions = {"failed"}},
    {.name = "StorageEchoesTheSignatureInItsRefusal",
     .method = "PUT",
     .fault = Fault::EchoesCredentials,
     .wantErrors = {kPrefix + ": <Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>"
                              "REDACTED</SignatureProvided><RequestTime>20240101T000000Z"
                              "</RequestTime></Error>"},
     .wantActions = {"failed"}},
    {.name = "TestManagerEchoesTheTokenInTheResumeProblem",
     .method = "PATCH",
     .fault = Fault::EchoesCredentials,
     .wantErrors = {"error while updating test \"t-1\" with action \"resume\": test manager "
                    "service: received unexpected response status code '401 Unauthorized' from "
                    "test manager service: token REDACTED is expired"},
     .wantActions = {"resume", "failed"}},
    {.name = "StorageNeverAnswersAfterTheBody",
     .method = "PUT",
     .fault = Fault::NeverAnswers,
     .wantErrors = {kUploadError +
                    "transfer stalled: the answer did not complete within 1s after the body was "
                    "sent"},
     .wantActions = {"failed"},
     .wantArrivals = {{"PUT", 1}}},
    {.name = "StorageDribblesItsAnswerAfterTheBody",
     .method = "PUT",
     .fault = Fault::Dribbles,
     .wantErrors = {kUploadError +
                    "transfer stalled: the answer did not complete within 1s after the body was "
                    "sent"},
     .wantActions = {"failed"},
     .wantArrivals = {{"PUT", 1}}},
    {.name = "StorageResetsInTheMiddleOfItsAnswer",
     .method = "PUT",
     .fault = Fault::ResetMidBody,
     .wantErrors = {kUploadError + kResetMidAnswer},
     .wantActions = {"failed"}},
    // A failure body of 100 KiB: the error (and its log line) carries the first 4 KiB.
    {.name = "StorageFailsWithAHugeBody",
     .method = "PUT",
     .fault = Fault::LongErrorBody,
     .wantErrors = {kPrefix + ": " + std::string(4096, 'e') + "… (102400 bytes)"},
     .wantActions = {"failed"}},
    {.name = "StorageAnswersWithMegabytes",
     .method = "PUT",
     .fault = Fault::HugeAnswer,
     .wantErrors = {kUploadError + "the answer (200 OK) is larger than the 4 MiB allowed"},
     .wantActions = {"failed"}},
    // The resume changes the test's state: it must not go out again by itself.
    {.name = "TestManagerClosesBeforeAnsweringTheResume",
     .method = "PATCH",
     .fault = Fault::CloseBeforeAnswer,
     .wantErrors = {kResumeError + "Server returned nothing (no headers, no data)"},
     .wantActions = {"resume", "failed"}},
    {.name = "TestManagerNeverAnswersTheResume",
     .method = "PATCH",
     .fault = Fault::NeverAnswers,
     .wantErrors = {kResumeError + "Timeout was reached: Operation too slow."},
     .wantActions = {"resume", "failed"}},
    // How CI systems cancel a job. The transfer in flight stops, the test still waiting for its
    // capture is marked failed, the state is saved, one line says why, the exit code is the
    // signal's.
    {.name = "SigtermWhileTheStorageHoldsTheUpload_POSIXOnly",
     .method = "PUT",
     .fault = Fault::NeverAnswers,
     .wantExit = 143,
     .wantErrors = {kUploadError + "the run was cancelled", "the run was cancelled by SIGTERM"},
     .wantActions = {"failed"},
     .wantArrivals = {{"PUT", 1}},
     .whileRunning = [](RunningProgram& p, FaultServer& s) { SignalOnArrival(p, s, "PUT", 1, SIGTERM); },
     .limit = std::chrono::seconds(20),
     .shipped = true,
     .posixOnly = "signals between processes"},
    {.name = "SigintWhileTheTestManagerHoldsAStateRead_POSIXOnly",
     .method = "GET",
     .fault = Fault::NeverAnswers,
     .wantExit = 130,
     .wantErrors = {"the run was cancelled by SIGINT"},
     .wantActions = {"failed"},
     .wantArrivals = {{"GET", 2}, {"POST", 0}, {"PUT", 0}},
     .whileRunning = [](RunningProgram& p, FaultServer& s) { SignalOnArrival(p, s, "GET", 1, SIGINT); },
     .limit = std::chrono::seconds(20),
     .shipped = true,
     .posixOnly = "signals between processes"},
    // The clean-up itself hangs (the test manager holds every read): a second signal ends the
    // program at once, the state file as it was.
    {.name = "SecondSignalEndsTheProgramAtOnce_POSIXOnly",
     .method = "GET",
     .fault = Fault::NeverAnswers,
     .times = -1,
     .wantExit = 143,
     .wantArrivals = {{"GET", 2}, {"PATCH", 0}},
     .whileRunning =
         [](RunningProgram& p, FaultServer& s) {
           SignalOnArrival(p, s, "GET", 1, SIGTERM);
           SignalOnArrival(p, s, "GET", 2, SIGTERM);  // the clean-up's read, held too
         },
     .limit = std::chrono::seconds(8),
     .shipped = true,
     .wantStateUntouched = true,
     .posixOnly = "signals between processes"},
    // The reader of the standard output went away: log lines fail, the run goes on.
    {.name = "StdoutReaderGoneBeforeTheStart",
     .wantExit = 0,
     .wantActions = {"resume"},
     .wantUploaded = true,
     .stdoutReaderGone = true},
    // A plain read of any of these never ends: the digest refuses them at once.
    {.name = "ArtifactIsAFifoWithoutWriter_POSIXOnly",
     .wantErrors = {kPrefix + ": error while fetching file hash: {path} is not a regular file"},
     .wantActions = {"failed"},
     .wantArrivals = {{"POST", 0}, {"PUT", 0}},
     .editState = [](json&, const std::filesystem::path& dir) { PutFifo(dir / "capture.zip"); },
     .limit = 20s,
     .posixOnly = "FIFOs"},
    {.name = "ArtifactIsTheZeroDevice_POSIXOnly",
     .wantErrors = {kPrefix + ": error while fetching file hash: {path} is not a regular file"},
     .wantActions = {"failed"},
     .wantArrivals = {{"POST", 0}, {"PUT", 0}},
     .editState = [](json&, const std::filesystem::path& dir) {
       LinkTo(dir / "capture.zip", "/dev/zero");
     },
     .limit = 20s,
     .posixOnly = "the device /dev/zero"},
    {.name = "ArtifactIsTheRandomDevice_POSIXOnly",
     .wantErrors = {kPrefix + ": error while fetching file hash: {path} is not a regular file"},
     .wantActions = {"failed"},
     .wantArrivals = {{"POST", 0}, {"PUT", 0}},
     .editState = [](json&, const std::filesystem::path& dir) {
       LinkTo(dir / "capture.zip", "/dev/urandom");
     },
     .limit = 20s,
     .posixOnly = "the device /dev/urandom"},
    // Another step still writing the artifact: its hash would match none of the bytes sent.
    {.name = "ArtifactGrowsAfterItsDigest",
     .wantErrors = {kPrefix + ": {path} changed after its digest was computed"},
     .wantActions = {"failed"},
     .wantArrivals = {{"PUT", 0}},
     .afterDigest = [](const std::string& artifact) {
       std::ofstream(artifact, std::ios::binary | std::ios::app) << "more";
     }},
    {.name = "ArtifactReplacedByAnotherFileAfterItsDigest",
     .wantErrors = {kPrefix + ": {path} changed after its digest was computed"},
     .wantActions = {"failed"},
     .wantArrivals = {{"PUT", 0}},
     .afterDigest = [](const std::string& artifact) {
       std::ofstream(artifact + ".new", std::ios::binary) << std::string(100 * 1024, 'C');
       std::filesystem::rename(artifact + ".new", artifact);
     }},
    {.name = "ArtifactRewrittenInPlaceAfterItsDigest",
     .wantErrors = {kPrefix + ": {path} changed after its digest was computed"},
     .wantActions = {"failed"},
     .wantArrivals = {{"PUT", 0}},
     .afterDigest = [](const std::string& artifact) {
       // Same size; the modification time a minute later, past any clock granularity.
       std::ofstream(artifact, std::ios::binary | std::ios::in) << "D";
       std::filesystem::last_write_time(artifact, std::filesystem::last_write_time(artifact) + 60s);
     }},
};

class FaultTableTest : public ::testing::TestWithParam<FaultRow> {
 protected:
  testsupport::TempDir tempDir_{"uploader-fault"};
  const std::filesystem::path dir_ = tempDir_.Root();
};

std::string Expand(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Runs `program` on one row in `dir` and checks everything the row says.
void RunRow(const FaultRow& row, const std::string& program, const std::filesystem::path& dir) {
  FaultServer server(row.method, row.fault, row.times);

  const std::string artifact = (dir / "capture.zip").string();
  std::ofstream(artifact, std::ios::binary) << std::string(100 * 1024, 'C');
  json data = {
      {"quendra",
       {{"serverUrl", server.URL()},
        {"accessToken", kToken},
        {"test",
         {{"sast",
           {{"tests", {{"sast", {{"id", kTestId}, {"artifacts", {{"path", artifact}}}}}}}}}}}}},
      {"tolvane", {{"id", kToolId}, {"completed", true}}},
  };
  if (row.editState) row.editState(data, dir);
  if (row.afterDigest) server.OnSignedURLRequest([&] { row.afterDigest(artifact); });
  const std::string statePath = (dir / "state.json").string();
  std::ofstream(statePath, std::ios::binary)
      << json{{"data", data}, {"stages", {"upload"}}}.dump(2);

  std::function<void(RunningProgram&)> beside;
  if (row.whileRunning) beside = [&](RunningProgram& p) { row.whileRunning(p, server); };
  testsupport::ProgramOutcome run = RunFaulted(program, {"--new-log", "--json-log", statePath},
                                               row.limit, beside, row.stdoutReaderGone);
  const std::string log = run.out + run.err;

  EXPECT_EQ(run.exitCode, row.wantExit) << log;
  const std::map<std::string, std::string> values = {
      {"{prefix}", kPrefix},
      {"{url}", server.URL()},
      {"{quoted path}", goutils::Quote(artifact)},
      {"{path}", artifact}};
  std::vector<::testing::Matcher<const std::string&>> wantErrors;
  for (const auto& e : row.wantErrors) {
    const std::string text = Expand(Expand(e, values), values);
    const size_t reset = text.find(kResetMidAnswer);
    if (reset == std::string::npos) {
      wantErrors.push_back(HasSubstr(text));
    } else if (testsupport::kPosix) {
      wantErrors.push_back(HasSubstr(text.substr(0, reset) + kResetText));
    } else {
      wantErrors.push_back(AnyOf(HasSubstr(text.substr(0, reset) + kResetOnWindows),
                                 HasSubstr(text.substr(0, reset) + kCutShortOnWindows)));
    }
  }
  EXPECT_THAT(Messages(run.out, "error"), ElementsAreArray(wantErrors)) << log;
  EXPECT_THAT(server.Actions(), ElementsAreArray(row.wantActions));
  for (const auto& [method, count] : row.wantArrivals) {
    EXPECT_EQ(server.Count(method), count) << method;
  }
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
  EXPECT_THAT(log, Not(HasSubstr(kSignature)));

  EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal;
  if (row.wantStateUntouched) {
    EXPECT_EQ(ReadFile(statePath), json({{"data", data}, {"stages", {"upload"}}}).dump(2));
    return;
  }

  // The saved state: valid JSON with every member, the flag as the run left it.
  json saved = json::parse(ReadFile(statePath), nullptr, false);
  ASSERT_FALSE(saved.is_discarded()) << ReadFile(statePath);
  json want = data;
  want["quendra"]["test"]["sast"]["tests"]["sast"]["artifacts"]["uploadSuccessful"] =
      row.wantUploaded;
  EXPECT_EQ(saved["data"], want);
  EXPECT_EQ(saved["stages"], json({"upload"}));
}

TEST_P(FaultTableTest, Holds) {
  if (!GetParam().posixOnly.empty()) QA_SKIP_UNLESS_POSIX(GetParam().posixOnly);
  RunRow(GetParam(), GetParam().shipped ? UPLOADER_PROGRAM : UPLOADER_FAST_PROGRAM, dir_);
}

// Opt-in (about six minutes): the program as shipped, with its default bounds: 30 s for a test
// manager request never answered, five minutes for a storage that never answers the upload.
//   scripts/test-slow.sh
TEST_F(FaultTableTest, DISABLED_SlowDefaultBoundsEndRequestsNeverAnswered) {
  struct Slow {
    std::string row;
    std::string wantError;
    std::chrono::seconds atLeast;
  };
  const Slow rows[] = {
      {"TestManagerNeverAnswersTheSignedURLRequest",
       kSignedURLError + "Timeout was reached: Operation too slow. Less than 1024 bytes/sec "
                         "transferred the last 30 seconds",
       30s},
      {"StorageNeverAnswersAfterTheBody",
       kUploadError + "transfer stalled: the answer did not complete within 5m0s after the body "
                      "was sent",
       300s},
  };
  for (const auto& slow : rows) {
    SCOPED_TRACE(slow.row);
    auto found = std::find_if(std::begin(kRows), std::end(kRows),
                              [&](const FaultRow& r) { return r.name == slow.row; });
    ASSERT_NE(found, std::end(kRows));
    FaultRow row = *found;
    row.wantErrors = {slow.wantError};
    row.limit = slow.atLeast + 60s;
    const auto start = std::chrono::steady_clock::now();
    RunRow(row, UPLOADER_PROGRAM, dir_);
    EXPECT_GE(std::chrono::steady_clock::now() - start, slow.atLeast);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTableTest, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return row.param.name; });

}  // namespace
