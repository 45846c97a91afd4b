#pragma once
// URLs as RFC 3986 references: parsing, escaping, reference resolution, form-style queries and
// slash-separated path joins.
//
// `ParseURL` is lenient the way service clients expect: "api/x", "/p?q=1" and
// "https://host:8443/base" all parse; it rejects control characters, bad percent escapes,
// invalid hosts and ports, and a first path segment holding a colon in a reference without a
// scheme. Its error messages quote the text with its query redacted.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/errors/errors.h"

namespace apiclient {

/// Which component a text is escaped for; each keeps its own set of characters as they are.
enum class EscapeMode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

/// `s` with every byte that `mode` doesn't allow as it is written as %XX (upper-case hex); in
/// QueryComponent mode a blank becomes "+".
std::string Escape(std::string_view s, EscapeMode mode);
/// The inverse of `Escape`; fails on a malformed %-escape (and, for hosts, on characters a host
/// can't hold). In QueryComponent mode "+" becomes a blank.
goutils::Result<std::string> Unescape(std::string_view s, EscapeMode mode);

/// Form escaping: ASCII letters, digits and - _ . ~ stay, a blank becomes "+", every other byte
/// becomes %XX.
inline std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::QueryComponent); }
/// Escaping for one path segment: "/" , "?" and the like are escaped as well.
inline std::string PathEscape(std::string_view s) { return Escape(s, EscapeMode::PathSegment); }

struct Userinfo {
  std::string username;
  std::optional<std::string> password;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" keeps "x" here
  std::optional<Userinfo> user;
  std::string host;         // host or host:port
  std::string path;         // decoded
  std::string rawPath;      // the encoded path when it differs from the default encoding of `path`
  bool omitHost = false;    // "scheme:/path" without "//"
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // encoded, without "?"
  std::string fragment;     // decoded, without "#"
  std::string rawFragment;

  /// The encoded path: `rawPath` when it is a valid encoding of `path`, else `path` escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  /// Sets `path` and `rawPath` from an encoded path.
  goutils::Status SetPath(std::string_view escaped);
  /// The URL text.
  std::string String() const;
  /// `ref` resolved against this URL as its base (RFC 3986, section 5.2).
  URL ResolveReference(const URL& ref) const;
};

/// Parses an absolute URL or a relative reference, with an optional "#fragment".
goutils::Result<URL> ParseURL(std::string_view raw);

/// Query parameters: name to values in the order they were added.
using QueryValues = std::map<std::string, std::vector<std::string>>;

/// The pairs of an encoded query. Pairs holding ";" or a malformed escape are skipped.
QueryValues ParseQuery(std::string_view rawQuery);
/// name=value pairs joined with "&": names in ascending byte order, the values of one name in
/// their order, both form-escaped.
std::string EncodeQuery(const QueryValues& values);

/// The slash-separated `elems` joined by one slash and cleaned: repeated slashes collapse, "."
/// and ".." segments are resolved, a trailing slash is dropped. Empty elements are left out and
/// no elements (or only empty ones) give "".
std::string JoinPath(const std::vector<std::string_view>& elems);
/// The shortest path equal to `p` by purely lexical processing ("" gives ".").
std::string CleanPath(std::string_view p);

}  // namespace apiclient
