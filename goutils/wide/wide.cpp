/*
 * Converts between UTF-8 and UTF-16 one code point at a time, leaving the UTF-8 side to the
 * unicode helpers. Malformed input is replaced, not reported, so such text does not survive a
 * round trip.
 */
#include "goutils/wide/wide.h"

#include "goutils/unicode/unicode.h"

namespace goutils::wide {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}

std::u16string ToUTF16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    size_t size = 0;
    int32_t rune = unicode::DecodeRune(utf8, size);
    if (rune == unicode::kInvalid) rune = kReplacement;
    utf8.remove_prefix(size);
    // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, whose top bits give 0xD83D
    // and low ten bits 0xDE00.
    if (rune >= 0x10000) {
      rune -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (rune >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (rune & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(rune));
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t unit = utf16[i];
    char32_t rune = unit;
    // The length check comes before the look at the next unit, so a high surrogate at the end
    // falls through to the replacement.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      rune = 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      rune = kReplacement;
    }
    unicode::AppendRune(out, static_cast<int32_t>(rune));
  }
  return out;
}

#ifdef _WIN32
// Narrow reads the wchar_t buffer as char16_t, which needs equal sizes.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring Widen(std::string_view utf8) {
  std::u16string s = ToUTF16(utf8);
  return std::wstring(s.begin(), s.end());
}

std::string Narrow(std::wstring_view text) {
  return FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
#endif

}  // namespace goutils::wide
