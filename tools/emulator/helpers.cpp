/*
 * Prepares client text and JSON for records and messages, and converts between the encodings that
 * requests use. Clip is the base for showing client text: QuoteClipped quotes its result, Summary
 * applies it to strings inside lists, and CheckExactMembers names unexpected members through it.
 * Lower and Trim serve the header and query helpers, while Split hands out views that RedactQuery
 * rebuilds into a new string. Apart from the random source in RandomHex, results depend on the
 * arguments alone.
 */
#include "tools/emulator/internal/helpers.h"

#include <random>

#include <fmt/format.h>

#include "goutils/quote/quote.h"
#include "goutils/unicode/unicode.h"

namespace emulator {

using nlohmann::json;

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes without a phrase above fall back to their class, so 418 gives "Client Error" and 206
    // gives "Success".
    default: return status < 400 ? "Success" : status < 500 ? "Client Error" : "Server Error";
  }
}

std::string Dump(const json& j, int indent) {
  // The library's default handler throws on invalid UTF-8. With replace, a stray client byte can't
  // make the writing of an answer or of the record fail.
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string Clip(std::string_view s, size_t limit) {
  std::string out;
  size_t at = 0;
  // The limit counts output bytes and is tested before each rune, so a rune is never split and the
  // text may pass the limit by up to 3 bytes. With the limit 256, 300 letters "a" become 256 of
  // them and "...(300 bytes)"; the number is the size of the input.
  while (at < s.size() && out.size() < limit) {
    size_t size = 1;
    int32_t rune = goutils::unicode::DecodeRune(s.substr(at), size);
    goutils::unicode::AppendRune(out, rune == goutils::unicode::kInvalid ? 0xFFFD : rune);
    at += size;
  }
  if (at < s.size()) out += fmt::format("...({} bytes)", s.size());
  return out;
}

std::string QuoteClipped(std::string_view s) { return goutils::Quote(Clip(s)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Only ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8 text stay
    // intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// The media type of a header value: type/subtype in lower case, parameters dropped.
std::string BareMediaType(std::string_view value) {
  // Without a ";" find returns npos, and min turns that into the whole length. "Text/HTML ;
  // charset=x" gives "text/html".
  return Lower(Trim(value.substr(0, std::min(value.find(';'), value.size()))));
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

/// Percent-decoding; with `plusIsSpace` also form decoding. Absent on a broken escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit past the end counts as -1, so a cut escape such as "%4" fails like "%zz" does.
      // "%41" gives 4 * 16 + 1 = 65, the letter "A".
      int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    // The parts are views into `s`, whose text must outlive them. Empty parts are kept: "a&&b"
    // gives three parts, and an empty input gives one empty part.
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

/// The query with the value of every X-Signature parameter replaced by REDACTED.
std::string RedactQuery(std::string_view query) {
  std::string out;
  for (auto pair : Split(query, '&')) {
    if (!out.empty()) out += '&';
    auto eq = pair.find('=');
    auto key = pair.substr(0, eq);
    // The name matches in any letter case and is written back as the client spelled it:
    // "X-Signature=abc&n=1" becomes "X-Signature=REDACTED&n=1". A parameter without "=" has no
    // value to hide and is copied whole.
    if (eq != std::string_view::npos && Lower(key) == "x-signature") {
      out += key;
      out += "=REDACTED";
    } else {
      out += pair;
    }
  }
  return out;
}

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  // Each draw is masked to one byte and padded to two digits, so the result has exactly 2 * bytes
  // characters.
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

std::string Base64(const unsigned char* data, size_t n) {
  // Each started group of 3 bytes takes 4 characters: 16 bytes give 4 * 6 = 24. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                static_cast<int>(n));
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return out;
}

/// Whether `s` is standard base64 text of 16 bytes, as an MD5 digest is sent.
bool IsBase64Digest(std::string_view s) {
  // 16 bytes are five full groups, 20 characters, and one byte left over, which gives 2 characters
  // and "==". Hence 24 in all, the first 22 from the alphabet.
  if (s.size() != 24 || s.substr(22) != "==") return false;
  return std::all_of(s.begin(), s.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
  });
}

/// A small view of a client's JSON value for the record: long strings and lists are cut.
json Summary(const json& j, int depth) {
  if (j.is_string()) return Clip(j.get_ref<const std::string&>());
  if (j.is_array()) {
    // Lists are followed two levels deep, which bounds the recursion: [[[1,2]]] becomes [["<list
    // of 2 values>"]].
    if (depth >= 2) return fmt::format("<list of {} values>", j.size());
    json out = json::array();
    for (size_t i = 0; i < j.size() && i < 20; ++i) out.push_back(Summary(j[i], depth + 1));
    // A list of 25 values yields 20 summaries and then "...(25 values)", the full count.
    if (j.size() > 20) out.push_back(fmt::format("...({} values)", j.size()));
    return out;
  }
  if (j.is_object()) return fmt::format("<object of {} members>", j.size());
  return j;
}

const char* JSONType(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "a list";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::discarded: return "nothing";
    // The library has separate types for signed, unsigned and floating numbers; they all end here.
    default: return "a number";
  }
}

/// Checks that `body` is an object with exactly the members `expected`; the message names the
/// first offence.
std::optional<std::string> CheckExactMembers(const json& body,
                                             std::initializer_list<std::string_view> expected) {
  if (!body.is_object()) return fmt::format("the body must be a JSON object, not {}", JSONType(body));
  // Missing members are reported before unexpected ones, in the order of `expected`, so the
  // message is the same for the same body.
  for (auto key : expected) {
    if (!body.contains(key)) return fmt::format("the body lacks the member {}", goutils::Quote(key));
  }
  for (const auto& [key, value] : body.items()) {
    if (std::find(expected.begin(), expected.end(), key) == expected.end()) {
      return fmt::format("the body has the unexpected member {}", QuoteClipped(key));
    }
  }
  return std::nullopt;
}

bool IsSuccess(int status) { return status >= 200 && status < 300; }

}  // namespace emulator
