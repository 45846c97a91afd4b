/*
 * Converts between JSON text and C++ objects in memory, steered by reflect::TypeDesc descriptors
 * that say how to reach fields, elements and map entries behind a void pointer. Decode first has
 * the whole value checked by RefuseNUL and nlohmann's parser, then Decoder walks the same text as
 * slices cut out by the Skip functions and stores the leaves. Encode and EncodeDynamic append to
 * one output string through EncodeTo and EncodeDynamicTo, and Indent reshapes the finished compact
 * text if asked. Failures travel as Status, and a partly written output string is dropped on
 * failure.
 */
#include "goutils/jsoncodec/jsoncodec.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "goutils/unicode/unicode.h"

namespace goutils::jsoncodec {

using reflect::FieldDesc;
using reflect::Kind;
using reflect::TypeDesc;

namespace {

// ---- scanning valid JSON text ----------------------------------------------------------------
// The text is checked by nlohmann's parser first, so the scanner below only has to find where
// values, members and elements begin and end.

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into the same text. Decode needs it because Decoder looks at the first character
// and compares whole slices with "null" or "true".
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// Returns the index just past the closing quote, or s.size() if there is none. For the six
// characters "a\"b" starting at 0 it returns 6.
size_t SkipString(std::string_view s, size_t i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Returns the index just past the value that starts at or after i. With firstValueOnly, Decode
// runs this on text the parser hasn't seen yet, so it must stay within bounds on broken input too;
// an unclosed value simply reaches to s.size().
size_t SkipValue(std::string_view s, size_t i) {
  i = SkipSpace(s, i);
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    // One counter serves both kinds of bracket, since the parser rejects mismatched pairs. In
    // [1,{"a":"]"}],2 the bracket inside the string is skipped, and the value ends after 13
    // characters.
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        // The loop's own ++i follows, so step back to the closing quote.
        i = SkipString(s, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// Calls fn(key, value) for each member of an object text.
template <class Fn>
void ForEachMember(std::string_view obj, Fn fn) {
  size_t i = SkipSpace(obj, 0) + 1;  // past '{'
  while (true) {
    i = SkipSpace(obj, i);
    if (i >= obj.size() || obj[i] == '}') return;
    size_t keyEnd = SkipString(obj, i);
    std::string key = nlohmann::json::parse(obj.substr(i, keyEnd - i)).get<std::string>();
    i = SkipSpace(obj, keyEnd) + 1;  // past ':'
    size_t vStart = SkipSpace(obj, i);
    size_t vEnd = SkipValue(obj, vStart);
    // Members arrive in text order, duplicates included, and fn can't stop the walk; callers that
    // fail have to ignore the remaining calls themselves.
    fn(key, obj.substr(vStart, vEnd - vStart));
    i = SkipSpace(obj, vEnd);
    if (i < obj.size() && obj[i] == ',') ++i;
  }
}

// Like ForEachMember, but fn gets only the element's text and returns false to end the walk early.
template <class Fn>
void ForEachElement(std::string_view arr, Fn fn) {
  size_t i = SkipSpace(arr, 0) + 1;  // past '['
  while (true) {
    i = SkipSpace(arr, i);
    if (i >= arr.size() || arr[i] == ']') return;
    size_t vEnd = SkipValue(arr, i);
    if (!fn(arr.substr(i, vEnd - i))) return;
    i = SkipSpace(arr, vEnd);
    if (i < arr.size() && arr[i] == ',') ++i;
  }
}

// The first character is enough to tell the kinds apart in checked text; what is left, a digit or
// '-', starts a number.
const char* JsonKindName(std::string_view v) {
  switch (v.empty() ? '\0' : v.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// ---- decoding --------------------------------------------------------------------------------

struct FieldName {
  std::string name;
  bool omitEmpty = false;
  bool present = false;  // the field takes part in JSON at all
};

bool IsExportedName(std::string_view declared) {
  return !declared.empty() && declared[0] >= 'A' && declared[0] <= 'Z';
}

// Works out a field's JSON name from its "json" tag. "id,omitempty" gives id with omitEmpty set,
// ",omitempty" on a field Name keeps Name, and "-" alone takes the field out, while "-," names it
// "-".
FieldName JSONNameOf(const FieldDesc& f) {
  FieldName out;
  std::optional<std::string> tag = f.Lookup("json");
  if (tag && *tag == "-") return out;
  std::string_view t = tag ? std::string_view(*tag) : std::string_view();
  size_t comma = t.find(',');
  std::string_view name = t.substr(0, comma);
  if (comma != std::string_view::npos) {
    std::string_view opts = t.substr(comma + 1);
    while (!opts.empty()) {
      size_t c = opts.find(',');
      // Options other than omitempty are passed over without an error.
      if (opts.substr(0, c) == "omitempty") out.omitEmpty = true;
      if (c == std::string_view::npos) break;
      opts.remove_prefix(c + 1);
    }
  }
  if (name.empty()) {
    // Like the members of a record without a JSON name: public ones keep their declared name.
    if (!IsExportedName(f.name)) return out;
    name = f.name;
  }
  // Copied, because name may point into the local tag, which ends with this function.
  out.name = std::string(name);
  out.present = true;
  return out;
}

class Decoder {
 public:
  // Decodes one trimmed, checked value into the object at p, which must be of the type t
  // describes. The path, such as items[2].name, serves error messages only and is empty at the
  // top.
  Status Value(std::string_view v, const TypeDesc& t, void* p, const std::string& path) {
    bool isNull = v == "null";
    // These kinds treat null in their own way, so they come before the general null rule: a
    // pointer becomes absent, while raw and dynamic values keep the null as content.
    switch (t.kind) {
      case Kind::Pointer:
        if (isNull) {
          t.reset(p);
          return {};
        }
        return Value(v, t.elem(), t.ensure(p), path);
      case Kind::RawJSON:
        static_cast<reflect::RawJSON*>(p)->text = std::string(v);
        return {};
      case Kind::Dynamic:
        *static_cast<nlohmann::json*>(p) = nlohmann::json::parse(v);
        return {};
      default:
        break;
    }
    if (isNull) {
      // Null empties a list or map; scalars, records and fixed arrays keep whatever they held
      // before.
      if (t.kind == Kind::List || t.kind == Kind::Map) t.reset(p);
      return {};
    }
    switch (t.kind) {
      case Kind::Bool:
        if (v != "true" && v != "false") return Mismatch(v, t, path);
        *static_cast<bool*>(p) = v == "true";
        return {};
      case Kind::String:
        if (v.front() != '"') return Mismatch(v, t, path);
        *static_cast<std::string*>(p) = nlohmann::json::parse(v).get<std::string>();
        return {};
      case Kind::Int:
      case Kind::Int64:
        return Integer(v, t, p, path);
      case Kind::Float64: {
        if (std::string_view(JsonKindName(v)) != "number") return Mismatch(v, t, path);
        double d = nlohmann::json::parse(v).get<double>();
        // Both widths share Kind::Float64 and only the display name tells them apart; storing a
        // double in a float member would write past its end.
        if (t.display == "float32") {
          *static_cast<float*>(p) = static_cast<float>(d);
        } else {
          *static_cast<double*>(p) = d;
        }
        return {};
      }
      case Kind::Record:
        return Record(v, t, p, path);
      case Kind::List: {
        if (v.front() != '[') return Mismatch(v, t, path);
        // Old elements go only after the shape check, so a value that isn't an array leaves the
        // list as it was.
        t.reset(p);
        Status st;
        size_t i = 0;
        ForEachElement(v, [&](std::string_view e) {
          st = Value(e, t.elem(), t.append(p), fmt::format("{}[{}]", path, i++));
          // Runs after the element has been decoded into the slot from append, and also when
          // decoding it failed.
          if (t.commitAppend != nullptr) t.commitAppend(p);
          return st.has_value();
        });
        return st;
      }
      case Kind::Array: {
        if (v.front() != '[') return Mismatch(v, t, path);
        Status st;
        size_t i = 0;
        ForEachElement(v, [&](std::string_view e) {
          // Only t.length slots exist. If the text has fewer elements, the remaining slots keep
          // their values.
          if (i >= t.length) return false;  // extra elements are dropped
          st = Value(e, t.elem(), t.at(p, i), fmt::format("{}[{}]", path, i));
          ++i;
          return st.has_value();
        });
        return st;
      }
      case Kind::Map: {
        if (v.front() != '{') return Mismatch(v, t, path);
        Status st;
        // There is no reset here, unlike for lists: the text's members are put into the map as it
        // stands.
        ForEachMember(v, [&](const std::string& key, std::string_view mv) {
          if (!st) return;
          st = Value(mv, t.elem(), t.insert(p, key), Join(path, key));
        });
        return st;
      }
      default:
        return Fail(Error::Newf("json: cannot decode into type {}", t.display));
    }
  }

 private:
  // Builds the dotted path: "a" and "b" give "a.b", and a name at the top stands alone.
  static std::string Join(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
  }

  static Status Mismatch(std::string_view v, const TypeDesc& t, const std::string& path) {
    if (path.empty())
      return Fail(Error::Newf("json: cannot unmarshal {} into value of type {}", JsonKindName(v),
                              t.display));
    return Fail(Error::Newf("json: cannot unmarshal {} into field {} of type {}", JsonKindName(v),
                            path, t.display));
  }

  static Status Integer(std::string_view v, const TypeDesc& t, void* p, const std::string& path) {
    if (std::string_view(JsonKindName(v)) != "number") return Mismatch(v, t, path);
    nlohmann::json j = nlohmann::json::parse(v);
    // A number written with a fraction or exponent, such as 1.0 or 1e3, parses as floating point
    // and is refused even if its value is whole. The same goes for integers too large for 64 bits.
    if (!j.is_number_integer()) {
      return Fail(Error::Newf("json: cannot unmarshal number {} into field {} of type {}", v,
                              path, t.display));
    }
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each
    // needs only one bound. For Kind::Int, 2147483647 passes while 2147483648 and -2147483649 are
    // refused; a negative number needs no check for Int64.
    bool fits = j.is_number_unsigned()
                    ? j.get<uint64_t>() <= static_cast<uint64_t>(t.kind == Kind::Int ? INT32_MAX : INT64_MAX)
                    : (t.kind != Kind::Int || j.get<int64_t>() >= INT32_MIN);
    if (!fits)
      return Fail(Error::Newf("json: cannot unmarshal number {} into field {} of type {}", v,
                              path, t.display));
    if (t.kind == Kind::Int) {
      *static_cast<int*>(p) = j.get<int>();
    } else {
      *static_cast<int64_t*>(p) = j.get<int64_t>();
    }
    return {};
  }

  Status Record(std::string_view v, const TypeDesc& t, void* p, const std::string& path) {
    if (v.front() != '{') return Mismatch(v, t, path);
    std::vector<FieldName> names;
    names.reserve(t.fields.size());
    // One entry per field, absent ones included, so that names[i] always belongs to t.fields[i].
    for (const auto& f : t.fields) names.push_back(JSONNameOf(f));
    Status st;
    ForEachMember(v, [&](const std::string& key, std::string_view mv) {
      if (!st) return;
      const FieldDesc* match = nullptr;
      // An exact name wins over a looser one wherever it stands: with fields ID and id, the key
      // "id" reaches the second. EqualFold gets its turn only when this loop finds nothing, and
      // then the first field that fits is taken.
      for (size_t i = 0; i < t.fields.size() && match == nullptr; ++i)
        if (names[i].present && names[i].name == key) match = &t.fields[i];
      for (size_t i = 0; i < t.fields.size() && match == nullptr; ++i)
        if (names[i].present && unicode::EqualFold(names[i].name, key)) match = &t.fields[i];
      if (match == nullptr) return;  // not modelled: skipped
      // Members that the text doesn't mention keep their values, and a repeated key decodes into
      // the same member again.
      st = Value(mv, match->type(), match->member(p), Join(path, key));
    });
    return st;
  }
};

// ---- encoding --------------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

// The shortest text of a number ("1.5e-05", "1e+20", "0.25") in plain decimal notation with the
// same digits ("0.000015", "100000000000000000000", "0.25").
std::string FixedNotation(const std::string& shortest) {
  size_t e = shortest.find('e');
  if (e == std::string::npos) return shortest;
  const int exponent = std::stoi(shortest.substr(e + 1));
  std::string_view mantissa = std::string_view(shortest).substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  const size_t dot = mantissa.find('.');
  std::string digits(mantissa);
  const long intDigits = static_cast<long>(dot == std::string_view::npos ? digits.size() : dot);
  if (dot != std::string_view::npos) digits.erase(dot, 1);
  // For "1.5e-05" the digits are 15, with one before the dot, so point is 1 - 5 = -4 and the
  // result is "0." plus four zeros plus 15, or 0.000015. For "1e+20" point is 21, so the single
  // digit gets 20 zeros.
  const long point = intDigits + exponent;  // where the decimal point goes among the digits
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // The point falls among the digits: 1.25e+1 has digits 125 and point 2, giving 12.5.
    out += digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
  }
  return out;
}

Status AppendNumber(std::string& out, double d) {
  // JSON has no notation for NaN or the infinities.
  if (std::isnan(d) || std::isinf(d))
    return Fail(Error::Newf("json: unsupported value: {}", d));
  double a = std::fabs(d);
  // Plain notation covers magnitudes from 1e-6 up to but not including 1e21, and zero; the rest
  // get an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = fmt::format("{:e}", d);
    // Shortest form that reads back as the same number, with a two-digit exponent at least.
    std::string shortest = fmt::format("{}", d);
    if (shortest.find('e') != std::string::npos) s = shortest;
    size_t e = s.find('e');
    // For "1e-07" e is 1 and s[3] is '0', so that one character goes. "1e+25" has no leading zero
    // and stays.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e > 3)
      s.erase(e + 2, 1);  // e-07 -> e-7
    out += s;
  } else {
    out += FixedNotation(fmt::format("{}", d));
  }
  return {};
}

// Decides what omitempty leaves out. A pointer counts as empty only when absent, so one that
// refers to 0 or "" is still written; a record is never empty, and an array only if its length is
// 0.
bool IsEmptyValue(const TypeDesc& t, const void* p) {
  switch (t.kind) {
    case Kind::Bool: return !*static_cast<const bool*>(p);
    case Kind::Int: return *static_cast<const int*>(p) == 0;
    case Kind::Int64: return *static_cast<const int64_t*>(p) == 0;
    case Kind::Float64:
      return t.display == "float32" ? *static_cast<const float*>(p) == 0
                                    : *static_cast<const double*>(p) == 0;
    case Kind::String: return static_cast<const std::string*>(p)->empty();
    case Kind::Pointer: return t.isAbsent(p);
    case Kind::List: case Kind::Map: return t.size(p) == 0;
    case Kind::Array: return t.length == 0;
    case Kind::RawJSON: return static_cast<const reflect::RawJSON*>(p)->text.empty();
    case Kind::Dynamic: return static_cast<const nlohmann::json*>(p)->is_null();
    case Kind::Record: return false;
  }
  return false;
}

// Writes a value whose shape is known only at run time, with the same number and string rules as
// EncodeTo. On failure out keeps what was written so far.
Status EncodeDynamicTo(std::string& out, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: out += "null"; return {};
    case nlohmann::json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return {};
    case nlohmann::json::value_t::number_integer: out += std::to_string(j.get<int64_t>()); return {};
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); return {};
    case nlohmann::json::value_t::number_float: return AppendNumber(out, j.get<double>());
    case nlohmann::json::value_t::string: AppendQuoted(out, j.get_ref<const std::string&>()); return {};
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = EncodeDynamicTo(out, e); !st) return st;
      }
      out.push_back(']');
      return {};
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.items()) {  // std::map order: ascending bytes
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, k);
        out.push_back(':');
        if (auto st = EncodeDynamicTo(out, v); !st) return st;
      }
      out.push_back('}');
      return {};
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return Fail(Error::New("json: unsupported value"));
}

