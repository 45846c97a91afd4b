#pragma once
// Certificates for the TLS test servers: a private certificate authority with a server
// certificate for 127.0.0.1 and localhost that it signs (no system trusts it), or a self-signed
// server certificate.

#include <string>
#include <utility>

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

/// Writes a self-signed certificate for 127.0.0.1 and localhost and its key as PEM files in
/// `dir`; returns {certFile, keyFile}.
std::pair<std::string, std::string> WriteSelfSignedCertificate(const std::string& dir,
                                                               const std::string& name);

}  // namespace apiclient::testing
