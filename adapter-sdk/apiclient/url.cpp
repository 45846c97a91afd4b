/*
 * Parses, prints, resolves and escapes URLs, and cleans slash-separated paths. ParseURL cuts off
 * the fragment, then peels the scheme, query, authority and path from the rest, storing decoded
 * text in a URL. Unescape and Escape serve these steps, and ShouldEscape is the table of rules
 * behind both. Path and fragment also keep their original spelling when plain re-escaping would
 * not reproduce it, so String can print them back as written. ResolveReference works on the
 * escaped forms and stores the merged path through SetPath. CleanPath and JoinPath work on plain
 * text and do no unescaping.
 */
#include "adapter-sdk/apiclient/url.h"

#include "adapter-sdk/apiclient/http.h"
#include "goutils/quote/quote.h"

namespace apiclient {

using goutils::Error;
using goutils::Fail;
using goutils::Quote;
using goutils::Result;
using goutils::Status;

namespace {

bool IsHex(char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

// Callers must check the digit with IsHex first, since anything outside 0-9 and a-f is treated as
// an uppercase hex letter.
unsigned char Unhex(char c) {
  if ('0' <= c && c <= '9') return static_cast<unsigned char>(c - '0');
  if ('a' <= c && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool IsAlnum(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

bool In(std::string_view set, unsigned char c) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Decides per byte, and the order of tests matters: Host and Zone accept their extra punctuation
// before the reserved set is looked at. Bytes of 0x80 and above match no set, so they are escaped
// in every mode.
bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if (IsAlnum(c)) return false;
  if ((mode == EscapeMode::Host || mode == EscapeMode::Zone) && In("!$&'()*+,;=:[]<>\"", c)) {
    return false;
  }
  if (In("-_.~", c)) return false;
  if (In("$&+,/:;=?@", c)) {  // reserved characters
    switch (mode) {
      case EscapeMode::Path:
        return c == '?';
      case EscapeMode::PathSegment:
        // A slash inside one segment must become %2F or it would split the segment, whereas Path
        // mode leaves it as a separator.
        return In("/;,?", c);
      case EscapeMode::UserPassword:
        return In("@/?:", c);
      case EscapeMode::QueryComponent:
        return true;
      case EscapeMode::Fragment:
        return false;
      default:
        // Host and Zone arrive here with characters such as '/', '?' and '@', which would end or
        // split the authority, and fall through to be escaped.
        break;
    }
  }
  if (mode == EscapeMode::Fragment && In("!()*", c)) return false;
  return true;
}

// Whether `s` is already a valid encoding in `mode` (sub-delimiters and escapes allowed).
bool ValidEncoded(std::string_view s, EscapeMode mode) {
  for (unsigned char c : s) {
    if (!In("!$&'()*+,;=:@[]%", c) && ShouldEscape(c, mode)) return false;
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Error EscapeError(std::string_view s) { return Error::Newf("invalid URL escape {}", Quote(s)); }

// Takes the text with its leading colon. Both an empty string and a lone ":" pass, and the
// number's range is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// '%' is let through here because Unescape checks the two digits after it later.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsAlnum(c) && !In("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

// Returns the decoded host with its port and brackets still attached, so "example.com:80" stays
// one string.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) {
      return Fail(Error::Newf("invalid port {} after host", Quote(colonPort)));
    }
    // The zone of an IPv6 literal follows different escaping rules, so the host is decoded in
    // three pieces. "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80", giving
    // "[fe80::1%en0]:80". Escape turns that '%' back into %25 when the URL is printed.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), EscapeMode::Host);
      if (!h1) return Fail(h1.error());
      auto h2 = Unescape(host.substr(zone, close - zone), EscapeMode::Zone);
      if (!h2) return Fail(h2.error());
      auto h3 = Unescape(host.substr(close), EscapeMode::Host);
      if (!h3) return Fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) {
      return Fail(Error::Newf("invalid port {} after host", Quote(colonPort)));
    }
  }
  return Unescape(host, EscapeMode::Host);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  // The last '@' ends the userinfo, so an earlier one belongs to the user name or password.
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u.host = std::move(*host);
  // u.user stays unset without an '@', which String tells apart from a user with an empty name.
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail(Error::New("net/url: invalid userinfo"));
  Userinfo ui;
  // The first colon splits name from password, so "u:a:b" gives the password "a:b". With no colon,
  // password stays unset, and String then prints no ':' after the name.
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), EscapeMode::UserPassword);
  if (!name) return Fail(name.error());
  ui.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), EscapeMode::UserPassword);
    if (!password) return Fail(password.error());
    ui.password = std::move(*password);
  }
  u.user = std::move(ui);
  return {};
}

