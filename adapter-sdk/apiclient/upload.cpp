#include "adapter-sdk/apiclient/upload.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <thread>


#include <curl/curl.h>
#include <fmt/format.h>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/defaults.h"
#include "adapter-sdk/apiclient/url.h"
#include "goutils/log/exported.h"
#include "goutils/quote/quote.h"

namespace apiclient {

using goutils::Error;
using goutils::Fail;
using goutils::Quote;
using goutils::Result;
using goutils::Status;

namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;

std::atomic<int64_t> stallTimeoutMs{5 * 60 * 1000};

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

Result<WriteStream*> createFormFile(MultipartWriter& w, std::string_view fieldName,
                                    std::string_view fileName) {
  return w.CreateFormFile(fieldName, fileName);
}

// libcurl has no knob that can fail the way an HTTP/2 transport configuration can; what can be
// missing is HTTP/2 support in the library build itself.
Status configureHTTP2(TransportSettings& s) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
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
  if (auto st = configureHTTP2(s); !st) {
    goutils::log::Warnf("Configuring HTTP2 transport error: {}", st.error());
    s.http2 = false;
  }
  auto client = std::make_shared<HTTPClient>(s);
  return [client](const Request& req) { return client->Do(req); };
}

// The last element of a path, as a file part's name: no directories (and on Windows no drive).
std::string baseName(std::string_view path) {
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    path.remove_prefix(2);
  }
  constexpr std::string_view kSeparators = "\\/";
#else
  constexpr std::string_view kSeparators = "/";
#endif
  if (path.empty()) return ".";
  while (path.size() > 1 && kSeparators.find(path.back()) != std::string_view::npos) {
    path.remove_suffix(1);
  }
  if (path.size() == 1 && kSeparators.find(path[0]) != std::string_view::npos) {
    return std::string(1, path[0]);
  }
  if (auto i = path.find_last_of(kSeparators); i != std::string_view::npos) {
    path.remove_prefix(i + 1);
  }
  return std::string(path);
}

// A header set as a message shows it: map["Name":["value" ...] ...].
std::string quoteHeaderSet(const MIMEHeader& header) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : header) {
    if (!first) out += ' ';
    first = false;
    out += Quote(name) + ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ' ';
      out += Quote(values[i]);
    }
    out += ']';
  }
  return out + "]";
}

void setHeader(Header& h, const std::string& name, const std::string& value) {
  std::erase_if(h, [&](const auto& line) { return CanonicalHeaderKey(line.first) == name; });
  h.emplace_back(name, value);
}

// The values of the URL's query that are long enough to be a credential (a signature, a
// security token), raw and decoded, longest first.
std::vector<std::string> credentialLikeQueryValues(std::string_view url) {
  constexpr size_t kMinSecretLength = 8;
  std::vector<std::string> values;
  auto q = url.find('?');
  if (q == std::string_view::npos) return values;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view raw = pair.substr(eq + 1);
    if (raw.size() >= kMinSecretLength) values.emplace_back(raw);
    if (auto decoded = Unescape(raw, EscapeMode::QueryComponent);
        decoded && decoded->size() >= kMinSecretLength) {
      values.push_back(std::move(*decoded));
    }
  }
  std::sort(values.begin(), values.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return values;
}

// A storage service may echo the signature it received in its error body; the body text becomes
// an error message, so the URL's credentials are taken out of it first.
std::string withoutURLCredentials(std::string text, std::string_view url) {
  for (const auto& secret : credentialLikeQueryValues(url)) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "REDACTED");
      at += std::string_view("REDACTED").size();
    }
  }
  return text;
}

Result<std::string> readAll(ReadStream& in) {
  StringWriteStream out;
  auto n = copyStream(out, in);
  if (!n) return Fail(n.error());
  return out.Take();
}

}  // namespace

std::function<Result<int64_t>(WriteStream&, ReadStream&)> copyFunc = copyStream;
std::function<Result<WriteStream*>(MultipartWriter&, std::string_view, std::string_view)>
    createFormFileFunc = createFormFile;
std::function<uploadSendFunc()> uploadDoFunc = defaultUploadDo;

void SetUploadStallTimeout(std::chrono::milliseconds timeout) { stallTimeoutMs = timeout.count(); }

