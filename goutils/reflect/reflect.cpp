#include "goutils/reflect/reflect.h"

namespace goutils::reflect {

std::optional<std::string> FieldDesc::Lookup(std::string_view key) const {
  // The annotation is a list of key:"value" pairs separated by blanks.
  std::string_view s = tag;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    s.remove_prefix(i);
    if (s.empty()) break;
    i = 0;
    while (i < s.size() && s[i] > ' ' && s[i] != ':' && s[i] != '"' && s[i] != 0x7f) ++i;
    if (i == 0 || i + 1 >= s.size() || s[i] != ':' || s[i + 1] != '"') break;
    std::string_view entry = s.substr(0, i);
    s.remove_prefix(i + 1);
    // Find the closing quote, honouring backslash escapes.
    i = 1;
    std::string value;
    bool closed = false;
    for (; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        value.push_back(s[++i]);
      } else if (s[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(s[i]);
      }
    }
    if (!closed) break;
    if (entry == key) return value;
    s.remove_prefix(i + 1);
  }
  return std::nullopt;
}

const MethodDesc* TypeDesc::FindMethod(std::string_view name, bool viaPointer) const {
  for (const auto& m : methods)
    if (m.name == name) return &m;
  if (viaPointer)
    for (const auto& m : ptrMethods)
      if (m.name == name) return &m;
  return nullptr;
}

}  // namespace goutils::reflect
