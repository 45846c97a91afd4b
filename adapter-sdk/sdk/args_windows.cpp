#include <windows.h>
#include <shellapi.h>

#include "adapter-sdk/sdk/sdk.h"
#include "goutils/wide/wide.h"

namespace sdk {

void SetArgsFromMain(int argc, const char* const* argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    SetArgs(argc, argv);
    return;
  }
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(goutils::wide::Narrow(wide[i]));
  ::LocalFree(wide);
  Args() = std::move(args);
}

}  // namespace sdk
