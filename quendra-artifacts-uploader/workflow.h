#pragma once
// The upload workflow: for every test of the state, wait until the test manager is ready for
// the capture, upload the artifact file to a signed URL and resume the test.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter-sdk/apiclient/upload.h"
#include "adapter-sdk/sdk/state.h"
#include "goutils/chanx/chanx.h"
#include "goutils/errors/errors.h"
#include "goutils/fsx/fsx.h"
#include "quendra-artifacts-uploader/services/testManager/testManager.h"
#include "quendra-artifacts-uploader/state.h"

namespace uploader {

using MD5Digest = std::array<unsigned char, 16>;

/// What the digest of an artifact found: the MD5 of the file's bytes and the identity of the
/// file that was read, taken from the open file. A plain value, so the digest can be made on
/// any thread ahead of its use; the upload refuses a file whose identity differs.
struct artifactDigest {
  MD5Digest md5{};
  goutils::fsx::FileIdentity file;
};

/// The adapter body: uploads every test's artifact concurrently, logs each error and returns
/// 1 when there was any, else 0. Lower-cases the assessment-type keys of `state` and sets
/// `uploadSuccessful` of each test that was uploaded and resumed.
int uploadArtifacts(sdk::SDKState<State>& sdkState, State& state);

/// One test: checks, poll, digest, signed URL, upload, resume. On failure the test is marked
/// failed when a new poll sees it waiting for its capture; when the run is cancelled, when one
/// read (within the clean-up bound) sees it still waiting. An exception escaping a step fails
/// the test with its text. Sends its errors to `errChan` and takes itself off `wg` once, on
/// every way out.
void uploadArtifact(State state, std::string assessmentType, std::string scanType,
                    assessmentScan& scan, goutils::chanx::WaitGroup& wg,
                    goutils::chanx::BoundedQueue<goutils::Error>& errChan);

struct toolDetails {
  artifactInfo* artifact = nullptr;  // the test's record in `state`; null when not found
  std::string toolID;
  bool completed = false;
};
toolDetails getToolDetails(const State& state, const std::string& assessmentType,
                           const std::string& scanType);

/// How a poll of a test's state ended.
enum class PollOutcome {
  awaited,    // the test was seen in the awaited state
  stopped,    // "not run" or "cancelled": it never will be
  undecided,  // `pollAttempts` reads without either
  cancelled,  // the run was cancelled while polling
};

/// Reads the test's state until it is `awaitedState` or "not run" / "cancelled", at most
/// `pollAttempts` times with `pollIntervalSeconds` after each undecided read. A failed read
/// (its status or transport error) and an answer without the test are logged at debug level
/// and count as undecided. The pause ends early when the run is cancelled.
PollOutcome pollForTestStateChange(const std::string& awaitedState, const std::string& testID,
                                   const std::string& serverURL, const std::string& accessToken);

goutils::Status updateTest(const std::string& action, const std::string& testID,
                           const std::string& serverURL, const std::string& accessToken,
                           const std::string& toolID,
                           const std::optional<std::vector<std::string>>& artifactIDs);

/// The MD5 digest of the regular file's content, read as a stream, and the file's identity.
/// Fails with "<path> is not a regular file" for a FIFO, device or folder (without blocking),
/// and with "<path> changed while its digest was computed" when the file was written to while
/// it was read. Gives up with "digest of <path> abandoned" between reads once DigestAbandoned()
/// (digest_ahead.h) is true, closing the file.
goutils::Result<artifactDigest> md5Hash(const std::string& path);
/// Standard base64 with padding.
std::string base64Encode(const unsigned char* data, size_t size);

/// "SAST" for sast in any case, else "SCA(scaSignature)" style: upper-cased type, scan type.
std::string getAssessmentTypeDisplayName(const std::string& assessmentType,
                                         const std::string& scanType);

/// The state a test must reach before its upload, by lower-cased assessment type.
const std::map<std::string, std::string>& awaitedTestStates();

// ---- process-wide settings, set before the body runs -----------------------------------------

/// Number of state reads of one poll.
extern int pollAttempts;
/// Pause after each read that does not decide.
extern std::chrono::duration<double> pollIntervalSeconds;
/// Unit of the uploader's wait before a retry (retry k waits k units).
extern std::chrono::milliseconds uploadRetryTimeDuration;
/// Requests (state reads, signed URLs, uploads, test updates) and digests in flight at once;
/// the tests beyond it wait their turn. Each holds a few descriptors.
extern int transfersInFlightLimit;
/// After the run is cancelled, how long the tests have for telling the test manager: from the
/// first test that noticed, the clean-up's requests go on until this bound, then stop too.
extern std::chrono::milliseconds cancelCleanupBound;

// ---- replaceable operations ------------------------------------------------------------------

using PollFunc = std::function<PollOutcome(const std::string& awaitedState,
                                           const std::string& testID,
                                           const std::string& serverURL,
                                           const std::string& accessToken)>;
using GetTestStateFunc = std::function<goutils::Result<services::TestResponse>(
    const std::string& testID, const std::string& serverURL, const std::string& accessToken)>;
using MD5HashFunc = std::function<goutils::Result<artifactDigest>(const std::string& path)>;
using GetSignedURLFunc = std::function<goutils::Result<services::SignedArtifact>(
    const std::string& serverURL, const std::string& accessToken,
    const std::string& assessmentType, const std::string& artifactType,
    const std::string& filePath, const std::string& fileHash)>;
using UploadFunc = std::function<goutils::Result<std::shared_ptr<apiclient::Response>>(
    apiclient::FileUploader& uploader)>;
using UpdateTestFunc = std::function<goutils::Status(
    const std::string& action, const std::string& testID, const std::string& serverURL,
    const std::string& accessToken, const std::string& toolID,
    const std::optional<std::vector<std::string>>& artifactIDs)>;

extern PollFunc pollForTestStateChangeFn;
extern GetTestStateFunc getTestStateFn;
extern MD5HashFunc md5HashFn;
extern GetSignedURLFunc getSignedURLFn;
extern UploadFunc uploadFn;
extern UpdateTestFunc updateTestFn;

}  // namespace uploader
