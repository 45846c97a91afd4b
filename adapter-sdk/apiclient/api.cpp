/*
 * Turns a declarative request into an HTTP exchange and the answer into typed data. DoReq drives
 * it: buildRequest joins the URL, query, headers and encoded body are added, the loop sends until
 * the retry policy stops, and the answer is decoded by the media type that ParseMediaType
 * extracts. New fills in the client before DoReq runs, and DoReq only reads it. Between attempts
 * the order is fixed: wait, check for cancellation, rewind the body, send. Failures travel back as
 * values, with the response attached once the loop has accepted one.
 */
#include "adapter-sdk/apiclient/api.h"

#include <cstring>

#include "adapter-sdk/apiclient/decode.h"
#include "adapter-sdk/apiclient/defaults.h"
#include "adapter-sdk/apiclient/duration.h"
#include "adapter-sdk/apiclient/encode.h"
#include "goutils/cancel/cancel.h"
#include "goutils/log/exported.h"

namespace apiclient {

using goutils::Error;
using goutils::Fail;
using goutils::Result;
using goutils::Status;
using goutils::reflect::Ref;
using goutils::reflect::Value;

// Ends early when the run is cancelled; DoReq then stops instead of sending again.
std::function<void(std::chrono::nanoseconds)> retrySleepFunc = [](std::chrono::nanoseconds d) {
  goutils::cancel::SleepFor(d);
};

const std::set<std::string, std::less<>>& undecodedMediaTypes() {
  static const std::set<std::string, std::less<>> types = {"application/zip",
                                                           "application/octet-stream"};
  return types;
}

namespace {

// The media-type tables are built while the process starts, before any request.
[[maybe_unused]] const bool tablesBuilt =
    (undecodedMediaTypes(), responseDecoders(), requestBodyEncoders(), true);

bool IsMediaTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits the leading token off `s`.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsMediaTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  return {s.substr(0, n), s.substr(n)};
}

// A token or a quoted string; an empty value with `rest` unchanged means none was there.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [token, rest] = ConsumeToken(v);
    return {std::string(token), rest};
  }
  // The scan starts behind the opening quote. A backslash takes the next character literally, so
  // an escaped quote does not end the value. A line break or a missing closing quote gives the
  // same result as no value at all.
  std::string value;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {value, v.substr(i + 1)};
    if (c == '\\' && i + 1 < v.size()) {
      value.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return {"", v};
    value.push_back(c);
  }
  return {"", v};  // no closing quote
}

bool HasBody(const RequestBody& body) {
  if (const auto* v = std::get_if<Value>(&body)) return static_cast<bool>(*v);
  if (const auto* s = std::get_if<std::shared_ptr<ReadStream>>(&body)) return *s != nullptr;
  return false;
}

}  // namespace

