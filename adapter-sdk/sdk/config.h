#pragma once
// The adapter model record.
//
// PLACEHOLDER, to be completed with model generation: the full members of the model record
// (Stage, Config, Types, Model), `AdapterConfig`, `CustomField` and the real `NewAdapterModel`.
// For now the record carries the name and type that `New` sets, so that model mode can run
// end to end.

#include <string>

#include "goutils/reflect/reflect.h"

namespace sdk {

struct AdapterModel {
  std::string Name;
  std::string Type;

  static void Describe(goutils::reflect::RecordBuilder<AdapterModel>& r) {
    r.Name("sdk.AdapterModel")
        .Field("Name", &AdapterModel::Name, R"(json:"name")")
        .Field("Type", &AdapterModel::Type, R"(json:"type")");
  }
};

/// A new, empty model record. PLACEHOLDER: see above.
inline AdapterModel NewAdapterModel() { return AdapterModel{}; }

}  // namespace sdk
