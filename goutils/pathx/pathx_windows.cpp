#include "goutils/pathx/internal/rules.h"

namespace goutils::pathx::internal {

const Rules kPlatform = kWindows;

}  // namespace goutils::pathx::internal
