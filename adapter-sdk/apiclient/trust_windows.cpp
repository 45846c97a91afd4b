#include <cstdlib>
#include <string>

#include "adapter-sdk/apiclient/trust.h"
#include "goutils/wide/wide.h"

namespace apiclient {

namespace {

// The variable as UTF-8 (OpenSSL opens a UTF-8 path with the wide-character API), or empty.
std::string environmentPath(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value == nullptr ? std::string() : goutils::wide::Narrow(value);
}

}  // namespace

void ApplyTrust(CURL* handle) {
  // libcurl copies string options, so the locals may go.
  const std::string file = environmentPath(L"SSL_CERT_FILE");
  const std::string dir = environmentPath(L"SSL_CERT_DIR");
  if (!file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, file.c_str());
  if (!dir.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, dir.c_str());
  if (file.empty() && dir.empty()) {
    // OpenSSL built for Windows has no default bundle of its own (its configured folder is a
    // path of the build machine); the Windows certificate store is the system's trust.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
}

}  // namespace apiclient
