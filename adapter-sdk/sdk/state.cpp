/*
 * Removes entries from the state file's queues, and derives an adapter's model from the type
 * description of its state record. The model walk starts in parseStructTagsFromState, which queues
 * the root's fields and visits them breadth first. Leaf fields outside described records become
 * resources through addFieldToModel, while records that are tagged or lie below a list are
 * described in the model's types. A wrong tag or an unsuitable type ends the walk with an error; a
 * missing JSON name or description is only logged. The functions keep no state between calls:
 * results go into the queue or model passed in.
 */
#include "adapter-sdk/sdk/state.h"

#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>
#include <utf8proc.h>

#include "adapter-sdk/sdk/commandline.h"
#include "goutils/log/exported.h"

#include "goutils/unicode/unicode.h"

namespace sdk {

namespace {

// Keeps, in their order, the entries whose lower-case text is not among the lower-case keys.
template <class V, class TextOf>
void removeMatching(std::vector<V>& queue, const std::vector<V>& keys, TextOf textOf) {
  // Without keys nothing can match, so the queue is left as it is. Otherwise each match goes, not
  // just the first: the queue Scan, scan, Build with the key SCAN becomes Build.
  if (keys.empty()) return;
  std::set<std::string> lowered;
  for (const V& k : keys) lowered.insert(goutils::unicode::ToLower(textOf(k)));
  std::vector<V> kept;
  kept.reserve(queue.size());
  // The key set is complete before any entry is moved out, so passing the queue itself as the keys
  // works too and empties it.
  for (V& entry : queue) {
    if (!lowered.contains(goutils::unicode::ToLower(textOf(entry))))
      kept.push_back(std::move(entry));
  }
  queue = std::move(kept);
}

}  // namespace

void dequeStages(std::vector<std::string>& queue, const std::vector<std::string>& names) {
  removeMatching(queue, names, [](const std::string& s) -> const std::string& { return s; });
}

// The comparison is on text, not on JSON values: {"a":1} does not remove {"a": 1}, because the
// blank differs, but {"A":1} does remove {"a":1}.
void dequeAdapters(std::vector<goutils::reflect::RawJSON>& queue,
                   const std::vector<goutils::reflect::RawJSON>& values) {
  removeMatching(queue, values,
                 [](const goutils::reflect::RawJSON& v) -> const std::string& { return v.text; });
}

// ---- the model walk --------------------------------------------------------------------------

namespace {

using goutils::Error;
using goutils::Fail;
using goutils::Result;
using goutils::Status;
using goutils::reflect::FieldDesc;
using goutils::reflect::Kind;
using goutils::reflect::TypeDesc;

// Gives at least one part, so callers may use front() unchecked: an empty text yields one empty
// part, and "in," yields "in" and an empty one. The parts point into the caller's text, which has
// to outlive them.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t c = s.find(',');
    parts.push_back(s.substr(0, c));
    if (c == std::string_view::npos) return parts;
    s.remove_prefix(c + 1);
  }
}

// Tells whether a letter after r starts a new word. In ASCII that is anything but letters, digits
// and the underscore; beyond ASCII only white space separates, so a letter after a typographic
// dash is not raised.
bool IsTitleSeparator(int32_t r) {
  if (r <= 0x7f) {
    bool alnum = (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
    return !(alnum || r == '_');
  }
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
      return false;
    case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      // U+0085, the next-line control, is white space but has no space category, so it needs its
      // own test.
      return r == 0x85;
  }
}

// The simple title case of a letter. utf8proc maps ß to ẞ, but ß has no single-letter title
// case and stays ß.
int32_t SimpleTitle(int32_t r) { return r == 0xDF ? r : utf8proc_totitle(r); }

// Upper-cases the letter that starts each word.
std::string TitleCase(std::string_view s) {
  std::string out;
  // Starting with a blank makes the first letter count as the start of a word.
  int32_t prev = ' ';
  while (!s.empty()) {
    size_t size = 0;
    int32_t r = goutils::unicode::DecodeRune(s, size);
    if (r == goutils::unicode::kInvalid) {
      // A byte that is not valid UTF-8 is copied as it is. U+FFFD is not a separator, so the
      // letter after it keeps its case.
      out.push_back(s[0]);
      prev = 0xfffd;
    } else {
      goutils::unicode::AppendRune(out, IsTitleSeparator(prev) ? SimpleTitle(r) : r);
      prev = r;
    }
    s.remove_prefix(size);
  }
  return out;
}

