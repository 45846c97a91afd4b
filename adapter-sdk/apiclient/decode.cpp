/*
 * Turns a response body into a caller's target. decodeResp finds the decoder by media type, and
 * the decoder reads the whole stream into memory before it writes to the target. The decoders and
 * their table are static objects shared by all calls; the table holds plain pointers and owns
 * nothing.
 */
#include "adapter-sdk/apiclient/decode.h"

#include <nlohmann/json.hpp>

#include "goutils/jsoncodec/jsoncodec.h"

namespace apiclient {

using goutils::Error;
using goutils::Fail;
using goutils::Status;

// Reading comes before the target check, so a null target still consumes the body, and a read
// error takes precedence over the nil error. firstValueOnly is what lets a body such as {"a":1}
// junk succeed.
Status jsonDecoder::Decode(ReadStream& stream, goutils::reflect::Ref target) const {
  auto text = ReadAll(stream);
  if (!text) return Fail(text.error());
  if (!target || target.type == nullptr) return Fail(Error::New("json: Unmarshal(nil)"));
  return goutils::jsoncodec::Decode(*text, target, {.firstValueOnly = true});
}

Status plainTextDecoder::Decode(ReadStream& stream, goutils::reflect::Ref target) const {
  auto text = ReadAll(stream);
  if (!text) return Fail(text.error());
  // Assigning a std::string makes the slot a JSON string: the body {"x":1} arrives as seven
  // characters of text, not as an object.
  if (auto* slot = target.As<nlohmann::json>()) {
    *slot = std::move(*text);
    return {};
  }
  // The text is still intact here, since the branch above returns once it has moved from it.
  if (auto* str = target.As<std::string>()) {
    *str = std::move(*text);
    return {};
  }
  return Fail(Error::New("The result argument must be a pointer to an interface"));
}

// The decoders are static like the table, so its pointers stay valid between calls; as ordinary
// locals they would dangle after the first return. C++ runs this initialisation once, even when
// threads race to the first call. A row added or removed here also has to change in the table
// test, which compares sizes.
const DecoderTable& responseDecoders() {
  static const jsonDecoder json;
  static const plainTextDecoder text;
  static const DecoderTable table = {
      {"application/json", &json},
      {"application/vnd.api+json", &json},
      {"application/vnd.hollinsoftware.user-4+json", &json},
      {"application/vnd.hollinsoftware.project-detail-4+json", &json},
      {"application/vnd.hollinsoftware.project-detail-5+json", &json},
      {"application/vnd.hollinsoftware.bill-of-materials-6+json", &json},
      {"application/vnd.hollinsoftware.bill-of-materials-7+json", &json},
      {"application/vnd.pm.portfolio-1+json", &json},
      {"application/vnd.pm.portfolio-items-1+json", &json},
      {"application/vnd.pm.portfolio-subitems-1+json", &json},
      {"application/vnd.pm.branches-1+json", &json},
      {"application/vnd.tm.tests-bulk-1+json", &json},
      {"application/vnd.tm.tests-bulk-1+json;charset=UTF-8", &json},
      {"application/problem+json", &json},
      {"application/vnd.ts.tool-1+json", &json},
      {"application/vnd.ts.download-descriptor-1+json", &json},
      {"application/vnd.tm.test-artifacts-1+json", &json},
      {"application/vnd.tm.test-actions-1+json", &json},
      {"application/vnd.tm.tests-1+json", &json},
      {"application/"
       "vnd.quendra-one.issue-management.issue-family-aggregation-result-paginated-list-2+json",
       &json},
      {"application/vnd.quendra-one.issue-management.issue-family-paginated-list-2+json", &json},
      {"application/vnd.quendra-one.issue-management.component-version-1+json", &json},
      {"application/vnd.quendra-one.issue-management.license-1+json", &json},
      {"application/vnd.quendra-one.issue-management.snippet-1+json", &json},
      {"application/vnd.quendra-one.issue-management.component-origin-paginated-list-1+json",
       &json},
      {"application/vnd.quendra-one.issue-management.dependency-path-paginated-list-1+json", &json},
      {"application/vnd.quendra.policies-policy-evaluations-2+json", &json},
      {"application/vnd.github+json", &json},
      {"application/vnd.hollinsoftware.component-detail-5+json", &json},
      {"application/vnd.hollinsoftware.scan-5+json", &json},
      {"application/vnd.hollinsoftware.vulnerability-4+json", &json},
      {"application/vnd.pm.portfolio-items-2+json", &json},
      // Version 6 of the scan type is delivered as text although its name ends in +json.
      {"application/vnd.github.v3.diff", &text},
      {"application/vnd.hollinsoftware.scan-6+json", &text},
      {"text/plain", &text},
      {"text/html", &text},
      {"", &text},
  };
  return table;
}

// The comparator std::less<> lets find take the string_view directly, without building a
// std::string key. An unknown type returns before the body is touched.
Status decodeResp(Response& response, std::string_view mediaType, goutils::reflect::Ref target) {
  const auto& table = responseDecoders();
  auto it = table.find(mediaType);
  if (it == table.end()) {
    return Fail(Error::Newf("Decoder not found for response content type {}", mediaType));
  }
  if (!response.body) response.body = std::make_shared<BufferStream>("");
  return it->second->Decode(*response.body, target);
}

}  // namespace apiclient
