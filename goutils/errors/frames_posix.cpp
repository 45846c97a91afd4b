/*
 * Collects return addresses with backtrace when an error is made and turns them into text only on
 * request.
 */
#include <execinfo.h>

#include <array>
#include <cstdlib>

#include "goutils/errors/frames.h"

namespace goutils {

std::vector<void*> CaptureFrames() {
  std::array<void*, 32> buf{};
  int n = ::backtrace(buf.data(), static_cast<int>(buf.size()));
  // Drop the frame of CaptureFrames itself.
  if (n <= 1) return {};
  return std::vector<void*>(buf.begin() + 1, buf.begin() + n);
}

std::vector<std::string> DescribeFrames(std::span<void* const> frames) {
  std::vector<std::string> out;
  if (frames.empty()) return out;
  char** symbols = ::backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
  if (symbols == nullptr) return out;
  out.assign(symbols, symbols + frames.size());
  // backtrace_symbols returns one allocated block for the pointers and their strings, so a single
  // free is enough once out holds copies.
  std::free(symbols);
  return out;
}

}  // namespace goutils
