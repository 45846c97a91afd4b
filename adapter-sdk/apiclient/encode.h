#pragma once
// Request body encoders, looked up by the request's media type.

#include <map>
#include <string>
#include <string_view>

#include "goutils/errors/errors.h"
#include "goutils/reflect/reflect.h"

namespace apiclient {

/// Turns a value into the bytes of a request body. Implementations keep no state, so one
/// instance serves every request.
class requestBodyEncoder {
 public:
  virtual ~requestBodyEncoder() = default;
  virtual goutils::Result<std::string> Encode(const goutils::reflect::Value& value) const = 0;
};

/// Compact JSON followed by one line feed; <, > and & escaped, map keys in byte order, record
/// fields in declaration order. The JSON writer's error comes back unchanged.
class jsonEncoder final : public requestBodyEncoder {
 public:
  goutils::Result<std::string> Encode(const goutils::reflect::Value& value) const override;
};

/// name=value pairs of a map from string to string, names in byte order, joined with "&",
/// form-escaped, no line feed. Any other value fails.
class xWwwFormUrlEncoder final : public requestBodyEncoder {
 public:
  goutils::Result<std::string> Encode(const goutils::reflect::Value& value) const override;
};

/// Media type (exact, case-sensitive text) to its encoder.
using EncoderTable = std::map<std::string, const requestBodyEncoder*, std::less<>>;

/// The 11 media types that request bodies can be encoded for.
const EncoderTable& requestBodyEncoders();

/// The body bytes of `value` for `mediaType`: "Encoder not found for media type %s" when the
/// type has no encoder, the encoder's error wrapped with "Error encoding data for request".
goutils::Result<std::string> encodeReqBody(const goutils::reflect::Value& value,
                                           std::string_view mediaType);

}  // namespace apiclient
