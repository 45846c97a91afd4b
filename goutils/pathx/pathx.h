#pragma once
// File path text, by the rules of the platform the program runs on.

#include <string>
#include <string_view>

namespace goutils::pathx {

/// The last element of `path`: its name without directories and, on Windows, without the drive.
/// On Windows both "\" and "/" separate elements, elsewhere "/" only. Trailing separators are
/// dropped first; an empty path gives "." and a path of separators only gives one separator.
std::string BaseName(std::string_view path);

}  // namespace goutils::pathx