// Appends the compact JSON of the object at p, which must be of the type t describes. On failure
// out holds an incomplete text that the caller must drop.
Status EncodeTo(std::string& out, const TypeDesc& t, const void* p) {
  switch (t.kind) {
    case Kind::Bool: out += *static_cast<const bool*>(p) ? "true" : "false"; return {};
    case Kind::Int: out += std::to_string(*static_cast<const int*>(p)); return {};
    case Kind::Int64: out += std::to_string(*static_cast<const int64_t*>(p)); return {};
    case Kind::Float64:
      return AppendNumber(out, t.display == "float32" ? *static_cast<const float*>(p)
                                                      : *static_cast<const double*>(p));
    case Kind::String: AppendQuoted(out, *static_cast<const std::string*>(p)); return {};
    case Kind::Pointer:
      if (t.isAbsent(p)) {
        out += "null";
        return {};
      }
      return EncodeTo(out, t.elem(), t.deref(p));
    case Kind::List:
    case Kind::Array: {
      out.push_back('[');
      const TypeDesc& e = t.elem();
      for (size_t i = 0, n = t.size(p); i < n; ++i) {
        if (i > 0) out.push_back(',');
        if (auto st = EncodeTo(out, e, t.constAt(p, i)); !st) return st;
      }
      out.push_back(']');
      return {};
    }
    case Kind::Map: {
      out.push_back('{');
      bool first = true;
      Status st;
      const TypeDesc& e = t.elem();
      t.forEach(p, [&](const std::string& k, const void* v) {
        // forEach offers no way to stop, so entries after the first failure are skipped here and
        // st is looked at once the walk ends.
        if (!st) return;
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, k);
        out.push_back(':');
        st = EncodeTo(out, e, v);
      });
      if (!st) return st;
      out.push_back('}');
      return {};
    }
    case Kind::Record: {
      out.push_back('{');
      bool first = true;
      for (const auto& f : t.fields) {
        FieldName n = JSONNameOf(f);
        if (!n.present) continue;
        const TypeDesc& ft = f.type();
        const void* fp = f.constMember(p);
        // Skipped fields must be settled before the comma is written, or a stray comma would be
        // left in the object.
        if (n.omitEmpty && IsEmptyValue(ft, fp)) continue;
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, n.name);
        out.push_back(':');
        if (auto st = EncodeTo(out, ft, fp); !st) return st;
      }
      out.push_back('}');
      return {};
    }
    case Kind::RawJSON: {
      const std::string& text = static_cast<const reflect::RawJSON*>(p)->text;
      // An empty text would leave a key without a value, so it is written as null.
      if (text.empty()) {
        out += "null";
        return {};
      }
      // The text becomes part of the output, so one broken fragment would make the whole document
      // invalid.
      if (!nlohmann::json::accept(text))
        return Fail(Error::Newf("json: error calling MarshalJSON for type json.RawMessage: "
                                "invalid JSON text {}",
                                text.size() > 40 ? text.substr(0, 40) + "..." : text));
      // Re-escape strings by our rules, as with every other string we write.
      out += Compact(text);
      return {};
    }
    case Kind::Dynamic:
      return EncodeDynamicTo(out, *static_cast<const nlohmann::json*>(p));
  }
  return Fail(Error::Newf("json: unsupported type {}", t.display));
}

