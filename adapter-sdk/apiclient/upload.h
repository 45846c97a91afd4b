#pragma once
// The file uploader: sends one local file to one URL (a signed storage URL), as the raw request
// body or inside a multipart form, retrying throttling and gateway answers and reporting
// progress.
//
//   auto up = NewFileUploader(signedURL, path);
//   up->SetRetryCount(3).SetRetryTimeDuration(std::chrono::seconds(30)).SetProgressLogger(cb);
//   auto resp = up->Upload();
//
// Raw mode streams the file from disk and declares its length (the size when the file is
// opened); a file that turns out shorter or longer fails the attempt. Multipart mode builds the
// whole form in memory per attempt and declares its length. Every attempt reopens the file (or
// rebuilds the form) and uses a new HTTP client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/multipart.h"
#include "goutils/errors/errors.h"
#include "goutils/fsx/fsx.h"
#include "goutils/reflect/reflect.h"

namespace apiclient {

/// Progress of one attempt: percent (0 to 100), bytes read so far, total bytes. It may be called
/// on a thread of the HTTP client rather than the caller's, so it must be safe to call there.
using ProgressLogger = std::function<void(int percent, int64_t read, int64_t total)>;

class FileUploader {
 public:
  virtual ~FileUploader() = default;

  // The setters check nothing and return the uploader itself, so calls chain.
  /// Adds a request header; a later call with the same name replaces the value.
  virtual FileUploader& AddHeader(std::string name, std::string value) = 0;
  /// Appends an extra form part (multipart mode); its body is read once per attempt, so a body
  /// that is not seekable is sent whole only by the first attempt.
  virtual FileUploader& AddMultipart(MIMEHeader header, std::shared_ptr<ReadStream> body) = 0;
  /// Sets a plain form field (multipart mode); a later call with the same name replaces it.
  virtual FileUploader& AddMultipartField(std::string name, std::string value) = 0;
  virtual FileUploader& EnableMultipart(bool enabled) = 0;
  virtual FileUploader& SetMethod(std::string method) = 0;
  /// Without a callback progress goes to info log lines.
  virtual FileUploader& SetProgressLogger(ProgressLogger logger) = 0;
  /// Number of retries after the first attempt.
  virtual FileUploader& SetRetryCount(int count) = 0;
  /// Unit of the wait before a retry: retry k waits k units.
  virtual FileUploader& SetRetryTimeDuration(std::chrono::milliseconds unit) = 0;

  /// Uploads with a new HTTP client per attempt. Success only for status 200: the response of
  /// that attempt with its body unread. Statuses 429, 502, 503 and 504 are retried while retries
  /// are left; any other status, or the last retried one, fails with the response body text as
  /// the message. File, request and transport errors fail at once, without retry.
  virtual goutils::Result<std::shared_ptr<Response>> Upload() = 0;
  /// Uploads through `DoReq` of a new API client whose base URL is the part of the URL before
  /// its path; `result` must be present. Any status outside 200 to 299 ends the upload at once
  /// with the API client's status error. Fails before sending when the URL's path is
  /// percent-encoded (the URL cannot be split without changing it).
  virtual goutils::Result<std::shared_ptr<Response>> UploadWithAPIClient(
      goutils::reflect::Ref result, goutils::reflect::Ref errResult) = 0;
};

/// An uploader of the file at `path` to `url` (used verbatim) with method "PUT", raw body,
/// 3 retries and a 30-second wait unit.
std::shared_ptr<FileUploader> NewFileUploader(std::string url, std::string path);

/// The no-progress watchdog of the uploads' HTTP clients: an attempt fails when no byte moved
/// for this long (it stands in for HTTP/2 health-check pings, which libcurl does not send).
/// Default 5 minutes.
void SetUploadStallTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds UploadStallTimeout();

// ---- the parts of the uploader, reachable for tests ------------------------------------------

struct multipartContent {
  MIMEHeader header;
  std::shared_ptr<ReadStream> body;
};

/// A stream that counts what passes through it and reports progress: at the first read, when
/// the percentage grew by 25 points since the last report, at the read that completes `total`,
/// and at the first read more than 30 s after the last report. With `total` 0 the percentage
/// is 100 (an empty file reports 100% at its first read).
class progressBuffer final : public ReadStream {
 public:
  using Clock = std::chrono::steady_clock;

  progressBuffer(ProgressLogger logger, std::shared_ptr<ReadStream> reader, int64_t total,
                 std::function<Clock::time_point()> now = Clock::now);
  goutils::Result<size_t> Read(std::span<char> buf) override;
  int64_t Total() const { return total; }

