#pragma once
// What a fuzz target reports when a property of its input does not hold: the message on the
// error stream, then an abort, which libFuzzer records as a crash with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond, what)                                                        \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "fuzz property failed: %s: %s\n", #cond, std::string(what).c_str()); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// The pieces of `text` between NUL bytes.
inline std::vector<std::string> SplitAtNUL(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    size_t at = text.find('\0');
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace fuzz