std::string StripExceptionPrefix(std::string_view what) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// The parser's message keeps the position and the kind of the fault but not the excerpt of the
// text it read ("; last read: '...'", "number overflow parsing '...'"): the text may be inside
// an access token or a signed URL.
std::string ParseErrorMessage(std::string_view what) {
  std::string msg = StripExceptionPrefix(what);
  constexpr std::string_view kLastRead = "; last read: '";
  if (size_t at = msg.find(kLastRead); at != std::string::npos) {
    // The excerpt ends before the parser's "; expected ..." or at the end of the message.
    size_t expected = msg.rfind("'; expected ");
    if (expected != std::string::npos && expected >= at + kLastRead.size()) {
      // Removes everything from "; last read" through the excerpt's closing quote: "x; last read:
      // 'ab'; expected '}'" becomes "x; expected '}'".
      msg.erase(at, expected + 1 - at);
    } else {
      msg.erase(at);
    }
  }
  constexpr std::string_view kOverflow = "number overflow parsing '";
  if (size_t at = msg.find(kOverflow); at != std::string::npos) {
    // Cuts from the space before the opening quote to the end, which leaves "number overflow
    // parsing".
    msg.erase(at + kOverflow.size() - std::string_view(" '").size());
  }
  return msg;
}

// nlohmann's reader takes a NUL byte for the end of the text and would accept whatever follows
// it; a NUL outside a string is no JSON, and inside one it would have to be escaped.
Status RefuseNUL(std::string_view text) {
  size_t at = text.find('\0');
  if (at == std::string_view::npos) return {};
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return Fail(Error::Newf("parse error at line {}, column {}: syntax error while parsing value - "
                          "invalid character NUL",
                          line, column));
}

}  // namespace

