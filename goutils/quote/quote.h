#pragma once
// Quoting of names and paths in messages: double quotes with backslash escapes.

#include <string>
#include <string_view>

namespace goutils {

/// `s` in double quotes. `"` and `\` are escaped with a backslash, \a \b \f \n \r \t \v use
/// their short escapes, other characters that are not printable are written as \xNN, \uNNNN
/// or \UNNNNNNNN, and every byte that is not valid UTF-8 as \xNN. Printable Unicode is kept.
std::string Quote(std::string_view s);

}  // namespace goutils
