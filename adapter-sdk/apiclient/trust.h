#pragma once
// Which certificates a TLS connection trusts. Verification itself is always on.
// SSL_CERT_FILE (a bundle) and SSL_CERT_DIR (a hashed directory) replace the default when set.
// The default is the system's: OpenSSL's on POSIX; on Windows the certificate store, where
// a company's own CAs live. trust_posix.cpp and trust_windows.cpp.

#include <curl/curl.h>

namespace apiclient {

/// Sets the CA options of `handle` from the environment (see above).
void ApplyTrust(CURL* handle);

}  // namespace apiclient