// Appends s as a JSON string literal with its quotes. ASCII is handled byte by byte and the rest
// rune by rune; characters that need no escape are copied as UTF-8.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    size_t size = 0;
    int32_t r = unicode::DecodeRune(s, size);
    if (r == unicode::kInvalid) {
      // Bytes that aren't valid UTF-8 are replaced by the escape of U+FFFD, so the output stays
      // valid text.
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // U+2028 and U+2029 are allowed in JSON strings but were line terminators in older
      // JavaScript, where they would break a string literal.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  out.push_back('"');
}

// Drops the white space between tokens of valid JSON text; numbers and existing escapes are copied
// as they stand.
std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // Strings keep their text; only the characters that are unsafe in HTML get escaped.
      size_t end = SkipString(text, i);
      std::string_view lit = text.substr(i, end - i);
      for (size_t k = 0; k < lit.size(); ++k) {
        char d = lit[k];
        if (d == '<' || d == '>' || d == '&') {
          out += "\\u00";
          out.push_back(kHex[static_cast<unsigned char>(d) >> 4]);
          out.push_back(kHex[static_cast<unsigned char>(d) & 0xf]);
        } else if (lit.substr(k, 3) == "\xe2\x80\xa8" || lit.substr(k, 3) == "\xe2\x80\xa9") {
          out += lit[k + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          // Two of the three bytes are skipped here and the third by the loop's ++k.
          k += 2;
        } else {
          out.push_back(d);
        }
      }
      i = end - 1;
    } else if (!IsSpace(c)) {
      out.push_back(c);
    }
  }
  return out;
}

