#include "adapter-sdk/apiclient/internal/url_credentials.h"

#include <algorithm>

#include "adapter-sdk/apiclient/url.h"

namespace apiclient {


namespace {

// The values of the URL's query that are long enough to be a credential (a signature, a
// security token), raw and decoded, longest first.
std::vector<std::string> credentialLikeQueryValues(std::string_view url) {
  constexpr size_t kMinSecretLength = 8;
  std::vector<std::string> values;
  auto q = url.find('?');
  if (q == std::string_view::npos) return values;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view raw = pair.substr(eq + 1);
    if (raw.size() >= kMinSecretLength) values.emplace_back(raw);
    if (auto decoded = Unescape(raw, EscapeMode::QueryComponent);
        decoded && decoded->size() >= kMinSecretLength) {
      values.push_back(std::move(*decoded));
    }
  }
  std::sort(values.begin(), values.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return values;
}

}  // namespace

// A storage service may echo the signature it received in its error body; the body text becomes
// an error message, so the URL's credentials are taken out of it first.
std::string withoutURLCredentials(std::string text, std::string_view url) {
  for (const auto& secret : credentialLikeQueryValues(url)) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "REDACTED");
      at += std::string_view("REDACTED").size();
    }
  }
  return text;
}

}  // namespace apiclient
