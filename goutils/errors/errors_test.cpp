/*
 * Checks how errors are chained, located, redacted and formatted, using errors made inside the
 * test bodies. The expected texts are written out in full, so a change to a separator or to the
 * order of context and cause shows up here.
 */
#include "goutils/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "goutils/secrets/internal/testing.h"
#include "goutils/secrets/secrets.h"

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
  // StackText begins with the recorded source location, so the file name is found even if the
  // system can't describe a single frame.
  EXPECT_NE(mid.StackText().find("errors_test.cpp"), std::string::npos);
}

TEST(ErrorTest, RecordsTheCallersLocationForEveryForm) {
  struct Case {
    Error made;
    unsigned line;
  };
  // Each row must stay on one source line, since __LINE__ is compared with the line recorded by
  // the call beside it. In the wrapping rows it is the location of the outer Wrap or Wrapf that
  // counts.
  const Case cases[] = {
      {Error::New("a"), __LINE__},
      {Error::Newf("b {}", 1), __LINE__},
      {Error::New("c").Wrap("d"), __LINE__},
      {Error::New("e").Wrapf("f {}", 2), __LINE__},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.made.Where().line(), c.line) << c.made.Message();
    EXPECT_NE(std::string_view(c.made.Where().file_name()).find("errors_test.cpp"),
              std::string::npos)
        << c.made.Message();
  }
}

TEST(ErrorTest, MessagesNeverHoldARegisteredSecret) {
  secrets::ScopedSecrets scope;
  secrets::Add("tok-123456");
  // The secret comes in as a format argument, which shows that the finished message is redacted
  // and not just the format string.
  EXPECT_EQ(Error::Newf("token {} is expired", "tok-123456").Message(),
            "token REDACTED is expired");
  // A cause made before the secret was known is redacted when it is wrapped.
  Error early = Error::New("sig-abcdef rejected");
  secrets::Add("sig-abcdef");
  EXPECT_EQ(early.Wrap("upload").Message(), "upload: REDACTED rejected");
}

TEST(ErrorTest, FormatsAsItsMessage) {
  // Goes through the fmt::formatter specialization for Error, which passes on Message() alone,
  // without location or stack.
  EXPECT_EQ(fmt::format("[{}]", Error::New("boom")), "[boom]");
}

TEST(ErrorTest, PathErrorNamesOperationPathAndReasonInLowerCase) {
  EXPECT_EQ(PathError("open", "/no/such", ENOENT).Message(), "open /no/such: no such file or directory");
  EXPECT_EQ(PathError("read", "dir", EISDIR).Message(), "read dir: is a directory");
}

}  // namespace
}  // namespace goutils
