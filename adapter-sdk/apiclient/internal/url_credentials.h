#pragma once
// Keeps a signed URL's credentials out of text that becomes an error message.

#include <string>
#include <string_view>

namespace apiclient {

/// `text` with the values of the credential parameters of `url` (signature, credential, security
/// token, ...; see goutils/secrets), raw and decoded, and every other registered secret replaced
/// by REDACTED. The URL's credentials join the process-wide secret set.
std::string withoutURLCredentials(std::string text, std::string_view url);

}  // namespace apiclient
