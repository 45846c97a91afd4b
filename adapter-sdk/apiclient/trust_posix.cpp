/*
 * Each variable is handled alone: if it is unset or empty, curl's default for that option stays.
 * curl copies the strings.
 */
#include <cstdlib>

#include "adapter-sdk/apiclient/trust.h"

namespace apiclient {

void ApplyTrust(CURL* handle) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
  }
}

}  // namespace apiclient