// Strips one pointer level only; a pointer to a pointer is still a pointer afterwards, and the
// walk refuses it as not being a record.
const TypeDesc& Deref(const TypeDesc& t) { return t.kind == Kind::Pointer ? t.elem() : t; }

}  // namespace

std::string getValidJSONTag(const TypeDesc& recordType, const FieldDesc& field) {
  std::string value = field.Lookup("json").value_or("");
  std::string_view name = SplitComma(value).front();
  // Both "-" and a missing name make the caller skip the field, but only the missing name is worth
  // a warning. "count,omitempty" gives count; ",omitempty" counts as missing.
  if (name == "-") return "";
  if (name.empty()) {
    goutils::log::Warnf("Field {} in {} do not have JSON tag", field.name,
                        tarnelTypeName("", recordType));
    return "";
  }
  return std::string(name);
}

// "in,sensitive" gives the kind in with the flag set, "sensitive" alone an empty kind with the
// flag set, and no tag an empty kind without it. The kind itself is not checked here;
// addFieldToModel does that.
Result<stateTag> getValidStateTag(std::string_view name, const FieldDesc& field) {
  std::string value = field.Lookup("state").value_or("");
  std::vector<std::string_view> parts = SplitComma(value);
  if (parts.size() == 1 && parts[0].empty()) return stateTag{};
  if (parts.size() > 2) {
    return Fail(Error::Newf(
        "parse resource '{}' state tag '{}' error: the correct syntax should be "
        "'state:\"stateType[,sensitive]\"' or 'state:\"sensitive\"'",
        name, value));
  }
  if (parts.size() == 2) {
    if (parts[1] != "sensitive") {
      return Fail(Error::Newf(
          "parse resource '{}' state tag error: invalid sensitive tag '{}', it can only be "
          "'sensitive'",
          name, parts[1]));
    }
    return stateTag{std::string(parts[0]), true};
  }
  if (parts[0] == "sensitive") return stateTag{"", true};
  return stateTag{std::string(parts[0]), false};
}

std::string tarnelTypeName(std::string_view ns, const TypeDesc& type) {
  std::string_view text = type.display;
  // Read before the prefixes are cut off below, since the list mark has to be put back in front of
  // the final name.
  bool isList = text.starts_with("[]") || text.starts_with("*[]");
  std::string name;
  // An unnamed struct has no type name, so one is built from its place in the record:
  // server.items.* becomes ServerItems, or []ServerItems for a list.
  if (text.find("struct {") != std::string_view::npos && !ns.empty()) {
    if (ns.ends_with(".*")) ns.remove_suffix(2);
    for (std::string_view part : [&] {
           std::vector<std::string_view> parts;
           while (true) {
             size_t d = ns.find('.');
             parts.push_back(ns.substr(0, d));
             if (d == std::string_view::npos) return parts;
             ns.remove_prefix(d + 1);
           }
         }()) {
      name += TitleCase(part);
    }
  } else {
    // For []*pkg.Item the list mark goes first, then everything up to the last dot, which takes
    // the star along. The last test catches a star that no dot follows, as in []*string.
    if (text.starts_with("*")) text.remove_prefix(1);
    if (text.starts_with("[]")) text.remove_prefix(2);
    size_t dot = text.rfind('.');
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
    if (text.starts_with("*")) text.remove_prefix(1);
    name = std::string(text);
  }
  return isList ? "[]" + name : name;
}

// A pointer to a list answers false; when the walk visits such a field, it follows the pointer,
// finds no record and refuses it.
bool isArrayType(const TypeDesc& type) {
  return type.kind == Kind::List || type.kind == Kind::Array;
}

bool isMapType(const TypeDesc& type) { return type.kind == Kind::Map; }

