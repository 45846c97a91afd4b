#include "quendra-artifacts-uploader/workflow.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "goutils/cancel/cancel.h"
#include "goutils/slot/slot.h"
#include "quendra-artifacts-uploader/digest_ahead.h"

#include "adapter-sdk/apiclient/internal/upload.h"
#include "adapter-sdk/sdk/state.h"
#include "goutils/cancel/cancel.h"
#include "goutils/log/exported.h"
#include "goutils/quote/quote.h"
#include "testsupport/platform.h"
#include "testsupport/matchers.h"
#include "testsupport/temp_dir.h"

namespace uploader {
namespace {

using ::testsupport::IsOk;

using goutils::Error;
using goutils::ScopedSlot;
using goutils::Result;
using goutils::Status;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

// ---- helpers --------------------------------------------------------------------------------

using testsupport::TempDir;

// The queue interface is not used by the workflow.
class NoQueues : public sdk::SDKState<State> {
 public:
  void DeQueAdapters(const std::vector<goutils::reflect::RawJSON>&) override {}
  void DeQueStages(const std::vector<std::string>&) override {}
  void QueueUpAdapters(const std::vector<goutils::reflect::RawJSON>&) override {}
  void QueueUpStages(const std::vector<std::string>&) override {}
};

// "LEVEL: message" of each captured line, without time, logger name and line feed.
std::vector<std::string> Lines(const goutils::log::MockLogger& logger) {
  std::vector<std::string> out;
  for (std::string line : logger.GetLogs()) {
    // The marker "[mock] " is 7 characters long, so cutting at its end turns "<time> [mock] ERROR:
    // boom" into "ERROR: boom". A line without the marker is kept whole rather than dropped, so it
    // shows up in a failing comparison.
    auto at = line.find("[mock] ");
    if (at != std::string::npos) line = line.substr(at + 7);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> LinesOf(const goutils::log::MockLogger& logger, std::string_view level) {
  std::vector<std::string> out;
  // The colon and space belong to the prefix, so with level "ERROR" the line "ERROR: boom" gives
  // "boom", and lines of other levels are left out.
  std::string prefix = std::string(level) + ": ";
  for (const auto& line : Lines(logger)) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

std::shared_ptr<assessmentScan> Scan(std::string id, std::string path, bool uploaded = false) {
  auto scan = std::make_shared<assessmentScan>();
  scan->ID = std::move(id);
  scan->Artifacts.Path = std::move(path);
  scan->Artifacts.UploadSuccessful = uploaded;
  return scan;
}

std::shared_ptr<assessmentData> Assessment(
    std::map<std::string, std::shared_ptr<assessmentScan>> tests) {
  auto a = std::make_shared<assessmentData>();
  a->Tests = std::move(tests);
  return a;
}

// Builds fresh shared blocks on each call, so a test may change or reset them without touching
// another test. The sast tool is marked completed here; the Oxbrin flags are not set, so tests
// with sca scans set the ones they need.
State BaseState() {
  State s;
  s.Quendra.ServerURL = "https://tm.example";
  s.Quendra.AccessToken = "tok";
  s.Tolvane = std::make_shared<tolvaneInfo>(tolvaneInfo{"tool-1", true});
  s.Oxbrin = std::make_shared<oxbrinInfo>();
  s.Oxbrin->Id = "ox-1";
  return s;
}

// Scripted stand-ins for the six slots; every call is recorded as one line of text.
struct Fakes {
  // Guards events, polls, pollAnswers and digests, which slot calls reach from several threads
  // during a run. The other scripted answers are read without the lock, so they must be set before
  // the run starts.
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<PollOutcome> pollAnswers{PollOutcome::awaited};  // successive answers; the last repeats
  size_t polls = 0;
  std::optional<std::string> md5Error;  // fails the digest with this message
  std::vector<std::string> digests;      // paths the digest slot was called with
  // Both parts are non-empty by default because the workflow refuses an empty URL and an empty
  // artifact id with errors of their own. The id "a-1" comes back later in the resume request.
  Result<services::SignedArtifact> signedURL = services::SignedArtifact{"https://store/a?sig=s", "a-1"};
  std::optional<std::string> uploadError;
  std::optional<std::string> resumeError;
  std::optional<std::string> failedError;
  bool uploadThrows = false;              // the upload throws std::bad_alloc
  std::chrono::milliseconds slowness{0};  // each slot call sleeps this long
  std::function<void()> onPoll;           // runs at every poll, outside the lock
  std::atomic<int> busy{0};               // slot calls other than the poll running now
  std::atomic<int> mostBusy{0};           // the most of them seen at once

  void Record(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Lets the rows of a table share one fixture: answers go back to success and the records are
  // emptied. The slowness, the onPoll hook and the two busy counters keep their values.
  void Reset() {
    std::lock_guard lock(mu);
    events.clear();
    pollAnswers = {PollOutcome::awaited};
    polls = 0;
    md5Error.reset();
    digests.clear();
    signedURL = services::SignedArtifact{"https://store/a?sig=s", "a-1"};
    uploadError.reset();
    resumeError.reset();
    failedError.reset();
    uploadThrows = false;
  }
  void Pause() const {
    if (slowness > 0ms) std::this_thread::sleep_for(slowness);
  }
  // Pause() of a transfer: counts how many run at once.
  void Transfer() {
    int now = ++busy;
    // Raises the maximum without a lock. With mostBusy at 2 and now at 3 the exchange stores 3; if
    // another thread stored 4 in between, the exchange fails, loads 4 into seen and the loop ends.
    // A spurious failure of the weak exchange just goes round again.
    for (int seen = mostBusy; now > seen && !mostBusy.compare_exchange_weak(seen, now);) {
    }
    Pause();
    // Counted down only after the pause, so calls that overlap during the pause are seen together.
    --busy;
  }
};

class WorkflowTest : public ::testing::Test {
 protected:
  // With no pause between reads, a poll that uses up its attempts still ends at once. Tests about
  // timing set an interval of their own.
  void SetUp() override {
    pollIntervalSeconds = std::chrono::duration<double>(0);
  }
  // The fakes capture this fixture, so they must leave the slots before its members are destroyed.
  // The poll settings are put back here as well, so tests may change them without restoring them.
  void TearDown() override {
    while (!guards_.empty()) guards_.pop_back();  // restores the slots in reverse order
    pollIntervalSeconds = std::chrono::duration<double>(3.0);
    pollAttempts = 10;
  }

  // Puts the fakes into every slot except the ones named in `keep`.
  void InstallFakes(std::initializer_list<std::string_view> keep = {}) {
    auto kept = [&](std::string_view name) {
      return std::find(keep.begin(), keep.end(), name) != keep.end();
    };
    if (!kept("poll")) {
      guards_.push_back(std::make_shared<ScopedSlot<PollFunc>>(
          pollForTestStateChangeFn,
          [this](const std::string& awaited, const std::string& id, const std::string& url,
                 const std::string& token) {
            // Called before the lock is taken because a hook may block until other tests reach
            // their poll too. Holding the lock here would keep those from ever getting through
            // their own.
            if (fakes.onPoll) fakes.onPoll();
            fakes.Pause();
            std::lock_guard lock(fakes.mu);
            fakes.events.push_back(fmt::format("poll {} {} {} {}", goutils::Quote(awaited), id,
                                               url, token));
            // With the answers {awaited, stopped} the calls get index 0, then 1, then 1 again. The
            // list must hold at least one answer, since size() - 1 wraps round for an empty one.
            size_t i = std::min(fakes.polls++, fakes.pollAnswers.size() - 1);
            return fakes.pollAnswers[i];
          }));
    }
    if (!kept("md5")) {
      guards_.push_back(std::make_shared<ScopedSlot<MD5HashFunc>>(
          md5HashFn, [this](const std::string& path) -> Result<artifactDigest> {
            fakes.Transfer();
            {
              // Not among the events: the digest runs beside the poll, on a thread of its own.
              std::lock_guard lock(fakes.mu);
              fakes.digests.push_back(path);
            }
            // The failure comes after the path is noted, so a failed digest still counts as a
            // call. Without a scripted error the real digest runs, which is why the recorded
            // requests carry true hashes of the files written by the test.
            if (fakes.md5Error) return goutils::Fail(Error::New(*fakes.md5Error));
            return md5Hash(path);
          }));
    }
    guards_.push_back(std::make_shared<ScopedSlot<GetSignedURLFunc>>(
        getSignedURLFn,
        [this](const std::string& url, const std::string& token, const std::string& type,
               const std::string& artifactType, const std::string& path,
               const std::string& hash) {
          fakes.Transfer();
          fakes.Record(fmt::format("signedUrl {} {} {} {} {} {}", url, token, type, artifactType,
                                   path, hash));
          return fakes.signedURL;
        }));
    guards_.push_back(std::make_shared<ScopedSlot<UploadFunc>>(
        uploadFn,
        [this](apiclient::FileUploader& up) -> Result<std::shared_ptr<apiclient::Response>> {
          fakes.Transfer();
          // The request's fields are reachable only through the concrete type. The cast to a
          // reference throws std::bad_cast if the workflow passes some other uploader, so a
          // mismatch can't go unnoticed.
          auto& impl = dynamic_cast<apiclient::fileUploader&>(up);
          fakes.Record(fmt::format("upload {} {} {} multipart={} headers={} retries={} unit={}ms",
                                   impl.url, impl.file, impl.method, impl.multipart,
                                   impl.headers.size(), impl.maxRetryCount,
                                   impl.retryTimeDuration.count()));
          // These three numbers come out in the log as "  7%  3/40", which the success row
          // expects. The call comes before the scripted failures, so the request is recorded and
          // progress reported even when the upload then fails or throws.
          if (impl.progressLogger) impl.progressLogger(7, 3, 40);
          if (fakes.uploadThrows) throw std::bad_alloc();
          if (fakes.uploadError) return goutils::Fail(Error::New(*fakes.uploadError));
          auto resp = std::make_shared<apiclient::Response>();
          resp->statusCode = 200;
          resp->body = std::make_shared<apiclient::BufferStream>("");
          return resp;
        }));
    guards_.push_back(std::make_shared<ScopedSlot<UpdateTestFunc>>(
        updateTestFn,
        [this](const std::string& action, const std::string& id, const std::string& url,
               const std::string& token, const std::string& tool,
               const std::optional<std::vector<std::string>>& artifacts) -> Status {
          fakes.Transfer();
          fakes.Record(fmt::format("update {} {} {} {} tool={} artifacts={}", action, id, url,
                                   token, goutils::Quote(tool),
                                   artifacts ? fmt::format("[{}]", fmt::join(*artifacts, ","))
                                             : std::string("null")));
          // Every action other than "resume" takes failedError, so the two updates of one test can
          // be made to fail independently.
          const auto& err = action == "resume" ? fakes.resumeError : fakes.failedError;
          if (err) return goutils::Fail(Error::New(*err));
          return {};
        }));
  }

  // Gives back the workflow's exit code. The tests expect 1 when an error was logged and 0
  // otherwise; warnings alone keep it at 0.
  int Run(State& state) {
    NoQueues queues;
    return uploadArtifacts(queues, state);
  }

  TempDir dir;
  Fakes fakes;
  std::shared_ptr<goutils::log::MockLogger> logger = goutils::log::NewMockLogger();
  // Must stay below logger: members are initialised in the order of their declaration, and this
  // one installs the logger made just above.
  goutils::log::ScopedLogger loggerGuard{logger};

 private:
  // A shared_ptr<void> remembers how to destroy the object it was made from, so ScopedSlot guards
  // of different function types fit into one vector and each still restores its own slot.
  std::vector<std::shared_ptr<void>> guards_;
};

// ---- small pieces ---------------------------------------------------------------------------

TEST(DisplayNameTest, SastAloneOtherwiseUpperTypeAndScan) {
  // "sast" in any letter case stands alone and drops the scan name. Other types are upper-cased
  // and followed by the scan name as given, so "Sca" with "dependencies" gives
  // "SCA(dependencies)". The row with "ärger" needs upper-casing that goes beyond ASCII.
  struct Case {
    std::string type, scan, want;
  } cases[] = {
      {"sast", "anything", "SAST"},
      {"SaSt", "", "SAST"},
      {"sca", "scaSignature", "SCA(scaSignature)"},
      {"Sca", "dependencies", "SCA(dependencies)"},
      {"ärger", "x", "ÄRGER(x)"},
      {"", "", "()"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getAssessmentTypeDisplayName(c.type, c.scan), c.want) << c.type << "/" << c.scan;
  }
}

TEST(ToolDetailsTest, TakesToolBlockByAssessmentAndScanType) {
  State s = BaseState();
  s.Tolvane->Completed = true;
  // The general flag and the signature flag are set to opposite values, so a lookup that reads the
  // wrong one changes the result below.
  s.Oxbrin->Completed = false;
  s.Oxbrin->Signature.Completed = true;
  s.Quendra.Test["sca"] = Assessment({{"SCASIGNATURE", Scan("s1", "/a")}, {"deps", Scan("s2", "/b")}});
  s.Quendra.Test["sast"] = Assessment({{"sast", Scan("t1", "/c")}});
  s.Quendra.Test["dast"] = Assessment({{"web", Scan("d1", "/d")}});

  auto sast = getToolDetails(s, "SAST", "sast");  // type lowered for the tool, kept for lookup
  EXPECT_EQ(sast.toolID, "tool-1");
  EXPECT_TRUE(sast.completed);
  EXPECT_EQ(sast.artifact, nullptr);

  sast = getToolDetails(s, "sast", "sast");
  // Compares addresses, not contents: the details must point at the block inside the state, so
  // that a change made through them is a change to the state.
  EXPECT_EQ(sast.artifact, &s.Quendra.Test["sast"]->Tests["sast"]->Artifacts);

  auto signature = getToolDetails(s, "sca", "SCASIGNATURE");
  EXPECT_EQ(signature.toolID, "ox-1");
  EXPECT_TRUE(signature.completed);
  EXPECT_EQ(signature.artifact->Path, "/a");

  auto deps = getToolDetails(s, "sca", "deps");
  EXPECT_EQ(deps.toolID, "ox-1");
  EXPECT_FALSE(deps.completed);

  // A type with neither tool gets an empty id and counts as not completed, yet its artifact is
  // still found. The workflow later turns an empty id into an error.
  auto other = getToolDetails(s, "dast", "web");
  EXPECT_EQ(other.toolID, "");
  EXPECT_FALSE(other.completed);
  EXPECT_EQ(other.artifact->Path, "/d");

  // Absent tool blocks must give the same empty answers instead of being dereferenced.
  s.Tolvane.reset();
  s.Oxbrin.reset();
  EXPECT_EQ(getToolDetails(s, "sast", "sast").toolID, "");
  EXPECT_FALSE(getToolDetails(s, "sca", "SCASIGNATURE").completed);
}

// An MD5 digest is 16 bytes, five groups of three and one byte over, so each expected text has 24
// characters and ends in "==".
TEST(MD5HashTest, DigestOfFileContentAndBase64) {
  TempDir dir;
  struct Case {
    std::string content, base64;
  } cases[] = {
      {"", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"abc", "kAFQmDzST7DWlj99KOF/cg=="},
      {"hello\n", "sZRqySSS0jR8YjW00mERhA=="},
  };
  for (const auto& c : cases) {
    auto digest = md5Hash(dir.Write("f", c.content));
    ASSERT_THAT(digest, IsOk());
    EXPECT_EQ(base64Encode(digest->md5.data(), digest->md5.size()), c.base64);
    EXPECT_EQ(digest->file.size, static_cast<int64_t>(c.content.size()));
  }
  // Larger than the read buffer, so the digest spans several reads.
  std::string big(200'000, '\0');
  // Plain i * 7 would repeat every 256 bytes. The i / 251 term stretches the period to 251 x 256 =
  // 64256 bytes, so a read that was skipped, doubled or taken out of order changes the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  auto streamed = md5Hash(dir.Write("big", big));
  ASSERT_TRUE(streamed);
  unsigned char whole[16];
  unsigned int len = 0;
  // Hashes the whole buffer in one call, as a reference that doesn't depend on how the streamed
  // digest splits its reads.
  EVP_Digest(big.data(), big.size(), whole, &len, EVP_md5(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(whole), 16),
            std::string(reinterpret_cast<const char*>(streamed->md5.data()), 16));
  auto identity = goutils::fsx::Stat(dir.Path("big"));
  ASSERT_TRUE(identity);
  // The digest carries the identity of the file it was made from, and a later Stat of the
  // untouched file must give an equal one.
  EXPECT_EQ(streamed->file, *identity);

  auto missing = md5Hash(dir.Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.Path("missing") + ": " + testsupport::NoSuchFile());

}

// A plain read of any of these blocks (a FIFO without writer) or never ends (the devices).
TEST(MD5HashTest, OnlyARegularFileIsDigested_POSIXOnly) {
  // Opening a FIFO for reading normally blocks until a writer comes, and the devices never reach
  // an end. The file type therefore has to be settled before any blocking open or read; if it were
  // not, this test would hang instead of failing.
  QA_SKIP_UNLESS_POSIX("FIFOs and /dev devices");
  TempDir dir;
  const std::string fifo = dir.Path("capture.fifo");
  ASSERT_TRUE(testsupport::MakeFifo(fifo));
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"),
                                  dir.Path("")}) {
    SCOPED_TRACE(path);
    auto digest = md5Hash(path);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().Message(), path + " is not a regular file");
  }
}

// Another step still writing the artifact: the digest would match no version of the file.
TEST(MD5HashTest, FileWrittenWhileItIsDigestedIsRefused) {
  TempDir dir;
  // 32 MiB keeps the digest busy long enough for the writer thread to append while it is still
  // reading.
  const std::string path = dir.Write("capture.zip", std::string(32 << 20, 'c'));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    while (!done) out.write("more", 4).flush();
  });
  auto digest = md5Hash(path);
  // The writer loops until this flag is set, so it must be set before the join. The assertions
  // wait until after the join because an early return with the thread still joinable would end the
  // whole program.
  done = true;
  writer.join();
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().Message(), path + " changed while its digest was computed");
}

TEST(Base64Test, PadsTheLastGroup) {
  // Traced for two bytes: 0xff 0xfe gives the 6-bit values 63, 63 and, filled up with two zero
  // bits, 56, which is "//4" and one "=". One byte leaves two "=", three leave none, and a fourth
  // byte opens a new padded group.
  const unsigned char bytes[] = {0xff, 0xfe, 0x00, 0x01};
  EXPECT_EQ(base64Encode(bytes, 0), "");
  EXPECT_EQ(base64Encode(bytes, 1), "/w==");
  EXPECT_EQ(base64Encode(bytes, 2), "//4=");
  EXPECT_EQ(base64Encode(bytes, 3), "//4A");
  EXPECT_EQ(base64Encode(bytes, 4), "//4AAQ==");
}

// ---- the poll -------------------------------------------------------------------------------

services::TestResponse Named(std::vector<std::string> names) {
  services::TestResponse r;
  for (auto& n : names) {
    services::TestData d;
    d.State.Name = n;
    r.Items.push_back(d);
  }
  return r;
}

TEST_F(WorkflowTest, PollDecidesOnTheFirstListedTestOrEndsUndecided) {
  using Read = Result<services::TestResponse>;
  const Read failed = goutils::Fail(Error::New("unreachable"));
  // Where nothing decides, wantReads is 10, the number of attempts in force here. The row with
  // undecided reads passes through an error, an empty answer and "running" before the fourth read
  // settles it. A "not run" in second place is ignored, since only the first listed test counts.
  struct Case {
    std::string name;
    std::string awaited;
    std::vector<Read> reads;  // the last repeats
    PollOutcome want;
    int wantReads;
  } cases[] = {
      {"awaited at once", "waiting for capture", {Named({"waiting for capture"})}, PollOutcome::awaited, 1},
      {"awaited in other case", "waiting for capture", {Named({"Waiting For Capture"})}, PollOutcome::awaited, 1},
      {"not run", "waiting for capture", {Named({"Not Run"})}, PollOutcome::stopped, 1},
      {"cancelled", "waiting for capture", {Named({"CANCELLED"})}, PollOutcome::stopped, 1},
      {"undecided reads first",
       "waiting for capture",
       {failed, Named({}), Named({"running"}), Named({"waiting for capture"})},
       PollOutcome::awaited,
       4},
      {"never decides", "waiting for capture", {Named({"running"})}, PollOutcome::undecided, 10},
      {"every read fails", "waiting for capture", {failed}, PollOutcome::undecided, 10},
      {"only the first test counts", "waiting for capture", {Named({"running", "not run"})}, PollOutcome::undecided, 10},
      {"stop wins after undecided", "waiting for capture", {Named({"queued"}), Named({"not run"})}, PollOutcome::stopped, 2},
      {"no awaited state: empty name decides", "", {Named({""})}, PollOutcome::awaited, 1},
      {"no awaited state: any other name waits", "", {Named({"waiting for capture"})}, PollOutcome::undecided, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    std::vector<std::string> seen;
    ScopedSlot<GetTestStateFunc> slot(
        getTestStateFn, [&](const std::string& id, const std::string& url, const std::string& token) {
          seen.push_back(id + " " + url + " " + token);
          // The index stops at the last entry, so a single scripted read serves all ten attempts.
          // The counter still goes up on each call and gives the number compared with wantReads.
          return c.reads[std::min<size_t>(reads++, c.reads.size() - 1)];
        });
    EXPECT_EQ(pollForTestStateChange(c.awaited, "t1", "https://tm", "tok"), c.want);
    EXPECT_EQ(reads, c.wantReads);
    EXPECT_THAT(seen, Contains("t1 https://tm tok"));
  }
  // Failed reads and answers without the test show at debug level only, so --debug tells why a
  // poll took long.
  for (const auto& line : Lines(*logger)) EXPECT_TRUE(line.starts_with("DEBUG: ")) << line;
  EXPECT_THAT(LinesOf(*logger, "DEBUG"),
              AllOf(Contains("reading the state of test \"t1\" failed: unreachable"),
                    Contains("reading the state of test \"t1\": the answer lists no test")));
}

TEST_F(WorkflowTest, PollPausesAfterEachUndecidedReadAndHonoursTheAttemptCount) {
  pollAttempts = 3;
  pollIntervalSeconds = std::chrono::duration<double>(0.02);
  int reads = 0;
  ScopedSlot<GetTestStateFunc> slot(getTestStateFn, [&](auto&&...) -> Result<services::TestResponse> {
    ++reads;
    return Named({"running"});
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pollForTestStateChange("waiting for capture", "t1", "u", "k"), PollOutcome::undecided);
  EXPECT_EQ(reads, 3);
  // Three reads with a pause of 20 ms after each make 60 ms; the limit of 55 ms leaves a little
  // room for timer rounding. Pausing only between the reads would take about 40 ms and fail, so
  // the last read must be followed by a pause as well.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);
}

// ---- one test through the workflow ----------------------------------------------------------

struct Row {
  std::string name;
  // Runs after the state and the artifact file are made and before the workflow starts, so it can
  // bend either the state or the scripted answers. Null leaves the plain success case.
  std::function<void(State&, Fakes&, const std::string& file)> setup;
  // An empty list also means that exit code 0 is expected; one error or more means 1.
  std::vector<std::string> wantErrors;  // {prefix} stands for the message prefix of the test
  std::vector<std::string> wantEvents;  // {file} and {hash} stand for the artifact and its digest
  bool wantUploaded = false;
  std::vector<std::string> wantInfo = {};  // info lines that must appear
};

std::string Expand(std::string s, const std::string& file) {
  auto replace = [&](const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that happens to contain its
    // own placeholder can't loop forever.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  };
  replace("{prefix}",
          "error while uploading the artifact " + goutils::Quote(file) + " for \"SAST\" assessment");
  replace("{quoted file}", goutils::Quote(file));
  replace("{file}", file);
  // This is the digest of exactly "hello\n". A test that compares events holding {hash} has to
  // write that content to its artifact.
  replace("{hash}", "sZRqySSS0jR8YjW00mERhA==");
  return s;
}

// The constants from here on repeat, character for character, what the fakes record for test "t1"
// with the values of BaseState. A change to a format string in InstallFakes, or to the base state,
// has to be made here too.
const std::string kPoll = "poll \"waiting for capture\" t1 https://tm.example tok";
const std::string kSigned = "signedUrl https://tm.example tok sast TOOL_CAPTURE {file} {hash}";
// unit=30000ms is the retry unit of 30 s that is in force unless a test sets another one.
const std::string kUpload =
    "upload https://store/a?sig=s {file} PUT multipart=false headers=0 retries=3 unit=30000ms";
const std::string kResume = "update resume t1 https://tm.example tok tool=\"tool-1\" artifacts=[a-1]";
// A failed mark carries no artifact list at all, shown as "null", while the resume names the
// artifact id that came with the signed URL.
const std::string kFailed = "update failed t1 https://tm.example tok tool=\"tool-1\" artifacts=null";
const std::string kFailedTest = "failed the test for \"SAST\" assessment with id \"t1\"";

TEST_F(WorkflowTest, OneTestEveryWayOut) {
  InstallFakes();
  // The event lists show the path taken. When the digest, the signed URL or the upload fails, the
  // test is polled a second time, and only the answer "awaited" lets the failed mark go out. With
  // a missing path, an empty tool id or an unfinished scan there is just one poll before the mark.
  // A test that will not run gets no mark at all.
  const Row rows[] = {
      {"success",
       nullptr,
       {},
       {kPoll, kSigned, kUpload, kResume},
       true,
       {"uploading artifact for \"SAST\" assessment with id \"t1\"",
        "Uploading artifact {file} for \"SAST\" assessment",
        "Uploading Progress of \"SAST\" artifact:   7%  3/40",
        "successfully uploaded artifact {quoted file}",
        "successfully resumed \"SAST\" assessment with id \"t1\""}},
      {"missing path",
       [](State& s, Fakes&, const std::string&) { s.Quendra.Test["sast"]->Tests["sast"]->Artifacts.Path = ""; },
       {"error while uploading the artifact for \"SAST\" assessment: artifact was not found"},
       {kPoll, kFailed},
       false,
       {kFailedTest}},
      {"empty tool id",
       [](State& s, Fakes&, const std::string&) { s.Tolvane.reset(); },
       {"{prefix}: tool id was found empty"},
       {kPoll, "update failed t1 https://tm.example tok tool=\"\" artifacts=null"},
       false,
       {kFailedTest}},
      {"scan not completed",
       [](State& s, Fakes&, const std::string&) { s.Tolvane->Completed = false; },
       {"{prefix}: scan was found unsuccessful"},
       {kPoll, kFailed}},
      {"test will not run",
       [](State&, Fakes& f, const std::string&) { f.pollAnswers = {PollOutcome::stopped}; },
       {"test for \"SAST\" assessment has entered either \"Not Run\" or \"Cancelled\" state, will "
        "not attempt artifact upload"},
       {kPoll}},
      {"digest failed",
       [](State&, Fakes& f, const std::string&) { f.md5Error = "disk gone"; },
       {"{prefix}: error while fetching file hash: disk gone"},
       {kPoll, kPoll, kFailed}},
      {"signed url request failed",
       [](State&, Fakes& f, const std::string&) { f.signedURL = goutils::Fail(Error::New("boom")); },
       {"{prefix}: error while fetching signed url from test manager service: boom"},
       {kPoll, kSigned, kPoll, kFailed}},
      {"empty signed url",
       [](State&, Fakes& f, const std::string&) { f.signedURL = services::SignedArtifact{"", "a-1"}; },
       {"{prefix}: got empty signed url from test manager service"},
       {kPoll, kSigned, kPoll, kFailed}},
      {"empty artifact id",
       [](State&, Fakes& f, const std::string&) { f.signedURL = services::SignedArtifact{"https://s", ""}; },
       {"{prefix}: got empty artifact id from test manager service"},
       {kPoll, kSigned, kPoll, kFailed}},
      {"upload failed",
       [](State&, Fakes& f, const std::string&) { f.uploadError = "quota exceeded"; },
       {"{prefix}: quota exceeded"},
       {kPoll, kSigned, kUpload, kPoll, kFailed},
       false,
       {kFailedTest}},
      {"resume failed, then failed sent",
       [](State&, Fakes& f, const std::string&) { f.resumeError = "resume refused"; },
       {"resume refused"},
       {kPoll, kSigned, kUpload, kResume, kPoll, kFailed},
       false,
       {"successfully uploaded artifact {quoted file}", kFailedTest}},
      {"failed fails too: two errors",
       [](State&, Fakes& f, const std::string&) {
         // A refused failed mark is reported next to the refused resume and doesn't replace it, so
         // both messages must appear.
         f.resumeError = "resume refused";
         f.failedError = "failed refused";
       },
       {"resume refused", "failed refused"},
       {kPoll, kSigned, kUpload, kResume, kPoll, kFailed}},
      {"failure path poll says stop",
       [](State&, Fakes& f, const std::string&) {
         // The first answer serves the upload path, the second the failure path. A test that has
         // stopped by then is left as it is, so no update follows the second poll.
         f.pollAnswers = {PollOutcome::awaited, PollOutcome::stopped};
         f.uploadError = "quota exceeded";
       },
       {"{prefix}: quota exceeded"},
       {kPoll, kSigned, kUpload, kPoll}},
      {"failure path poll undecided: not marked failed",
       [](State&, Fakes& f, const std::string&) {
         // An undecided poll is treated differently on the two paths: before the upload the
         // workflow goes on regardless, as the next row shows, but after a failure it must not
         // mark a test whose state it doesn't know.
         f.pollAnswers = {PollOutcome::awaited, PollOutcome::undecided};
         f.uploadError = "quota exceeded";
       },
       {"{prefix}: quota exceeded"},
       {kPoll, kSigned, kUpload, kPoll}},
      {"upload path poll undecided: uploaded all the same",
       [](State&, Fakes& f, const std::string&) { f.pollAnswers = {PollOutcome::undecided}; },
       {},
       {kPoll, kSigned, kUpload, kResume},
       true},
      {"exception escaping a step fails the test with its text",
       [](State&, Fakes& f, const std::string&) { f.uploadThrows = true; },
       {"{prefix}: std::bad_alloc"},
       {kPoll, kSigned, kUpload, kPoll, kFailed},
       false,
       {kFailedTest}},
      {"uploadSuccessful read as true stays true after a failure",
       [](State& s, Fakes& f, const std::string&) {
         // The flag may already be true when the state is read. A failure in this run must not
         // clear it.
         s.Quendra.Test["sast"]->Tests["sast"]->Artifacts.UploadSuccessful = true;
         f.uploadError = "quota exceeded";
       },
       {"{prefix}: quota exceeded"},
       {kPoll, kSigned, kUpload, kPoll, kFailed},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one fixture and one set of installed fakes, so requests and log lines of the
    // row before have to go first.
    fakes.Reset();
    logger->Reset();
    const std::string file = dir.Write("capture.zip", "hello\n");
    State state = BaseState();
    state.Quendra.Test["sast"] = Assessment({{"sast", Scan("t1", file)}});
    if (row.setup) row.setup(state, fakes, file);
    EXPECT_EQ(Run(state), row.wantErrors.empty() ? 0 : 1);
    std::vector<std::string> wantErrors, wantEvents;
    for (const auto& e : row.wantErrors) wantErrors.push_back(Expand(e, file));
    for (const auto& e : row.wantEvents) wantEvents.push_back(Expand(e, file));
    EXPECT_THAT(LinesOf(*logger, "ERROR"), UnorderedElementsAreArray(wantErrors));
    // The order can be compared strictly because a single test sends its requests one after
    // another. The digest runs on a thread of its own and is kept out of the events for this
    // reason.
    EXPECT_THAT(fakes.events, ElementsAreArray(wantEvents));
    EXPECT_EQ(state.Quendra.Test["sast"]->Tests["sast"]->Artifacts.UploadSuccessful,
              row.wantUploaded);
    for (const auto& line : row.wantInfo) {
      EXPECT_THAT(LinesOf(*logger, "INFO"), Contains(Expand(line, file)));
    }
  }
}

// The real poll in front of the fakes: a test reported "Not Run" is read once and nothing else
// is asked of the test manager.
TEST_F(WorkflowTest, NotRunAtTheFirstReadSendsNothingElse) {
  // Keeping the real poll means its state reads go through getTestStateFn, which the slot below
  // answers.
  InstallFakes({"poll"});
  int reads = 0;
  ScopedSlot<GetTestStateFunc> slot(getTestStateFn, [&](auto&&...) -> Result<services::TestResponse> {
    ++reads;
    return Named({"Not Run"});
  });
  State state = BaseState();
  state.Quendra.Test["sast"] = Assessment({{"sast", Scan("t1", dir.Write("f", "x"))}});
  EXPECT_EQ(Run(state), 1);
  // A single read shows that the answer ended the poll at once and that no second poll was made to
  // find out whether to mark the test failed.
  EXPECT_EQ(reads, 1);
  EXPECT_THAT(fakes.events, IsEmpty());
  EXPECT_THAT(LinesOf(*logger, "ERROR"),
              ElementsAre("test for \"SAST\" assessment has entered either \"Not Run\" or "
                          "\"Cancelled\" state, will not attempt artifact upload"));
  EXPECT_FALSE(state.Quendra.Test["sast"]->Tests["sast"]->Artifacts.UploadSuccessful);
}

// ---- the digest beside the poll ------------------------------------------------------------

// Descriptors of this process open on `path`.
int OpenDescriptorsOn(const std::string& path) {
  int n = 0;
  // Each entry under /proc/self/fd is a symbolic link to what the descriptor is open on. The
  // comparison is by path text, so `path` must be written the way the kernel reports it. Needs a
  // system with /proc.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The form with an error code gives an empty path for a descriptor closed in the meantime,
    // instead of throwing in the middle of the count.
    if (std::filesystem::read_symlink(fd.path(), ec) == path) ++n;
  }
  return n;
}

// Waits up to ten seconds for `ready`; false when it never came.
bool WaitFor(const std::function<bool()>& ready) {
  auto until = std::chrono::steady_clock::now() + 10s;
  // The condition is asked before the clock, so one that already holds returns true without any
  // sleep. It is called again and again and must be cheap and free of side effects.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The digest is made while the poll still waits, and the test manager sees the same requests
// in the same order, with the hash of the file.
TEST_F(WorkflowTest, DigestIsMadeWhileThePollWaits) {
  InstallFakes({"md5"});
  std::atomic<bool> digested{false};
  ScopedSlot<MD5HashFunc> md5(md5HashFn, [&](const std::string& path) {
    auto digest = md5Hash(path);
    // Set only after the digest is complete, so the waiting hook can't take a started digest for a
    // finished one.
    digested = true;
    return digest;
  });
  bool digestedBeforeTheAnswer = false;
  // Holds back the poll's answer until the digest is done. If the workflow began the digest only
  // after the poll, the two would wait for each other, WaitFor would give up after ten seconds and
  // the check below would fail.
  fakes.onPoll = [&] { digestedBeforeTheAnswer = WaitFor([&] { return digested.load(); }); };
  const std::string file = dir.Write("capture.zip", "hello\n");
  State state = BaseState();
  state.Quendra.Test["sast"] = Assessment({{"sast", Scan("t1", file)}});

  EXPECT_EQ(Run(state), 0);
  EXPECT_TRUE(digestedBeforeTheAnswer);
  EXPECT_THAT(fakes.events, ElementsAre(Expand(kPoll, file), Expand(kSigned, file),
                                        Expand(kUpload, file), Expand(kResume, file)));
  EXPECT_THAT(LinesOf(*logger, "INFO"),
              ElementsAre("uploading artifact for \"SAST\" assessment with id \"t1\"",
                          "Uploading artifact " + file + " for \"SAST\" assessment",
                          "Uploading Progress of \"SAST\" artifact:   7%  3/40",
                          "successfully uploaded artifact " + goutils::Quote(file),
                          "successfully resumed \"SAST\" assessment with id \"t1\""));
}

// A test that will not run ends as it always did, and the digest still under way is told to
// stop: the real digest gives up at its next read and its file is closed when the run returns.
TEST_F(WorkflowTest, TestThatWillNotRunAbandonsTheDigestAndClosesItsFile) {
  InstallFakes({"md5"});
  const std::string file = dir.Write("capture.zip", std::string(1 << 20, 'c'));
  std::atomic<bool> started{false};
  std::optional<Result<artifactDigest>> outcome;
  bool sawAbandoned = false;
  ScopedSlot<MD5HashFunc> md5(md5HashFn, [&](const std::string& path) {
    started = true;
    // Holds the digest until the workflow has given it up, and only then starts the real one. The
    // real digest therefore meets the request to stop while it still has the whole file to read.
    sawAbandoned = WaitFor(DigestAbandoned);
    auto digest = md5Hash(path);
    // A copy is kept because the run itself reports nothing about an abandoned digest. Reading it
    // below relies on Run returning only after the digest's thread has finished.
    outcome = digest;
    return digest;
  });
  fakes.pollAnswers = {PollOutcome::stopped};
  // Keeps the poll from answering before the digest has begun; otherwise the run could be over
  // with nothing left to abandon.
  fakes.onPoll = [&] { WaitFor([&] { return started.load(); }); };
  State state = BaseState();
  state.Quendra.Test["sast"] = Assessment({{"sast", Scan("t1", file)}});

  EXPECT_EQ(Run(state), 1);
  EXPECT_THAT(fakes.events, ElementsAre(Expand(kPoll, file)));
  EXPECT_THAT(LinesOf(*logger, "ERROR"),
              ElementsAre("test for \"SAST\" assessment has entered either \"Not Run\" or "
                          "\"Cancelled\" state, will not attempt artifact upload"));
  EXPECT_TRUE(sawAbandoned);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().Message(), "digest of " + file + " abandoned");
  EXPECT_EQ(OpenDescriptorsOn(file), 0);
}

// A cancelled run stops every digest, the one ahead of the poll as well as a plain one.
TEST(MD5HashTest, CancelledRunStopsTheDigest) {
  TempDir dir;
  const std::string file = dir.Write("capture.zip", std::string(1 << 20, 'c'));
  goutils::cancel::Request();
  auto digest = md5Hash(file);
  // The cancel request is seen by the whole process. It is taken back before the assertions, so
  // that one which ends the test early can't leave the following tests cancelled. The last check
  // shows that the same file can be digested again afterwards.
  goutils::cancel::Reset();
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().Message(), "digest of " + file + " abandoned");
  EXPECT_EQ(OpenDescriptorsOn(file), 0);
  EXPECT_TRUE(md5Hash(file));
}

TEST_F(WorkflowTest, UploadRetryUnitIsSettable) {
  uploadRetryTimeDuration = 5ms;
  InstallFakes();
  State state = BaseState();
  state.Quendra.Test["sast"] = Assessment({{"sast", Scan("t1", dir.Write("f", "x"))}});
  EXPECT_EQ(Run(state), 0);
  // Put back before the check, since TearDown doesn't know this setting and kUpload expects
  // 30000ms.
  uploadRetryTimeDuration = 30s;
  EXPECT_THAT(fakes.events, Contains(::testing::HasSubstr("retries=3 unit=5ms")));
}

// ---- the fan-out ----------------------------------------------------------------------------

TEST_F(WorkflowTest, ScaSignatureInAnyCaseTakesTheSignatureFlag) {
  InstallFakes();
  State state = BaseState();
  // Only the signature flag is true, so the two sca scans part ways: the signature scan is
  // uploaded and resumed, the other is refused as unsuccessful. One failure is enough for exit
  // code 1.
  state.Oxbrin->Completed = false;
  state.Oxbrin->Signature.Completed = true;
  const std::string sig = dir.Write("sig.json", "abc");
  const std::string deps = dir.Write("deps.json", "abc");
  state.Quendra.Test["SCA"] = Assessment({{"SCASignature", Scan("s1", sig)}, {"deps", Scan("s2", deps)}});
  EXPECT_EQ(Run(state), 1);

  // The run rewrites the assessment type to lower case as the key in the state, while the scan key
  // "SCASignature" keeps its spelling and is recognised in any case.
  ASSERT_EQ(state.Quendra.Test.count("sca"), 1u);
  EXPECT_EQ(state.Quendra.Test.count("SCA"), 0u);
  EXPECT_TRUE(state.Quendra.Test["sca"]->Tests["SCASignature"]->Artifacts.UploadSuccessful);
  EXPECT_FALSE(state.Quendra.Test["sca"]->Tests["deps"]->Artifacts.UploadSuccessful);
  EXPECT_THAT(LinesOf(*logger, "ERROR"),
              ElementsAre("error while uploading the artifact " + goutils::Quote(deps) +
                          " for \"SCA(deps)\" assessment: scan was found unsuccessful"));
  EXPECT_THAT(fakes.events, Contains("signedUrl https://tm.example tok sca TOOL_CAPTURE " + sig +
                                     " kAFQmDzST7DWlj99KOF/cg=="));
  EXPECT_THAT(fakes.events, Contains("update resume s1 https://tm.example tok tool=\"ox-1\" artifacts=[a-1]"));
  EXPECT_THAT(fakes.events, Contains("update failed s2 https://tm.example tok tool=\"ox-1\" artifacts=null"));
  EXPECT_THAT(LinesOf(*logger, "INFO"),
              Contains("successfully resumed \"SCA(SCASignature)\" assessment with id \"s1\""));
}

// Tests of both assessment types wait for "waiting for capture", whatever the letter case of the
// type in the state.
TEST_F(WorkflowTest, SastAndScaTestsWaitForCapture) {
  InstallFakes();
  State state = BaseState();
  state.Oxbrin->Completed = true;
  state.Quendra.Test["SAST"] = Assessment({{"sast", Scan("t1", dir.Write("a.zip", "a"))}});
  state.Quendra.Test["Sca"] = Assessment({{"deps", Scan("s2", dir.Write("b.json", "b"))}});
  EXPECT_EQ(Run(state), 0);
  EXPECT_THAT(fakes.events, Contains("poll \"waiting for capture\" t1 https://tm.example tok"));
  EXPECT_THAT(fakes.events, Contains("poll \"waiting for capture\" s2 https://tm.example tok"));
}

TEST_F(WorkflowTest, UpperAndLowerKeysOfOneAssessmentKeepOneBlock) {
  InstallFakes();
  State state = BaseState();
  state.Quendra.Test["SAST"] = Assessment({{"a", Scan("upper", dir.Write("a", "abc"))}});
  state.Quendra.Test["sast"] = Assessment({{"b", Scan("lower", dir.Write("b", "abc"))}});
  // Both blocks are held here because one of them will be gone from the state after the run.
  auto upper = state.Quendra.Test["SAST"];
  auto lower = state.Quendra.Test["sast"];
  EXPECT_EQ(Run(state), 0);

  ASSERT_EQ(state.Quendra.Test.size(), 1u);
  auto kept = state.Quendra.Test.at("sast");
  // Either block may win when the two keys fall together. The remaining checks follow whichever
  // was kept and demand that its scan alone was processed.
  EXPECT_TRUE(kept == upper || kept == lower);
  const auto& scan = *kept->Tests.begin()->second;
  EXPECT_TRUE(scan.Artifacts.UploadSuccessful);
  int resumes = 0;
  // Each comparison adds 1 or 0. The space after the id keeps an id that merely begins the same
  // way from being counted.
  for (const auto& e : fakes.events) resumes += e.starts_with("update resume " + scan.ID + " ");
  EXPECT_EQ(resumes, 1);
  EXPECT_EQ(fakes.events.size(), 4u);  // one test only: poll, signed URL, upload, resume
  EXPECT_EQ(fakes.digests.size(), 1u);
  EXPECT_THAT(LinesOf(*logger, "INFO"),
              Contains("uploading artifact for \"SAST\" assessment with id " + goutils::Quote(scan.ID)));
}

TEST_F(WorkflowTest, AbsentBlocksAndEmptyIdsOnlyWarn) {
  InstallFakes();
  State state = BaseState();
  // Covers each form of absence: no block at all, a block without tests, a scan with an empty id
  // and a scan that is null. The last two give the same warning, so it is expected twice. None of
  // them sends a request or changes the exit code.
  state.Quendra.Test["sca"] = nullptr;
  state.Quendra.Test["dast"] = Assessment({});
  state.Quendra.Test["sast"] = Assessment({{"a", Scan("", "/x")}, {"b", nullptr}});
  EXPECT_EQ(Run(state), 0);
  EXPECT_THAT(fakes.events, IsEmpty());
  EXPECT_THAT(Lines(*logger),
              UnorderedElementsAreArray(std::vector<std::string>{
                  "WARNING: no tests found for \"sca\" assessment",
                  "WARNING: no tests found for \"dast\" assessment",
                  "WARNING: found empty test id for \"SAST\" assessment, will not attempt artifact upload",
                  "WARNING: found empty test id for \"SAST\" assessment, will not attempt artifact upload",
              }));

  logger->Reset();
  // A state with nothing in it is a valid run that says nothing, not even a warning.
  State empty;
  EXPECT_EQ(Run(empty), 0);
  EXPECT_THAT(Lines(*logger), IsEmpty());
}

TEST_F(WorkflowTest, SlowTestsRunAtTheSameTime) {
  constexpr int kTests = 8;
  fakes.slowness = 200ms;
  // The real digest doesn't pause, so the slow steps of a test are the poll, the signed URL, the
  // upload and the resume.
  InstallFakes({"md5"});
  State state = BaseState();
  std::map<std::string, std::shared_ptr<assessmentScan>> tests;
  for (int i = 0; i < kTests; ++i) {
    tests["scan" + std::to_string(i)] = Scan("t" + std::to_string(i), dir.Write("f" + std::to_string(i), "x"));
  }
  state.Quendra.Test["sast"] = Assessment(tests);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(state), 0);
  auto took = std::chrono::steady_clock::now() - start;
  // Four slow slots per test: serially this would take 8 x 800 ms.
  EXPECT_LT(took, 3 * 800ms);
  for (const auto& [name, scan] : state.Quendra.Test["sast"]->Tests) {
    EXPECT_TRUE(scan->Artifacts.UploadSuccessful) << name;
  }
}

TEST_F(WorkflowTest, MoreFailuresAtOnceThanTheQueueHoldsDoNotBlock) {
  constexpr int kTests = 20;
  fakes.resumeError = "resume refused";
  fakes.failedError = "failed refused";
  // Every task waits at its first poll until all have arrived, so that all of them send at once.
  std::latch allStarted(kTests);
  std::atomic<int> firstPolls{0};
  fakes.onPoll = [&] {
    // Only the first 20 polls wait at the latch. A failing test polls a second time, and arriving
    // at a latch that has already reached zero is not allowed. No second poll can be among the
    // first 20, because nobody gets past the latch before all have come. All 20 tests must be able
    // to poll at the same time, or it never opens.
    if (firstPolls.fetch_add(1) < kTests) allStarted.arrive_and_wait();
  };
  InstallFakes();
  State state = BaseState();
  std::map<std::string, std::shared_ptr<assessmentScan>> tests;
  for (int i = 0; i < kTests; ++i) {
    tests["scan" + std::to_string(i)] = Scan("t" + std::to_string(i), dir.Write("f" + std::to_string(i), "x"));
  }
  state.Quendra.Test["sast"] = Assessment(tests);

  auto run = std::async(std::launch::async, [&] { return Run(state); });
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the fan-out is stuck";
  EXPECT_EQ(run.get(), 1);
  // Two errors for each test, the refused resume and the refused failed mark, make 40 in all.
  EXPECT_EQ(LinesOf(*logger, "ERROR").size(), 2u * kTests);
}


// The real poll in front of the fakes: the resume was applied but its answer was lost, so the
// test is running now. It must not be marked failed.
TEST_F(WorkflowTest, LostResumeAnswerLeavesARunningTestAlone) {
  fakes.resumeError = "connection reset by peer";
  InstallFakes({"poll"});
  std::atomic<int> reads{0};
  ScopedSlot<GetTestStateFunc> slot(getTestStateFn, [&](auto&&...) -> Result<services::TestResponse> {
    // The first read lets the upload go ahead. Every later one says "running", which is neither
    // the awaited state nor a stop, so the poll on the failure path stays undecided.
    return Named({reads++ == 0 ? "waiting for capture" : "running"});
  });
  State state = BaseState();
  const std::string file = dir.Write("capture.zip", "hello\n");
  state.Quendra.Test["sast"] = Assessment({{"sast", Scan("t1", file)}});
  EXPECT_EQ(Run(state), 1);
  EXPECT_THAT(fakes.events, ElementsAreArray({Expand(kSigned, file),
                                              Expand(kUpload, file), kResume}));
  // One read decides the first poll and the second poll uses up all its attempts: 1 + 10 = 11.
  EXPECT_EQ(reads, 1 + pollAttempts);
  EXPECT_THAT(LinesOf(*logger, "ERROR"), ElementsAre("connection reset by peer"));
  EXPECT_THAT(LinesOf(*logger, "WARNING"),
              ElementsAre("the test for \"SAST\" assessment with id \"t1\" was not marked failed: "
                          "it was not seen waiting for its capture"));
}

TEST_F(WorkflowTest, ExceptionInOneTestFailsThatTestOnly) {
  InstallFakes();
  // Copies the fake that is in the slot now, before this wrapper takes its place. Looking up
  // uploadFn inside the call would find the wrapper itself and never end.
  ScopedSlot<UploadFunc> throwing(uploadFn, [next = uploadFn](apiclient::FileUploader& up) {
    auto& impl = dynamic_cast<apiclient::fileUploader&>(up);
    // Thrown before the call is passed on, so the upload of "big" leaves no event, while the other
    // test goes through the fake as usual.
    if (impl.file.ends_with("big")) throw std::runtime_error("answer too large to hold");
    return next(up);
  });
  State state = BaseState();
  const std::string big = dir.Write("big", "x");
  state.Quendra.Test["sast"] = Assessment({{"a", Scan("t1", big)}, {"b", Scan("t2", dir.Write("ok", "x"))}});
  EXPECT_EQ(Run(state), 1);
  EXPECT_FALSE(state.Quendra.Test["sast"]->Tests["a"]->Artifacts.UploadSuccessful);
  EXPECT_TRUE(state.Quendra.Test["sast"]->Tests["b"]->Artifacts.UploadSuccessful);
  EXPECT_THAT(LinesOf(*logger, "ERROR"),
              ElementsAre("error while uploading the artifact " + goutils::Quote(big) +
                          " for \"SAST\" assessment: answer too large to hold"));
  // An escaped exception takes the ordinary failure path: the test is still marked failed at the
  // test manager.
  EXPECT_THAT(fakes.events, Contains("update failed t1 https://tm.example tok tool=\"tool-1\" artifacts=null"));
}

TEST_F(WorkflowTest, TransfersInFlightAreBoundedAndTheRestWaitTheirTurn) {
  constexpr int kTests = 24;
  transfersInFlightLimit = 3;
  fakes.slowness = 20ms;
  InstallFakes({"poll", "md5"});  // the digests run beside the polls, outside the bound
  ScopedSlot<GetTestStateFunc> slot(getTestStateFn, [&](auto&&...) -> Result<services::TestResponse> {
    // The state read counts as a transfer here because reads made by the poll share the same bound
    // as the other requests.
    fakes.Transfer();
    return Named({"waiting for capture"});
  });
  State state = BaseState();
  std::map<std::string, std::shared_ptr<assessmentScan>> tests;
  for (int i = 0; i < kTests; ++i) {
    tests["scan" + std::to_string(i)] = Scan("t" + std::to_string(i), dir.Write("f" + std::to_string(i), "x"));
  }
  state.Quendra.Test["sast"] = Assessment(tests);
  const int code = Run(state);
  // Restored before the assertions, as TearDown doesn't reset it.
  transfersInFlightLimit = 64;
  EXPECT_EQ(code, 0);
  // Equality checks both sides: never more than 3 at once, and the limit really reached. With 24
  // tests of four transfers each, 96 calls of 20 ms, there is always enough waiting to fill it.
  EXPECT_EQ(fakes.mostBusy, 3);
  for (const auto& [name, scan] : state.Quendra.Test["sast"]->Tests) {
    EXPECT_TRUE(scan->Artifacts.UploadSuccessful) << name;
  }
}

// ---- cancelled runs -------------------------------------------------------------------------

// Each row: the real poll, the state the test manager reports before and after the cancel, and
// where the cancel comes. Blocking fakes stand for transfers in flight: they end when the run is
// cancelled, as the HTTP layer does.
TEST_F(WorkflowTest, CancelledRunFailsOnlyTestsStillWaitingForTheirCapture) {
  // Names the step that is under way when the cancel arrives. The upload and the resume block
  // until then; for the poll, the state "queued" keeps it waiting.
  enum class At { poll, upload, resume };
  struct CancelRow {
    std::string name;
    std::string stateBefore, stateAfter;
    At at;
    bool wantFailed;
  } rows[] = {
      {"mid-poll, test not waiting yet", "queued", "queued", At::poll, false},
      {"mid-poll, test waiting by the time of the clean-up", "queued", "waiting for capture", At::poll, true},
      {"mid-upload", "waiting for capture", "waiting for capture", At::upload, true},
      {"resume in flight and applied", "waiting for capture", "running", At::resume, false},
  };
  // Longer than the 2 s a row may take, so a row that is still polling passes only if the cancel
  // cuts the pause short.
  pollIntervalSeconds = std::chrono::duration<double>(5.0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    goutils::cancel::Reset();
    fakes.Reset();
    logger->Reset();
    std::vector<std::shared_ptr<void>> guards;
    // Every row puts another set of fakes on top of the last. The wrappers below are undone at the
    // end of their row, the sets themselves in TearDown.
    InstallFakes({"poll"});
    // True when the failed mark was sent while ShouldStop() said no. The clean-up must be allowed
    // to send although the run as a whole stays cancelled.
    std::atomic<bool> cancelSeenByFailed{false};
    auto blockUntilCancelled = [](std::string what) -> Error {
      // Relies on SleepFor returning false once the run is cancelled; until then it sleeps another
      // second each time.
      while (goutils::cancel::SleepFor(1s)) {
      }
      return Error::New(what + ": the run was cancelled");
    };
    ScopedSlot<GetTestStateFunc> read(getTestStateFn, [&](auto&&...) -> Result<services::TestResponse> {
      // Reads before the cancel and reads made by the clean-up see different states, which is how
      // a row lets the test move on in between.
      return Named({goutils::cancel::Requested() ? row.stateAfter : row.stateBefore});
    });
    ScopedSlot<UploadFunc> upload(uploadFn, [&, next = uploadFn](apiclient::FileUploader& up)
                                                -> Result<std::shared_ptr<apiclient::Response>> {
      if (row.at == At::upload) return goutils::Fail(blockUntilCancelled("PUT"));
      return next(up);
    });
    ScopedSlot<UpdateTestFunc> update(
        updateTestFn, [&, next = updateTestFn](const std::string& action, auto&&... rest) -> Status {
          // The resume is first handed to the fake, so it is recorded as applied, and only then
          // does its answer get lost. The test is running by the time the clean-up looks at it and
          // must not be marked failed.
          if (action == "resume" && row.at == At::resume) {
            (void)next(action, rest...);
            return goutils::Fail(blockUntilCancelled("PATCH"));
          }
          // The clean-up's requests still go out although the run is cancelled.
          if (action == "failed") cancelSeenByFailed = !goutils::cancel::ShouldStop();
          return next(action, rest...);
        });
    State state = BaseState();
    const std::string file = dir.Write("capture.zip", "hello\n");
    state.Quendra.Test["sast"] = Assessment({{"sast", Scan("t1", file)}});

    std::thread canceller([] {
      // Gives the run time to reach the step named in the row before the cancel comes.
      std::this_thread::sleep_for(100ms);
      goutils::cancel::Request();
    });
    const auto start = std::chrono::steady_clock::now();
    const int code = Run(state);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();

    EXPECT_LT(took, 2s) << "the cancelled run did not end promptly";
    // A run cancelled during the poll has logged no failed upload and ends with 0, even when the
    // clean-up marks the test failed. An upload or resume that was cut off is an error and gives
    // 1.
    EXPECT_EQ(code, row.at == At::poll ? 0 : 1);
    EXPECT_FALSE(state.Quendra.Test["sast"]->Tests["sast"]->Artifacts.UploadSuccessful);
    // Exactly one mark counts as sent, so a clean-up that repeated the request would fail the rows
    // that expect it.
    const bool sentFailed = std::count(fakes.events.begin(), fakes.events.end(), kFailed) == 1;
    EXPECT_EQ(sentFailed, row.wantFailed);
    if (row.wantFailed) {
      EXPECT_TRUE(cancelSeenByFailed);
      EXPECT_THAT(LinesOf(*logger, "INFO"), Contains(kFailedTest));
    }
  }
  goutils::cancel::Reset();
}

TEST_F(WorkflowTest, CancelledRunCleanUpIsBounded) {
  cancelCleanupBound = 300ms;
  InstallFakes({"poll"});
  // The test manager is unreachable: the clean-up can't learn whether the test waits.
  ScopedSlot<GetTestStateFunc> read(getTestStateFn, [&](auto&&...) -> Result<services::TestResponse> {
    return goutils::Fail(Error::New("connection refused"));
  });
  State state = BaseState();
  std::map<std::string, std::shared_ptr<assessmentScan>> tests;
  for (int i = 0; i < 5; ++i) {
    tests["scan" + std::to_string(i)] = Scan("t" + std::to_string(i), dir.Write("f" + std::to_string(i), "x"));
  }
  state.Quendra.Test["sast"] = Assessment(tests);
  // Requested before the run begins, so the tests have only the clean-up ahead of them.
  goutils::cancel::Request();
  const auto start = std::chrono::steady_clock::now();
  const int code = Run(state);
  const auto took = std::chrono::steady_clock::now() - start;
  goutils::cancel::Reset();
  // Put back by hand together with the cancel request above, since neither is covered by TearDown.
  cancelCleanupBound = 10s;
  EXPECT_EQ(code, 0);
  // The fixture's poll interval is zero, so ten quick reads would be over far sooner. The lower
  // limit shows that the clean-up keeps asking until its time is used up.
  EXPECT_GE(took, 300ms);
  // Five tests with 300 ms each would take 1500 ms one after another, so staying below that shows
  // that the bound holds for all of them together.
  EXPECT_LT(took, 1500ms);
  EXPECT_THAT(fakes.events, IsEmpty());
  // One warning for each of the five tests, since none could be seen waiting for its capture and
  // so none was marked failed.
  EXPECT_EQ(LinesOf(*logger, "WARNING").size(), 5u);
}

}  // namespace
}  // namespace uploader
