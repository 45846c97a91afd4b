/*
 * Exercises the JSON codec from outside by decoding literal texts into described records and
 * comparing encoded output byte for byte. Root has fields of many kinds and nests Leaf by value,
 * by pointer and as a map value, so one text can drive several decoding paths at once. Failed
 * decodes are judged by their message, which must name the place and the types involved. Tests
 * build their own records and share no state, so they can run in any order.
 */
#include "goutils/jsoncodec/jsoncodec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace goutils::jsoncodec {
namespace {

using ::testing::HasSubstr;

::testing::AssertionResult Ok(const Status& st) {
  // A Status converts to true on success. On failure the codec's message goes into the assertion,
  // so the log shows why a decode failed.
  if (st) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.error().Message();
}

struct Leaf {
  std::string Name;
  // The only Leaf field without `omitempty`, so a default Leaf still encodes as {"on":false}, and
  // many expected texts below count on that.
  bool On = false;
  int Count = 0;
  static void Describe(reflect::RecordBuilder<Leaf>& r) {
    r.Name("test.Leaf")
        .Field("Name", &Leaf::Name, R"(json:"name,omitempty")")
        .Field("On", &Leaf::On, R"(json:"on")")
        .Field("Count", &Leaf::Count, R"(json:"count,omitempty")");
  }
};

struct Root {
  Leaf Inner;
  std::shared_ptr<Leaf> Ptr;
  std::map<std::string, std::shared_ptr<Leaf>> ByName;
  std::vector<std::string> Tags;
  std::vector<reflect::RawJSON> Raw;
  // The braces zero the elements. Without them the default record's expected "pair":[0,0] would
  // rest on indeterminate values.
  std::array<int, 2> Pair{};
  // Starts as JSON null, which `omitempty` leaves out; an empty object assigned here is written as
  // {}.
  nlohmann::json Any;
  int64_t Big = 0;
  double Ratio = 0;
  std::string hidden;     // no annotation, not public: never in JSON
  std::string Skipped;    // "-": never in JSON
  // The order of these calls matches the member order in the expected texts, so moving one means
  // changing those texts too.
  static void Describe(reflect::RecordBuilder<Root>& r) {
    r.Name("test.Root")
        .Field("Inner", &Root::Inner, R"(json:"inner,omitempty")")
        .Field("Ptr", &Root::Ptr, R"(json:"ptr,omitempty")")
        .Field("ByName", &Root::ByName, R"(json:"byName,omitempty")")
        .Field("Tags", &Root::Tags, R"(json:"tags,omitempty")")
        .Field("Raw", &Root::Raw, R"(json:"raw,omitempty")")
        .Field("Pair", &Root::Pair, R"(json:"pair")")
        .Field("Any", &Root::Any, R"(json:"any,omitempty")")
        .Field("Big", &Root::Big, R"(json:"big,omitempty")")
        .Field("Ratio", &Root::Ratio, R"(json:"ratio,omitempty")")
        .Field("hidden", &Root::hidden)
        .Field("Skipped", &Root::Skipped, R"(json:"-")");
  }
};

TEST(DecodeTest, MatchesKeysExactlyThenIgnoringCaseAndSkipsUnknownMembers) {
  Root r;
  // The value of big is 2^53 + 1, which a double cannot hold exactly, so the test fails if
  // integers are read by way of double.
  ASSERT_TRUE(Ok(Decode(R"({"INNER": {"NAME": "a", "on": true, "extra": [1, {"x": 2}]},
                         "inner": {"name": "b"},
                         "unknown": {"deep": [null]},
                         "ptr": {"count": 7},
                         "byName": {"x": {"name": "X"}, "y": null},
                         "tags": ["t1", "t2"],
                         "pair": [4, 5, 6],
                         "any": {"k": [1, "two"]},
                         "big": 9007199254740993,
                         "ratio": 0.25})",
                     r)));
  EXPECT_EQ(r.Inner.Name, "b");  // the later exact key wins over the earlier folded one
  // Only the first object, INNER, has "on". That it survives shows that a repeated member is
  // decoded into the existing record and does not reset it.
  EXPECT_TRUE(r.Inner.On);
  ASSERT_TRUE(r.Ptr);
  EXPECT_EQ(r.Ptr->Count, 7);
  // The size is checked before the lookups because operator[] would itself add a null entry for a
  // missing key and hide the loss of "y".
  ASSERT_EQ(r.ByName.size(), 2u);
  EXPECT_EQ(r.ByName["x"]->Name, "X");
  EXPECT_EQ(r.ByName["y"], nullptr);
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"t1", "t2"}));
  // The text has three elements for an array of two; the surplus 6 is dropped without an error.
  EXPECT_EQ(r.Pair, (std::array<int, 2>{4, 5}));
  EXPECT_EQ(r.Any["k"][1], "two");
  EXPECT_EQ(r.Big, 9007199254740993);
  EXPECT_EQ(r.Ratio, 0.25);
}

