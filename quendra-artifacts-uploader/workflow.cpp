#include "quendra-artifacts-uploader/workflow.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <openssl/evp.h>

#include "goutils/log/exported.h"
#include "goutils/mapx/mapx.h"
#include "goutils/quote/quote.h"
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

// The steps of one test after its error was sent: if the test manager still expects the
// capture, the test is marked failed there.
void failTest(const State& state, const std::string& awaited, const std::string& testID,
              const std::string& toolID, const std::string& display,
              goutils::chanx::BoundedQueue<Error>& errChan) {
  const auto& q = state.Quendra;
  if (!pollForTestStateChangeFn(awaited, testID, q.ServerURL, q.AccessToken)) return;
  auto failed = updateTestFn("failed", testID, q.ServerURL, q.AccessToken, toolID, std::nullopt);
  if (!failed) {
    errChan.Send(failed.error());
    return;
  }
  log::Infof("failed the test for {} assessment with id {}", Quote(display), Quote(testID));
}

// Runs the steps of one test; returns after the test succeeded or its errors were sent.
void runUpload(const State& state, const std::string& assessmentType,
               const std::string& scanType, assessmentScan& scan,
               goutils::chanx::BoundedQueue<Error>& errChan) {
  const auto& q = state.Quendra;
  const std::string display = getAssessmentTypeDisplayName(assessmentType, scanType);
  const toolDetails tool = getToolDetails(state, assessmentType, scanType);
  const std::string path = tool.artifact ? tool.artifact->Path : std::string();
  const std::string prefix = fmt::format("error while uploading the artifact {} for {} assessment",
                                         Quote(path), Quote(display));
  const std::string awaited = awaitedStateFor(assessmentType);

  auto fail = [&](Error err) {
    errChan.Send(std::move(err));
    failTest(state, awaited, scan.ID, tool.toolID, display, errChan);
  };

  if (path.empty()) {
    return fail(Error::Newf("error while uploading the artifact for {} assessment: {}",
                            Quote(display), "artifact was not found"));
  }
  if (tool.toolID.empty()) return fail(Error::Newf("{}: {}", prefix, "tool id was found empty"));
  if (!tool.completed) return fail(Error::Newf("{}: {}", prefix, "scan was found unsuccessful"));

  DigestAhead digestAhead(path);  // hashes the artifact while the poll waits
  if (!pollForTestStateChangeFn(awaited, scan.ID, q.ServerURL, q.AccessToken)) {
    errChan.Send(Error::Newf(
        "test for {} assessment has entered either \"Not Run\" or \"Cancelled\" state, will not "
        "attempt artifact upload",
        Quote(display)));
    return;
  }

  auto digest = digestAhead.Take();
  if (!digest) {
    return fail(Error::Newf("{}: {}: {}", prefix, "error while fetching file hash",
                            digest.error().Message()));
  }
  const std::string fileHash = base64Encode(digest->md5.data(), digest->md5.size());

  auto signedArtifact =
      getSignedURLFn(q.ServerURL, q.AccessToken, assessmentType, kArtifactType, path, fileHash);
  if (!signedArtifact) {
    return fail(signedArtifact.error().Wrapf(
        "{}: {}", prefix, "error while fetching signed url from test manager service"));
  }
  if (signedArtifact->SignedURL.empty()) {
    return fail(Error::Newf("{}: {}", prefix, "got empty signed url from test manager service"));
  }
  if (signedArtifact->ArtifactID.empty()) {
    return fail(Error::Newf("{}: {}", prefix, "got empty artifact id from test manager service"));
  }

  auto fileUploader = apiclient::NewFileUploader(signedArtifact->SignedURL, path);
  fileUploader->SetRetryCount(kUploadRetryCount)
      .SetRetryTimeDuration(uploadRetryTimeDuration)
      .SetProgressLogger([display](int percent, int64_t read, int64_t total) {
        log::Infof("Uploading Progress of {} artifact: {:3d}%  {}/{}", Quote(display), percent,
                   read, total);
      });

  log::Infof("Uploading artifact {} for {} assessment", path, Quote(display));
  auto uploaded = uploadFn(*fileUploader);
  if (!uploaded) return fail(uploaded.error().Wrap(prefix));
  if (*uploaded) (*uploaded)->Close();
  log::Infof("successfully uploaded artifact {}", Quote(path));

  auto resumed = updateTestFn("resume", scan.ID, q.ServerURL, q.AccessToken, tool.toolID,
                              std::vector<std::string>{signedArtifact->ArtifactID});
  if (!resumed) return fail(resumed.error());

  log::Infof("successfully resumed {} assessment with id {}", Quote(display), Quote(scan.ID));
  scan.Artifacts.UploadSuccessful = true;
}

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

bool pollForTestStateChange(const std::string& awaitedState, const std::string& testID,
                            const std::string& serverURL, const std::string& accessToken) {
  for (int attempt = 0; attempt < pollAttempts; ++attempt) {
    auto test = getTestStateFn(testID, serverURL, accessToken);
    if (test && !test->Items.empty()) {
      const std::string name = unicode::ToLower(test->Items.front().State.Name);
      if (name == "not run" || name == "cancelled") return false;
      if (name == awaitedState) return true;
    }
    std::this_thread::sleep_for(pollIntervalSeconds);
  }
  // A test that never showed a decisive state is taken as ready rather than stopped.
  return true;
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
  runUpload(state, assessmentType, scanType, scan, errChan);
}

int uploadArtifacts(sdk::SDKState<State>& /*sdkState*/, State& state) {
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
