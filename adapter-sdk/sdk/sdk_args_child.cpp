// A program for the command line tests: writes each argument that SetArgsFromMain read (its own
// path left out) to standard output, each followed by a NUL byte, so that the test can compare
// them byte for byte.

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "adapter-sdk/sdk/sdk.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(1, _O_BINARY);  // the bytes as they are, no "\r\n"
#endif
  sdk::SetArgsFromMain(argc, argv);
  const std::vector<std::string>& args = sdk::Args();
  for (size_t i = 1; i < args.size(); ++i) {
    std::fwrite(args[i].data(), 1, args[i].size(), stdout);
    std::fputc('\0', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
