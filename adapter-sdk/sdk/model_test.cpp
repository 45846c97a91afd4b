/*
 * Checks how described record types turn into an adapter model: which fields become inputs and
 * outputs, what they are called, and which shapes are refused with which message. The record types
 * at the top each give the walk one shape to deal with, and their tags and "Desc" methods are the
 * test data. `Walk` runs `parseStructTagsFromState` on such a type with a fresh model and a
 * capturing logger, and returns the model, the status and the log lines for the tests to compare.
 * The walk takes a type description, not a value, so no record instance is needed. The last test
 * covers `tarnelTypeName`, which names the types shown in a model.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapter-sdk/sdk/config.h"
#include "adapter-sdk/sdk/state.h"
#include "goutils/jsoncodec/jsoncodec.h"
#include "goutils/log/exported.h"
#include "testsupport/matchers.h"

namespace sdk {
namespace {

using ::testsupport::IsOk;

using goutils::reflect::RecordBuilder;
using goutils::reflect::TypeOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- record types of the walk tests ------------------------------------------------------

struct Creds {
  std::string Url;
  // Has no `TokenDesc` on purpose: the walk warns about it, leaves the description empty and still
  // succeeds.
  std::string Token;
  std::string UrlDesc() const { return "the server URL"; }
  static void Describe(RecordBuilder<Creds>& r) {
    r.Name("pkg.Creds")
        .Field("Url", &Creds::Url, R"(json:"url" state:"in")")
        .Field("Token", &Creds::Token, R"(json:"token" state:"out,sensitive")")
        .Method("UrlDesc", &Creds::UrlDesc);
  }
};
struct CredsRoot {
  Creds Server;
  // Neither this list nor `Internal` shows up in the model or fails the walk, although a plain
  // text field at this level does (see `LeafRoot`).
  std::vector<std::string> Stages;
  std::string Internal;
  static void Describe(RecordBuilder<CredsRoot>& r) {
    r.Name("pkg.CredsRoot")
        .Field("Server", &CredsRoot::Server, R"(json:"server")")
        .Field("Stages", &CredsRoot::Stages, R"(json:"stages")")
        .Field("Internal", &CredsRoot::Internal, R"(json:"-")");
  }
};

struct Scan {
  std::string Id;
  std::string IdDesc() { return "test id"; }  // pointer receiver
  static void Describe(RecordBuilder<Scan>& r) {
    r.Name("pkg.Scan").Field("Id", &Scan::Id, R"(json:"id" state:"in")").Method("IdDesc", &Scan::IdDesc);
  }
};
struct Tests {
  // The keys are not known from the type, so the walk puts "*" in their place:
  // "quendra.tests.*.id".
  std::map<std::string, std::shared_ptr<Scan>> ByType;
  static void Describe(RecordBuilder<Tests>& r) {
    r.Name("pkg.Tests").Field("ByType", &Tests::ByType, R"(json:"tests")");
  }
};
struct MapRoot {
  std::shared_ptr<Tests> Quendra;
  static void Describe(RecordBuilder<MapRoot>& r) {
    r.Name("pkg.MapRoot").Field("Quendra", &MapRoot::Quendra, R"(json:"quendra")");
  }
};

// The description method returns an int instead of a string, which gives a warning and not an
// error.
struct Sub {
  std::string Name;
  int NameDesc() const { return 0; }  // wrong signature
  static void Describe(RecordBuilder<Sub>& r) {
    r.Name("pkg.Sub").Field("Name", &Sub::Name, R"(json:"name")").Method("NameDesc", &Sub::NameDesc);
  }
};
// Holds a text, a record and a list of records, so that the described type shows one field of each
// kind.
struct Item {
  std::string Key;
  Sub Detail;
  std::vector<Sub> More;
  static void Describe(RecordBuilder<Item>& r) {
    r.Name("pkg.Item")
        .Field("Key", &Item::Key, R"(json:"key")")
        .Field("Detail", &Item::Detail, R"(json:"detail")")
        .Field("More", &Item::More, R"(json:"more")");
  }
};
// Annotates a list of records and a single record as a whole, so they become resources themselves
// instead of being walked down to their leaves.
struct Lists {
  std::vector<Item> Items;
  Sub Single;
  static void Describe(RecordBuilder<Lists>& r) {
    r.Name("pkg.Lists")
        .Field("Items", &Lists::Items, R"(json:"items" state:"in")")
        .Field("Single", &Lists::Single, R"(json:"single" state:"out")");
  }
};
struct ListRoot {
  Lists Data;
  static void Describe(RecordBuilder<ListRoot>& r) {
    r.Name("pkg.ListRoot").Field("Data", &ListRoot::Data, R"(json:"data")");
  }
};

// A namespace record holding one leaf with the given state annotation.
template <const char* Tag>
struct OneLeaf {
  // Its JSON name comes from `Tag`; the constants below use "v", so under `Under` the resource is
  // "ns.v".
  std::string Value;
  static void Describe(RecordBuilder<OneLeaf>& r) { r.Name("pkg.OneLeaf").Field("Value", &OneLeaf::Value, Tag); }
};
// Puts `Inner` one level down, under "ns", so that a case meets the error it is meant for and not
// the one for first-level leaves.
template <class Inner>
struct Under {
  Inner Ns;
  static void Describe(RecordBuilder<Under>& r) { r.Name("pkg.Under").Field("Ns", &Under::Ns, R"(json:"ns")"); }
};
// Named arrays, because a string literal can't be a template argument for `OneLeaf`.
constexpr char kTooManyParts[] = R"(json:"v" state:"in,sensitive,x")";
constexpr char kPrivate[] = R"(json:"v" state:"in,private")";
// The message for a malformed tag lists this form as correct syntax, yet a leaf under a plain
// namespace is still refused because it has no direction.
constexpr char kSensitiveOnly[] = R"(json:"v" state:"sensitive")";
constexpr char kInput[] = R"(json:"v" state:"input")";

// A list of records needs a state tag; without one the walk can't go on into its elements and
// fails.
struct BareList {
  std::vector<Sub> Items;
  static void Describe(RecordBuilder<BareList>& r) { r.Name("pkg.BareList").Field("Items", &BareList::Items, R"(json:"items")"); }
};
// The opposite rule to lists: a map must not carry a state tag itself; the leaves of its records
// do.
struct TaggedMap {
  std::map<std::string, Sub> ByName;
  static void Describe(RecordBuilder<TaggedMap>& r) {
    r.Name("pkg.TaggedMap").Field("ByName", &TaggedMap::ByName, R"(json:"byName" state:"in")");
  }
};
// Map values have to be records, so texts are refused even without a tag.
struct TextMap {
  std::map<std::string, std::string> ByName;
  static void Describe(RecordBuilder<TextMap>& r) { r.Name("pkg.TextMap").Field("ByName", &TextMap::ByName, R"(json:"byName")"); }
};
// Fails because of the field's type, not its tag: `int64_t` is not among the supported leaf types.
struct SizedNumber {
  int64_t Count = 0;
  static void Describe(RecordBuilder<SizedNumber>& r) {
    r.Name("pkg.SizedNumber").Field("Count", &SizedNumber::Count, R"(json:"count" state:"in")");
  }
};
// Having a type name of its own sets it apart from a plain list of texts: the walk reports it as
// "Names" and does not accept it as a leaf.
struct Names : std::vector<std::string> {
  static constexpr std::string_view kTypeName = "pkg.Names";
};
struct NamedListOfTexts {
  Names Tags;
  static void Describe(RecordBuilder<NamedListOfTexts>& r) {
    r.Name("pkg.NamedListOfTexts").Field("Tags", &NamedListOfTexts::Tags, R"(json:"tags" state:"in")");
  }
};
// Refers to itself, so a walk that did not notice the repetition would never end.
struct Chain {
  std::shared_ptr<Chain> Next;
  static void Describe(RecordBuilder<Chain>& r) {
    r.Name("pkg.Chain").Field("Next", &Chain::Next, R"(json:"next")");
  }
};
// `std::vector<bool>` packs its elements and has no real `bool&` to offer, so this checks that
// such a list can be described and walked too.
struct Switches {
  std::vector<bool> On;
  static void Describe(RecordBuilder<Switches>& r) {
    r.Name("pkg.Switches").Field("On", &Switches::On, R"(json:"on" state:"in")");
  }
};
// Its leaf sits directly in the root, which is refused; the message uses the field name "Url", not
// the JSON name "url".
struct LeafRoot {
  std::string Url;
  static void Describe(RecordBuilder<LeafRoot>& r) { r.Name("pkg.LeafRoot").Field("Url", &LeafRoot::Url, R"(json:"url")"); }
};

// ---- tests ---------------------------------------------------------------------------------

struct WalkRun {
  AdapterModel model;
  goutils::Status status;
  std::vector<std::string> logs;
};

// Stage and command are filled in by hand, so the printed model does not depend on the name or
// arguments of the test program. The logger is installed for the length of this call, and its
// lines are copied out before it is removed.
template <class T>
WalkRun Walk() {
  auto logger = goutils::log::NewMockLogger();
  goutils::log::ScopedLogger guard(logger);
  WalkRun run;
  run.model.Stage = kStagePlaceholder;
  run.model.Config.Command = {"adapter"};
  run.status = parseStructTagsFromState(run.model, TypeOf<T>());
  run.logs = logger->GetLogs();
  return run;
}

TEST(ModelWalkTest, NamespaceLeavesBecomeResourcesAndPrintAsJSON) {
  WalkRun run = Walk<CredsRoot>();
  ASSERT_THAT(run.status, IsOk());
  // One line, for `Token`: `Url` has its description method, and the untagged fields cause no
  // warning.
  ASSERT_EQ(run.logs.size(), 1u);
  EXPECT_THAT(run.logs[0], HasSubstr("WARNING: cant find description method for Token, please "
                                     "define a method 'TokenDesc() string' in Creds\n"));
  // Resources are printed in name order, so "server.token" comes before "server.url" although
  // `Url` is declared first. "isSensitive" is left out where it does not apply, and "types" stays
  // empty because both resources are plain strings.
  EXPECT_EQ(*goutils::jsoncodec::Encode(run.model, {.indent = true}), R"({
  "name": "",
  "type": "",
  "stage": "STAGE_PLACE_HOLDER",
  "config": {
    "command": [
      "adapter"
    ],
    "in": [
      "server.url"
    ],
    "out": [
      "server.token"
    ]
  },
  "types": {},
  "model": {
    "server.token": {
      "description": "",
      "type": "string",
      "isSensitive": true
    },
    "server.url": {
      "description": "the server URL",
      "type": "string"
    }
  }
})");
}

TEST(ModelWalkTest, MapOfRecordsUsesStarSegmentAndPointerDescriptions) {
  WalkRun run = Walk<MapRoot>();
  ASSERT_THAT(run.status, IsOk());
  // The segments are the JSON names of `Quendra` and `ByType`, the star for the map key, then the
  // JSON name of `Id`.
  EXPECT_THAT(*run.model.Config.In, ElementsAre("quendra.tests.*.id"));
  EXPECT_FALSE(run.model.Config.Out.has_value());  // written as null
  EXPECT_EQ(run.model.Model["quendra.tests.*.id"].Description, "test id");
  // No warning means that `IdDesc` was found although it is not const and the map holds pointers.
  EXPECT_TRUE(run.logs.empty());
  EXPECT_THAT(*goutils::jsoncodec::Encode(run.model), HasSubstr(R"("out":null)"));
}

TEST(ModelWalkTest, AnnotatedListAndRecordAreResourcesWithDescribedTypes) {
  WalkRun run = Walk<ListRoot>();
  ASSERT_THAT(run.status, IsOk());
  EXPECT_THAT(*run.model.Config.In, ElementsAre("data.items"));
  // A record resource is listed with ".*" in the configuration but is keyed without it in `Model`,
  // as the checks below show; a list has no such suffix.
  EXPECT_THAT(*run.model.Config.Out, ElementsAre("data.single.*"));
  EXPECT_EQ(run.model.Model["data.items"].Type, "[]Item");
  EXPECT_EQ(run.model.Model["data.single"].Type, "Sub");
  ASSERT_TRUE(run.model.Types.contains("Item"));
  const auto& item = run.model.Types["Item"];
  EXPECT_EQ(item.at("key").Type, "string");
  EXPECT_EQ(item.at("detail").Type, "Sub");
  EXPECT_EQ(item.at("more").Type, "[]Sub");
  // `Sub` is reached through `Single`, `Detail` and `More`; these uses share one entry under its
  // short name.
  EXPECT_EQ(run.model.Types["Sub"].at("name").Type, "string");
  EXPECT_THAT(run.logs, ::testing::Contains(HasSubstr(
                            "wrong signature of Sub.NameDesc, should be 'NameDesc() string'")));
}

TEST(ModelWalkTest, ListOfBooleansIsALeaf) {
  WalkRun run = Walk<Under<Switches>>();
  ASSERT_THAT(run.status, IsOk());
  EXPECT_THAT(*run.model.Config.In, ElementsAre("ns.on"));
  EXPECT_EQ(run.model.Model["ns.on"].Type, "[]bool");
}

// Every walk runs while the table is being built, so the loop merely compares messages. The texts
// are matched in full, including the resource path, which shows where in the record the walk
// stopped.
TEST(ModelWalkTest, Errors) {
  struct Case {
    const char* name;
    goutils::Status status;
    const char* want;
  };
  const Case cases[] = {
      {"too many parts", Walk<Under<OneLeaf<kTooManyParts>>>().status,
       "parse resource 'ns.v' state tag 'in,sensitive,x' error: the correct syntax should be "
       "'state:\"stateType[,sensitive]\"' or 'state:\"sensitive\"'"},
      {"invalid sensitive", Walk<Under<OneLeaf<kPrivate>>>().status,
       "parse resource 'ns.v' state tag error: invalid sensitive tag 'private', it can only be "
       "'sensitive'"},
      {"sensitive alone", Walk<Under<OneLeaf<kSensitiveOnly>>>().status,
       "add resource 'ns.v' to model error: should have state tag"},
      {"invalid kind", Walk<Under<OneLeaf<kInput>>>().status,
       "parse state type of resource 'ns.v' error: invalid state type 'input', available types "
       "are 'in' or 'out'"},
      {"list without annotation", Walk<Under<BareList>>().status,
       "parse ns.items of type []Sub error: array custom type must have state tag"},
      {"map with annotation", Walk<Under<TaggedMap>>().status,
       "parse ns.byName of type Sub error: map field cannot have state tag"},
      {"map of texts", Walk<Under<TextMap>>().status,
       "parse ns.byName of type string error: map value must be a struct"},
      {"sized number", Walk<Under<SizedNumber>>().status,
       "parse ns.count of type int64 error: type is neither a supported leaf type nor a struct"},
      {"named list of texts", Walk<Under<NamedListOfTexts>>().status,
       "parse ns.tags of type Names error: type is neither a supported leaf type nor a struct"},
      {"first level leaf", Walk<LeafRoot>().status, "cannot have first level resources: Url"},
      {"record that contains itself", Walk<Under<Chain>>().status,
       "parse ns.next of type Chain error: the type contains itself"},
      {"not a record", [] {
         // An empty model is enough here, since the kind of the root type alone makes the walk
         // fail.
         AdapterModel m;
         return parseStructTagsFromState(m, TypeOf<std::string>());
       }(),
       "The state string should be a pointer to a struct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the test if a walk succeeded, because there would be no error to read in the next
    // statement.
    ASSERT_FALSE(c.status);
    EXPECT_EQ(c.status.error().Message(), c.want);
  }
}

TEST(ModelWalkTest, TarnelTypeName) {
  // Registers no name, so its type name has to be made from the namespace path.
  struct Anon {
    std::string X;
    static void Describe(RecordBuilder<Anon>& r) { r.Field("X", &Anon::X, R"(json:"x")"); }
  };
  struct Case {
    const goutils::reflect::TypeDesc& type;
    const char* ns;
    const char* want;
  };
  // The first rows show that pointers leave no trace and that a map of records takes the record's
  // name. For the unnamed type, "quendra.extra.*" loses its star and becomes "QuendraExtra". A
  // letter after a dot, a hyphen or a space is raised, but not one after an underscore: "x_y"
  // gives "X_y". The last row shows title case: "ß" stays as it is and "ǆ" becomes "ǅ".
  const Case cases[] = {
      {TypeOf<std::string>(), "", "string"},
      {TypeOf<std::shared_ptr<std::string>>(), "", "string"},
      {TypeOf<std::vector<std::string>>(), "", "[]string"},
      {TypeOf<Item>(), "", "Item"},
      {TypeOf<std::shared_ptr<Item>>(), "", "Item"},
      {TypeOf<std::vector<std::shared_ptr<Item>>>(), "", "[]Item"},
      {TypeOf<std::shared_ptr<std::vector<Item>>>(), "", "[]Item"},
      {TypeOf<std::map<std::string, std::shared_ptr<Item>>>(), "", "Item"},
      {TypeOf<std::map<std::string, std::string>>(), "", "map[string]string"},
      {TypeOf<Anon>(), "quendra.extra.*", "QuendraExtra"},
      {TypeOf<std::vector<Anon>>(), "quendra.items", "[]QuendraItems"},
      {TypeOf<Anon>(), "my-ns.x_y.élan été", "My-NsX_yÉlan Été"},
      {TypeOf<Anon>(), "ßtraße.ǆemal", "ßtraßeǅemal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.display + " under " + c.ns);
    EXPECT_EQ(tarnelTypeName(c.ns, c.type), c.want);
  }
  // With neither a name nor a path to build one from, the type is spelled out by its fields.
  EXPECT_EQ(tarnelTypeName("", TypeOf<Anon>()), "struct { X string }");
}

}  // namespace
}  // namespace sdk
