#pragma once
// JSON decoding and encoding of described types (see goutils/reflect).
//
// Decoding: a member matches a field by its JSON name exactly, else by a name that differs only
// in letter case; members the record doesn't model are skipped at every level; null leaves
// strings, booleans and numbers unchanged and makes pointers, lists and maps absent (empty); a
// value of the wrong JSON type fails the whole decode; a RawJSON keeps the exact text it was
// read as.
//
// Encoding: record fields in declaration order under their JSON names, `omitempty` fields left
// out when empty, map keys in ascending byte order, <, >, & and U+2028, U+2029 escaped, bytes
// that are not valid UTF-8 written as \ufffd. Compact, or indented by two spaces with empty
// objects and lists as {} and []. No line feed is added at the end.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "goutils/errors/errors.h"
#include "goutils/reflect/reflect.h"

namespace goutils::jsoncodec {

struct EncodeOptions {
  bool indent = false;  // two spaces per level, no prefix
};

struct DecodeOptions {
  /// Decode the first JSON value of the text and ignore whatever follows it (a stream reader's
  /// behaviour). When false, anything but white space after the value is an error.
  bool firstValueOnly = false;
};

Status Decode(std::string_view text, const reflect::TypeDesc& type, void* target,
              DecodeOptions opts = {});
inline Status Decode(std::string_view text, reflect::Ref target, DecodeOptions opts = {}) {
  return Decode(text, *target.type, target.ptr, opts);
}
template <class T>
Status Decode(std::string_view text, T& target, DecodeOptions opts = {}) {
  return Decode(text, reflect::TypeOf<T>(), &target, opts);
}

Result<std::string> Encode(const reflect::TypeDesc& type, const void* value,
                           EncodeOptions opts = {});
inline Result<std::string> Encode(const reflect::Value& v, EncodeOptions opts = {}) {
  return Encode(*v.type, v.ptr.get(), opts);
}
template <class T>
Result<std::string> Encode(const T& value, EncodeOptions opts = {}) {
  return Encode(reflect::TypeOf<T>(), &value, opts);
}

/// Encodes a dynamic JSON value with the same rules (object keys in byte order).
/// Fails for NaN and infinite numbers, which have no JSON form.
Result<std::string> EncodeDynamic(const nlohmann::json& value, EncodeOptions opts = {});

/// Appends `s` as a JSON string literal with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);

/// Indents compact, valid JSON text by two spaces per level.
std::string Indent(std::string_view compact);

/// Removes insignificant white space from valid JSON text.
std::string Compact(std::string_view text);

}  // namespace goutils::jsoncodec
