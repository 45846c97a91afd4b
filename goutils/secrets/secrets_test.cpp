#include "goutils/secrets/secrets.h"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "goutils/secrets/internal/testing.h"

namespace goutils::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SecretsTest, CredentialParametersByName) {
  struct Case {
    std::string_view name;
    bool credential;
  };
  const Case cases[] = {
      {"X-Amz-Signature", true},      {"x-amz-credential", true},
      {"X-AMZ-SECURITY-TOKEN", true}, {"X-Goog-Signature", true},
      {"X-Goog-Credential", true},    {"sig", true},
      {"SIG", true},                  {"signature", true},
      {"Signature", true},            {"token", true},
      {"Policy", true},               {"Key-Pair-Id", true},
      {"AWSAccessKeyId", true},       {"X-Amz-Algorithm", false},
      {"X-Amz-Date", false},          {"X-Amz-Expires", false},
      {"X-Amz-SignedHeaders", false}, {"X-Goog-Date", false},
      {"sv", false},                  {"se", false},
      {"st", false},                  {"sp", false},
      {"Expires", false},             {"signed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCredentialParameter(c.name), c.credential) << c.name;
}

TEST(SecretsTest, SignedURLCredentialsGoWhileDateAndAlgorithmStay) {
  ScopedSecrets scope;
  AddURLCredentials(
      "https://b.s3.example/k.zip?X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIAEXAMPLE%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20240101T000000Z&X-Amz-Expires=900&X-Amz-Security-Token=FQoGZX%2BtokenXYZ"
      "&X-Amz-Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"
      "#frag");
  const std::string body =
      "<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>AKIAEXAMPLE</AWSAccessKeyId>"
      "<Algorithm>AWS4-HMAC-SHA256</Algorithm><RequestTime>20240101T000000Z</RequestTime>"
      "<Credential>AKIAEXAMPLE/20240101/us-east-1/s3/aws4_request</Credential>"
      "<Token>FQoGZX+tokenXYZ</Token>"
      "<SignatureProvided>5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"
      "</SignatureProvided></Error>";
  const std::string redacted = Redact(body);
  EXPECT_THAT(redacted, HasSubstr("<Algorithm>AWS4-HMAC-SHA256</Algorithm>"));
  EXPECT_THAT(redacted, HasSubstr("<RequestTime>20240101T000000Z</RequestTime>"));
  EXPECT_THAT(redacted, HasSubstr("<Credential>REDACTED</Credential>"));
  EXPECT_THAT(redacted, HasSubstr("<Token>REDACTED</Token>"));
  EXPECT_THAT(redacted, HasSubstr("<SignatureProvided>REDACTED</SignatureProvided>"));
  // The escaped form, as it stands in the URL itself.
  EXPECT_EQ(Redact("X-Amz-Security-Token=FQoGZX%2BtokenXYZ"), "X-Amz-Security-Token=REDACTED");
}

TEST(SecretsTest, LongerSecretsFirstAndShortValuesIgnored) {
  ScopedSecrets scope;
  EXPECT_FALSE(Any());
  EXPECT_EQ(Redact("abc-token"), "abc-token");
  Add("abc");  // too short: would garble ordinary words
  Add("");
  EXPECT_FALSE(Any());
  Add("token");
  Add("token-long");
  Add("token");
  EXPECT_TRUE(Any());
  EXPECT_EQ(Redact("a token-long and a token"), "a REDACTED and a REDACTED");
  // A replacement never creates a new match.
  Add("REDACTEDX");
  EXPECT_EQ(Redact("tokenX"), "REDACTEDX");
}

TEST(SecretsTest, AddsAndRedactsFromManyThreads) {
  ScopedSecrets scope;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      const std::string mine = "secret-of-thread-" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        Add(mine);
        EXPECT_THAT(Redact("x " + mine + " y"), Not(HasSubstr(mine)));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace goutils::secrets