// The scheme before the first ":" when the text starts with one, else "".
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so the whole text is handed back as the rest.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::New("missing protocol scheme"));
      // Whatever precedes the colon is taken as a scheme if its characters fit: "localhost:8080"
      // gives the scheme "localhost" and the rest "8080", which the caller then stores as opaque.
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), raw};
}

Status ParseWithoutFragment(std::string_view raw, URL& u) {
  if (HasControlByte(raw)) return Fail(Error::New("net/url: invalid control character in URL"));
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  auto split = SplitScheme(raw);
  if (!split) return Fail(split.error());
  u.scheme.assign(split->first);
  for (char& c : u.scheme) {
    if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = split->second;

  size_t question = rest.find('?');
  // A single trailing '?' leaves rawQuery empty, so forceQuery records it for String to print
  // again. The query is removed before the authority is looked for, which keeps slashes inside it
  // from being taken as path separators.
  if (question != std::string_view::npos && question == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque (mailto:x).
      u.opaque.assign(rest);
      return {};
    }
    // "cache_object:foo/bar" is a malformed scheme, not a path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(Error::New("first path segment in URL cannot contain colon"));
    }
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, u); !st) return st;
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omitHost = true;
  }
  return u.SetPath(rest);
}

Status SetFragment(URL& u, std::string_view f) {
  auto frag = Unescape(f, EscapeMode::Fragment);
  if (!frag) return Fail(frag.error());
  u.fragment = std::move(*frag);
  // rawFragment is kept only when escaping the decoded text gives something other than the input,
  // as SetPath does for rawPath.
  u.rawFragment = Escape(u.fragment, EscapeMode::Fragment) == f ? "" : std::string(f);
  return {};
}

