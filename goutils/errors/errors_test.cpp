#include "goutils/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace goutils {
namespace {

TEST(ErrorTest, WrapJoinsContextAndKeepsCauseReachable) {
  Error root = Error::New("connection refused");
  Error mid = root.Wrap("error while fetching test state");
  Error top = mid.Wrapf("test {} failed", 7);

  EXPECT_EQ(top.Message(), "test 7 failed: error while fetching test state: connection refused");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), "error while fetching test state: connection refused");
  EXPECT_EQ(top.Root().Message(), "connection refused");
  EXPECT_EQ(root.Cause(), nullptr);
  EXPECT_FALSE(top.Frames().empty());
  EXPECT_NE(mid.StackText().find("errors_test.cpp"), std::string::npos);
}

TEST(ErrorTest, FormatsAsItsMessage) {
  EXPECT_EQ(fmt::format("[{}]", Error::New("boom")), "[boom]");
}

TEST(ErrorTest, PathErrorNamesOperationPathAndReasonInLowerCase) {
  EXPECT_EQ(PathError("open", "/no/such", ENOENT).Message(), "open /no/such: no such file or directory");
  EXPECT_EQ(PathError("read", "dir", EISDIR).Message(), "read dir: is a directory");
}

}  // namespace
}  // namespace goutils
