/*
 * Talks to the test manager service over HTTP: reads a test's state, registers an artifact to
 * obtain a signed upload URL, and patches a test with an action. The three calls build their
 * metadata with request() and go out through send(), which turns the answer into a Status.
 * GetSignedURL and UpdateTestState share one lazily created client guarded by clientMu, while
 * GetTestState makes its own. Tokens and signed URLs are registered with goutils::secrets as they
 * come into use.
 */
#include "quendra-artifacts-uploader/services/testManager/testManager.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "adapter-sdk/apiclient/clip.h"
#include "goutils/fsx/fsx.h"
#include "goutils/log/exported.h"
#include "goutils/pathx/pathx.h"
#include "goutils/quote/quote.h"
#include "goutils/secrets/secrets.h"

namespace services {

using apiclient::APIClientImpl;
using apiclient::DoReqResult;
using apiclient::RequestMeta;
using goutils::Error;
using goutils::Result;
using goutils::Status;

// Replaceable at run time, as is doReqFn below. sharedClient calls this one while holding
// clientMu, which is not recursive, so a replacement must not call sharedTestManagerClient or
// resetTestManagerClient.
NewAPIClientFunc newAPIClientFn = [](const std::string& service, const std::string& baseURL) {
  return apiclient::New(service, baseURL);
};

DoReqFunc doReqFn = [](APIClientImpl& client, const RequestMeta& meta, reflect::Ref result,
                       reflect::Ref errResult) { return client.DoReq(meta, result, errResult); };

namespace {

constexpr const char* kService = "test manager service";
constexpr const char* kTestsMediaType = "application/vnd.tm.tests-1+json";
constexpr const char* kArtifactsMediaType = "application/vnd.tm.test-artifacts-1+json";
constexpr const char* kActionsMediaType = "application/vnd.tm.test-actions-1+json";

std::mutex clientMu;
std::shared_ptr<APIClientImpl> testManagerClient;  // guarded by clientMu

// The shared client, made with `serverURL` when there is none yet. A failed creation leaves it
// absent, so that a later call tries again.
Result<std::shared_ptr<APIClientImpl>> sharedClient(const std::string& serverURL) {
  // Held during creation too, so that two concurrent first callers cannot end up with two clients.
  std::lock_guard lock(clientMu);
  // Once a client exists, serverURL is ignored: a call with another URL still gets the first
  // client until resetTestManagerClient drops it.
  if (!testManagerClient) {
    auto created = newAPIClientFn(kService, serverURL);
    if (!created) return goutils::Fail(created.error().Wrap("error while creating http client"));
    testManagerClient = std::move(*created);
  }
  return testManagerClient;
}

std::map<std::string, std::string> accessHeaders(const std::string& accessToken) {
  goutils::secrets::Add(accessToken);
  return {{"API-Token", accessToken}, {"Authorization", "Bearer " + accessToken}};
}

RequestMeta request(std::string method, std::string path, const char* mediaType,
                    const std::string& accessToken) {
  RequestMeta meta;
  meta.Description = kService;
  meta.Method = std::move(method);
  meta.Path = std::move(path);
  meta.MediaType = mediaType;
  meta.AcceptContentTypes = {mediaType};
  meta.Headers = accessHeaders(accessToken);
  return meta;
}

// Sends the request and closes the answer's body, whatever the outcome. A failed request comes
// back with the problem detail of the answer, when it has one, after the request error.
Status send(APIClientImpl& client, const RequestMeta& meta, reflect::Ref result) {
  // Filled through the reference passed to doReqFn; Detail stays empty when the answer brings
  // none, and then the request error is returned alone.
  errorDetails problem;
  DoReqResult outcome = doReqFn(client, meta, result, reflect::RefTo(problem));
  // There may be no response at all, hence the test. Closing comes before the error check so that
  // both the success and failure paths release the body.
  if (outcome.response) outcome.response->Close();
  if (!outcome.error) return {};
  if (!problem.Detail.empty()) {
    // A problem detail of megabytes would become a log line of megabytes.
    return goutils::Fail(
        Error::New(apiclient::ClipForMessage(problem.Detail)).Wrap(outcome.error->Message()));
  }
  return goutils::Fail(*outcome.error);
}

}  // namespace

// Returns null until GetSignedURL or UpdateTestState has created the client, and again after a
// reset.
std::shared_ptr<APIClientImpl> sharedTestManagerClient() {
  std::lock_guard lock(clientMu);
  return testManagerClient;
}

// Drops just this reference: a call already holding the shared_ptr finishes with the old client,
// and the next sharedClient call creates a new one with its own URL.
void resetTestManagerClient() {
  std::lock_guard lock(clientMu);
  testManagerClient.reset();
}

// Percent-encodes each byte outside the unreserved set, so '/' (0x2F) becomes "%2F" and a two-byte
// UTF-8 character becomes two escapes.
std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: with a signed char, values from 0x80 up would be negative and c >>
  // 4 would index before kHex.
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Result<TestResponse> GetTestState(const std::string& testID, const std::string& serverURL,
                                  const std::string& accessToken) {
  // A fresh client, so serverURL takes effect on this call even when the shared client was made
  // for another address.
  auto client = newAPIClientFn(kService, serverURL);
  if (!client) return goutils::Fail(client.error().Wrap("error while creating http client"));

  RequestMeta meta = request("GET", "/api/test-manager/tests", kTestsMediaType, accessToken);
  meta.QueryParams = {{"id", testID}};
  TestResponse test;
  if (auto sent = send(**client, meta, reflect::RefTo(test)); !sent) {
    return goutils::Fail(sent.error().Wrap("error while fetching test state"));
  }
  return test;
}

Result<SignedArtifact> GetSignedURL(const std::string& serverURL, const std::string& accessToken,
                                    const std::string& assessmentType,
                                    const std::string& artifactType, const std::string& filePath,
                                    const std::string& fileHash) {
  // Done first, so an unreadable path fails before any client is made or request sent; the size
  // also goes into the body.
  auto info = goutils::fsx::Stat(filePath);
  if (!info) return goutils::Fail(info.error().Wrap("error while fetching file info"));
  const int64_t fileSize = info->size;
  goutils::log::Debugf("Artifact file size {} size: {}", goutils::Quote(filePath), fileSize);

  auto client = sharedClient(serverURL);
  if (!client) return goutils::Fail(client.error());

  RequestMeta meta =
      request("POST", "/api/test-manager/tests/artifacts", kArtifactsMediaType, accessToken);
  // Just the last path component is sent as the name: "/tmp/out/app.zip" gives "app.zip".
  meta.BodyContent = reflect::ValueOf(nlohmann::json{
      {"fileHash", fileHash},
      {"fileName", goutils::pathx::BaseName(filePath)},
      {"fileSize", fileSize},
      {"assessmentType", assessmentType},
      {"artifactType", artifactType},
  });
  artifactsResponse artifact;
  if (auto sent = send(**client, meta, reflect::RefTo(artifact)); !sent) {
    return goutils::Fail(sent.error());
  }
  // The signed URL itself grants access, so its credentials are registered before the caller
  // receives it.
  goutils::secrets::AddURLCredentials(artifact.SignedUrl);
  return SignedArtifact{artifact.SignedUrl, artifact.ArtifactId};
}

Status UpdateTestState(const std::string& action, const std::string& testID,
                       const std::string& serverURL, const std::string& accessToken,
                       const std::string& toolID,
                       const std::optional<std::vector<std::string>>& artifactIDs) {
  auto client = sharedClient(serverURL);
  if (!client) return goutils::Fail(client.error());

  // Escaping keeps the ID a single path segment: "a/b" is sent as "a%2Fb".
  RequestMeta meta = request("PATCH", "/api/test-manager/tests/" + escapePathSegment(testID),
                             kActionsMediaType, accessToken);
  // An absent artifactIDs is sent as JSON null, whereas an empty vector is sent as [], so the two
  // remain distinct on the wire.
  meta.BodyContent = reflect::ValueOf(nlohmann::json{
      {"action", action},
      {"artifacts", artifactIDs ? nlohmann::json(*artifactIDs) : nlohmann::json(nullptr)},
      {"toolId", toolID},
  });
  // Gives the decoder a target; its contents are discarded and callers see just the Status.
  testUpdateResponse updated;
  return send(**client, meta, reflect::RefTo(updated));
}

}  // namespace services
