// Which certificate authorities a client trusts: with SSL_CERT_FILE and SSL_CERT_DIR unset, the
// system's own (the Windows certificate store on Windows, the system bundle elsewhere), which
// know nothing of a private CA, so its server is refused for its certificate; with
// SSL_CERT_FILE or SSL_CERT_DIR naming that CA, the same server is accepted. Verification is
// never off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(TrustTest, APrivateCAIsTrustedOnlyWhereTheEnvironmentNamesIt) {
  const testsupport::TempDir tempDir("trust");
  const std::string dir = tempDir.Root().string();
  const testing::CertificateFiles ca = testing::WriteCertificateAuthority(dir, "Quendra Test Private CA");
  const testing::CertificateFiles server = testing::WriteServerCertificate(dir, "server", ca);
  testing::TestServer tls([](const httplib::Request&,
                             httplib::Response& res) { res.set_content("secure", "text/plain"); },
                          server.cert, server.key);
  Request req;
  req.url = tls.URL() + "/x";
  ASSERT_THAT(req.url, HasSubstr("https://127.0.0.1:"));

  {
    SCOPED_TRACE("the system's trust");
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv folder("SSL_CERT_DIR", std::nullopt);
    HTTPClient client(TransportSettings{});
    auto r = client.Do(req);
    ASSERT_FALSE(r) << "a server of a private CA passed the system's trust";
    EXPECT_THAT(r.error().Message(), HasSubstr("unable to get local issuer certificate"));
    EXPECT_TRUE(tls.Requests().empty());
  }
  struct Row {
    std::string name, variable, value;
  };
  const Row rows[] = {
      {"the CA's certificate file", "SSL_CERT_FILE", ca.cert},
      {"a folder of hashed CA names", "SSL_CERT_DIR", testing::HashedCertDir(ca.cert, dir + "/hashed")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv folder("SSL_CERT_DIR", std::nullopt);
    ScopedEnv trust(row.variable, row.value);
    HTTPClient client(TransportSettings{});
    auto r = client.Do(req);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ((*r)->statusCode, 200);
    EXPECT_EQ(ReadAll(*(*r)->body).value(), "secure");
  }
  EXPECT_EQ(tls.Requests().size(), 2u);
}

// The other half on Windows: the default trust is the Windows store. With the CA added to it,
// and SSL_CERT_FILE and SSL_CERT_DIR still unset, the same server is accepted. (The removal is
// not checked: libcurl keeps the store it read for later connections.)
TEST(TrustTest, APrivateCAInTheWindowsStoreIsTrusted_WindowsOnly) {
  if (testsupport::kPosix) GTEST_SKIP() << "Windows only: the Windows certificate store";
  const testsupport::TempDir tempDir("trust-store");
  const std::string dir = tempDir.Root().string();
  const testing::CertificateFiles ca = testing::WriteCertificateAuthority(dir, "Quendra Test Store CA");
  const testing::CertificateFiles server = testing::WriteServerCertificate(dir, "server", ca);
  testing::TestServer tls([](const httplib::Request&,
                             httplib::Response& res) { res.set_content("secure", "text/plain"); },
                          server.cert, server.key);
  Request req;
  req.url = tls.URL() + "/x";
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv folder("SSL_CERT_DIR", std::nullopt);
  auto trusted = testing::ScopedTrustedRoot::Add(ca.cert);
  if (!trusted) GTEST_SKIP() << trusted.error().Message();
  HTTPClient client(TransportSettings{});
  auto r = client.Do(req);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(ReadAll(*(*r)->body).value(), "secure");
}

}  // namespace
}  // namespace apiclient
