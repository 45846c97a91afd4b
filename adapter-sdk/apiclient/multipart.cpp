/*
 * Writes a multipart form front to back onto one output stream, keeping no copy of the content.
 * CreatePart does the framing: the file and field helpers only build headers for it, and
 * WriteField then adds the value. Since the parts share that stream, starting a part or closing
 * the form first finishes the part before it. Parts must therefore be filled one after another,
 * with Close as the last call.
 */
#include "adapter-sdk/apiclient/multipart.h"

#include <array>
#include <random>

#include <fmt/format.h>

#include "goutils/quote/quote.h"

namespace apiclient {

using goutils::Error;
using goutils::Fail;
using goutils::Result;
using goutils::Status;

Status StringWriteStream::Write(std::string_view bytes) {
  bytes_.append(bytes);
  return {};
}

std::string EscapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Prints 30 random bytes as two hex digits each, which gives 60 characters. Nothing scans the
// content for the boundary, so its length and randomness are what keep it from occurring there.
std::string randomBoundary() {
  std::random_device rd;
  std::uniform_int_distribution<int> byte(0, 255);
  std::array<unsigned char, 30> bytes{};
  for (auto& b : bytes) b = static_cast<unsigned char>(byte(rd));
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

bool breaksLine(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end there
  // and only CR and LF would be found.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// The content writer of one part; it refuses writes once a later part has started or the form
// was closed, since those bytes would land in the wrong part.
class MultipartWriter::Part final : public WriteStream {
 public:
  explicit Part(WriteStream& out) : out_(out) {}
  Status Write(std::string_view bytes) override {
    if (finished_) return Fail(Error::New("multipart: can't write to finished part"));
    return out_.Write(bytes);
  }
  void Finish() { finished_ = true; }

 private:
  WriteStream& out_;
  bool finished_ = false;
};

MultipartWriter::MultipartWriter(WriteStream& out) : out_(out), boundary_(randomBoundary()) {}

// Defined here because destroying the pointers in parts_ needs the complete Part type.
MultipartWriter::~MultipartWriter() = default;

std::string MultipartWriter::FormDataContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

Result<WriteStream*> MultipartWriter::CreatePart(const MIMEHeader& header) {
  if (closed_) return Fail(Error::New("multipart: writer is closed"));
  // The whole header is checked before any state changes, so a refused one writes nothing and
  // leaves the previous part writable.
  for (const auto& [name, values] : header) {
    if (breaksLine(name)) {
      return Fail(Error::Newf("multipart: invalid header name {}", goutils::Quote(name)));
    }
    for (const auto& v : values) {
      if (breaksLine(v)) {
        return Fail(Error::Newf("multipart: invalid value of header {}", goutils::Quote(name)));
      }
    }
  }
  std::string head;
  // The CRLF ahead of a later delimiter ends the previous content without being part of it:
  // content "ab" is followed by CRLF, two dashes and the boundary. The first part has nothing to
  // end.
  if (parts_.empty()) {
    head = fmt::format("--{}\r\n", boundary_);
  } else {
    parts_.back()->Finish();
    head = fmt::format("\r\n--{}\r\n", boundary_);
  }
  for (const auto& [name, values] : header) {
    for (const auto& v : values) head += fmt::format("{}: {}\r\n", name, v);
  }
  head += "\r\n";
  // The part exists from here on, so a failed write cannot leave the previous part writable.
  parts_.push_back(std::make_unique<Part>(out_));
  if (auto st = out_.Write(head); !st) return Fail(st.error());
  // The pointer stays valid when parts_ grows, and a finished part lives as long as the writer, so
  // a late write gets an error.
  return parts_.back().get();
}

Result<WriteStream*> MultipartWriter::CreateFormFile(std::string_view fieldName,
                                                     std::string_view fileName) {
  return CreatePart({
      {"Content-Disposition", {fmt::format("form-data; name=\"{}\"; filename=\"{}\"",
                                           EscapeQuotes(fieldName), EscapeQuotes(fileName))}},
      {"Content-Type", {"application/octet-stream"}},
  });
}

Result<WriteStream*> MultipartWriter::CreateFormField(std::string_view fieldName) {
  return CreatePart(
      {{"Content-Disposition", {fmt::format("form-data; name=\"{}\"", EscapeQuotes(fieldName))}}});
}

Status MultipartWriter::WriteField(std::string_view fieldName, std::string_view value) {
  auto part = CreateFormField(fieldName);
  if (!part) return Fail(part.error());
  return (*part)->Write(value);
}

Status MultipartWriter::Close() {
  if (closed_) return Fail(Error::New("multipart: writer is closed"));
  // Set before the write, so a Close repeated after a failed write is refused.
  closed_ = true;
  if (!parts_.empty()) parts_.back()->Finish();
  return out_.Write(fmt::format("\r\n--{}--\r\n", boundary_));
}

}  // namespace apiclient