TEST(DecodeTest, NullLeavesBasicsAndClearsPointersListsAndMaps) {
  Root r;
  // Every checked field is filled first, so that "left unchanged" and "cleared" can be told apart
  // from a default value.
  r.Inner.Name = "keep";
  r.Ptr = std::make_shared<Leaf>();
  r.Tags = {"x"};
  r.ByName["k"] = nullptr;
  r.Big = 3;
  ASSERT_TRUE(Ok(Decode(R"({"inner": {"name": null}, "ptr": null, "tags": null, "byName": null,
                         "big": null})",
                     r)));
  EXPECT_EQ(r.Inner.Name, "keep");
  EXPECT_EQ(r.Ptr, nullptr);
  EXPECT_TRUE(r.Tags.empty());
  EXPECT_TRUE(r.ByName.empty());
  EXPECT_EQ(r.Big, 3);
}

TEST(DecodeTest, RawEntriesKeepTheirExactText) {
  Root r;
  // Uneven spacing is deliberate: spaces inside an element must survive, while those between an
  // element and its comma or bracket must not become part of it.
  ASSERT_TRUE(Ok(Decode("{\"raw\": [ {\"a\" : 1,  \"b\":[ ]} , \"s\",null ]}", r)));
  ASSERT_EQ(r.Raw.size(), 3u);
  EXPECT_EQ(r.Raw[0].text, "{\"a\" : 1,  \"b\":[ ]}");
  EXPECT_EQ(r.Raw[1].text, "\"s\"");
  // For a RawJSON null is a text like any other, so the entry holds the four letters and is not
  // left empty.
  EXPECT_EQ(r.Raw[2].text, "null");
}

TEST(DecodeTest, Failures) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // The path in a message joins JSON names and map keys with dots, as in byName.a.name, and the
  // type is the name from its description. 4294967296 is 2^32, too large for a 32-bit int.
  const Case cases[] = {
      {"string for bool", R"({"inner": {"on": "yes"}})",
       "json: cannot unmarshal string into field inner.on of type bool"},
      {"object for list", R"({"tags": {}})",
       "json: cannot unmarshal object into field tags of type []string"},
      {"number for string", R"({"byName": {"a": {"name": 1}}})",
       "json: cannot unmarshal number into field byName.a.name of type string"},
      {"fraction for int", R"({"inner": {"count": 1.5}})",
       "json: cannot unmarshal number 1.5 into field inner.count of type int"},
      {"int out of range", R"({"inner": {"count": 4294967296}})", "of type int"},
      {"array for record", "[]", "json: cannot unmarshal array into value of type test.Root"},
      {"not json", "{nope", "parse error"},
      {"empty", "", "parse error"},
      {"trailing text", "{} x", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh target for each case, so that whatever a failed decode has already stored cannot
    // affect the next one.
    Root r;
    auto st = Decode(c.text, r);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
  }
}

