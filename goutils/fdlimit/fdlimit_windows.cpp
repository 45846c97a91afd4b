#include <stdio.h>

#include "goutils/fdlimit/fdlimit.h"

namespace goutils::fdlimit {

namespace {
// The C runtime's ceiling for _setmaxstdio. Sockets and file handles have no per-process soft
// limit on Windows; only the runtime's table of open streams does (512 by default).
constexpr int kMaxStreams = 8192;
}  // namespace

goutils::Result<OpenFilesLimit> RaiseOpenFilesLimit() {
  const int before = ::_getmaxstdio();
  OpenFilesLimit result{static_cast<uint64_t>(before), static_cast<uint64_t>(before)};
  if (before >= kMaxStreams) return result;
  if (::_setmaxstdio(kMaxStreams) == -1) {
    return goutils::Fail(goutils::Error::Newf(
        "raising the limit of open streams from {} to {}: refused", before, kMaxStreams));
  }
  result.after = static_cast<uint64_t>(::_getmaxstdio());
  return result;
}

}  // namespace goutils::fdlimit
