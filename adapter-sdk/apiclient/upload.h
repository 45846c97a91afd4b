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
#include <memory>
#include <string>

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
  /// Adds a request header; a later call with the same name replaces the value. `Upload` adds
  /// every entry to the request under the canonical form of its name, beside the headers it
  /// sets itself (so names differing only in letter case give one line each).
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
  /// Uploads only this version of the file (its identity when its digest was made): an attempt
  /// that opens another file, or the file with another size or modification time, fails before
  /// anything is sent with "<path> changed after its digest was computed". Without it any
  /// version is sent.
  virtual FileUploader& SetExpectedFile(goutils::fsx::FileIdentity identity) = 0;

  /// Uploads with a new HTTP client per attempt. Success only for status 200: the response of
  /// that attempt with its body unread. Statuses 429, 502, 503 and 504 are retried while retries
  /// are left (the wait ends early, and the upload fails, when the run is cancelled); any other
  /// status, or the last retried one, fails with the response body text as the message (its
  /// first 4 KiB, see ClipForMessage). File, request and transport errors fail at once, without
  /// retry.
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

}  // namespace apiclient