// A broken text is reported by where and what, never by an excerpt of what was read: the text
// around the fault may be an access token or a signature.
TEST(DecodeTest, ParseErrorsGivePositionAndKindWithoutExcerpt) {
  struct Case {
    const char* name;
    // A std::string because two cases contain a NUL, at which a C string would end.
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"cut inside a string", R"({"name": "SECRET-abc)",
       "parse error at line 1, column 21: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"raw line feed in a string", "{\n  \"name\": \"SECRET-abc\n\"}",
       "parse error at line 3, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"bad literal", R"({"on": SECRET})",
       "parse error at line 1, column 8: syntax error while parsing value - invalid literal"},
      {"unexpected member text", R"({"name": "a" SECRET})",
       "parse error at line 1, column 14: syntax error while parsing object - invalid literal; "
       "expected '}'"},
      {"number overflow", R"({"count": 1e999999})", "number overflow"},
      {"NUL then more", std::string(R"({"name": "a"})") + '\0' + R"({"name": "SECRET"})",
       "parse error at line 1, column 14: syntax error while parsing value - invalid character "
       "NUL"},
      {"NUL inside a string", std::string("{\n\"name\": \"SECRET") + '\0' + "\"}",
       "parse error at line 2, column 16: syntax error while parsing value - invalid character "
       "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Leaf l;
    auto st = Decode(c.text, l);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(st.error().Message(), ::testing::Not(HasSubstr("SECRET")));
    // The JSON library's own parse messages quote the input after "last read", so these words
    // would betray an excerpt that was passed on.
    EXPECT_THAT(st.error().Message(), ::testing::Not(HasSubstr("last read")));
  }
}

TEST(DecodeTest, FirstValueOnlyIgnoresWhatFollows) {
  Leaf l;
  // With default options trailing text is a parse error, as the "trailing text" case of Failures
  // shows; the option alone makes this pass.
  ASSERT_TRUE(Ok(Decode(R"({"name": "a"} trailing garbage)", l, {.firstValueOnly = true})));
  EXPECT_EQ(l.Name, "a");
}

TEST(EncodeTest, CompactFollowsOmitEmptyAndOrder) {
  Root r;
  // A record does not count as empty, so inner is written despite its `omitempty`; pair has no
  // `omitempty` and is written as zeros.
  EXPECT_EQ(*Encode(r), R"({"inner":{"on":false},"pair":[0,0]})");
  // Added out of order and in mixed case: byte order puts "B" (0x42) before "a" (0x61) and "b"
  // (0x62), where an order ignoring case would not.
  r.ByName["b"] = std::make_shared<Leaf>();
  r.ByName["a"] = nullptr;
  r.ByName["B"] = nullptr;
  r.Tags = {"<x> & y"};
  // `omitempty` looks at the field as a whole, so the empty list inside Any is still written.
  r.Any = nlohmann::json{{"z", 1}, {"a", nlohmann::json::array()}};
  r.hidden = "never";
  r.Skipped = "never";
  EXPECT_EQ(*Encode(r),
            R"({"inner":{"on":false},"byName":{"B":null,"a":null,"b":{"on":false}},)"
            R"("tags":["\u003cx\u003e \u0026 y"],"pair":[0,0],"any":{"a":[],"z":1}})");
}

TEST(EncodeTest, IndentedFormMatchesFixture) {
  Root r;
  r.Ptr = std::make_shared<Leaf>(Leaf{"p", true, 2});
  r.Tags = {};
  // The exact text is kept only in memory: on output it is laid out anew with the surrounding
  // indentation and its < is escaped.
  r.Raw = {{"{\"a\" : [ 1, {} ],\n \"b\":\"<\"}"}};
  r.Any = nlohmann::json::object();
  // The smallest power of ten that is written with an exponent.
  r.Ratio = 1e21;
  EXPECT_EQ(*Encode(r, {.indent = true}), R"({
  "inner": {
    "on": false
  },
  "ptr": {
    "name": "p",
    "on": true,
    "count": 2
  },
  "raw": [
    {
      "a": [
        1,
        {}
      ],
      "b": "\u003c"
    }
  ],
  "pair": [
    0,
    0
  ],
  "any": {},
  "ratio": 1e+21
})");
}

