#pragma once
// The process-wide set of secret values: the access token and the credentials of signed URLs.
// Every log entry and every error message passes through Redact before anyone can read it, so a
// secret that a server echoes or a file holds never reaches the output.
//
// Thread-safe. While the set is empty, Redact costs one atomic load.

#include <string>
#include <string_view>

namespace goutils::secrets {

/// What a secret is replaced with.
inline constexpr std::string_view kRedacted = "REDACTED";
/// Values shorter than this are not taken: they would match inside ordinary words.
inline constexpr size_t kMinLength = 4;

/// Adds `value` to the set (once; an empty or too short value is ignored).
void Add(std::string_view value);

/// Whether a query parameter of that name carries a credential: a signature, a credential, a
/// security token, a key or a policy, in any letter case (X-Amz-Signature, X-Amz-Credential,
/// X-Amz-Security-Token, X-Goog-Signature, X-Goog-Credential, sig, signature, token, ...).
/// Algorithm, date, expiry, version and permission parameters are not.
bool IsCredentialParameter(std::string_view name);

/// Adds the value of every credential parameter of the URL's query, as written and
/// percent-decoded.
void AddURLCredentials(std::string_view url);

/// `text` with every secret of the set replaced by kRedacted (longer secrets first).
std::string Redact(std::string_view text);
/// The same, in place; leaves `text` untouched while the set is empty.
void RedactInPlace(std::string& text);

/// Whether the set holds any value.
bool Any();

}  // namespace goutils::secrets