// The first level has no prefix: server stays server, and url below it becomes server.url.
std::string makeNamespace(std::string_view ns, std::string_view jsonName) {
  if (ns.empty()) return std::string(jsonName);
  return fmt::format("{}.{}", ns, jsonName);
}

Result<std::string> parseDescription(std::string_view, const TypeDesc& recordType,
                                     const FieldDesc& field) {
  std::string method = field.name + "Desc";
  // The method is sought on the record that holds the field, not on the field's own type; one
  // declared on the pointer counts as well.
  const goutils::reflect::MethodDesc* m = recordType.FindMethod(method, /*viaPointer=*/true);
  if (m == nullptr) {
    return Fail(Error::Newf(
        "cant find description method for {}, please define a method '{}() string' in {}",
        field.name, method, tarnelTypeName("", recordType)));
  }
  // The one input is the receiver, so the method may take no arguments. Only the type is known
  // here, so the text cannot depend on the data of a state file.
  if (m->numIn != 1 || m->numOut != 1 || m->firstOutType != "string" || !m->callOnZero) {
    return Fail(Error::Newf("wrong signature of {}.{}, should be '{}() string'",
                            tarnelTypeName("", recordType), method, method));
  }
  return m->callOnZero();
}

namespace {
// Turns a missing or ill-formed description method into a warning and an empty text, so that it
// does not stop the walk.
std::string DescriptionOrWarn(std::string_view name, const TypeDesc& recordType,
                              const FieldDesc& field) {
  Result<std::string> d = parseDescription(name, recordType, field);
  if (d) return *d;
  goutils::log::Warn(d.error().Message());
  return "";
}
}  // namespace

// Uses only the sensitive flag of the tag, so a member of a described record needs no "in" or
// "out", unlike a field passed to addFieldToModel. A malformed tag is still an error.
Result<CustomField> createCustomField(std::string_view name, const TypeDesc& recordType,
                                      const FieldDesc& field) {
  Result<stateTag> tag = getValidStateTag(name, field);
  if (!tag) return Fail(tag.error());
  CustomField f;
  f.Type = tarnelTypeName(name, field.type());
  f.Description = DescriptionOrWarn(name, recordType, field);
  f.IsSensitive = tag->sensitive;
  return f;
}

Status addFieldToModel(std::string_view name, AdapterModel& model, const TypeDesc& recordType,
                       const FieldDesc& field) {
  Result<stateTag> tag = getValidStateTag(name, field);
  if (!tag) return Fail(tag.error());
  if (tag->kind.empty())
    return Fail(Error::Newf("add resource '{}' to model error: should have state tag", name));
  std::optional<std::vector<std::string>>* list = nullptr;
  if (tag->kind == "in") {
    list = &model.Config.In;
  } else if (tag->kind == "out") {
    list = &model.Config.Out;
  } else {
    return Fail(Error::Newf(
        "parse state type of resource '{}' error: invalid state type '{}', available types are "
        "'in' or 'out'",
        name, tag->kind));
  }
  // The lists are created on first use, so a model without outputs keeps an absent list rather
  // than an empty one.
  if (!*list) list->emplace();
  (*list)->emplace_back(name);

  CustomField f;
  f.Type = tarnelTypeName(name, field.type());
  f.Description = DescriptionOrWarn(name, recordType, field);
  f.IsSensitive = tag->sensitive;
  // The list above holds the full name, such as server.*, while the model's key is plain server.
  // The type name was formed from the full name, as tarnelTypeName drops the ending itself.
  std::string_view key = name;
  if (key.ends_with(".*")) key.remove_suffix(2);
  model.Model[std::string(key)] = std::move(f);
  return {};
}