// Spreads compact JSON over lines, two spaces per level. The input must have balanced brackets and
// no white space between tokens, because such spaces would be copied. {"a":[1]} becomes five
// lines, with 1 indented by four spaces.
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    switch (c) {
      case '"': {
        size_t end = SkipString(compact, i);
        // Strings are copied whole, so that a comma, colon or bracket inside one causes no line
        // break.
        out.append(compact.substr(i, end - i));
        i = end - 1;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        // An empty object or array stays on one line as {} or []; the closing bracket is consumed
        // here so that depth isn't touched.
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          ++i;
        } else {
          out.push_back(c);
          newline(++depth);
        }
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Status Decode(std::string_view text, const reflect::TypeDesc& type, void* target,
              DecodeOptions opts) {
  std::string_view value = text;
  // Cuts out the first value and ignores what follows it, so {"a":1} tail decodes as {"a":1}.
  // Without this option the parser rejects trailing text.
  if (opts.firstValueOnly) {
    size_t start = SkipSpace(text, 0);
    size_t end = SkipValue(text, start);
    value = text.substr(start, end - start);
  }
  // Check the whole value first, so that a broken text changes nothing below.
  if (Status st = RefuseNUL(value); !st) return st;
  try {
    // Parsed for its errors only; the Decoder works on the text itself, which keeps the exact
    // spelling for raw JSON.
    nlohmann::json checked = nlohmann::json::parse(value);
    (void)checked;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(ParseErrorMessage(e.what())));
  }
  try {
    // A type mismatch can still turn up halfway, and members decoded before it then keep their new
    // values.
    return Decoder().Value(TrimSpace(value), type, target, "");
  } catch (const std::exception& e) {
    return Fail(Error::New(ParseErrorMessage(e.what())));
  }
}

Result<std::string> Encode(const reflect::TypeDesc& type, const void* value, EncodeOptions opts) {
  std::string out;
  try {
    // The partial text in out is dropped on failure, so a caller gets either a complete document
    // or an error.
    if (auto st = EncodeTo(out, type, value); !st) return Fail(st.error());
  } catch (const std::exception& e) {
    return Fail(Error::New(StripExceptionPrefix(e.what())));
  }
  return opts.indent ? Indent(out) : out;
}

Result<std::string> EncodeDynamic(const nlohmann::json& value, EncodeOptions opts) {
  std::string out;
  if (auto st = EncodeDynamicTo(out, value); !st) return Fail(st.error());
  return opts.indent ? Indent(out) : out;
}

}  // namespace goutils::jsoncodec
