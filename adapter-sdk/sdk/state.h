#pragma once
// The state file record and the queue operations an adapter body receives.

#include <map>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/config.h"
#include "goutils/errors/errors.h"
#include "goutils/reflect/reflect.h"

namespace sdk {

/// A value of the state file's "schema" map; carried unchanged from load to save.
struct Schema {
  std::string Description;
  std::string Type;
  bool IsSensitive = false;

  static void Describe(goutils::reflect::RecordBuilder<Schema>& r) {
    r.Name("sdk.Schema")
        .Field("Description", &Schema::Description, R"(json:"description,omitempty")")
        .Field("Type", &Schema::Type, R"(json:"type,omitempty")")
        .Field("IsSensitive", &Schema::IsSensitive, R"(json:"isSensitive,omitempty")");
  }
};

/// A value of an inner map of the state file's "types"; always written with all members.
struct Field {
  std::string Description;
  std::string Type;
  bool IsSensitive = false;

  static void Describe(goutils::reflect::RecordBuilder<Field>& r) {
    r.Name("sdk.Field")
        .Field("Description", &Field::Description, R"(json:"description")")
        .Field("Type", &Field::Type, R"(json:"type")")
        .Field("IsSensitive", &Field::IsSensitive, R"(json:"isSensitive")");
  }
};

/// The queues of the state file, as the adapter body sees them. Removal compares the lower-case
/// forms of the texts; an adapter entry is compared as the exact JSON text it holds.
template <class T>
class SDKState {
 public:
  virtual ~SDKState() = default;
  /// Removes every entry of the adapter queue that matches one of `adapters`.
  virtual void DeQueAdapters(const std::vector<goutils::reflect::RawJSON>& adapters) = 0;
  /// Removes every entry of the stage queue that matches one of `stages`.
  virtual void DeQueStages(const std::vector<std::string>& stages) = 0;
  /// Appends `adapters` unchanged (and unchecked) to the adapter queue.
  virtual void QueueUpAdapters(const std::vector<goutils::reflect::RawJSON>& adapters) = 0;
  /// Appends `stages` to the stage queue; duplicates stay.
  virtual void QueueUpStages(const std::vector<std::string>& stages) = 0;
};

/// The queue rules, shared by the state file record and the in-memory runtime.
void dequeStages(std::vector<std::string>& queue, const std::vector<std::string>& names);
void dequeAdapters(std::vector<goutils::reflect::RawJSON>& queue,
                   const std::vector<goutils::reflect::RawJSON>& values);

/// The state file: the adapter's data record under "data", the schema and types that the
/// runtime carries unchanged, and the two queues. Takes no locks.
template <class T>
class stateFile : public SDKState<T> {
 public:
  std::shared_ptr<T> Data;
  std::map<std::string, std::shared_ptr<sdk::Schema>> Schema;
  // An entry read as null stays absent, so that it is written back as null rather than {}.
  std::map<std::string, std::optional<std::map<std::string, sdk::Field>>> Types;
  std::vector<goutils::reflect::RawJSON> Adapters;
  std::vector<std::string> Stages;

  void DeQueAdapters(const std::vector<goutils::reflect::RawJSON>& adapters) override {
    dequeAdapters(Adapters, adapters);
  }
  void DeQueStages(const std::vector<std::string>& stages) override { dequeStages(Stages, stages); }
  void QueueUpAdapters(const std::vector<goutils::reflect::RawJSON>& adapters) override {
    Adapters.insert(Adapters.end(), adapters.begin(), adapters.end());
  }
  void QueueUpStages(const std::vector<std::string>& stages) override {
    Stages.insert(Stages.end(), stages.begin(), stages.end());
  }

  static void Describe(goutils::reflect::RecordBuilder<stateFile>& r) {
    r.Name("sdk.stateFile[" + goutils::reflect::TypeOf<T>().display + "]")
        .Field("Data", &stateFile::Data, R"(json:"data,omitempty")")
        .Field("Schema", &stateFile::Schema, R"(json:"schema,omitempty")")
        .Field("Types", &stateFile::Types, R"(json:"types,omitempty")")
        .Field("Adapters", &stateFile::Adapters, R"(json:"adapters,omitempty")")
        .Field("Stages", &stateFile::Stages, R"(json:"stages,omitempty")");
  }
};

// ---- the model walk --------------------------------------------------------------------------
// The model is derived from the state record's type alone: a breadth-first walk over its fields
// and their `json` and `state` annotations.

/// One field waiting to be visited by the walk.
struct bfsTask {
  std::string Namespace;
  const goutils::reflect::FieldDesc* Field = nullptr;
  const goutils::reflect::TypeDesc* ParentType = nullptr;
  bool OnlyParseType = false;
  /// The records from the root down to this field's: a record met again among them contains
  /// itself, and its walk would never end.
  std::vector<const goutils::reflect::TypeDesc*> Records;
};

struct stateTag {
  std::string kind;  // "in", "out", or empty
  bool sensitive = false;
};

/// The field's JSON name; empty (after a warning when the annotation is missing) when it has none.
std::string getValidJSONTag(const goutils::reflect::TypeDesc& recordType,
                            const goutils::reflect::FieldDesc& field);
goutils::Result<stateTag> getValidStateTag(std::string_view name,
                                           const goutils::reflect::FieldDesc& field);
/// The type name the model uses for a field's type (Info for *pkg.Info, []Item for []*pkg.Item).
std::string tarnelTypeName(std::string_view ns, const goutils::reflect::TypeDesc& type);
bool isArrayType(const goutils::reflect::TypeDesc& type);
bool isMapType(const goutils::reflect::TypeDesc& type);
std::string makeNamespace(std::string_view ns, std::string_view jsonName);
goutils::Result<std::string> parseDescription(std::string_view name,
                                              const goutils::reflect::TypeDesc& recordType,
                                              const goutils::reflect::FieldDesc& field);
goutils::Result<CustomField> createCustomField(std::string_view name,
                                               const goutils::reflect::TypeDesc& recordType,
                                               const goutils::reflect::FieldDesc& field);
goutils::Status addFieldToModel(std::string_view name, AdapterModel& model,
                                const goutils::reflect::TypeDesc& recordType,
                                const goutils::reflect::FieldDesc& field);

/// Walks the state record type (a record, or a pointer to one) and fills `model`. Stops at the
/// first error; the model may then be partly filled.
goutils::Status parseStructTagsFromState(AdapterModel& model,
                                         const goutils::reflect::TypeDesc& stateType);
template <class T>
goutils::Status parseStructTagsFromState(AdapterModel& model, const T&) {
  return parseStructTagsFromState(model, goutils::reflect::TypeOf<T>());
}
inline goutils::Status parseStructTagsFromState(AdapterModel& model, goutils::reflect::Ref state) {
  return parseStructTagsFromState(model, *state.type);
}

}  // namespace sdk
