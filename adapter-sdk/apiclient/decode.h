#pragma once
// Response body decoders, looked up by the response's media type.

#include <map>
#include <string>
#include <string_view>

#include "adapter-sdk/apiclient/http.h"
#include "goutils/errors/errors.h"
#include "goutils/reflect/reflect.h"

namespace apiclient {

/// Reads a body from a stream into a caller-owned target. Implementations keep no state, so
/// one instance serves every response. A failed decode may leave the target partly filled.
class responseDecoder {
 public:
  virtual ~responseDecoder() = default;
  virtual goutils::Status Decode(ReadStream& stream, goutils::reflect::Ref target) const = 0;
};

/// The first JSON value of the stream into the target (a record, a nlohmann::json slot, a map,
/// ...). Members the target doesn't know are skipped, absent ones leave the target as it was;
/// text after the first value isn't examined. The JSON reader's error comes back unchanged.
class jsonDecoder final : public responseDecoder {
 public:
  goutils::Status Decode(ReadStream& stream, goutils::reflect::Ref target) const override;
};

/// The whole stream as text into a nlohmann::json slot (as a string value) or a std::string;
/// any other target fails after the stream has been read to its end.
class plainTextDecoder final : public responseDecoder {
 public:
  goutils::Status Decode(ReadStream& stream, goutils::reflect::Ref target) const override;
};

/// Media type (exact, case-sensitive text) to its decoder.
using DecoderTable = std::map<std::string, const responseDecoder*, std::less<>>;

/// The 37 media types that response bodies can be decoded from.
const DecoderTable& responseDecoders();

/// Decodes the response's body into `target` with the decoder of `mediaType` (the parsed media
/// type: lower case, no parameters): "Decoder not found for response content type %s" when it
/// has none, else the decoder's result unchanged. The body is read, not closed.
goutils::Status decodeResp(Response& response, std::string_view mediaType,
                           goutils::reflect::Ref target);

}  // namespace apiclient
