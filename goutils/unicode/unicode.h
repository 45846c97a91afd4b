#pragma once
// Unicode helpers on UTF-8 text: full case mapping and decoding, with invalid bytes kept as they are.

#include <cstdint>
#include <string>
#include <string_view>

namespace goutils::unicode {

/// Every character mapped to its lower-case form; bytes that are not valid UTF-8 stay unchanged.
std::string ToLower(std::string_view s);
/// Every character mapped to its upper-case form; bytes that are not valid UTF-8 stay unchanged.
std::string ToUpper(std::string_view s);
/// Whether the two texts are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

/// Decodes one character at the front of `s`. On invalid UTF-8 returns `kInvalid` with
/// `size` 1, so that callers can treat the byte on its own.
inline constexpr int32_t kInvalid = -1;
int32_t DecodeRune(std::string_view s, size_t& size);
/// Appends the UTF-8 form of `rune`.
void AppendRune(std::string& out, int32_t rune);
/// Whether `rune` is printable: a letter, mark, number, punctuation, symbol or the ASCII space.
bool IsPrint(int32_t rune);

}  // namespace goutils::unicode
