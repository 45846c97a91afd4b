#include "goutils/pathx/pathx.h"

#include <gtest/gtest.h>

#include "goutils/pathx/internal/rules.h"

namespace goutils::pathx {
namespace {

TEST(BaseNameTest, ByTheRulesOfEachPlatform) {
  struct Case {
    const char* path;
    const char* posix;
    const char* windows;
  };
  const Case cases[] = {
      {"/a/b/c.zip", "c.zip", "c.zip"},
      {"c.zip", "c.zip", "c.zip"},
      {"/a/b/", "b", "b"},
      {"", ".", "."},
      {"/", "/", "/"},
      {"//", "/", "/"},
      {"C:\\work\\out\\c.zip", "C:\\work\\out\\c.zip", "c.zip"},
      {"dir\\sub/c.zip", "c.zip", "c.zip"},
      {"dir/sub\\c.zip", "sub\\c.zip", "c.zip"},
      {"D:c.zip", "D:c.zip", "c.zip"},
      {"C:\\", "C:\\", "\\"},
      {"C:", "C:", "."},
      {"1:x", "1:x", "1:x"},
      {"a\\b\\", "a\\b\\", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(internal::BaseName(c.path, internal::kPosix), c.posix);
    EXPECT_EQ(internal::BaseName(c.path, internal::kWindows), c.windows);
  }
}

TEST(BaseNameTest, FollowsThePlatformItRunsOn) {
#ifdef _WIN32
  EXPECT_EQ(BaseName("C:\\work\\c.zip"), "c.zip");
#else
  EXPECT_EQ(BaseName("C:\\work\\c.zip"), "C:\\work\\c.zip");
#endif
}

}  // namespace
}  // namespace goutils::pathx
