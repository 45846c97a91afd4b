#pragma once
// The parts of the file uploader that its tests reach: the progress stream, the file stream, the
// uploader's state and its steps, the URL split and the replaceable operations.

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
#include "adapter-sdk/apiclient/upload.h"
#include "goutils/errors/errors.h"
#include "goutils/fsx/fsx.h"
#include "goutils/reflect/reflect.h"

namespace apiclient {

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

  progressBuffer(ProgressLogger onProgress, std::shared_ptr<ReadStream> source, int64_t totalBytes,
                 std::function<Clock::time_point()> clock = Clock::now);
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

/// A regular file open for reading ("<path> is not a regular file" for a FIFO, device or folder,
/// found without blocking). Error messages name the path: "open <path>: <reason>".
class fileStream final : public ReadStream {
 public:
  static goutils::Result<std::shared_ptr<fileStream>> Open(const std::string& path);
  /// Identity of the file when it was opened.
  const goutils::fsx::FileIdentity& Identity() const { return file_.Identity(); }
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
  fileUploader(std::string target, std::string path);

  FileUploader& AddHeader(std::string name, std::string value) override;
  FileUploader& AddMultipart(MIMEHeader header, std::shared_ptr<ReadStream> body) override;
  FileUploader& AddMultipartField(std::string name, std::string value) override;
  FileUploader& EnableMultipart(bool enabled) override;
  FileUploader& SetMethod(std::string method) override;
  FileUploader& SetProgressLogger(ProgressLogger logger) override;
  FileUploader& SetRetryCount(int count) override;
  FileUploader& SetRetryTimeDuration(std::chrono::milliseconds unit) override;
  FileUploader& SetExpectedFile(goutils::fsx::FileIdentity identity) override;
  goutils::Result<std::shared_ptr<Response>> Upload() override;
  goutils::Result<std::shared_ptr<Response>> UploadWithAPIClient(
      goutils::reflect::Ref result, goutils::reflect::Ref errResult) override;

  /// The whole form in memory: the file part "file" first, then the fields, then the extra
  /// parts in the order added.
  goutils::Result<multipartBody> createMultipartBody();
  /// Fails when `expectedFile` is set and `opened` is not that version of the file.
  goutils::Status checkExpectedFile(const fileStream& opened) const;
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
  std::optional<goutils::fsx::FileIdentity> expectedFile;

 private:
  struct attemptBody;
  goutils::Result<attemptBody> openBody();
};

/// Splits a URL into the text before its path and the text from the path on (with query and
/// fragment). A URL without a path gives an empty base and the whole text. Fails when the path
/// is not written literally (percent-encoded), since the parts could not be joined back.
goutils::Result<std::pair<std::string, std::string>> splitURL(std::string_view url);

// ---- replaceable operations, read on every use -----------------------------------------------

/// Copies `src` into `dst` until its end; the byte count (the default of `copyFunc`).
goutils::Result<int64_t> copyStream(WriteStream& dst, ReadStream& src);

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