std::chrono::milliseconds UploadStallTimeout() {
  return std::chrono::milliseconds(stallTimeoutMs.load());
}

// ---- progressBuffer ----------------------------------------------------------------------------

progressBuffer::progressBuffer(ProgressLogger logger, std::shared_ptr<ReadStream> reader,
                               int64_t total, std::function<Clock::time_point()> now)
    : logger(std::move(logger)), reader(std::move(reader)), total(total), now(std::move(now)) {}

Result<size_t> progressBuffer::Read(std::span<char> buf) {
  auto n = reader->Read(buf);
  const int64_t count = n ? static_cast<int64_t>(*n) : 0;

  std::lock_guard lock(mu);
  read += count;
  const int64_t percent = total > 0 ? read * 100 / total : 100;
  const auto at = now();
  const bool report = percent - prevLogPercent >= 25 || (count > 0 && read == total) ||
                      !last || at - *last > std::chrono::seconds(30);
  if (report) {
    if (logger) {
      logger(static_cast<int>(percent), read, total);
    } else {
      goutils::log::Infof("Uploading Progress: {}%  {}/{}", percent, read, total);
    }
    last = at;
    prevLogPercent = percent;
  }
  return n;
}

std::shared_ptr<progressBuffer> newProgressReader(std::shared_ptr<ReadStream> reader,
                                                  int64_t total, ProgressLogger logger) {
  return std::make_shared<progressBuffer>(std::move(logger), std::move(reader), total);
}

// ---- fileStream --------------------------------------------------------------------------------

Result<std::shared_ptr<fileStream>> fileStream::Open(const std::string& path) {
  auto file = goutils::fsx::OpenForRead(path);
  if (!file) return Fail(file.error());
  return std::shared_ptr<fileStream>(new fileStream(std::move(*file)));
}

fileStream::~fileStream() { Close(); }

Result<size_t> fileStream::Read(std::span<char> buf) {
  std::lock_guard lock(mu_);
  return file_.Read(buf);
}

Result<int64_t> fileStream::Size() const {
  auto identity = file_.Query();
  if (!identity) return Fail(identity.error());
  return identity->size;
}

void fileStream::Close() {
  std::lock_guard lock(mu_);
  file_.Close();
}

Result<progressFile> newProgressReaderWithFile(const std::string& path, ProgressLogger logger) {
  auto file = fileStream::Open(path);
  if (!file) return Fail(file.error());
  // The size of the open file, not of whatever the path names a moment later.
  auto size = (*file)->Size();
  if (!size) return Fail(size.error());
  return progressFile{newProgressReader(*file, *size, std::move(logger)), *file};
}

// ---- fileUploader ------------------------------------------------------------------------------

fileUploader::fileUploader(std::string url, std::string file)
    : url(std::move(url)), file(std::move(file)) {}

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

Result<multipartBody> fileUploader::createMultipartBody() {
  auto opened = fileStream::Open(file);
  if (!opened) return Fail(opened.error());
  std::shared_ptr<fileStream> in = *opened;  // the last owner: closed when this returns

  StringWriteStream form;
  MultipartWriter w(form);
  auto part = createFormFileFunc(w, "file", baseName(file));
  if (!part) return Fail(part.error().Wrapf("error creating form data for file {}", file));
  if (auto n = copyFunc(**part, *in); !n) {
    return Fail(n.error().Wrapf("error copying file part for file {}", file));
  }
  for (const auto& [name, value] : multipartFields) {
    if (auto st = w.WriteField(name, value); !st) {
      return Fail(st.error().Wrapf("error writing multipart field {}", Quote(name)));
    }
  }
  for (const auto& extra : multiparts) {
    auto fail = [&](const Error& e) {
      return Fail(e.Wrapf("error creating form part for {}", quoteHeaderSet(extra.header)));
    };
    auto p = w.CreatePart(extra.header);
    if (!p) return fail(p.error());
    if (!extra.body) continue;
    // Every attempt rebuilds the form, so a body that can go back to its start is sent whole
    // each time.
    if (auto* seekable = dynamic_cast<SeekableStream*>(extra.body.get())) {
      if (auto st = seekable->SeekStart(); !st) return fail(st.error());
    }
    if (auto n = copyFunc(**p, *extra.body); !n) return fail(n.error());
  }
  (void)w.Close();

  std::string bytes = form.Take();
  const auto total = static_cast<int64_t>(bytes.size());
  return multipartBody{
      newProgressReader(std::make_shared<BufferStream>(std::move(bytes)), total, progressLogger),
      w.FormDataContentType()};
}

