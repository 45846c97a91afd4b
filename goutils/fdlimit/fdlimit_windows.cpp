#include <stdio.h>

#include "goutils/fdlimit/fdlimit.h"

namespace goutils::fdlimit {

namespace {
// The C runtimes' ceilings for _setmaxstdio: 8192 for the universal runtime, 2048 for
// msvcrt.dll (what MinGW-w64 links). Sockets and file handles have no per-process soft limit on
// Windows; only the runtime's table of open streams does (512 by default).
constexpr int kMaxStreams = 8192;
constexpr int kMaxStreamsMsvcrt = 2048;
}  // namespace

goutils::Result<OpenFilesLimit> RaiseOpenFilesLimit() {
  const int before = ::_getmaxstdio();
  OpenFilesLimit result{static_cast<uint64_t>(before), static_cast<uint64_t>(before)};
  if (before >= kMaxStreams) return result;
  if (::_setmaxstdio(kMaxStreams) == -1 && ::_setmaxstdio(kMaxStreamsMsvcrt) == -1) {
    return goutils::Fail(goutils::Error::Newf(
        "raising the limit of open streams from {} to {}: refused", before, kMaxStreams));
  }
  result.after = static_cast<uint64_t>(::_getmaxstdio());
  return result;
}

}  // namespace goutils::fdlimit
