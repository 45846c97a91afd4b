#pragma once
// Helpers shared by the runtime's tests: a scoped argument vector.

#include <string>
#include <utility>
#include <vector>

#include "adapter-sdk/sdk/sdk.h"

namespace sdk::testing {

/// Replaces the process's argument vector for the scope.
class ScopedArgs {
 public:
  explicit ScopedArgs(std::vector<std::string> args)
      : saved_(std::exchange(Args(), std::move(args))) {}
  ~ScopedArgs() { Args() = std::move(saved_); }
  ScopedArgs(const ScopedArgs&) = delete;
  ScopedArgs& operator=(const ScopedArgs&) = delete;

 private:
  std::vector<std::string> saved_;
};

}  // namespace sdk::testing
