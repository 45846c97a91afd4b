/*
 * Finds the last element of a path by cutting a drive, if the rules know drives, then trailing
 * separators, then everything up to the last separator left.
 */
#include "goutils/pathx/pathx.h"

#include "goutils/pathx/internal/rules.h"

namespace goutils::pathx {

namespace internal {

std::string BaseName(std::string_view path, const Rules& rules) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (rules.drives && path.size() >= 2 && path[1] == ':' && letter(path[0])) path.remove_prefix(2);
  auto separator = [&](char c) { return rules.separators.find(c) != std::string_view::npos; };
  // A bare "C:" is empty by now under the drive rules and gives "." just like an empty path.
  if (path.empty()) return ".";
  while (path.size() > 1 && separator(path.back())) path.remove_suffix(1);
  // The loop stops at one character, so "///" arrives here as "/" and is returned whole.
  if (path.size() == 1 && separator(path[0])) return std::string(1, path[0]);
  if (auto at = path.find_last_of(rules.separators); at != std::string_view::npos) {
    path.remove_prefix(at + 1);
  }
  return std::string(path);
}

}  // namespace internal

std::string BaseName(std::string_view path) {
  return internal::BaseName(path, internal::kPlatform);
}

}  // namespace goutils::pathx
