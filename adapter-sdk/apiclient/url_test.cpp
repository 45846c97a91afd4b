#include "adapter-sdk/apiclient/url.h"

#include <gtest/gtest.h>

#include "adapter-sdk/apiclient/duration.h"
#include "testsupport/matchers.h"

namespace apiclient {
namespace {

using ::testsupport::IsOk;

TEST(ParseURLTest, ComponentsAndRoundTrip) {
  auto u = ParseURL("HTTPS://user:p%40ss@Host.example:8443/a%2Fb/c%20d?x=1&y=%7E#frag%20x");
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(u->scheme, "https");
  ASSERT_TRUE(u->user);
  EXPECT_EQ(u->user->username, "user");
  EXPECT_EQ(u->user->password, "p@ss");
  EXPECT_EQ(u->host, "Host.example:8443");
  EXPECT_EQ(u->path, "/a/b/c d");
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb/c%20d");
  EXPECT_EQ(u->rawQuery, "x=1&y=%7E");
  EXPECT_EQ(u->fragment, "frag x");
  EXPECT_EQ(u->String(), "https://user:p%40ss@Host.example:8443/a%2Fb/c%20d?x=1&y=%7E#frag%20x");

  const char* kept[] = {"api/x",      "/api/x?a=1",  "",     "https://h", "http://[::1]:80/x",
                        "mailto:x@y", "?only=query", "//h/p"};
  for (const char* text : kept) {
    auto parsed = ParseURL(text);
    ASSERT_THAT(parsed, IsOk()) << text;
    EXPECT_EQ(parsed->String(), text);
  }
}

TEST(ParseURLTest, Rejections) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://a b/x", R"(parse "http://a b/x": invalid character " " in host name)"},
      {"%zz", R"(parse "%zz": invalid URL escape "%zz")"},
      {"/p%2", R"(parse "/p%2": invalid URL escape "%2")"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      // the query of a signed URL never shows
      {"http://a b/x?sig=secret",
       R"(parse "http://a b/x?REDACTED": invalid character " " in host name)"},
  };
  for (auto [text, want] : cases) {
    auto u = ParseURL(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().Message(), want);
  }
}

TEST(ResolveReferenceTest, RFC3986Examples) {
  auto base = ParseURL("http://a/b/c/d;p?q").value();
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other/x", "https://other/x"},
  };
  for (auto [ref, want] : cases) {
    auto r = ParseURL(ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(base.ResolveReference(*r).String(), want) << ref;
  }
}

TEST(JoinPathTest, JoinsAndCleans) {
  const struct {
    std::vector<std::string_view> elems;
    const char* want;
  } cases[] = {
      {{"/prefix", "/api/x"}, "/prefix/api/x"},
      {{"", "api/x"}, "api/x"},
      {{"/prefix/", "api/x/"}, "/prefix/api/x"},
      {{"", ""}, ""},
      {{"/", ""}, "/"},
      {{"/a//b", "./c/../d"}, "/a/b/d"},
      {{"/a", "../../x"}, "/x"},
      {{"a", "../.."}, ".."},
      {{"/t", "a%2Fb"}, "/t/a%2Fb"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.elems), c.want) << c.want;
}

TEST(QueryTest, ParseAndEncode) {
  QueryValues q = ParseQuery("b=2&a=1&a=%7E&bad=%zz&semi=1;2&&c&d=x+y");
  EXPECT_EQ(q, (QueryValues{{"a", {"1", "~"}}, {"b", {"2"}}, {"c", {""}}, {"d", {"x y"}}}));
  EXPECT_EQ(EncodeQuery({{"b", {"x y"}}, {"a", {"1&2", "é"}}, {"k k", {"/?"}}}),
            "a=1%262&a=%C3%A9&b=x+y&k+k=%2F%3F");
  EXPECT_EQ(QueryEscape("AZaz09-_.~ !*'()"), "AZaz09-_.~+%21%2A%27%28%29");
  EXPECT_EQ(PathEscape("a/b?c d"), "a%2Fb%3Fc%20d");
}

TEST(FormatDurationTest, ShortNotation) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {microseconds(1) + nanoseconds(100), "1.1µs"},
      {milliseconds(500), "500ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(3) + milliseconds(4005), "2h3m4.005s"},
      {-seconds(5), "-5s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << want;
}

}  // namespace
}  // namespace apiclient