struct fileUploader::attemptBody {
  std::shared_ptr<ReadStream> stream;
  int64_t length = -1;
  std::string contentType;           // multipart only
  std::shared_ptr<fileStream> file;  // raw only; closed when the attempt ends

  attemptBody() = default;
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
    if (multipart) setHeader(req->header, "Content-Type", body->contentType);
    for (const auto& [name, value] : headers) {
      setHeader(req->header, CanonicalHeaderKey(name), value);
    }
    auto send = uploadDoFunc();
    if (!send) return Fail(Error::New("no HTTP client for the upload"));
    return send(*req);
  });
}

Result<std::shared_ptr<Response>> fileUploader::doWithRetry(const uploadAttempt& attempt) {
  for (int n = 0;;) {
    auto outcome = attempt();
    if (!outcome) return Fail(outcome.error());
    std::shared_ptr<Response> resp = *outcome;
    if (!resp) return Fail(Error::New("the upload attempt returned no response"));
    if (resp->statusCode == 200) return resp;

    Result<std::string> text = resp->body ? readAll(*resp->body) : std::string();
    resp->Close();
    if (!text) return Fail(text.error().Wrap("error reading error response from upload failure"));

    const int status = resp->statusCode;
    const bool retryable = status == 429 || status == 502 || status == 503 || status == 504;
    if (retryable && n < maxRetryCount) {
      ++n;
      std::this_thread::sleep_for(retryTimeDuration * n);
      goutils::log::Warnf("retrying uploading file {}: returned status code {}", Quote(file),
                          status);
      continue;
    }
    return Fail(Error::New(withoutURLCredentials(std::move(*text), url)));
  }
}

Result<std::pair<std::string, std::string>> splitURL(std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error().Wrap("error while parsing url"));
  if (parsed->path.empty()) return std::pair<std::string, std::string>{"", std::string(url)};
  // The path is taken where the parser found it, after the scheme and the authority: a search
  // for its text could match inside the authority ("http://b/b").
  size_t begin = parsed->scheme.empty() ? 0 : parsed->scheme.size() + 1;
  std::string_view rest = url.substr(begin);
  if (rest.starts_with("//") && (!parsed->scheme.empty() || !rest.starts_with("///"))) {
    begin = std::min(url.size(), url.find_first_of("/?#", begin + 2));
  }
  std::string_view tail = url.substr(begin);
  const bool literal = tail.starts_with(parsed->path) &&
                       (tail.size() == parsed->path.size() || tail[parsed->path.size()] == '?' ||
                        tail[parsed->path.size()] == '#');
  if (!literal) {
    return Fail(Error::Newf(
        "error while splitting url: the path {} is not written literally in the url",
        Quote(parsed->path)));
  }
  return std::pair<std::string, std::string>{std::string(url.substr(0, begin)), std::string(tail)};
}

Result<std::shared_ptr<Response>> fileUploader::UploadWithAPIClient(
    goutils::reflect::Ref result, goutils::reflect::Ref errResult) {
  auto parts = splitURL(url);
  if (!parts) return Fail(parts.error());
  auto client = New("Upload", parts->first);
  if (!client) return Fail(client.error().Wrap("error while creating upload request"));
  const std::string path = parts->second;
  return doWithRetry([&, this]() -> Result<std::shared_ptr<Response>> {
    auto body = openBody();
    if (!body) return Fail(body.error());
    if (multipart) headers["Content-Type"] = body->contentType;
    RequestMeta meta;
    meta.Description = "Upload File";
    meta.Method = method;
    meta.Path = path;
    meta.Headers = headers;
    meta.BodyContent = body->stream;
    meta.DisableEncoding = true;
    auto outcome = (*client)->DoReq(meta, result, errResult);
    if (outcome.error) {
      if (outcome.response) outcome.response->Close();
      return Fail(*outcome.error);
    }
    return outcome.response;
  });
}

}  // namespace apiclient
