#pragma once
// The limit of open files of the process: every transfer in flight holds a few descriptors, and
// the common soft limit of 1024 is far below what the system allows.

#include <cstdint>

#include "goutils/errors/errors.h"

namespace goutils::fdlimit {

struct OpenFilesLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t after = 0;   // the soft limit now
};

/// Raises the soft limit of open files to the hard limit (on Windows: the C runtime's limit of
/// open streams to its maximum). An error, with the limit left as it was, when it can't be read
/// or raised.
goutils::Result<OpenFilesLimit> RaiseOpenFilesLimit();

}  // namespace goutils::fdlimit
