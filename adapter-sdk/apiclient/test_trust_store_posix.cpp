/*
 * Add fails whatever file it is given, so there is never a root for the destructor to remove.
 */
#include "adapter-sdk/apiclient/test_trust_store.h"

namespace apiclient::testing {

struct ScopedTrustedRoot::Added {};

goutils::Result<std::unique_ptr<ScopedTrustedRoot>> ScopedTrustedRoot::Add(const std::string&) {
  return goutils::Fail(goutils::Error::New("no Windows certificate store on this system"));
}

ScopedTrustedRoot::~ScopedTrustedRoot() = default;

}  // namespace apiclient::testing
