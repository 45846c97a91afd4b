#include "quendra-artifacts-uploader/workflow.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <openssl/evp.h>

#include "goutils/cancel/cancel.h"
#include "goutils/log/exported.h"
#include "goutils/mapx/mapx.h"
#include "goutils/quote/quote.h"
#include "goutils/secrets/secrets.h"
#include "goutils/unicode/unicode.h"
#include "quendra-artifacts-uploader/digest_ahead.h"

namespace uploader {

using goutils::Error;
using goutils::Quote;
using goutils::Result;
using goutils::Status;
namespace log = goutils::log;
namespace unicode = goutils::unicode;

int pollAttempts = 10;
std::chrono::duration<double> pollIntervalSeconds{3.0};
std::chrono::milliseconds uploadRetryTimeDuration{std::chrono::seconds(30)};
int transfersInFlightLimit = 64;
std::chrono::milliseconds cancelCleanupBound{std::chrono::seconds(10)};

PollFunc pollForTestStateChangeFn = pollForTestStateChange;
GetTestStateFunc getTestStateFn = services::GetTestState;
MD5HashFunc md5HashFn = md5Hash;
GetSignedURLFunc getSignedURLFn = services::GetSignedURL;
UploadFunc uploadFn = [](apiclient::FileUploader& uploader) { return uploader.Upload(); };
UpdateTestFunc updateTestFn = updateTest;

namespace {

constexpr int kErrorQueueCapacity = 6;
constexpr const char* kArtifactType = "TOOL_CAPTURE";
constexpr int kUploadRetryCount = 3;

std::string awaitedStateFor(const std::string& assessmentType) {
  const auto& states = awaitedTestStates();
  auto it = states.find(unicode::ToLower(assessmentType));
  return it == states.end() ? std::string() : it->second;
}

// The process-wide bound on transfers in flight. A waiting test gives up its turn when the run
// is cancelled (inside a clean-up scope: when its deadline passes).
class transferSlots {
 public:
  bool Acquire() {
    std::unique_lock lock(mu_);
    while (inFlight_ >= std::max(transfersInFlightLimit, 1)) {
      if (goutils::cancel::ShouldStop()) return false;
      // Cancellation sets a flag without notifying: look at it on a short tick.
      freed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    ++inFlight_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      --inFlight_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int inFlight_ = 0;
};

transferSlots& slots() {
  static transferSlots s;
  return s;
}

Error cancelledError() { return Error::New("the run was cancelled"); }

// Runs `step` while holding one of the transfer slots; the run's cancellation while waiting for
// a slot is the step's error.
template <class Step>
auto inFlight(Step&& step) -> decltype(step()) {
  if (!slots().Acquire()) return goutils::Fail(cancelledError());
  struct Releaser {
    ~Releaser() { slots().Release(); }
  } releaser;
  return step();
}

// The clean-up deadline of a cancelled run, set by the first test that notices the cancel.
std::mutex cleanupMu;
std::optional<std::chrono::steady_clock::time_point> cleanupDeadline;

std::chrono::steady_clock::time_point cancelCleanupDeadline() {
  std::lock_guard lock(cleanupMu);
  if (!cleanupDeadline) cleanupDeadline = std::chrono::steady_clock::now() + cancelCleanupBound;
  return *cleanupDeadline;
}

// One read of the test's state: the first listed test's state name in lower case, nullopt when
// the read failed or listed no test (logged at debug level, so that --debug shows why a poll
// went on).
std::optional<std::string> readTestState(const std::string& testID, const std::string& serverURL,
                                         const std::string& accessToken) {
  auto test = inFlight([&] { return getTestStateFn(testID, serverURL, accessToken); });
  if (!test) {
    log::Debugf("reading the state of test {} failed: {}", Quote(testID), test.error().Message());
    return std::nullopt;
  }
  if (test->Items.empty()) {
    log::Debugf("reading the state of test {}: the answer lists no test", Quote(testID));
    return std::nullopt;
  }
  return unicode::ToLower(test->Items.front().State.Name);
}

// One test's context and the ways it ends.
class testRun {
 public:
  testRun(const State& state, const std::string& assessmentType, const std::string& scanType,
          assessmentScan& scan, goutils::chanx::BoundedQueue<Error>& errChan)
      : state_(state),
        assessmentType_(assessmentType),
        scan_(scan),
        errChan_(errChan),
        display_(getAssessmentTypeDisplayName(assessmentType, scanType)),
        tool_(getToolDetails(state, assessmentType, scanType)),
        path_(tool_.artifact ? tool_.artifact->Path : std::string()),
        prefix_(fmt::format("error while uploading the artifact {} for {} assessment",
                            Quote(path_), Quote(display_))),
        awaited_(awaitedStateFor(assessmentType)) {}

  // Runs the steps; an exception escaping them (std::bad_alloc from a big answer, say) fails
  // this test like any other error, and the other tests go on.
  void Run() {
    try {
      Steps();
      return;
    } catch (const std::exception& e) {
      Escaped(e.what());
    } catch (...) {
      Escaped("unknown exception");
    }
  }

 private:
  void Escaped(const char* what) noexcept {
    try {
      Fail(Error::Newf("{}: {}", prefix_, what));
    } catch (...) {
      // Even the report failed (memory is gone): the run's exit code can't show this test, but
      // the others go on and the state is still saved.
    }
  }

  void Steps() {
    const auto& q = state_.Quendra;
    if (goutils::cancel::Requested()) return FailCancelled();

    if (path_.empty()) {
      return Fail(Error::Newf("error while uploading the artifact for {} assessment: {}",
                              Quote(display_), "artifact was not found"));
    }
    // The system calls would end the path at the NUL and read another file.
    if (path_.find('\0') != std::string::npos) {
      return Fail(Error::Newf("{}: {}", prefix_, "the artifact path contains a NUL character"));
    }
    if (tool_.toolID.empty()) return Fail(Error::Newf("{}: {}", prefix_, "tool id was found empty"));
    if (!tool_.completed) {
      return Fail(Error::Newf("{}: {}", prefix_, "scan was found unsuccessful"));
    }

    DigestAhead digestAhead(path_);  // hashes the artifact while the poll waits
    switch (pollForTestStateChangeFn(awaited_, scan_.ID, q.ServerURL, q.AccessToken)) {
      case PollOutcome::stopped:
        errChan_.Send(Error::Newf(
            "test for {} assessment has entered either \"Not Run\" or \"Cancelled\" state, will "
            "not attempt artifact upload",
            Quote(display_)));
        return;
      case PollOutcome::cancelled:
        return FailCancelled();
      case PollOutcome::awaited:
      case PollOutcome::undecided:  // a test that never showed a decisive state is uploaded
        break;
    }

    auto digest = digestAhead.Take();
    if (!digest) {
      return Fail(Error::Newf("{}: {}: {}", prefix_, "error while fetching file hash",
                              digest.error().Message()));
    }
    const std::string fileHash = base64Encode(digest->md5.data(), digest->md5.size());

    auto signedArtifact = inFlight([&] {
      return getSignedURLFn(q.ServerURL, q.AccessToken, assessmentType_, kArtifactType, path_,
                            fileHash);
    });
    if (!signedArtifact) {
      return Fail(signedArtifact.error().Wrapf(
          "{}: {}", prefix_, "error while fetching signed url from test manager service"));
    }
    if (signedArtifact->SignedURL.empty()) {
      return Fail(Error::Newf("{}: {}", prefix_, "got empty signed url from test manager service"));
    }
    if (signedArtifact->ArtifactID.empty()) {
      return Fail(
          Error::Newf("{}: {}", prefix_, "got empty artifact id from test manager service"));
    }

    auto fileUploader = apiclient::NewFileUploader(signedArtifact->SignedURL, path_);
    fileUploader->SetRetryCount(kUploadRetryCount)
        .SetRetryTimeDuration(uploadRetryTimeDuration)
        .SetExpectedFile(digest->file)
        .SetProgressLogger([display = display_](int percent, int64_t read, int64_t total) {
          log::Infof("Uploading Progress of {} artifact: {:3d}%  {}/{}", Quote(display), percent,
                     read, total);
        });

    log::Infof("Uploading artifact {} for {} assessment", path_, Quote(display_));
    auto uploaded = inFlight([&] { return uploadFn(*fileUploader); });
    if (!uploaded) return Fail(uploaded.error().Wrap(prefix_));
    if (*uploaded) (*uploaded)->Close();
    log::Infof("successfully uploaded artifact {}", Quote(path_));

    auto resumed = inFlight([&] {
      return updateTestFn("resume", scan_.ID, q.ServerURL, q.AccessToken, tool_.toolID,
                          std::vector<std::string>{signedArtifact->ArtifactID});
    });
    if (!resumed) return Fail(resumed.error());

    log::Infof("successfully resumed {} assessment with id {}", Quote(display_), Quote(scan_.ID));
    scan_.Artifacts.UploadSuccessful = true;
  }

  // Sends the error; then the test is marked failed if the test manager still waits for its
  // capture. Only a test seen waiting is marked: one whose resume was applied but whose answer
  // was lost is running, and stays so.
  void Fail(Error err) {
    errChan_.Send(std::move(err));
    if (goutils::cancel::Requested()) return FailCancelled();
    const auto& q = state_.Quendra;
    switch (pollForTestStateChangeFn(awaited_, scan_.ID, q.ServerURL, q.AccessToken)) {
      case PollOutcome::awaited:
        return MarkFailed();
      case PollOutcome::cancelled:
        return FailCancelled();
      case PollOutcome::undecided:
        log::Warnf("the test for {} assessment with id {} was not marked failed: it was not seen "
                   "waiting for its capture",
                   Quote(display_), Quote(scan_.ID));
        return;
      case PollOutcome::stopped:
        return;
    }
  }

  // The clean-up of a cancelled run: within the clean-up bound, one decisive read of the test's
  // state (failed reads are tried again), and "failed" when it is still waiting for its capture.
  void FailCancelled() {
    goutils::cancel::CleanupScope scope(cancelCleanupDeadline());
    const auto& q = state_.Quendra;
    for (;;) {
      if (goutils::cancel::ShouldStop()) {
        log::Warnf("the test for {} assessment with id {} was not marked failed: the clean-up "
                   "of the cancelled run ran out of time",
                   Quote(display_), Quote(scan_.ID));
        return;
      }
      std::optional<std::string> name = readTestState(scan_.ID, q.ServerURL, q.AccessToken);
      if (name) {
        if (*name == awaited_) MarkFailed();
        return;
      }
      goutils::cancel::SleepFor(kCleanupReadPause);
    }
  }

  void MarkFailed() {
    const auto& q = state_.Quendra;
    auto failed = inFlight([&] {
      return updateTestFn("failed", scan_.ID, q.ServerURL, q.AccessToken, tool_.toolID,
                          std::nullopt);
    });
    if (!failed) {
      errChan_.Send(failed.error());
      return;
    }
    log::Infof("failed the test for {} assessment with id {}", Quote(display_), Quote(scan_.ID));
  }

  static constexpr std::chrono::milliseconds kCleanupReadPause{500};

  const State& state_;
  const std::string& assessmentType_;
  assessmentScan& scan_;
  goutils::chanx::BoundedQueue<Error>& errChan_;
  const std::string display_;
  const toolDetails tool_;
  const std::string path_;
  const std::string prefix_;
  const std::string awaited_;
};

}  // namespace

const std::map<std::string, std::string>& awaitedTestStates() {
  static const std::map<std::string, std::string> states{
      {"sca", "waiting for capture"},
      {"sast", "waiting for capture"},
  };
  return states;
}

std::string getAssessmentTypeDisplayName(const std::string& assessmentType,
                                         const std::string& scanType) {
  if (unicode::EqualFold(assessmentType, "sast")) return "SAST";
  return fmt::format("{}({})", unicode::ToUpper(assessmentType), scanType);
}

toolDetails getToolDetails(const State& state, const std::string& assessmentType,
                           const std::string& scanType) {
  toolDetails details;
  const std::string type = unicode::ToLower(assessmentType);
  if (type == "sast") {
    if (state.Tolvane) {
      details.toolID = state.Tolvane->Id;
      details.completed = state.Tolvane->Completed;
    }
  } else if (type == "sca") {
    if (state.Oxbrin) {
      details.toolID = state.Oxbrin->Id;
      details.completed = unicode::EqualFold(scanType, "scaSignature")
                              ? state.Oxbrin->Signature.Completed
                              : state.Oxbrin->Completed;
    }
  }
  auto assessment = state.Quendra.Test.find(assessmentType);
  if (assessment != state.Quendra.Test.end() && assessment->second) {
    auto test = assessment->second->Tests.find(scanType);
    if (test != assessment->second->Tests.end() && test->second) {
      details.artifact = &test->second->Artifacts;
    }
  }
  return details;
}

PollOutcome pollForTestStateChange(const std::string& awaitedState, const std::string& testID,
                                   const std::string& serverURL, const std::string& accessToken) {
  for (int attempt = 0; attempt < pollAttempts; ++attempt) {
    if (goutils::cancel::ShouldStop()) return PollOutcome::cancelled;
    if (std::optional<std::string> name = readTestState(testID, serverURL, accessToken)) {
      if (*name == "not run" || *name == "cancelled") return PollOutcome::stopped;
      if (*name == awaitedState) return PollOutcome::awaited;
    }
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(pollIntervalSeconds);
    if (!goutils::cancel::SleepFor(pause)) return PollOutcome::cancelled;
  }
  return PollOutcome::undecided;
}

Status updateTest(const std::string& action, const std::string& testID,
                  const std::string& serverURL, const std::string& accessToken,
                  const std::string& toolID,
                  const std::optional<std::vector<std::string>>& artifactIDs) {
  auto updated =
      services::UpdateTestState(action, testID, serverURL, accessToken, toolID, artifactIDs);
  if (!updated) {
    return goutils::Fail(updated.error().Wrapf("error while updating test {} with action {}",
                                               Quote(testID), Quote(action)));
  }
  return {};
}

Result<artifactDigest> md5Hash(const std::string& path) {
  Result<goutils::fsx::File> file = goutils::fsx::OpenRegularForRead(path);
  if (!file) return goutils::Fail(file.error());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return goutils::Fail(Error::New("md5: cannot initialise the digest"));
  }
  std::array<char, 64 * 1024> buf;
  int64_t digested = 0;
  for (;;) {
    if (DigestAbandoned()) return goutils::Fail(Error::Newf("digest of {} abandoned", path));
    Result<size_t> n = file->Read(buf);
    if (!n) return goutils::Fail(n.error());
    if (*n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), *n) != 1) {
      return goutils::Fail(Error::New("md5: digest update failed"));
    }
    digested += static_cast<int64_t>(*n);
  }
  // A file another step is still writing gives a digest of no version of it.
  Result<goutils::fsx::FileIdentity> after = file->Query();
  if (!after) return goutils::Fail(after.error());
  if (*after != file->Identity() || digested != file->Size()) {
    return goutils::Fail(Error::Newf("{} changed while its digest was computed", path));
  }
  artifactDigest digest{.file = file->Identity()};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.md5.data(), &len) != 1 || len != digest.md5.size()) {
    return goutils::Fail(Error::New("md5: digest final failed"));
  }
  return digest;
}

