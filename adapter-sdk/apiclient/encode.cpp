/*
 * Turns a value into request body bytes: encodeReqBody picks an encoder by exact media type, runs
 * it and adds context to its error. The encoders and the table are statics shared by all calls,
 * and the table only points to the encoders.
 */
#include "adapter-sdk/apiclient/encode.h"

#include "adapter-sdk/apiclient/url.h"
#include "goutils/jsoncodec/jsoncodec.h"

namespace apiclient {

using goutils::Error;
using goutils::Fail;
using goutils::Result;

Result<std::string> jsonEncoder::Encode(const goutils::reflect::Value& value) const {
  // An empty value is written as JSON null, with the same closing line feed as other output, and
  // never reaches the codec.
  if (!value || value.type == nullptr) return std::string("null\n");
  auto text = goutils::jsoncodec::Encode(value);
  if (!text) return Fail(text.error());
  text->push_back('\n');
  return text;
}

Result<std::string> xWwwFormUrlEncoder::Encode(const goutils::reflect::Value& value) const {
  const auto* pairs = value.As<std::map<std::string, std::string>>();
  if (pairs == nullptr) {
    return Fail(Error::New(
        "serviceapi: xWwwFormUrlEncode: value to encode must be map from string to string"));
  }
  QueryValues values;
  // EncodeQuery takes a list of values for each name; map keys are unique, so each list gets
  // exactly one entry.
  for (const auto& [name, v] : *pairs) values[name].push_back(v);
  return EncodeQuery(values);
}

const EncoderTable& requestBodyEncoders() {
  static const jsonEncoder json;
  static const xWwwFormUrlEncoder form;
  static const EncoderTable table = {
      {"application/json", &json},
      {"application/json; charset=utf-8", &json},
      {"application/vnd.tm.tests-bulk-1+json", &json},
      {"application/vnd.tm.tests-bulk-1+json;charset=UTF-8", &json},
      {"application/vnd.tm.test-artifacts-1+json", &json},
      {"application/vnd.tm.test-actions-1+json", &json},
      {"application/vnd.tm.tests-1+json", &json},
      {"application/vnd.pm.portfolio-subitems-1+json", &json},
      {"application/vnd.pm.branches-1+json", &json},
      {"application/vnd.pm.portfolio-items-2+json", &json},
      {"application/x-www-form-urlencoded", &form},
  };
  return table;
}

Result<std::string> encodeReqBody(const goutils::reflect::Value& value,
                                  std::string_view mediaType) {
  const auto& table = requestBodyEncoders();
  auto it = table.find(mediaType);
  if (it == table.end()) return Fail(Error::Newf("Encoder not found for media type {}", mediaType));
  auto bytes = it->second->Encode(value);
  // Only encoder failures get this prefix; the lookup failure above returns its own message as it
  // is.
  if (!bytes) return Fail(bytes.error().Wrap("Error encoding data for request"));
  return bytes;
}

}  // namespace apiclient
