#include <windows.h>

#include <array>

#include <fmt/format.h>

#include "goutils/errors/frames.h"

namespace goutils {

std::vector<void*> CaptureFrames() {
  std::array<void*, 32> buf{};
  // Skipping one frame leaves out CaptureFrames itself.
  USHORT n = ::RtlCaptureStackBackTrace(1, static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  return std::vector<void*>(buf.begin(), buf.begin() + n);
}

// A statically linked program carries no symbol table Windows can read at run time; the
// module-relative address is what a debugger or addr2line needs.
std::vector<std::string> DescribeFrames(std::span<void* const> frames) {
  std::vector<std::string> out;
  for (void* frame : frames) {
    HMODULE module = nullptr;
    char name[MAX_PATH] = "";
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCSTR>(frame), &module) &&
        ::GetModuleFileNameA(module, name, sizeof name) > 0) {
      out.push_back(fmt::format("{}+{:#x}", name,
                                reinterpret_cast<uintptr_t>(frame) - reinterpret_cast<uintptr_t>(module)));
    } else {
      out.push_back(fmt::format("{}", frame));
    }
  }
  return out;
}

}  // namespace goutils
