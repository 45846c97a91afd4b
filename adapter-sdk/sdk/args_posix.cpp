#include "adapter-sdk/sdk/sdk.h"

namespace sdk {

void SetArgsFromMain(int argc, const char* const* argv) { SetArgs(argc, argv); }

}  // namespace sdk
