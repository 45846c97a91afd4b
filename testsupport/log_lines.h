#pragma once
// Reads the program's JSON log lines back in tests.
//
//   EXPECT_THAT(testsupport::Messages(run.out, "error"), Contains(HasSubstr("refused")));

#include <string>
#include <vector>

namespace testsupport {

/// The "msg" of each JSON log line of `out` whose "level" is `level`, in order; lines that are
/// not JSON objects are passed over.
std::vector<std::string> Messages(const std::string& out, const std::string& level);

}  // namespace testsupport
