#pragma once
// Where in the source something was made: std::source_location, or, for a compiler that lacks
// the built-in it needs (clang 14, which the fuzzing build uses), the same from the compiler's
// older built-ins.

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
namespace goutils {
using SourceLocation = std::source_location;
}  // namespace goutils
#else
namespace goutils {
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    SourceLocation at;
    at.file_ = file;
    at.function_ = function;
    at.line_ = line;
    at.column_ = column;
    return at;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
}  // namespace goutils
#endif
