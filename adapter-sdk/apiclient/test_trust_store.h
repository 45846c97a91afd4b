#pragma once
// The Windows certificate store for the trust tests: a CA added to the current user's trusted
// roots for the length of a scope. Only where that asks nobody: under Wine (on Windows itself
// the system asks the user to confirm a new root), never on other systems.

#include <memory>
#include <string>

#include "goutils/errors/errors.h"

namespace apiclient::testing {

class ScopedTrustedRoot {
 public:
  /// Adds the PEM certificate in `certFile`; fails where that can't be done without asking.
  static goutils::Result<std::unique_ptr<ScopedTrustedRoot>> Add(const std::string& certFile);
  /// Removes the certificate again.
  ~ScopedTrustedRoot();
  ScopedTrustedRoot(const ScopedTrustedRoot&) = delete;
  ScopedTrustedRoot& operator=(const ScopedTrustedRoot&) = delete;

 private:
  ScopedTrustedRoot() = default;
  struct Added;
  std::unique_ptr<Added> added_;
};

}  // namespace apiclient::testing
