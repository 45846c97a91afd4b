/*
 * Passes main's arguments to SetArgs and takes the program path from glibc, empty if null.
 */
#include <errno.h>  // program_invocation_name

#include "adapter-sdk/sdk/sdk.h"

namespace sdk {

void SetArgsFromMain(int argc, const char* const* argv) { SetArgs(argc, argv); }

std::string ownProgramPath() {
  return program_invocation_name == nullptr ? "" : program_invocation_name;
}

}  // namespace sdk
