#pragma once
// Helpers on maps with string keys.

#include <map>
#include <string>

#include "goutils/unicode/unicode.h"

namespace goutils::mapx {

/// A new map holding every value of `m` under its lower-cased key (full Unicode lower-casing).
/// When two keys lower-case to the same text, the value of the key that sorts first is kept.
/// `m` itself is not changed.
template <class V, class Compare, class Alloc>
std::map<std::string, V, Compare, Alloc> LowerStringKeys(
    const std::map<std::string, V, Compare, Alloc>& m) {
  std::map<std::string, V, Compare, Alloc> out;
  for (const auto& [key, value] : m) out.try_emplace(unicode::ToLower(key), value);
  return out;
}

/// The same for a map that may be absent: an absent map gives an empty map.
template <class V, class Compare, class Alloc>
std::map<std::string, V, Compare, Alloc> LowerStringKeys(
    const std::map<std::string, V, Compare, Alloc>* m) {
  if (m == nullptr) return {};
  return LowerStringKeys(*m);
}

}  // namespace goutils::mapx
