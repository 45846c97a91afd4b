/*
 * Sends one local file over HTTP, either as the raw request body or inside a multipart form. The
 * setters only store settings; the file is opened once an upload runs. Both upload methods hand
 * doWithRetry a lambda that makes one attempt: it asks openBody for a fresh body, builds a request
 * around it and sends it. Three global function objects stand between these steps and their
 * default implementations so that a step can be replaced, and the stall timeout is one
 * process-wide value read whenever a client is built.
 */
#include "adapter-sdk/apiclient/upload.h"

#include <atomic>
#include <vector>

#include <curl/curl.h>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/defaults.h"
#include "adapter-sdk/apiclient/internal/upload.h"
#include "adapter-sdk/apiclient/url.h"
#include "goutils/log/exported.h"
#include "goutils/quote/quote.h"
#include "goutils/secrets/secrets.h"

namespace apiclient {

using goutils::Error;
using goutils::Fail;
using goutils::Quote;
using goutils::Result;
using goutils::Status;

namespace {

// Bytes per read in copyStream. A stream of 100000 bytes needs at least four reads, since three
// give at most 98304, plus one that returns 0.
constexpr size_t kCopyBufferSize = 32 * 1024;

// Milliseconds, 300000 by default. defaultUploadDo reads it once per client it builds, so a change
// takes effect from the next attempt.
std::atomic<int64_t> stallTimeoutMs{5 * 60 * 1000};

Result<WriteStream*> createFormFile(MultipartWriter& w, std::string_view fieldName,
                                    std::string_view fileName) {
  return w.CreateFormFile(fieldName, fileName);
}

// libcurl has no knob that can fail the way an HTTP/2 transport configuration can; what can be
// missing is HTTP/2 support in the library build itself.
Status configureHTTP2(TransportSettings& s) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The features field is a bit mask, so one bit is tested; a null info counts as no support.
  if (info == nullptr || (info->features & CURL_VERSION_HTTP2) == 0) {
    return Fail(Error::New("libcurl was built without HTTP/2 support"));
  }
  s.http2 = true;
  return {};
}

uploadSendFunc defaultUploadDo() {
  // The API client's settings, but idle connections live longer and every attempt gets
  // connections of its own.
  TransportSettings s = DefaultTransportSettings();
  s.idleConnectionTimeout = std::chrono::seconds(300);
  s.shareDefaultPool = false;
  // The upload has a watchdog of its own instead of the API's low-speed bound: a storage may
  // pause reading for a while, and only a body that stops for the whole bound is stalled.
  s.lowSpeedTime = std::chrono::seconds(0);
  s.stallTimeout = UploadStallTimeout();
  // Missing HTTP/2 costs only a warning: the flag is cleared and the upload goes on without it.
  if (auto st = configureHTTP2(s); !st) {
    goutils::log::Warnf("Configuring HTTP2 transport error: {}", st.error());
    s.http2 = false;
  }
  auto client = std::make_shared<HTTPClient>(s);
  // The function owns the client through the captured pointer, so the client lives as long as the
  // function does.
  return [client](const Request& req) { return client->Do(req); };
}

// Replaces instead of adding: lines whose canonical name equals `name` are dropped first. `name`
// is compared as given, so it must already be canonical; "content-type" would match nothing and
// the old line would stay.
void setHeader(Header& h, const std::string& name, const std::string& value) {
  std::erase_if(h, [&](const auto& line) { return CanonicalHeaderKey(line.first) == name; });
  h.emplace_back(name, value);
}

}  // namespace

// Reads until a read yields 0 bytes, the end mark, and returns the number copied. On an error the
// count is lost and dst keeps what was written before.
Result<int64_t> copyStream(WriteStream& dst, ReadStream& src) {
  std::vector<char> buf(kCopyBufferSize);
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    if (auto st = dst.Write(std::string_view(buf.data(), *n)); !st) return Fail(st.error());
    total += static_cast<int64_t>(*n);
  }
}

// Replaceable steps of an upload. They are plain globals without a lock, so do not swap one while
// another thread uploads.
std::function<Result<int64_t>(WriteStream&, ReadStream&)> copyFunc = copyStream;
std::function<Result<WriteStream*>(MultipartWriter&, std::string_view, std::string_view)>
    createFormFileFunc = createFormFile;
// Upload calls this once per attempt; an empty function as its result ends the upload with an
// error.
std::function<uploadSendFunc()> uploadDoFunc = defaultUploadDo;

void SetUploadStallTimeout(std::chrono::milliseconds timeout) { stallTimeoutMs = timeout.count(); }

std::chrono::milliseconds UploadStallTimeout() {
  return std::chrono::milliseconds(stallTimeoutMs.load());
}

// ---- fileUploader ------------------------------------------------------------------------------

fileUploader::fileUploader(std::string target, std::string path)
    : url(std::move(target)), file(std::move(path)) {
  goutils::secrets::AddURLCredentials(url);
}

std::shared_ptr<FileUploader> NewFileUploader(std::string url, std::string path) {
  return std::make_shared<fileUploader>(std::move(url), std::move(path));
}

FileUploader& fileUploader::AddHeader(std::string name, std::string value) {
  headers[std::move(name)] = std::move(value);
  return *this;
}

FileUploader& fileUploader::AddMultipart(MIMEHeader header, std::shared_ptr<ReadStream> body) {
  multiparts.push_back(multipartContent{std::move(header), std::move(body)});
  return *this;
}

