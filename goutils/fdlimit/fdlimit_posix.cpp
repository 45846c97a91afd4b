/*
 * Raises the soft limit of open files as far as the system lets it, and reports the value before
 * and after.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "goutils/fdlimit/fdlimit.h"

namespace goutils::fdlimit {

namespace {
// Where the hard limit is "unlimited" the kernel still refuses more than its own ceiling
// (fs.nr_open on Linux, 2^20 by default).
constexpr rlim_t kCeilingWhenUnlimited = rlim_t{1} << 20;
}  // namespace

goutils::Result<OpenFilesLimit> RaiseOpenFilesLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return goutils::Fail(
        goutils::Error::Newf("reading the limit of open files: {}", std::strerror(errno)));
  }
  // Both fields start at the present soft limit, so the early return reports no change.
  OpenFilesLimit result{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur == limit.rlim_max) return result;

  struct rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  int rc = ::setrlimit(RLIMIT_NOFILE, &raised);
  // The second try is made only if it would raise the limit: from 1024 it asks for 1048576, but a
  // soft limit already at or above that must not be lowered.
  if (rc != 0 && limit.rlim_max == RLIM_INFINITY && limit.rlim_cur < kCeilingWhenUnlimited) {
    raised.rlim_cur = kCeilingWhenUnlimited;
    rc = ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  if (rc != 0) {
    return goutils::Fail(goutils::Error::Newf("raising the limit of open files from {} to {}: {}",
                                              limit.rlim_cur, limit.rlim_max,
                                              std::strerror(errno)));
  }
  // This is the value that was accepted, either the hard limit or the ceiling.
  result.after = raised.rlim_cur;
  return result;
}

}  // namespace goutils::fdlimit
