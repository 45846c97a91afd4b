#include "adapter-sdk/apiclient/internal/url_credentials.h"

#include "goutils/secrets/secrets.h"

namespace apiclient {

// A storage service may echo the signature it received in its error body; the body text becomes
// an error message, so the URL's credentials (the values of its credential parameters) are taken
// out of it first. Its date, algorithm and expiry stay: they tell a skewed clock or an expired
// URL.
std::string withoutURLCredentials(std::string text, std::string_view url) {
  goutils::secrets::AddURLCredentials(url);
  goutils::secrets::RedactInPlace(text);
  return text;
}

}  // namespace apiclient