FileUploader& fileUploader::AddMultipartField(std::string name, std::string value) {
  multipartFields[std::move(name)] = std::move(value);
  return *this;
}

FileUploader& fileUploader::EnableMultipart(bool enabled) {
  multipart = enabled;
  return *this;
}

FileUploader& fileUploader::SetMethod(std::string m) {
  method = std::move(m);
  return *this;
}

FileUploader& fileUploader::SetProgressLogger(ProgressLogger logger) {
  progressLogger = std::move(logger);
  return *this;
}

FileUploader& fileUploader::SetRetryCount(int count) {
  maxRetryCount = count;
  return *this;
}

FileUploader& fileUploader::SetRetryTimeDuration(std::chrono::milliseconds unit) {
  retryTimeDuration = unit;
  return *this;
}

FileUploader& fileUploader::SetExpectedFile(goutils::fsx::FileIdentity identity) {
  expectedFile = identity;
  return *this;
}

// Takes the opened stream, not the path, because the check concerns the file whose bytes will be
// sent. Without an expected identity any file passes.
goutils::Status fileUploader::checkExpectedFile(const fileStream& opened) const {
  if (expectedFile && opened.Identity() != *expectedFile) {
    return Fail(Error::Newf("{} changed after its digest was computed", file));
  }
  return {};
}

// What one attempt sends. The destructor closes the raw file, so both upload lambdas keep the
// object as a local until the send has returned.
struct fileUploader::attemptBody {
  std::shared_ptr<ReadStream> stream;
  int64_t length = -1;
  std::string contentType;           // multipart only
  std::shared_ptr<fileStream> file;  // raw only; closed when the attempt ends

  attemptBody() = default;
  // Declaring a destructor suppresses the implicit move, hence this line. A move empties `file` in
  // the source, so only the last holder closes it.
  attemptBody(attemptBody&&) = default;
  ~attemptBody() {
    if (file) file->Close();
  }
};

Result<fileUploader::attemptBody> fileUploader::openBody() {
  attemptBody b;
  if (multipart) {
    auto form = createMultipartBody();
    if (!form) return Fail(form.error().Wrap("error while creating upload request"));
    b.length = form->body->Total();
    b.stream = std::move(form->body);
    b.contentType = std::move(form->contentType);
    return b;
  }
  auto opened = newProgressReaderWithFile(file, progressLogger);
  if (!opened) return Fail(opened.error());
  b.file = opened->file;  // closed on every way out from here
  if (goutils::Status same = checkExpectedFile(*opened->file); !same) return Fail(same.error());
  b.length = opened->reader->Total();
  b.stream = std::move(opened->reader);
  b.file = std::move(opened->file);
  return b;
}

Result<std::shared_ptr<Response>> fileUploader::Upload() {
  return doWithRetry([this]() -> Result<std::shared_ptr<Response>> {
    auto body = openBody();
    if (!body) return Fail(body.error());
    auto req = NewRequest(method, url, body->stream);
    if (!req) return Fail(req.error().Wrap("error while creating upload request"));
    req->contentLength = body->length;
    // This must come before the caller's headers are added: setHeader erases lines of the same
    // name and would drop the caller's Content-Type.
    if (multipart) setHeader(req->header, "Content-Type", body->contentType);
    // Added, not set: a caller's Content-Type goes beside the form's, and two names that differ
    // only in letter case give two lines.
    for (const auto& [name, value] : headers) req->header.emplace_back(CanonicalHeaderKey(name), value);
    auto send = uploadDoFunc();
    if (!send) return Fail(Error::New("no HTTP client for the upload"));
    return send(*req);
  });
}

Result<std::shared_ptr<Response>> fileUploader::UploadWithAPIClient(
    goutils::reflect::Ref result, goutils::reflect::Ref errResult) {
  auto parts = splitURL(url);
  if (!parts) return Fail(parts.error());
  // DoReq cleans the path when it joins it to the base, but a signature covers the path as it
  // was signed: a path that cleaning would change cannot go this way.
  const std::string_view pathText =
      std::string_view(parts->second).substr(0, parts->second.find_first_of("?#"));
  // For "/bucket//key?sig=1" pathText is "/bucket//key", which cleaning would shorten to
  // "/bucket/key", so the upload is refused.
  if (JoinPath({pathText}) != pathText) {
    return Fail(Error::Newf(
        "error while splitting url: the path {} would not be sent as it is (a trailing or "
        "double slash, a dot segment)",
        Quote(pathText)));
  }
  // Unlike in Upload, one client serves all attempts.
  auto client = New("Upload", parts->first);
  if (!client) return Fail(client.error().Wrap("error while creating upload request"));
  const std::string path = parts->second;
  return doWithRetry([&, this]() -> Result<std::shared_ptr<Response>> {
    auto body = openBody();
    if (!body) return Fail(body.error());
    // Replaces the map's earlier entry, because the boundary in it must match the form built for
    // this attempt.
    if (multipart) headers["Content-Type"] = body->contentType;
    RequestMeta meta;
    meta.Description = "Upload File";
    meta.Method = method;
    meta.Path = path;
    meta.Headers = headers;
    meta.BodyContent = body->stream;
    meta.DisableEncoding = true;
    auto outcome = (*client)->DoReq(meta, result, errResult);
    // DoReq reports a bad status as an error, which ends doWithRetry at once. The response is
    // closed here since no caller receives it.
    if (outcome.error) {
      if (outcome.response) outcome.response->Close();
      return Fail(*outcome.error);
    }
    return outcome.response;
  });
}

}  // namespace apiclient
