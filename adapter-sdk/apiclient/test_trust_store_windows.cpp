/*
 * Adds a CA from a PEM file to the current user's Root store and removes it when the object is
 * destroyed. Each of the two steps opens and closes the store itself; only the certificate's DER
 * bytes are kept between them, to find the same certificate again. Outside Wine, Add fails before
 * it touches the file or the store.
 */
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <sstream>

#include "adapter-sdk/apiclient/test_trust_store.h"

namespace apiclient::testing {

using goutils::Error;
using goutils::Fail;

struct ScopedTrustedRoot::Added {
  std::string der;
};

namespace {

// Wine's ntdll exports wine_get_version and the one in Windows does not, so looking the function
// up tells them apart without calling it.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The user's trusted roots; a change reaches the registry, and so other readers, when it closes.
HCERTSTORE openUserRoots() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

}  // namespace

goutils::Result<std::unique_ptr<ScopedTrustedRoot>> ScopedTrustedRoot::Add(
    const std::string& certFile) {
  if (!underWine()) {
    return Fail(Error::New("adding a trusted root asks the user to confirm on Windows"));
  }
  std::ifstream in(certFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  DWORD size = 0;
  // Without a buffer this call only decodes far enough to give the size needed; the second call
  // fills the buffer.
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
    return Fail(Error::Newf("{} holds no PEM certificate", certFile));
  }
  std::string der(size, '\0');
  ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  der.resize(size);

  HCERTSTORE store = openUserRoots();
  if (store == nullptr) {
    return Fail(Error::Newf("open the user's Root store: Windows error {}", ::GetLastError()));
  }
  const bool added = ::CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // Read before the store is closed, since that call may change the last error.
  const DWORD code = ::GetLastError();
  ::CertCloseStore(store, 0);
  if (!added) {
    return Fail(Error::Newf("add {} to the user's Root store: Windows error {}", certFile, code));
  }
  // The constructor is private, so std::make_unique can't reach it.
  std::unique_ptr<ScopedTrustedRoot> scoped(new ScopedTrustedRoot);
  scoped->added_ = std::make_unique<Added>(Added{std::move(der)});
  return scoped;
}

ScopedTrustedRoot::~ScopedTrustedRoot() {
  if (!added_) return;
  HCERTSTORE store = openUserRoots();
  if (store == nullptr) return;
  // CERT_FIND_EXISTING compares against a certificate context, so one is rebuilt from the saved
  // bytes.
  PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(added_->der.data()),
      static_cast<DWORD>(added_->der.size()));
  if (wanted != nullptr) {
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                        CERT_FIND_EXISTING, wanted, nullptr);
    if (found != nullptr) ::CertDeleteCertificateFromStore(found);  // frees `found`
    ::CertFreeCertificateContext(wanted);
  }
  ::CertCloseStore(store, 0);
}

}  // namespace apiclient::testing