std::string base64Encode(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                          static_cast<int>(size));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

void uploadArtifact(State state, std::string assessmentType, std::string scanType,
                    assessmentScan& scan, goutils::chanx::WaitGroup& wg,
                    goutils::chanx::BoundedQueue<Error>& errChan) {
  struct DoneOnExit {
    goutils::chanx::WaitGroup& wg;
    ~DoneOnExit() { wg.Done(); }
  } done{wg};
  try {
    testRun(state, assessmentType, scanType, scan, errChan).Run();
  } catch (...) {
    // Only the context could throw here (no memory for its strings); Run catches the rest.
  }
}

int uploadArtifacts(sdk::SDKState<State>& /*sdkState*/, State& state) {
  // From here on the token is taken out of every log line and error message.
  goutils::secrets::Add(state.Quendra.AccessToken);
  {
    std::lock_guard lock(cleanupMu);
    cleanupDeadline.reset();
  }
  state.Quendra.Test = goutils::mapx::LowerStringKeys(state.Quendra.Test);

  goutils::chanx::WaitGroup wg;
  goutils::chanx::BoundedQueue<Error> errChan(kErrorQueueCapacity);

  // The closer is started before the tasks, so that a failure to start it leaves nothing
  // running; the count held here keeps it waiting until every task has been started.
  wg.Add(1);
  std::thread closer;
  try {
    closer = std::thread([&] {
      wg.Wait();
      errChan.Close();
    });
  } catch (const std::system_error& e) {
    log::Errorf("error while starting the artifact uploads: {}", e.what());
    return 1;
  }

  std::vector<std::thread> tasks;
  std::vector<Error> unstarted;  // tests whose task the system refused to start
  for (const auto& [assessmentType, assessment] : state.Quendra.Test) {
    if (!assessment || assessment->Tests.empty()) {
      log::Warnf("no tests found for {} assessment", Quote(assessmentType));
      continue;
    }
    for (const auto& [scanType, scan] : assessment->Tests) {
      const std::string display = getAssessmentTypeDisplayName(assessmentType, scanType);
      if (!scan || scan->ID.empty()) {
        log::Warnf("found empty test id for {} assessment, will not attempt artifact upload",
                   Quote(display));
        continue;
      }
      log::Infof("uploading artifact for {} assessment with id {}", Quote(display),
                 Quote(scan->ID));
      wg.Add(1);
      try {
        tasks.emplace_back(uploadArtifact, state, assessmentType, scanType, std::ref(*scan),
                           std::ref(wg), std::ref(errChan));
      } catch (const std::system_error& e) {
        wg.Done();
        unstarted.push_back(Error::Newf("error while uploading the artifact for {} assessment: {}",
                                        Quote(display), e.what()));
      }
    }
  }
  wg.Done();

  bool sawError = false;
  while (auto err = errChan.Receive()) {
    log::Error(err->Message());
    sawError = true;
  }
  closer.join();
  for (auto& task : tasks) task.join();
  for (const auto& err : unstarted) {
    log::Error(err.Message());
    sawError = true;
  }
  return sawError ? 1 : 0;
}

}  // namespace uploader