TEST(EncodeTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"ok \xff bad", R"("ok \ufffd bad")"},
      {"日本", "\"日本\""},
  };
  for (const auto& c : cases) {
    // AppendQuoted adds to what is there, so each case needs an empty string.
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(EncodeTest, NumbersInPlainNotationBetweenOneMillionthAndTenToTheTwentyFirst) {
  struct Case {
    double in;
    const char* want;
  };
  // The pairs 1e20 and 1e21, and 1e-06 and 1e-07, sit on either side of the switch to exponent
  // form. Exponents are written without a padding zero: 1e-7, not 1e-07.
  const Case cases[] = {
      {1.5e-05, "0.000015"},
      {-2.5e-05, "-0.000025"},
      {1e-06, "0.000001"},
      {1.25e-06, "0.00000125"},
      {1e20, "100000000000000000000"},
      {1.2345e20, "123450000000000000000"},
      {0.1, "0.1"},
      {123.5, "123.5"},
      {0, "0"},
      {1e21, "1e+21"},
      {1e-07, "1e-7"},
      {-3.5e-10, "-3.5e-10"},
  };
  for (const auto& c : cases) {
    auto encoded = EncodeDynamic(nlohmann::json(c.in));
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, c.want) << c.in;
    // Exact equality is meant: the digits written must be enough to read back the very same
    // double.
    EXPECT_EQ(nlohmann::json::parse(*encoded).get<double>(), c.in) << c.want;
  }
  // Checks that a described double field follows the same number rules as a dynamic value.
  Root r;
  r.Ratio = 1.5e-05;
  EXPECT_THAT(*Encode(r), HasSubstr(R"("ratio":0.000015)"));
}

TEST(EncodeTest, FailsForValuesWithoutJSONForm) {
  Root r;
  // The raw text is checked when it is encoded, so a broken entry fails the whole record and never
  // reaches the output.
  r.Raw = {{"{not json"}};
  EXPECT_FALSE(Encode(r).has_value());
  EXPECT_FALSE(EncodeDynamic(nlohmann::json(std::nan(""))).has_value());
  Root inf;
  inf.Ratio = INFINITY;
  EXPECT_FALSE(Encode(inf).has_value());
}

// Elements are handled as in the base vector; kTypeName only replaces the displayed type name.
struct Tags : std::vector<std::string> {
  static constexpr std::string_view kTypeName = "test.Tags";
};

TEST(EncodeTest, NamedListReadsAndWritesAsAList) {
  EXPECT_EQ(reflect::TypeOf<Tags>().display, "test.Tags");
  Tags tags;
  ASSERT_TRUE(Ok(Decode(R"(["a", "b"])", tags)));
  EXPECT_EQ(*Encode(tags), R"(["a","b"])");
}

// std::vector<bool> packs its elements, so a record's list of booleans has a description of
// its own.
TEST(EncodeTest, ListOfBooleansReadsAndWritesAsAList) {
  struct Flags {
    std::vector<bool> On;
    static void Describe(reflect::RecordBuilder<Flags>& r) {
      r.Name("test.Flags").Field("On", &Flags::On, R"(json:"on")");
    }
  };
  EXPECT_EQ(reflect::TypeOf<std::vector<bool>>().display, "[]bool");
  Flags f;
  ASSERT_TRUE(Ok(Decode(R"({"on": [true, false, true, true]})", f)));
  EXPECT_EQ(f.On, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(*Encode(f), R"({"on":[true,false,true,true]})");
  // The four elements from the first decode must go: a list is replaced, not appended to.
  ASSERT_TRUE(Ok(Decode(R"({"on": []})", f)));
  EXPECT_TRUE(f.On.empty());
  EXPECT_FALSE(Decode(R"({"on": [true, 1]})", f));
}

TEST(EncodeTest, RoundTripKeepsValues) {
  Root r;
  ASSERT_TRUE(Ok(Decode(R"({"ptr":{"name":"n","count":-3},"byName":{"k":{"on":true}},"big":-9})", r)));
  Root again;
  ASSERT_TRUE(Ok(Decode(*Encode(r), again)));
  // Records are compared by their encoded text, since Root defines no equality and its pointers
  // would differ anyway.
  EXPECT_EQ(*Encode(again), *Encode(r));
}

}  // namespace
}  // namespace goutils::jsoncodec
