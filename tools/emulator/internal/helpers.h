#pragma once
// Small text, JSON and digest helpers of the emulator.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace emulator {

/// Text taken from a client is cut to this many characters in records and messages.
inline constexpr size_t kClip = 256;

/// The reason phrase of an HTTP status.
const char* Reason(int status);
/// JSON text; bytes that are not valid UTF-8 become U+FFFD.
std::string Dump(const nlohmann::json& j, int indent = -1);
/// `s` itself when short, else its start and its length: keeps records and messages small.
/// Bytes that are not valid UTF-8 become U+FFFD, so the record is always valid JSON text.
std::string Clip(std::string_view s, size_t limit = kClip);
std::string QuoteClipped(std::string_view s);
std::string Lower(std::string_view s);
std::string_view Trim(std::string_view s);
/// The media type of a header value: type/subtype in lower case, parameters dropped.
std::string BareMediaType(std::string_view value);
/// Percent-decoding; with `plusIsSpace` also form decoding. Absent on a broken escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);
std::vector<std::string_view> Split(std::string_view s, char sep);
/// The query with the value of every X-Signature parameter replaced by REDACTED.
std::string RedactQuery(std::string_view query);
std::string RandomHex(size_t bytes);
std::string Base64(const unsigned char* data, size_t n);
/// Whether `s` is standard base64 text of 16 bytes, as an MD5 digest is sent.
bool IsBase64Digest(std::string_view s);
/// A small view of a client's JSON value for the record: long strings and lists are cut.
nlohmann::json Summary(const nlohmann::json& j, int depth = 0);
/// "an object", "a list", ... for messages.
const char* JSONType(const nlohmann::json& j);
/// Checks that `body` is an object with exactly the members `expected`; the message names the
/// first offence.
std::optional<std::string> CheckExactMembers(const nlohmann::json& body,
                                             std::initializer_list<std::string_view> expected);
bool IsSuccess(int status);

class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~MD5() { EVP_MD_CTX_free(ctx_); }
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  void Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string Base64Digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &n);
    return Base64(digest.data(), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

/// The next scripted entry of `list` (the last one repeats); a default entry for an empty list.
template <class T>
const T& Pick(const std::vector<T>& list, size_t& used) {
  static const T normal{};
  if (list.empty()) return normal;
  const T& a = list[std::min(used, list.size() - 1)];
  ++used;
  return a;
}

}  // namespace emulator
