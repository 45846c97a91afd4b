#pragma once
// The call stack of an error's creation: the return addresses, and a line of text for each.
// frames_posix.cpp and frames_windows.cpp.

#include <span>
#include <string>
#include <vector>

namespace goutils {

/// The return addresses of the caller's callers (CaptureFrames itself left out), at most 31.
std::vector<void*> CaptureFrames();
/// One line for each address: the symbol where the system can tell it, else the address.
std::vector<std::string> DescribeFrames(std::span<void* const> frames);

}  // namespace goutils
