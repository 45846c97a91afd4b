#include "goutils/pathx/internal/rules.h"

namespace goutils::pathx::internal {

const Rules kPlatform = kPosix;

}  // namespace goutils::pathx::internal
