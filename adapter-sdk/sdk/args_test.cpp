// The command line a started program reads: SetArgsFromMain gives back the arguments it was
// started with, byte for byte, whatever their letters and whatever Windows' quoting needs
// (there the program reads the UTF-16 command line and splits it the way Windows does).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/program.h"

namespace sdk {
namespace {

const std::string kArgsChild = std::string(QA_BINARY_DIR) + "/tests/sdk_args_child";

TEST(SetArgsFromMainTest, ReadsEveryArgumentAsItWasGiven) {
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "tab\tinside",
      R"(say "hi")",
      R"(")",
      R"(\)",
      R"(a\"b)",
      R"(a\\"b c)",
      R"(\\server\share\x y)",
      R"(C:\Builds\trailing\)",
      R"(C:\Program Files\trailing\)",
      R"(C:\Program Files\trailing\\)",
      "C:\\Builds\\\xC3\x84rger\\capture.zip",     // Ärger
      "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E",     // 日本 語
      "\xF0\x9F\x98\x80 outside the BMP",          // U+1F600, a surrogate pair in UTF-16
      "--stage=\xC3\xA4 \"quoted\" \\\\",
      "-",
      "--",
      "last",
  };
  testsupport::ProgramOutcome run = testsupport::RunProgram(kArgsChild, args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string want;
  for (const std::string& a : args) want += a + '\0';
  EXPECT_EQ(run.out, want);
  // Argument by argument, for a readable failure.
  std::vector<std::string> got;
  for (size_t at = 0, end; (end = run.out.find('\0', at)) != std::string::npos; at = end + 1) {
    got.push_back(run.out.substr(at, end - at));
  }
  EXPECT_EQ(got, args);
}

}  // namespace
}  // namespace sdk
