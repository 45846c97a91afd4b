// The JSON codec's decode of a test manager answer into the response records, as the client
// reads each answer: the first byte picks the record, the rest is the body. A failure never
// quotes the body.

#include <cstdint>

#include "adapter-sdk/apiclient/decode.h"
#include "fuzz/fuzz_check.h"
#include "goutils/jsoncodec/jsoncodec.h"
#include "quendra-artifacts-uploader/services/testManager/testManager.h"

namespace {
template <class T>
void DecodeInto(std::string_view body) {
  apiclient::BufferStream stream{std::string(body)};
  T record;
  goutils::Status st = apiclient::jsonDecoder().Decode(stream, goutils::reflect::RefTo(record));
  if (!st) {
    FUZZ_CHECK(st.error().Message().find("last read") == std::string::npos, st.error().Message());
    return;
  }
  FUZZ_CHECK(goutils::jsoncodec::Encode(record).has_value(), "a decoded answer does not encode");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: DecodeInto<services::TestResponse>(body); break;
    case 1: DecodeInto<services::artifactsResponse>(body); break;
    case 2: DecodeInto<services::testUpdateResponse>(body); break;
    default: DecodeInto<services::errorDetails>(body); break;
  }
  return 0;
}
