#include "goutils/quote/quote.h"

#include <gtest/gtest.h>

namespace goutils {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"sast", R"("sast")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\art\a.zip)", R"("C:\\art\\a.zip")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"héllo wörld 日本", R"("héllo wörld 日本")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xc3", R"("a\xc3")"},  // truncated sequence
      {"\u00a0", R"("\u00a0")"},            // no-break space is not printable
      {"\u2028", R"("\u2028")"},
      {"\u200b", R"("\u200b")"},            // format character
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0001F600", "\"\U0001F600\""},     // emoji kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace goutils
