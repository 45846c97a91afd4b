#include "goutils/quote/quote.h"

#include <fmt/format.h>

#include "goutils/unicode/unicode.h"

namespace goutils {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    size_t size = 0;
    int32_t r = unicode::DecodeRune(s, size);
    if (r == unicode::kInvalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (unicode::IsPrint(r)) {
      out.append(s.substr(0, size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7f) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    s.remove_prefix(size);
  }
  out.push_back('"');
  return out;
}

}  // namespace goutils