Result<std::string> ParseMediaType(std::string_view v) {
  std::string_view base = v.substr(0, v.find(';'));
  std::string mediaType(TrimSpace(base));
  for (char& c : mediaType) {
    if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Both views point into mediaType, so it must not change from here on. A type without a slash is
  // accepted: "text" gives "text", while "text/" fails.
  auto [type, afterType] = ConsumeToken(mediaType);
  if (type.empty()) return Fail(Error::New("mime: no media type"));
  if (!afterType.empty()) {
    if (afterType[0] != '/') return Fail(Error::New("mime: expected slash after first token"));
    auto [subtype, afterSubtype] = ConsumeToken(afterType.substr(1));
    if (subtype.empty()) return Fail(Error::New("mime: expected token after slash"));
    if (!afterSubtype.empty()) {
      return Fail(Error::New("mime: unexpected content after media subtype"));
    }
  }

  std::set<std::string> seen;
  // Each pass takes one parameter off the front: "; a=1; b=2" leaves "; b=2" after the first. A
  // pass that takes nothing must break or fail, or the loop would not end.
  std::string_view params = v.substr(base.size());
  while (!params.empty()) {
    params = TrimLeftSpace(params);
    if (params.empty()) break;
    // ; name = value
    std::string_view rest = params;
    bool ok = false;
    if (rest[0] == ';') {
      rest = TrimLeftSpace(rest.substr(1));
      auto [name, afterName] = ConsumeToken(rest);
      afterName = TrimLeftSpace(afterName);
      if (!name.empty() && !afterName.empty() && afterName[0] == '=') {
        std::string_view valueText = TrimLeftSpace(afterName.substr(1));
        auto [value, afterValue] = ConsumeValue(valueText);
        // Tells an empty quoted value from an absent one. For a="" two characters are consumed, so
        // the rest differs and the parameter counts; for a= nothing is consumed and it is
        // rejected.
        if (!(value.empty() && afterValue == valueText)) {
          std::string key(name);
          for (char& c : key) {
            if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          }
          // Names are compared in lower case, so Charset and charset in one header are duplicates.
          if (!seen.insert(key).second) {
            return Fail(Error::New("mime: duplicate parameter name"));
          }
          params = afterValue;
          ok = true;
        }
      }
    }
    if (!ok) {
      if (TrimSpace(params) == ";") break;  // a trailing semicolon is tolerated
      return Fail(Error::New("mime: invalid media parameter"));
    }
  }
  return mediaType;
}

Status trySeekStart(ReadStream* body) {
  // The cast looks at the stream's real type, so a stream takes part by deriving from
  // SeekableStream. A null body also gives nullptr and fails the same way.
  auto* seekable = dynamic_cast<SeekableStream*>(body);
  if (seekable == nullptr) {
    return Fail(Error::New("Request body must be seekable in order for request to be retryable"));
  }
  return seekable->SeekStart();
}

Status parseRequestBody(Request& req) {
  if (!req.body) return {};
  return trySeekStart(req.body.get());
}

Result<std::shared_ptr<APIClientImpl>> New(std::string service, std::string_view baseURL,
                                           const std::vector<APIClientOption>& options) {
  auto base = ParseURL(baseURL);
  if (!base) {
    return Fail(base.error().Wrapf("Provided base URL {} is not valid", RedactURL(baseURL)));
  }
  auto client = std::make_shared<APIClient>();
  client->Service = std::move(service);
  client->BaseURL = std::move(*base);
  // The defaults go in before the options run, so an option can replace them and can already read
  // Service and BaseURL.
  client->RetryPolicy = std::make_shared<NeverRetryPolicy>();
  client->HTTPClient = DefaultHTTPClient();
  for (const auto& option : options) {
    if (option) option(*client);
  }
  return std::shared_ptr<APIClientImpl>(std::move(client));
}

Result<Request> APIClient::buildRequest(const RequestMeta& meta) const {
  auto ref = ParseURL(meta.Path);
  if (!ref) {
    return Fail(ref.error().Wrapf("{}: provided URL path {} is not valid", meta.Description,
                                  RedactURL(meta.Path)));
  }
  // The join works on the encoded paths, so that an escaped "/" or "?" inside a segment stays
  // part of it.
  std::string basePath = BaseURL.EscapedPath();
  std::string refPath = ref->EscapedPath();
  // Only the path of the reference is replaced, so its query, and a host if it names one, still
  // count in ResolveReference.
  if (auto st = ref->SetPath(JoinPath({basePath, refPath})); !st) {
    return Fail(st.error().Wrapf("{}: provided URL path {} is not valid", meta.Description,
                                 RedactURL(meta.Path)));
  }
  URL full = BaseURL.ResolveReference(*ref);

  std::shared_ptr<ReadStream> body;
  if (HasBody(meta.BodyContent) && meta.DisableEncoding) {
    const auto* stream = std::get_if<std::shared_ptr<ReadStream>>(&meta.BodyContent);
    if (stream == nullptr) {
      return Fail(
          Error::Newf("{}: the body content must be a readable stream when encoding is disabled",
                      meta.Description));
    }
    body = *stream;
  }
  return NewRequest(meta.Method, full.String(), std::move(body));
}

DoReqResult APIClient::DoReq(const RequestMeta& meta, Ref result, Ref errResult) {
  auto built = buildRequest(meta);
  if (!built) return {nullptr, built.error()};
  Request req = std::move(*built);

  // The URL is rebuilt only when there are parameters. Otherwise the query of Path goes out as
  // written, for example with %7e still escaped.
  if (!meta.QueryParams.empty()) {
    auto url = ParseURL(req.url);
    if (!url) return {nullptr, url.error()};
    QueryValues query = ParseQuery(url->rawQuery);
    for (const auto& [key, value] : meta.QueryParams) {
      if (const auto* one = std::get_if<std::string>(&value)) {
        // Values are appended, so a key already in the path keeps its value: a=1 in Path plus a
        // parameter a of "0" gives a=1&a=0.
        query[key].push_back(*one);
      } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
        for (const auto& v : *list) query[key].push_back(v);
      }
    }
    url->rawQuery = EncodeQuery(query);
    req.url = url->String();
  }

  // Header lines are appended, not replaced, so a Content-Type or Accept in Headers becomes one
  // more line beside those set here.
  if (!meta.MediaType.empty()) req.header.emplace_back("Content-Type", meta.MediaType);
  for (const auto& accept : meta.AcceptContentTypes) req.header.emplace_back("Accept", accept);
  for (const auto& [name, value] : meta.Headers) {
    req.header.emplace_back(CanonicalHeaderKey(name), value);
  }

  if (HasBody(meta.BodyContent) && !meta.DisableEncoding) {
    const auto* value = std::get_if<Value>(&meta.BodyContent);
    Result<std::string> bytes =
        Fail(Error::New("a stream body can't be encoded; set DisableEncoding to send it"));
    if (value != nullptr) bytes = encodeReqBody(*value, meta.MediaType);
    if (!bytes) {
      return {nullptr,
              bytes.error().Wrapf("{}: error encoding data for request", meta.Description)};
    }
    // Held once and rewound for further attempts; sent without a declared length.
    req.body = std::make_shared<BufferStream>(std::move(*bytes));
    req.contentLength = -1;
  }

  if (!HTTPClient)
    return {nullptr, Error::Newf("{}: the client has no HTTP client", meta.Description)};
  std::chrono::nanoseconds delay{0};
  Result<std::shared_ptr<Response>> outcome = Fail(Error::New("no attempt was made"));
  // Attempts count from 0 and have no limit here: the policy decides when to stop, and
  // cancellation or a failed rewind also leaves the loop. A client without a policy sends once.
  for (int attempt = 0;; ++attempt) {
    outcome = HTTPClient->Do(req);
    if (!RetryPolicy) break;
    const Response* response = outcome ? outcome->get() : nullptr;
    const Error* error = outcome ? nullptr : &outcome.error();
    auto [retry, next] = RetryPolicy->Retry(delay, attempt, response, error);
    // The returned delay overrides what the policy may have written through its reference, and is
    // what the policy gets to see at the next attempt.
    delay = next;
    if (!retry) break;
    goutils::log::Infof("Request to {} service failed", Service);
    goutils::log::Infof("Retrying request in {}", FormatDuration(delay));
    retrySleepFunc(delay);
    // The wait may have ended early, so this check comes before the body is rewound or sent again.
    // The last answer is not handed back in this case.
    if (goutils::cancel::ShouldStop()) {
      return {nullptr, Error::Newf("{}: the run was cancelled before the request was sent again",
                                   meta.Description)};
    }
    // The previous attempt has read the body, so without the rewind the next one would send only
    // what was left of it.
    if (auto st = parseRequestBody(req); !st) return {nullptr, st.error()};
  }

  if (!outcome) return {nullptr, outcome.error()};
  std::shared_ptr<Response> response = std::move(*outcome);
  if (!response) return {nullptr, Error::Newf("{}: no response", meta.Description)};
  if (response->statusCode == 204) return {response, std::nullopt};

  const std::string contentType = response->HeaderValue("Content-Type");
  if (!result) {
    return {response, Error::Newf("{}: the result argument must be a pointer to an interface",
                                  meta.Description)};
  }

  std::optional<Error> statusError;
  // A bad status is kept aside while its body is decoded into errResult, so the caller gets both
  // the error and the server's details.
  Ref target = result;
  if (response->statusCode < 200 || response->statusCode > 299) {
    statusError = Error::Newf("{}: received unexpected response status code '{}' from {}",
                              meta.Description, response->status, Service);
    target = errResult;
  }

  auto mediaType = ParseMediaType(contentType);
  if (!mediaType) {
    // The status error outranks a missing or malformed Content-Type, which would otherwise hide
    // what the server answered.
    if (statusError) return {response, statusError};
    return {response, mediaType.error().Wrapf("{}: error parsing Content-Type header in response",
                                              meta.Description)};
  }
  // Only a length of exactly zero skips decoding. An undeclared length is -1, and such a body is
  // still decoded.
  if (undecodedMediaTypes().contains(*mediaType) || response->contentLength == 0) {
    return {response, statusError};
  }
  if (auto st = decodeResp(*response, *mediaType, target); !st) {
    // The status error also outranks a body that can't be decoded; that second problem is only
    // logged.
    if (statusError) {
      goutils::log::Warn(st.error().Message());
      return {response, statusError};
    }
    return {response, st.error().Wrapf("{}: error decoding data for response", meta.Description)};
  }
  return {response, statusError};
}

}  // namespace apiclient
