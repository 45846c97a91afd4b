/*
 * Makes short-lived P-256 certificates with OpenSSL and leaves each with its key as PEM files. The
 * three writers share one sequence: build a certificate around a new key, set the issuer, add
 * extensions, sign, write, free. A server certificate takes its issuer name and signing key from
 * the authority's two files, so the authority must be written first.
 */
#include "adapter-sdk/apiclient/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace apiclient::testing {

namespace {

// The context names issuer and subject so that a value can refer to them: "hash" is computed from
// the subject's public key, which must be set by then. X509_add_ext stores a copy, so the
// extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCertificate(EVP_PKEY* key, const std::string& commonName) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Adding 1 keeps the serial above zero.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::rand()) + 1);
  // Validity starts an hour in the past, so a clock slightly behind still accepts the certificate;
  // it ends a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

CertificateFiles writeFiles(const std::string& dir, const std::string& name, X509* cert,
                            EVP_PKEY* key) {
  CertificateFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  FILE* f = std::fopen(files.cert.c_str(), "wb");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(files.key.c_str(), "wb");
  // With no cipher the key is stored unencrypted, so readPEM can load it without a password
  // callback.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  return files;
}

// Returns null if the file can't be opened or parsed; otherwise the caller owns the result.
template <class T>
T* readPEM(const std::string& file, T* (*read)(FILE*, T**, pem_password_cb*, void*)) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return nullptr;
  T* value = read(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return value;
}

}  // namespace

CertificateFiles WriteCertificateAuthority(const std::string& dir, const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = newCertificate(key, name);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  // The signature covers the issuer and the extensions, so signing comes after all of them.
  X509_sign(cert, key, EVP_sha256());
  CertificateFiles files = writeFiles(dir, name, cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

CertificateFiles WriteServerCertificate(const std::string& dir, const std::string& name,
                                        const CertificateFiles& ca) {
  X509* caCert = readPEM<X509>(ca.cert, PEM_read_X509);
  EVP_PKEY* caKey = readPEM<EVP_PKEY>(ca.key, PEM_read_PrivateKey);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = newCertificate(key, "localhost");
  X509_set_issuer_name(cert, X509_get_subject_name(caCert));
  addExtension(cert, caCert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  addExtension(cert, caCert, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, caCert, NID_ext_key_usage, "serverAuth");
  // Copies the subject key identifier that WriteCertificateAuthority gave the CA, which ties this
  // certificate to the CA's key.
  addExtension(cert, caCert, NID_authority_key_identifier, "keyid:always");
  X509_sign(cert, caKey, EVP_sha256());
  CertificateFiles files = writeFiles(dir, name, cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(caCert);
  EVP_PKEY_free(caKey);
  return files;
}

std::pair<std::string, std::string> WriteSelfSignedCertificate(const std::string& dir,
                                                               const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = newCertificate(key, "localhost");
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  X509_sign(cert, key, EVP_sha256());
  CertificateFiles files = writeFiles(dir, name, cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {files.cert, files.key};
}

}  // namespace apiclient::testing
