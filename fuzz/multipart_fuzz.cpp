// The multipart writer's header escaping: whatever the field and file names (separated by the
// first NUL), the part's header is exactly two lines and its quoted names read back as given
// (with CR and LF written as %0D and %0A). A name holding a NUL is refused.

#include <cstdint>

#include "adapter-sdk/apiclient/multipart.h"
#include "fuzz/fuzz_check.h"

namespace {

// Reads a quoted-string with backslash escapes at `s[i]` (just after the opening quote).
std::string ReadQuoted(std::string_view s, size_t& i) {
  std::string out;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else if (s[i] == '"') {
      ++i;
      return out;
    } else {
      out.push_back(s[i]);
    }
  }
  FUZZ_CHECK(false, "unterminated quoted string");
  return out;
}

std::string AsWritten(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const size_t nul = text.find('\0');
  const std::string_view field = text.substr(0, nul);
  const std::string_view file = nul == std::string_view::npos ? "" : text.substr(nul + 1);

  apiclient::StringWriteStream out;
  apiclient::MultipartWriter writer(out);
  goutils::Result<apiclient::WriteStream*> part = writer.CreateFormFile(field, file);
  if (file.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!part.has_value(), "a NUL went into a header line");
    return 0;
  }
  FUZZ_CHECK(part.has_value(), part ? "" : part.error().Message());
  FUZZ_CHECK(writer.Close().has_value(), "close failed");

  const std::string& bytes = out.Bytes();
  const std::string start = "--" + writer.Boundary() + "\r\n";
  FUZZ_CHECK(bytes.starts_with(start), bytes);
  const size_t headerEnd = bytes.find("\r\n\r\n", start.size());
  FUZZ_CHECK(headerEnd != std::string::npos, bytes);
  const std::string_view header = std::string_view(bytes).substr(start.size(), headerEnd - start.size());

  const std::string_view disposition = "Content-Disposition: form-data; name=\"";
  FUZZ_CHECK(header.starts_with(disposition), std::string(header));
  size_t i = disposition.size();
  FUZZ_CHECK(ReadQuoted(header, i) == AsWritten(field), std::string(header));
  const std::string_view fileParam = "; filename=\"";
  FUZZ_CHECK(header.substr(i).starts_with(fileParam), std::string(header));
  i += fileParam.size();
  FUZZ_CHECK(ReadQuoted(header, i) == AsWritten(file), std::string(header));
  FUZZ_CHECK(header.substr(i) == "\r\nContent-Type: application/octet-stream", std::string(header));
  return 0;
}
