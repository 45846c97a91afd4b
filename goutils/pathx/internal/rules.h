#pragma once
// The two sets of path rules, so that each can be tested on any platform.

#include <string>
#include <string_view>

namespace goutils::pathx::internal {

struct Rules {
  std::string_view separators;  // "/" or "\\/"
  bool drives = false;          // a leading "C:" is a drive, not part of any element
};

inline constexpr Rules kPosix{"/", false};
inline constexpr Rules kWindows{"\\/", true};
/// The rules of the platform the program was built for.
extern const Rules kPlatform;

std::string BaseName(std::string_view path, const Rules& rules);

}  // namespace goutils::pathx::internal
