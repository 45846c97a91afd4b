/*
 * Checks the media type tables row by row, then the codecs behind them, both directly and through
 * the lookup functions. Encoder tests compare whole output strings, so key order, escaping and the
 * closing line feed are pinned. Decoder tests feed a BufferStream and inspect the target
 * afterwards; the end-to-end ones first run a content type through ParseMediaType, whose result is
 * the key that decodeResp looks up. Error messages are mostly compared word for word, so rewording
 * one in a codec fails a test here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "adapter-sdk/apiclient/api.h"
#include "adapter-sdk/apiclient/decode.h"
#include "adapter-sdk/apiclient/encode.h"
#include "testsupport/matchers.h"

namespace apiclient {
namespace {

using ::testsupport::IsOk;

namespace reflect = goutils::reflect;
using nlohmann::json;
using ::testing::HasSubstr;

// Sample record for the codecs. The JSON keys come from the tags, so FileName travels as fileName.
// With omitempty an empty Note is left out of the output, while a FileSize of 0 is still written.
struct Artifact {
  std::string FileName;
  int64_t FileSize = 0;
  std::string Note;
  static void Describe(reflect::RecordBuilder<Artifact>& r) {
    r.Name("apiclient.Artifact")
        .Field("FileName", &Artifact::FileName, R"(json:"fileName")")
        .Field("FileSize", &Artifact::FileSize, R"(json:"fileSize")")
        .Field("Note", &Artifact::Note, R"(json:"note,omitempty")");
  }
};

// Every row of both tables: the exact key (a misspelt one would be a missing codec) and its
// codec; no row beyond these.
TEST(MediaTypeTablesTest, EveryRowWithItsCodec) {
  // Names the concrete class a row must map to. Each loop below tests only for kJSON and treats
  // the rest as its other codec, so a kText row among the encoders would be checked as a form
  // encoder.
  enum Codec { kJSON, kForm, kText };
  struct Row {
    const char* mediaType;
    Codec codec;
  };
  const Row encoders[] = {
      {"application/json", kJSON},
      {"application/json; charset=utf-8", kJSON},
      {"application/vnd.tm.tests-bulk-1+json", kJSON},
      {"application/vnd.tm.tests-bulk-1+json;charset=UTF-8", kJSON},
      {"application/vnd.tm.test-artifacts-1+json", kJSON},
      {"application/vnd.tm.test-actions-1+json", kJSON},
      {"application/vnd.tm.tests-1+json", kJSON},
      {"application/vnd.pm.portfolio-subitems-1+json", kJSON},
      {"application/vnd.pm.branches-1+json", kJSON},
      {"application/vnd.pm.portfolio-items-2+json", kJSON},
      {"application/x-www-form-urlencoded", kForm},
  };
  // The codec can't be inferred from the +json suffix: scan-5 expects JSON, scan-6 text. State it
  // explicitly for each new row.
  const Row decoders[] = {
      {"application/json", kJSON},
      {"application/vnd.api+json", kJSON},
      {"application/vnd.hollinsoftware.user-4+json", kJSON},
      {"application/vnd.hollinsoftware.project-detail-4+json", kJSON},
      {"application/vnd.hollinsoftware.project-detail-5+json", kJSON},
      {"application/vnd.hollinsoftware.bill-of-materials-6+json", kJSON},
      {"application/vnd.hollinsoftware.bill-of-materials-7+json", kJSON},
      {"application/vnd.pm.portfolio-1+json", kJSON},
      {"application/vnd.pm.portfolio-items-1+json", kJSON},
      {"application/vnd.pm.portfolio-subitems-1+json", kJSON},
      {"application/vnd.pm.branches-1+json", kJSON},
      {"application/vnd.tm.tests-bulk-1+json", kJSON},
      {"application/vnd.tm.tests-bulk-1+json;charset=UTF-8", kJSON},
      {"application/problem+json", kJSON},
      {"application/vnd.ts.tool-1+json", kJSON},
      {"application/vnd.ts.download-descriptor-1+json", kJSON},
      {"application/vnd.tm.test-artifacts-1+json", kJSON},
      {"application/vnd.tm.test-actions-1+json", kJSON},
      {"application/vnd.tm.tests-1+json", kJSON},
      {"application/vnd.quendra-one.issue-management.issue-family-aggregation-result-paginated-list-2+json", kJSON},
      {"application/vnd.quendra-one.issue-management.issue-family-paginated-list-2+json", kJSON},
      {"application/vnd.quendra-one.issue-management.component-version-1+json", kJSON},
      {"application/vnd.quendra-one.issue-management.license-1+json", kJSON},
      {"application/vnd.quendra-one.issue-management.snippet-1+json", kJSON},
      {"application/vnd.quendra-one.issue-management.component-origin-paginated-list-1+json", kJSON},
      {"application/vnd.quendra-one.issue-management.dependency-path-paginated-list-1+json", kJSON},
      {"application/vnd.quendra.policies-policy-evaluations-2+json", kJSON},
      {"application/vnd.github+json", kJSON},
      {"application/vnd.hollinsoftware.component-detail-5+json", kJSON},
      {"application/vnd.hollinsoftware.scan-5+json", kJSON},
      {"application/vnd.hollinsoftware.vulnerability-4+json", kJSON},
      {"application/vnd.pm.portfolio-items-2+json", kJSON},
      {"application/vnd.github.v3.diff", kText},
      {"application/vnd.hollinsoftware.scan-6+json", kText},
      {"text/plain", kText},
      {"text/html", kText},
      {"", kText},
  };
  // Equal sizes plus a successful lookup of each listed key prove that the two sets match,
  // provided the listed keys are distinct: an entry added only to the table shows up as a size
  // difference.
  ASSERT_EQ(requestBodyEncoders().size(), std::size(encoders));
  for (const Row& row : encoders) {
    // Puts the media type into the failure output; the line number alone wouldn't tell which row
    // failed.
    SCOPED_TRACE(row.mediaType);
    auto it = requestBodyEncoders().find(row.mediaType);
    // Fatal rather than EXPECT, because the next step dereferences the iterator, which isn't
    // allowed for end().
    ASSERT_NE(it, requestBodyEncoders().end());
    if (row.codec == kJSON) {
      // The table exposes only base-class pointers. A dynamic_cast of a pointer gives null for
      // another class instead of throwing, so a wrong codec becomes an ordinary test failure.
      EXPECT_NE(dynamic_cast<const jsonEncoder*>(it->second), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<const xWwwFormUrlEncoder*>(it->second), nullptr);
    }
  }
  ASSERT_EQ(responseDecoders().size(), std::size(decoders));
  for (const Row& row : decoders) {
    SCOPED_TRACE(row.mediaType);
    auto it = responseDecoders().find(row.mediaType);
    ASSERT_NE(it, responseDecoders().end());
    if (row.codec == kJSON) {
      EXPECT_NE(dynamic_cast<const jsonDecoder*>(it->second), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<const plainTextDecoder*>(it->second), nullptr);
    }
  }
  // Compared as a whole set, so a type added or dropped fails here. Neither of the two has a row
  // among the decoders above.
  EXPECT_EQ(undecodedMediaTypes(),
            (std::set<std::string, std::less<>>{"application/octet-stream", "application/zip"}));
}

TEST(EncodeReqBodyTest, LooksUpTheExactMediaType) {
  // Each inner list is a pair starting with a string, so the braces build a JSON object. Its keys
  // are given as b, a to show that the output is ordered by key, not by insertion.
  auto value = reflect::ValueOf(json{{"b", 1}, {"a", "<x&y>"}});
  auto ok = encodeReqBody(value, "application/json; charset=utf-8");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(*ok, "{\"a\":\"\\u003cx\\u0026y\\u003e\",\"b\":1}\n");

  // Near misses of existing rows: the space after the semicolon dropped, other letter case, a
  // space added. The lookup doesn't normalise its key, so these must fail.
  for (const char* missing : {"application/json;charset=utf-8", "Application/JSON",
                              "application/vnd.tm.tests-bulk-1+json; charset=UTF-8", ""}) {
    auto r = encodeReqBody(value, missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().Message(), std::string("Encoder not found for media type ") + missing);
  }

  // JSON has no notation for NaN, so the lookup succeeds here and the encoder itself fails. The
  // message must carry the wrapper's prefix ahead of the inner text, and the original error must
  // stay reachable as the cause.
  auto nan =
      encodeReqBody(reflect::ValueOf(std::numeric_limits<double>::quiet_NaN()), "application/json");
  ASSERT_FALSE(nan);
  EXPECT_THAT(nan.error().Message(), HasSubstr("Error encoding data for request: json: "));
  ASSERT_NE(nan.error().Cause(), nullptr);
}

TEST(JSONEncoderTest, RecordsAndMaps) {
  jsonEncoder enc;
  EXPECT_EQ(enc.Encode(reflect::ValueOf(Artifact{"a.zip", 0, ""})).value(),
            "{\"fileName\":\"a.zip\",\"fileSize\":0}\n");
  // {1, 2} becomes an array because its elements aren't pairs led by a string. The nullptr member
  // is written as null; it isn't dropped the way an omitempty field is.
  EXPECT_EQ(enc.Encode(reflect::ValueOf(std::map<std::string, json>{{"b", nullptr}, {"a", {1, 2}}}))
                .value(),
            "{\"a\":[1,2],\"b\":null}\n");
}

TEST(FormEncoderTest, OnlyStringMaps) {
  xWwwFormUrlEncoder enc;
  // The & inside a value becomes %26, so it can't be mistaken for the separator between pairs, and
  // the space becomes a plus sign.
  EXPECT_EQ(
      enc.Encode(reflect::ValueOf(std::map<std::string, std::string>{{"b", "x y"}, {"a", "1&2"}}))
          .value(),
      "a=1%262&b=x+y");
  EXPECT_EQ(enc.Encode(reflect::ValueOf(std::map<std::string, std::string>{})).value(), "");

  // The first two values hold nothing but strings and still fail: what counts is the C++ type of
  // the value, not whether its content would fit.
  for (const reflect::Value& v :
       {reflect::ValueOf(std::map<std::string, json>{{"a", "1"}}),
        reflect::ValueOf(json{{"a", "1"}}), reflect::ValueOf(Artifact{})}) {
    auto r = enc.Encode(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "serviceapi: xWwwFormUrlEncode: value to encode must be map from string to string");
  }
  // The same failure reached through encodeReqBody, which puts its own prefix before the encoder's
  // message.
  auto wrapped =
      encodeReqBody(reflect::ValueOf(json::array()), "application/x-www-form-urlencoded");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Message(),
            "Error encoding data for request: serviceapi: xWwwFormUrlEncode: value to encode must "
            "be map from string to string");
}

TEST(JSONDecoderTest, FillsTargets) {
  jsonDecoder dec;
  Artifact a;
  // Set beforehand to show that a member absent from the body isn't reset.
  a.Note = "kept";
  // One body covers two tolerances: the nested unknown member is skipped, and the text after the
  // closing brace raises no error.
  BufferStream body(R"({"fileName":"x.zip","unknown":{"deep":[1]},"fileSize":12} trailing junk)");
  ASSERT_TRUE(dec.Decode(body, reflect::RefTo(a)));
  EXPECT_EQ(a.FileName, "x.zip");
  EXPECT_EQ(a.FileSize, 12);
  EXPECT_EQ(a.Note, "kept");

  json slot;
  BufferStream any(R"([1,"two"])");
  ASSERT_TRUE(dec.Decode(any, reflect::RefTo(slot)));
  EXPECT_EQ(slot, json::parse(R"([1,"two"])"));

  // The second string only labels a failed expectation. Neither the error text nor the state of
  // the target is checked.
  const std::pair<const char*, const char*> failures[] = {
      {"", "empty"}, {"{\"fileName\":", "malformed"}, {R"({"fileSize":"big"})", "type"}};
  for (auto [text, what] : failures) {
    Artifact t;
    BufferStream s(text);
    EXPECT_FALSE(dec.Decode(s, reflect::RefTo(t))) << what;
  }
  // The body is valid JSON, so the failure can only come from the check of the empty Ref, not from
  // parsing.
  BufferStream s("{}");
  auto nil = dec.Decode(s, reflect::Ref{});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "json: Unmarshal(nil)");
}

TEST(PlainTextDecoderTest, StringOrDynamicSlot) {
  plainTextDecoder dec;
  std::string text;
  // The second line is valid JSON on purpose: the text must arrive unchanged, line feed and quotes
  // included.
  BufferStream a("line 1\n{\"not\":\"parsed\"}");
  ASSERT_TRUE(dec.Decode(a, reflect::RefTo(text)));
  EXPECT_EQ(text, "line 1\n{\"not\":\"parsed\"}");

  json slot;
  BufferStream b("hello");
  ASSERT_TRUE(dec.Decode(b, reflect::RefTo(slot)));
  EXPECT_EQ(slot, json("hello"));

  Artifact record;
  BufferStream c("abc");
  auto r = dec.Decode(c, reflect::RefTo(record));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "The result argument must be a pointer to an interface");
  EXPECT_EQ(c.Len(), 0u) << "the stream is read to its end all the same";
}

TEST(DecodeRespTest, ParsedMediaTypeSelectsTheDecoder) {
  // Goes from a raw content type to a decoded target: parse first, then look up by the parsed
  // type. A parse failure is returned before decodeResp is called. The first return names
  // goutils::Status explicitly so that both returns deduce the same type.
  auto decodeAs = [](std::string_view contentType, std::string body, reflect::Ref target) {
    Response resp;
    resp.body = std::make_shared<BufferStream>(std::move(body));
    auto mt = ParseMediaType(contentType);
    if (!mt) return goutils::Status(goutils::Fail(mt.error()));
    return decodeResp(resp, *mt, target);
  };
  Artifact a;
  // Parsing strips the charset parameter, so the row that matches is the bare
  // application/vnd.tm.tests-bulk-1+json.
  ASSERT_TRUE(decodeAs("application/vnd.tm.tests-bulk-1+json;charset=UTF-8",
                       R"({"fileName":"bulk"})", reflect::RefTo(a)));
  EXPECT_EQ(a.FileName, "bulk");

  json scan;
  ASSERT_TRUE(
      decodeAs("application/vnd.hollinsoftware.scan-6+json", R"({"x":1})", reflect::RefTo(scan)));
  EXPECT_EQ(scan, json(R"({"x":1})")) << "delivered as text, not parsed";

  // The type parses without error, so the failure comes from the table lookup, before the body is
  // read.
  auto missing = decodeAs("application/x-unknown", "x", reflect::RefTo(scan));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "Decoder not found for response content type application/x-unknown");
}

TEST(ParseMediaTypeTest, TypeAndSubtypeInLowerCase) {
  // Covers lower-casing, blanks around the type, a quoted parameter value, a trailing semicolon
  // and a type without a slash.
  const std::pair<const char*, const char*> accepted[] = {
      {"application/json", "application/json"},
      {"Text/HTML; Charset=\"utf-8\"", "text/html"},
      {" application/vnd.tm.tests-1+json ;charset=UTF-8;", "application/vnd.tm.tests-1+json"},
      {"text", "text"},
  };
  for (auto [in, want] : accepted) {
    auto mt = ParseMediaType(in);
    ASSERT_THAT(mt, IsOk()) << in;
    EXPECT_EQ(*mt, want);
  }
  // A lone "text" is accepted above, but "text/" isn't: once there is a slash, a subtype must
  // follow. Parameter names are compared without regard to case, which makes a and A duplicates.
  const std::pair<const char*, const char*> rejected[] = {
      {"", "mime: no media type"},
      {"text/", "mime: expected token after slash"},
      {"text/plain extra", "mime: unexpected content after media subtype"},
      {"text/plain; charset", "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", "mime: duplicate parameter name"},
      {"text/plain; a=\"open", "mime: invalid media parameter"},
  };
  for (auto [in, want] : rejected) {
    auto mt = ParseMediaType(in);
    ASSERT_FALSE(mt) << in;
    EXPECT_EQ(mt.error().Message(), want) << in;
  }
}

}  // namespace
}  // namespace apiclient
