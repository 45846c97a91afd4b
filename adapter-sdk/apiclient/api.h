#pragma once
// The client of the platform's REST services.
//
// One `APIClient` stands for one service. A caller describes a request in a `RequestMeta` and
// calls `DoReq`, which resolves the path against the base URL, sets the headers, encodes the
// body by media type, sends it (again, as the retry policy decides), checks the status and
// decodes the answer into the result target, or a failed answer into the error target. Every
// failure comes back as an error value whose message begins with the request's description.
//
//   auto client = New("test manager service", serverURL);
//   RequestMeta meta{.Description = "test manager service", .Method = "GET",
//                    .Path = "/api/test-manager/tests", ...};
//   auto [response, error] = (*client)->DoReq(meta, RefTo(result), RefTo(problem));
//
// `DoReq` may run on many threads at once on one client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/retry_policy.h"
#include "adapter-sdk/apiclient/url.h"
#include "goutils/errors/errors.h"
#include "goutils/reflect/reflect.h"

namespace apiclient {

/// A query parameter: a string or a list of strings; the other kinds are left out of the query.
using QueryValue = std::variant<std::string, std::vector<std::string>, int64_t, double, bool>;

/// No body, a value to encode by media type, or (with `DisableEncoding`) a stream sent as it is.
using RequestBody =
    std::variant<std::monostate, goutils::reflect::Value, std::shared_ptr<ReadStream>>;

/// One request, described declaratively. `DoReq` changes nothing in it.
struct RequestMeta {
  /// The first text of every error message of the request.
  std::string Description{};
  std::string Method{};
  /// A URL reference resolved against the base URL: a path, optionally with a query.
  std::string Path{};
  /// Extra header values, added under the canonical form of the name after all others.
  std::map<std::string, std::string> Headers{};
  /// When not empty: the Content-Type header and the key of the body encoder.
  std::string MediaType{};
  /// One Accept header line per entry, in order.
  std::vector<std::string> AcceptContentTypes{};
  std::map<std::string, QueryValue> QueryParams{};
  RequestBody BodyContent{};
  bool DisableEncoding = false;
};

/// The outcome of `DoReq`: the response whenever the server answered (also with an error), and
/// the error, if any. The caller owns the response.
struct DoReqResult {
  std::shared_ptr<Response> response;
  std::optional<goutils::Error> error;
};

class APIClientImpl {
 public:
  virtual ~APIClientImpl() = default;
  /// Sends the request and decodes the answer into `result` (2xx) or `errResult` (any other
  /// status); `result` must be present unless the answer is 204.
  virtual DoReqResult DoReq(const RequestMeta& meta, goutils::reflect::Ref result,
                            goutils::reflect::Ref errResult) = 0;
};

class APIClient final : public APIClientImpl {
 public:
  /// Display name of the service, in log lines and the status error.
  std::string Service;
  URL BaseURL;
  std::shared_ptr<RetryStrategy> RetryPolicy;
  std::shared_ptr<apiclient::HTTPClient> HTTPClient;

  DoReqResult DoReq(const RequestMeta& meta, goutils::reflect::Ref result,
                    goutils::reflect::Ref errResult) override;

  /// The request of `meta` before query parameters, headers and an encoded body are added: the
  /// method, the URL (`Path` joined to the base URL's path and resolved against it) and, with
  /// `DisableEncoding`, the body stream.
  goutils::Result<Request> buildRequest(const RequestMeta& meta) const;
};

/// Changes a new client before `New` hands it out (for example its retry policy).
using APIClientOption = std::function<void(APIClient&)>;

/// A client of `service` at `baseURL` that never retries and uses `DefaultHTTPClient()`, changed
/// by the options in order (empty ones skipped). A base URL that doesn't parse fails with
/// "Provided base URL %v is not valid".
goutils::Result<std::shared_ptr<APIClientImpl>> New(
    std::string service, std::string_view baseURL,
    const std::vector<APIClientOption>& options = {});

/// Response media types whose bodies are never decoded but left to the caller.
const std::set<std::string, std::less<>>& undecodedMediaTypes();

/// The media type of a Content-Type value: type and subtype in lower case, parameters checked
/// and dropped ("Text/HTML; charset=utf-8" gives "text/html").
goutils::Result<std::string> ParseMediaType(std::string_view contentType);

/// Goes back to the start of a request body before a further attempt; a stream that can't seek
/// fails with "Request body must be seekable in order for request to be retryable".
goutils::Status trySeekStart(ReadStream* body);
/// Rewinds the request's body (`trySeekStart`), when it has one.
goutils::Status parseRequestBody(Request& req);

/// Waits between attempts (ends early when the run is cancelled); process-wide, replaceable
/// (tests put a recorder in its place).
extern std::function<void(std::chrono::nanoseconds)> retrySleepFunc;

}  // namespace apiclient
