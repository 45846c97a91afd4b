#pragma once
// Client of the Quendra test manager service: read a test's state, register an artifact and get
// its signed upload URL, send an action to a test. Safe to call from many threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter-sdk/apiclient/api.h"
#include "goutils/errors/errors.h"
#include "goutils/reflect/reflect.h"

namespace services {

namespace reflect = goutils::reflect;

// ---- answers of the service (decoded only; members the records don't name are ignored) ------

struct TestState {
  std::string Name;
  std::string Message;
  int64_t Progress = 0;
  bool Error = false;
  std::vector<nlohmann::json> Operations;
  static void Describe(reflect::RecordBuilder<TestState>& r) {
    r.Name("services.TestState")
        .Field("Name", &TestState::Name, R"(json:"name")")
        .Field("Message", &TestState::Message, R"(json:"message")")
        .Field("Progress", &TestState::Progress, R"(json:"progress")")
        .Field("Error", &TestState::Error, R"(json:"error")")
        .Field("Operations", &TestState::Operations, R"(json:"operations")");
  }
};

struct TestData {
  std::string Id;
  TestState State;
  static void Describe(reflect::RecordBuilder<TestData>& r) {
    r.Name("services.TestData")
        .Field("Id", &TestData::Id, R"(json:"id")")
        .Field("State", &TestData::State, R"(json:"state")");
  }
};

struct TestResponse {
  std::vector<TestData> Items;
  static void Describe(reflect::RecordBuilder<TestResponse>& r) {
    r.Name("services.TestResponse").Field("Items", &TestResponse::Items, R"(json:"_items")");
  }
};

struct artifactsResponse {
  std::string ArtifactId;
  std::string SignedUrl;
  static void Describe(reflect::RecordBuilder<artifactsResponse>& r) {
    r.Name("services.artifactsResponse")
        .Field("ArtifactId", &artifactsResponse::ArtifactId, R"(json:"artifactId")")
        .Field("SignedUrl", &artifactsResponse::SignedUrl, R"(json:"signedUrl")");
  }
};

struct testUpdateResponse {
  std::string Id;
  TestState State;
  static void Describe(reflect::RecordBuilder<testUpdateResponse>& r) {
    r.Name("services.testUpdateResponse")
        .Field("Id", &testUpdateResponse::Id, R"(json:"id")")
        .Field("State", &testUpdateResponse::State, R"(json:"state")");
  }
};

/// A problem body of a failed request; only `Detail` is used.
struct errorDetails {
  std::string Title;
  int64_t Status = 0;
  std::string Detail;
  static void Describe(reflect::RecordBuilder<errorDetails>& r) {
    r.Name("services.errorDetails")
        .Field("Title", &errorDetails::Title, R"(json:"title")")
        .Field("Status", &errorDetails::Status, R"(json:"status")")
        .Field("Detail", &errorDetails::Detail, R"(json:"detail")");
  }
};

/// What `GetSignedURL` hands back; either member may be empty.
struct SignedArtifact {
  std::string SignedURL;
  std::string ArtifactID;
};

// ---- operations ------------------------------------------------------------------------------

/// The test's state record, read with a client made for this call alone.
goutils::Result<TestResponse> GetTestState(const std::string& testID, const std::string& serverURL,
                                           const std::string& accessToken);

/// Registers the artifact file at `filePath` (its name and size) for an upload and returns the
/// signed URL and the artifact id. Fails before sending when the file can't be examined.
goutils::Result<SignedArtifact> GetSignedURL(const std::string& serverURL,
                                             const std::string& accessToken,
                                             const std::string& assessmentType,
                                             const std::string& artifactType,
                                             const std::string& filePath,
                                             const std::string& fileHash);

/// Sends `action` ("resume", "failed") to the test. Absent `artifactIDs` go out as null.
goutils::Status UpdateTestState(const std::string& action, const std::string& testID,
                                const std::string& serverURL, const std::string& accessToken,
                                const std::string& toolID,
                                const std::optional<std::vector<std::string>>& artifactIDs);

// ---- replaceable operations and the shared client --------------------------------------------

/// Makes an API client for the service name and base URL (default: `apiclient::New` without
/// options, so requests are never retried).
using NewAPIClientFunc = std::function<goutils::Result<std::shared_ptr<apiclient::APIClientImpl>>(
    const std::string& service, const std::string& baseURL)>;
/// Performs one request on the given client (default: the client's own `DoReq`).
using DoReqFunc = std::function<apiclient::DoReqResult(
    apiclient::APIClientImpl& client, const apiclient::RequestMeta& meta,
    reflect::Ref result, reflect::Ref errResult)>;

extern NewAPIClientFunc newAPIClientFn;
extern DoReqFunc doReqFn;

/// The client shared by `GetSignedURL` and `UpdateTestState`: made by the first of them with
/// that call's server URL and kept for the rest of the process. Null until then.
std::shared_ptr<apiclient::APIClientImpl> sharedTestManagerClient();
/// Forgets the shared client, so that the next call makes a new one (tests).
void resetTestManagerClient();

/// Percent-encodes `s` as one URL path segment: only RFC 3986 unreserved characters stay.
std::string escapePathSegment(std::string_view s);

}  // namespace services