// Merges ref onto the directory of base and drops dot segments. Base "/a/b/c" with ref "../d"
// becomes "/a/b/../d" and then "/a/d". A non-empty result starts with '/', and surplus ".."
// segments stop at the root.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view()
                                                       : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  // dst starts with a slash of its own, so a rooted input builds up as "//a/b" and the extra slash
  // is erased at the end. This leaves ".." a fixed first character to keep.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        // Nothing is left after the root, so the next segment must be added without another
        // separator.
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A final "." or ".." names a directory, so "/a/." ends as "/a/".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string Escape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == EscapeMode::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Runs twice over the input: the first pass rejects bad escapes and characters, so the second can
// read two digits after each '%' without bounds checks.
Result<std::string> Unescape(std::string_view s, EscapeMode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      // In a host only non-ASCII bytes may be escaped, and %25 for the zone of an IPv6 literal.
      std::string_view esc = s.substr(i, 3);
      if (mode == EscapeMode::Host && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return Fail(EscapeError(esc));
      }
      if (mode == EscapeMode::Zone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // An escape in a zone must stand for a character a host may hold unescaped, apart from %25
        // and a space: %41 passes, %2F fails.
        if (esc != "%25" && v != ' ' && ShouldEscape(v, EscapeMode::Host)) {
          return Fail(EscapeError(esc));
        }
      }
      i += 3;
    } else {
      if ((mode == EscapeMode::Host || mode == EscapeMode::Zone) && c < 0x80 &&
          ShouldEscape(c, mode)) {
        return Fail(Error::Newf("invalid character {} in host name", Quote(s.substr(i, 1))));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      // Skips the two digits; the loop adds the third step.
      i += 2;
    } else if (c == '+' && mode == EscapeMode::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string URL::EscapedPath() const {
  // path and rawPath can be set separately, so rawPath is used only if it is validly encoded and
  // still decodes to path. After parsing "/a b", rawPath holds a bare space, fails the check, and
  // "/a%20b" is returned.
  if (!rawPath.empty() && ValidEncoded(rawPath, EscapeMode::Path)) {
    auto p = Unescape(rawPath, EscapeMode::Path);
    if (p && *p == path) return rawPath;
  }
  // Escape would turn the asterisk into %2A.
  if (path == "*") return "*";
  return Escape(path, EscapeMode::Path);
}

std::string URL::EscapedFragment() const {
  if (!rawFragment.empty() && ValidEncoded(rawFragment, EscapeMode::Fragment)) {
    auto f = Unescape(rawFragment, EscapeMode::Fragment);
    if (f && *f == fragment) return rawFragment;
  }
  return Escape(fragment, EscapeMode::Fragment);
}

// "/a%2Fb" gives path "/a/b" and rawPath "/a%2Fb", because re-escaping the path would lose the
// encoded slash. If decoding fails, both fields are left unchanged.
Status URL::SetPath(std::string_view escaped) {
  auto p = Unescape(escaped, EscapeMode::Path);
  if (!p) return Fail(p.error());
  path = std::move(*p);
  rawPath = Escape(path, EscapeMode::Path) == escaped ? "" : std::string(escaped);
  return {};
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  // A non-empty opaque replaces user, host and path in the output; query and fragment still
  // follow.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += Escape(user->username, EscapeMode::UserPassword);
          if (user->password) {
            out.push_back(':');
            out += Escape(*user->password, EscapeMode::UserPassword);
          }
          out.push_back('@');
        }
        if (!host.empty()) out += Escape(host, EscapeMode::Host);
      }
    }
    std::string p = EscapedPath();
    // Keeps a rootless path from running into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A first segment holding a colon would read as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out.push_back('?');
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  // The reference has its own scheme or authority, so only its dot segments are resolved. The
  // status of SetPath can be dropped here and below: EscapedPath yields well-formed escapes, and
  // ResolvePath cuts only at slashes.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    (void)u.SetPath(ResolvePath(ref.EscapedPath(), ""));
    return u;
  }
  if (!ref.opaque.empty()) {
    u.user.reset();
    u.host.clear();
    u.path.clear();
    return u;
  }
  // An empty reference path without a query means the same document, so the base query carries
  // over, and the base fragment too if the reference has none.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    u.rawQuery = rawQuery;
    if (ref.fragment.empty()) {
      u.fragment = fragment;
      u.rawFragment = rawFragment;
    }
  }
  u.host = host;
  u.user = user;
  (void)u.SetPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return u;
}

Result<URL> ParseURL(std::string_view raw) {
  // The fragment is cut first, so a '?' or '/' after the '#' is not read as query or path.
  size_t hash = raw.find('#');
  std::string_view withoutFragment = raw.substr(0, hash);
  URL u;
  if (auto st = ParseWithoutFragment(withoutFragment, u); !st) {
    return Fail(Error::Newf("parse {}: {}", Quote(RedactURL(withoutFragment)), st.error()));
  }
  if (hash == std::string_view::npos) return u;
  if (auto st = SetFragment(u, raw.substr(hash + 1)); !st) {
    return Fail(Error::Newf("parse {}: {}", Quote(RedactURL(raw)), st.error()));
  }
  return u;
}

// Reports no errors: pairs that are empty, contain ';' or have a bad escape are skipped and the
// rest kept. "a=1&a=2" collects both values under "a", "a" alone gives an empty value, and "a=b=c"
// gives "b=c".
QueryValues ParseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), EscapeMode::QueryComponent);
    if (!key) continue;
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                          EscapeMode::QueryComponent);
    if (!value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

// A key with an empty list adds nothing to the output.
std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string escapedKey = QueryEscape(key);
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out += escapedKey;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  // r is the read position. dotdot is the length of out that ".." may not cut into: the root
  // slash, or leading ".." segments already written.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Removes the last segment and its separator, so "/a/b" becomes "/a".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty elements are skipped, so "" and "a" join to "a", not "/a". With nothing to join the result
// is "", where CleanPath would give ".".
std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

}  // namespace apiclient
