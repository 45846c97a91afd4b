#pragma once
// A private certificate authority for the trust tests: its own certificate, and a server
// certificate for 127.0.0.1 and localhost that it signs. No system trusts it.

#include <string>

namespace apiclient::testing {

struct CertificateFiles {
  std::string cert;  // PEM
  std::string key;   // PEM
};

/// Writes a CA certificate named `name` and its key as PEM files in `dir`.
CertificateFiles WriteCertificateAuthority(const std::string& dir, const std::string& name);
/// Writes a server certificate for 127.0.0.1 and localhost, signed by `ca`, and its key.
CertificateFiles WriteServerCertificate(const std::string& dir, const std::string& name,
                                        const CertificateFiles& ca);

}  // namespace apiclient::testing
