#pragma once
// gmock matchers for our result values (`Result<T>`, `Status`, an `Error`, an optional error):
//
//   ASSERT_THAT(Load(path), IsOk());                    // on failure shows the error message
//   EXPECT_THAT(Load(path), ErrorIs("no such file"));   // a part of the message
//   EXPECT_THAT(Load(path), ErrorIs(StartsWith("open ")));

#include <gmock/gmock.h>

#include <expected>
#include <optional>
#include <regex>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "goutils/errors/errors.h"

namespace testsupport {

namespace internal {

template <class T>
const goutils::Error* ErrorOf(const std::expected<T, goutils::Error>& r) {
  return r ? nullptr : &r.error();
}
inline const goutils::Error* ErrorOf(const goutils::Error& e) { return &e; }
inline const goutils::Error* ErrorOf(const std::optional<goutils::Error>& e) {
  return e ? &*e : nullptr;
}

}  // namespace internal

class IsOkMatcher {
 public:
  using is_gtest_matcher = void;

  template <class R>
  bool MatchAndExplain(const R& r, std::ostream* os) const {
    const goutils::Error* e = internal::ErrorOf(r);
    if (e == nullptr) return true;
    if (os != nullptr) *os << "which failed with: " << e->Message();
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeds"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "fails"; }
};

class ErrorIsMatcher {
 public:
  using is_gtest_matcher = void;

  explicit ErrorIsMatcher(::testing::Matcher<const std::string&> message)
      : message_(std::move(message)) {}

  template <class R>
  bool MatchAndExplain(const R& r, std::ostream* os) const {
    const goutils::Error* e = internal::ErrorOf(r);
    if (e == nullptr) {
      if (os != nullptr) *os << "which succeeded";
      return false;
    }
    ::testing::StringMatchResultListener inner;
    const bool matched = message_.MatchAndExplain(e->Message(), &inner);
    if (os != nullptr) {
      *os << "whose error is \"" << e->Message() << "\"";
      if (!inner.str().empty()) *os << ", " << inner.str();
    }
    return matched;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "fails with an error whose message ";
    message_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "succeeds, or fails with an error whose message ";
    message_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> message_;
};

inline IsOkMatcher IsOk() { return {}; }

/// A failure whose message contains `m` (a string) or matches `m` (a string matcher).
template <class M>
ErrorIsMatcher ErrorIs(M&& m) {
  if constexpr (std::is_convertible_v<M, std::string_view>) {
    return ErrorIsMatcher(::testing::HasSubstr(std::string(std::string_view(m))));
  } else {
    return ErrorIsMatcher(::testing::SafeMatcherCast<const std::string&>(std::forward<M>(m)));
  }
}

}  // namespace testsupport

namespace testsupport {

/// The whole text matches the ECMAScript regular expression `pattern`. gtest's own regular
/// expressions are POSIX ones on Linux and a reduced dialect on Windows; this is the same on both.
MATCHER_P(MatchesPattern, pattern, "matches the regular expression \"" + std::string(pattern) + "\"") {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace testsupport

namespace goutils {

// How gtest shows our values in a failed assertion.
inline void PrintTo(const Error& e, std::ostream* os) { *os << "error \"" << e.Message() << "\""; }
template <class T>
void PrintTo(const std::expected<T, Error>& r, std::ostream* os) {
  if (r) {
    *os << "a success";
  } else {
    PrintTo(r.error(), os);
  }
}

}  // namespace goutils
