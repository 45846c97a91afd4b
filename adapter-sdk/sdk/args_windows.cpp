/*
 * Reads the arguments from the process's wide command line, falling back to main's if splitting
 * fails, and asks Windows for the program's path.
 */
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

std::string ownProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    // A result equal to the buffer size means a cut-off path, so the buffer doubles: 260, 520,
    // 1040.
    if (n < path.size()) {
      path.resize(n);
      return goutils::wide::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace sdk
