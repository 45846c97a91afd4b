// Which certificate authorities a client trusts: with SSL_CERT_FILE and SSL_CERT_DIR unset, the
// system's own (the Windows certificate store on Windows, the system bundle elsewhere), which
// know nothing of a private CA, so its server is refused for its certificate; with
// SSL_CERT_FILE or SSL_CERT_DIR naming that CA, the same server is accepted. Verification is
// never off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "adapter-sdk/apiclient/http.h"
#include "adapter-sdk/apiclient/test_ca.h"
#include "adapter-sdk/apiclient/test_server.h"
#include "adapter-sdk/apiclient/test_trust_store.h"
#include "testsupport/matchers.h"
#include "testsupport/platform.h"
#include "testsupport/temp_dir.h"

namespace apiclient {
namespace {

using ::testing::HasSubstr;
using ::testsupport::IsOk;
using ::testsupport::ScopedEnv;

class TrustTest : public ::testing::Test {
 protected:
  // A server on 127.0.0.1 whose certificate a fresh private CA named `caName` signed.
  void StartServerOfPrivateCA(const std::string& caName) {
    ca_ = testing::WriteCertificateAuthority(dir_, caName);
    const testing::CertificateFiles server = testing::WriteServerCertificate(dir_, "server", ca_);
    tls_ = std::make_unique<testing::TestServer>(
        [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); },
        server.cert, server.key);
    req_.url = tls_->URL() + "/x";
    ASSERT_THAT(req_.url, HasSubstr("https://127.0.0.1:"));
  }

  const testsupport::TempDir tempDir_{"trust"};
  const std::string dir_ = tempDir_.Root().string();
  testing::CertificateFiles ca_;
  std::unique_ptr<testing::TestServer> tls_;
  Request req_;
};

TEST_F(TrustTest, APrivateCAIsTrustedOnlyWhereTheEnvironmentNamesIt) {
  StartServerOfPrivateCA("Quendra Test Private CA");
  {
    SCOPED_TRACE("the system's trust");
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv folder("SSL_CERT_DIR", std::nullopt);
    HTTPClient client(TransportSettings{});
    auto r = client.Do(req_);
    ASSERT_FALSE(r) << "a server of a private CA passed the system's trust";
    EXPECT_THAT(r.error().Message(), HasSubstr("unable to get local issuer certificate"));
    EXPECT_TRUE(tls_->Requests().empty());
  }
  struct Row {
    std::string name, variable, value;
  };
  const Row rows[] = {
      {"the CA's certificate file", "SSL_CERT_FILE", ca_.cert},
      {"a folder of hashed CA names", "SSL_CERT_DIR", testing::HashedCertDir(ca_.cert, dir_ + "/hashed")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv folder("SSL_CERT_DIR", std::nullopt);
    ScopedEnv trust(row.variable, row.value);
    HTTPClient client(TransportSettings{});
    auto r = client.Do(req_);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ((*r)->statusCode, 200);
    EXPECT_EQ(ReadAll(*(*r)->body).value(), "secure");
  }
  EXPECT_EQ(tls_->Requests().size(), 2u);
}

// The other half on Windows: the default trust is the Windows store. With the CA added to it,
// and SSL_CERT_FILE and SSL_CERT_DIR still unset, the same server is accepted. (The removal is
// not checked: libcurl keeps the store it read for later connections.)
TEST_F(TrustTest, APrivateCAInTheWindowsStoreIsTrusted_WindowsOnly) {
  if (testsupport::kPosix) GTEST_SKIP() << "Windows only: the Windows certificate store";
  StartServerOfPrivateCA("Quendra Test Store CA");
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv folder("SSL_CERT_DIR", std::nullopt);
  auto trusted = testing::ScopedTrustedRoot::Add(ca_.cert);
  if (!trusted) GTEST_SKIP() << trusted.error().Message();
  HTTPClient client(TransportSettings{});
  auto r = client.Do(req_);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(ReadAll(*(*r)->body).value(), "secure");
}

}  // namespace
}  // namespace apiclient
