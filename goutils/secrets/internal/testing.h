#pragma once
// Test-only: empties the process-wide secret set when the scope begins and when it ends, so a
// test's secrets don't reach the next test of the same process.

namespace goutils::secrets {

void Clear();

class ScopedSecrets {
 public:
  ScopedSecrets() { Clear(); }
  ~ScopedSecrets() { Clear(); }
  ScopedSecrets(const ScopedSecrets&) = delete;
  ScopedSecrets& operator=(const ScopedSecrets&) = delete;
};

}  // namespace goutils::secrets
