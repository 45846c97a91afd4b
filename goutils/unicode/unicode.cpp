/*
 * Walks UTF-8 text one code point at a time with utf8proc. DecodeRune gives the code point and its
 * length, and the mapping and comparing loops cut that length off the front until the text is used
 * up. Invalid bytes advance by one, so the loops always end.
 */
#include "goutils/unicode/unicode.h"

#include <utf8proc.h>

namespace goutils::unicode {

int32_t DecodeRune(std::string_view s, size_t& size) {
  utf8proc_int32_t rune = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &rune);
  // Empty input also lands here with size 1, so callers check for empty text before they cut the
  // prefix.
  if (n <= 0 || rune < 0) {
    size = 1;
    return kInvalid;
  }
  size = static_cast<size_t>(n);
  return rune;
}

void AppendRune(std::string& out, int32_t rune) {
  utf8proc_uint8_t buf[4];
  // Four bytes hold the longest UTF-8 form. A value outside Unicode's range encodes to length 0
  // and appends nothing.
  utf8proc_ssize_t n = utf8proc_encode_char(rune, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

namespace {
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  // Only a first guess: a mapped character can take more or fewer bytes than the original.
  out.reserve(s.size());
  while (!s.empty()) {
    size_t size = 0;
    int32_t r = DecodeRune(s, size);
    if (r == kInvalid) {
      out.push_back(s[0]);
    } else {
      AppendRune(out, map(r));
    }
    s.remove_prefix(size);
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, utf8proc_tolower); }

std::string ToUpper(std::string_view s) { return MapRunes(s, utf8proc_toupper); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    size_t na = 0, nb = 0;
    int32_t ra = DecodeRune(a, na);
    int32_t rb = DecodeRune(b, nb);
    if (ra == kInvalid || rb == kInvalid) {
      // An invalid byte matches only the same invalid byte, never a valid character.
      if (ra != rb || a[0] != b[0]) return false;
    } else if (ra != rb && utf8proc_tolower(ra) != utf8proc_tolower(rb) &&
               utf8proc_toupper(ra) != utf8proc_toupper(rb)) {
      return false;
    }
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  // Leftover text means a difference: "sast" against "sas" ends with "t" remaining.
  return a.empty() && b.empty();
}

bool IsPrint(int32_t rune) {
  if (rune == ' ') return true;
  switch (utf8proc_category(rune)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Control characters, unassigned code points and separators other than the ASCII space end up
    // here.
    default:
      return false;
  }
}

}  // namespace goutils::unicode
