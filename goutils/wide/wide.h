#pragma once
// UTF-8 text to and from the UTF-16 strings of the Windows wide-character API (paths, the
// command line, the environment). Portable, so its tests run everywhere.

#include <string>
#include <string_view>

namespace goutils::wide {

/// UTF-16 form of UTF-8 text; a byte that is not part of valid UTF-8 becomes U+FFFD.
std::u16string ToUTF16(std::string_view utf8);
/// UTF-8 form of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string FromUTF16(std::u16string_view utf16);

#ifdef _WIN32
/// The same for wchar_t strings, which are UTF-16 on Windows.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view text);
#endif

}  // namespace goutils::wide