 private:
  ProgressLogger logger;
  std::shared_ptr<ReadStream> reader;
  int64_t total = 0;
  int64_t read = 0;
  std::optional<Clock::time_point> last;  // absent: never reported
  int64_t prevLogPercent = 0;
  std::function<Clock::time_point()> now;
  std::mutex mu;  // the HTTP client may read from a thread of its own
};

/// A file open for reading. Error messages name the path: "open <path>: <reason>".
class fileStream final : public ReadStream {
 public:
  static goutils::Result<std::shared_ptr<fileStream>> Open(const std::string& path);
  ~fileStream() override;
  goutils::Result<size_t> Read(std::span<char> buf) override;
  /// Size of the open file.
  goutils::Result<int64_t> Size() const;
  void Close();

 private:
  explicit fileStream(goutils::fsx::File file) : file_(std::move(file)) {}
  goutils::fsx::File file_;
  std::mutex mu_;
};

struct progressFile {
  std::shared_ptr<progressBuffer> reader;
  std::shared_ptr<fileStream> file;  // the caller closes it when the attempt ends
};

/// Opens `path` and wraps it in a `progressBuffer` whose total is the size of the open file.
goutils::Result<progressFile> newProgressReaderWithFile(const std::string& path,
                                                        ProgressLogger logger);
std::shared_ptr<progressBuffer> newProgressReader(std::shared_ptr<ReadStream> reader,
                                                  int64_t total, ProgressLogger logger);

struct multipartBody {
  std::shared_ptr<progressBuffer> body;
  std::string contentType;
};

using uploadAttempt = std::function<goutils::Result<std::shared_ptr<Response>>()>;

class fileUploader final : public FileUploader {
 public:
  fileUploader(std::string url, std::string file);

  FileUploader& AddHeader(std::string name, std::string value) override;
  FileUploader& AddMultipart(MIMEHeader header, std::shared_ptr<ReadStream> body) override;
  FileUploader& AddMultipartField(std::string name, std::string value) override;
  FileUploader& EnableMultipart(bool enabled) override;
  FileUploader& SetMethod(std::string method) override;
  FileUploader& SetProgressLogger(ProgressLogger logger) override;
  FileUploader& SetRetryCount(int count) override;
  FileUploader& SetRetryTimeDuration(std::chrono::milliseconds unit) override;
  goutils::Result<std::shared_ptr<Response>> Upload() override;
  goutils::Result<std::shared_ptr<Response>> UploadWithAPIClient(
      goutils::reflect::Ref result, goutils::reflect::Ref errResult) override;

  /// The whole form in memory: the file part "file" first, then the fields, then the extra
  /// parts in the order added.
  goutils::Result<multipartBody> createMultipartBody();
  /// Runs `attempt` until it succeeds with status 200, fails, or the retries are used up.
  goutils::Result<std::shared_ptr<Response>> doWithRetry(const uploadAttempt& attempt);

  std::string url;
  std::string file;
  std::string method = "PUT";
  bool multipart = false;
  int maxRetryCount = 3;
  std::chrono::milliseconds retryTimeDuration{30'000};
  ProgressLogger progressLogger;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> multipartFields;
  std::vector<multipartContent> multiparts;

 private:
  struct attemptBody;
  goutils::Result<attemptBody> openBody();
};

/// Splits a URL into the text before its path and the text from the path on (with query and
/// fragment). A URL without a path gives an empty base and the whole text. Fails when the path
/// is not written literally (percent-encoded), since the parts could not be joined back.
goutils::Result<std::pair<std::string, std::string>> splitURL(std::string_view url);

// ---- replaceable operations, read on every use -----------------------------------------------

using uploadSendFunc = std::function<goutils::Result<std::shared_ptr<Response>>(const Request&)>;

/// Copies `src` into `dst` until its end; the byte count.
extern std::function<goutils::Result<int64_t>(WriteStream& dst, ReadStream& src)> copyFunc;
/// Starts the file part of a form (default: `MultipartWriter::CreateFormFile`).
extern std::function<goutils::Result<WriteStream*>(MultipartWriter& w, std::string_view fieldName,
                                                   std::string_view fileName)>
    createFormFileFunc;
/// Builds a new HTTP client for one attempt and returns its send operation.
extern std::function<uploadSendFunc()> uploadDoFunc;

}  // namespace apiclient
