#pragma once
// Keeps a signed URL's credentials out of text that becomes an error message.

#include <string>
#include <string_view>

namespace apiclient {

/// `text` with every query value of `url` long enough to be a credential (a signature, a
/// security token), raw and decoded, replaced by REDACTED.
std::string withoutURLCredentials(std::string text, std::string_view url);

}  // namespace apiclient
