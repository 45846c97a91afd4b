#include "adapter-sdk/apiclient/duration.h"

#include <algorithm>
#include <cstdint>

namespace apiclient {
namespace {

// Appends the `prec` fraction digits of `v` (reversed, trailing zeros dropped, with the point
// when any digit is left) and returns what remains above the fraction.
uint64_t AppendFractionReversed(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void AppendIntReversed(std::string& rev, uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  std::string rev;  // built from the end
  if (u < 1'000'000'000) {
    int prec;
    rev.push_back('s');
    if (u < 1'000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" (U+00B5), reversed bytes
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = AppendFractionReversed(rev, u, prec);
    AppendIntReversed(rev, u);
  } else {
    rev.push_back('s');
    u = AppendFractionReversed(rev, u, 9);
    AppendIntReversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendIntReversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendIntReversed(rev, u);
      }
    }
  }
  if (negative) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

}  // namespace apiclient
