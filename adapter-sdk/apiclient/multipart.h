#pragma once
// A multipart/form-data writer (RFC 7578): parts separated by a random boundary, CRLF line ends.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/errors/errors.h"

namespace apiclient {

/// A sink for bytes. `Write` takes all of `bytes` or fails.
class WriteStream {
 public:
  virtual ~WriteStream() = default;
  virtual goutils::Status Write(std::string_view bytes) = 0;
};

/// Appends everything written to a string it owns.
class StringWriteStream final : public WriteStream {
 public:
  goutils::Status Write(std::string_view bytes) override;
  const std::string& Bytes() const { return bytes_; }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

/// Header lines of one part: name to its values. Lines go out in ascending name order, the
/// values of one name in list order.
using MIMEHeader = std::map<std::string, std::vector<std::string>>;

/// `s` with every backslash and double quote escaped by a backslash, for a quoted parameter
/// value. CR and LF become %0D and %0A so that a name cannot break out of its header line.
std::string EscapeQuotes(std::string_view s);

class MultipartWriter {
 public:
  /// A writer over `out` (which must outlive it) with a random boundary of 60 hex digits.
  explicit MultipartWriter(WriteStream& out);
  MultipartWriter(const MultipartWriter&) = delete;
  MultipartWriter& operator=(const MultipartWriter&) = delete;
  ~MultipartWriter();

  const std::string& Boundary() const { return boundary_; }
  /// "multipart/form-data; boundary=" followed by the boundary.
  std::string FormDataContentType() const;

  /// Starts a new part with `header` and returns the writer of its content, which stays usable
  /// until the next part starts or the form is closed. A header name or value holding CR or LF
  /// is refused.
  goutils::Result<WriteStream*> CreatePart(const MIMEHeader& header);
  /// A file part: Content-Disposition form-data with name and filename, then Content-Type
  /// application/octet-stream.
  goutils::Result<WriteStream*> CreateFormFile(std::string_view fieldName,
                                               std::string_view fileName);
  /// A plain field part whose only header is Content-Disposition form-data with the name.
  goutils::Result<WriteStream*> CreateFormField(std::string_view fieldName);
  goutils::Status WriteField(std::string_view fieldName, std::string_view value);

  /// Ends the last part and writes the closing boundary; nothing can be written afterwards.
  goutils::Status Close();

 private:
  class Part;
  WriteStream& out_;
  std::string boundary_;
  std::vector<std::unique_ptr<Part>> parts_;
  bool closed_ = false;
};

}  // namespace apiclient