Status parseStructTagsFromState(AdapterModel& model, const TypeDesc& stateType) {
  const TypeDesc& root = Deref(stateType);
  if (root.kind != Kind::Record)
    return Fail(Error::Newf("The state {} should be a pointer to a struct", tarnelTypeName("", root)));

  std::deque<bfsTask> queue;
  for (const FieldDesc& f : root.fields) {
    std::string json = getValidJSONTag(root, f);
    // These fields drop out before the type check, so an adapters or stages list at the top needs
    // no state tag.
    if (json.empty() || json == "adapters" || json == "stages") continue;
    if (IsSupportedTypes(tarnelTypeName("", f.type())))
      return Fail(Error::Newf("cannot have first level resources: {}", f.name));
    // The task points into the type descriptions, which must outlive the walk. The root opens the
    // chain of records, so a field of the root's own type is caught as well.
    queue.push_back(bfsTask{json, &f, &root, false, {&root}});
  }

  while (!queue.empty()) {
    bfsTask task = std::move(queue.front());
    queue.pop_front();
    const FieldDesc& field = *task.Field;
    bool hasState = !field.Lookup("state").value_or("").empty();
    const TypeDesc* t = &field.type();

    bool fromList = false;
    // A list has no fixed names for its elements, so it can only be a resource as a whole and
    // needs a tag of its own, unless it lies inside a type that is merely being described.
    if (isArrayType(*t)) {
      if (!hasState && !task.OnlyParseType) {
        return Fail(Error::Newf("parse {} of type {} error: array custom type must have state tag",
                                task.Namespace, tarnelTypeName("", *t)));
      }
      // Takes off one list level only; a list of lists still has a list here and fails the record
      // test below.
      t = &t->elem();
      fromList = true;
    }
    t = &Deref(*t);

    std::string ns = task.Namespace;
    if (isMapType(*t)) {
      // The star stands for any key: with a map called servers, the field url of its values
      // becomes servers.*.url.
      ns += ".*";
      t = &Deref(t->elem());
      if (hasState) {
        return Fail(Error::Newf("parse {} of type {} error: map field cannot have state tag",
                                task.Namespace, tarnelTypeName("", *t)));
      }
      if (t->kind != Kind::Record) {
        return Fail(Error::Newf("parse {} of type {} error: map value must be a struct",
                                task.Namespace, tarnelTypeName("", *t)));
      }
    }
    if (t->kind != Kind::Record) {
      // Sized numbers, raw JSON, named lists of texts and the like have no place in a model.
      return Fail(Error::Newf(
          "parse {} of type {} error: type is neither a supported leaf type nor a struct",
          task.Namespace, tarnelTypeName("", field.type())));
    }

    // Looks only at the records on the way down to this field, so two sibling fields may share a
    // type. Without the test, a record with a list of itself would keep the queue filled forever.
    if (std::find(task.Records.begin(), task.Records.end(), t) != task.Records.end()) {
      return Fail(Error::Newf("parse {} of type {} error: the type contains itself",
                              task.Namespace, tarnelTypeName("", field.type())));
    }
    std::vector<const TypeDesc*> records = task.Records;
    records.push_back(t);

    // A tag on the record makes the record itself the resource, and its members are described as a
    // type. Without one, each leaf member becomes a resource and needs its own tag.
    bool describe = task.OnlyParseType || hasState;
    std::map<std::string, CustomField> members;
    for (const FieldDesc& f : t->fields) {
      std::string json = getValidJSONTag(*t, f);
      if (json.empty()) continue;
      std::string full = makeNamespace(ns, json);
      if (describe) {
        Result<CustomField> cf = createCustomField(full, *t, f);
        if (!cf) return Fail(cf.error());
        members[json] = std::move(*cf);
      }
      if (IsSupportedTypes(tarnelTypeName("", f.type()))) {
        if (!describe) {
          if (auto st = addFieldToModel(full, model, *t, f); !st) return st;
        }
      } else {
        // Everything below a list is only described: those fields have no resource name of their
        // own, and OnlyParseType hands this down to all deeper levels.
        queue.push_back(bfsTask{full, &f, t, fromList ? true : task.OnlyParseType, records});
      }
    }
    if (describe) model.Types[tarnelTypeName(ns, *t)] = std::move(members);
    if (!task.OnlyParseType && hasState) {
      // A tagged list is entered under its plain name, such as hosts, and a tagged record as
      // server.*, meaning all its members. The parent type is passed because the description
      // method belongs to the record that holds the field.
      std::string name = isArrayType(field.type()) ? ns : ns + ".*";
      if (auto st = addFieldToModel(name, model, *task.ParentType, field); !st) return st;
    }
  }
  return {};
}

}  // namespace sdk
