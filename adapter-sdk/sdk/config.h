#pragma once
// The adapter model: the self-description that model mode prints for Tarnel.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "goutils/reflect/reflect.h"

namespace sdk {

struct CustomField {
  std::string Description;
  std::string Type;
  bool IsSensitive = false;

  static void Describe(goutils::reflect::RecordBuilder<CustomField>& r) {
    r.Name("sdk.CustomField")
        .Field("Description", &CustomField::Description, R"(json:"description")")
        .Field("Type", &CustomField::Type, R"(json:"type")")
        .Field("IsSensitive", &CustomField::IsSensitive, R"(json:"isSensitive,omitempty")");
  }
};

struct AdapterConfig {
  std::vector<std::string> Command;
  // Absent until the walk adds a name, so that an empty list is written as null.
  std::optional<std::vector<std::string>> In;
  std::optional<std::vector<std::string>> Out;

  static void Describe(goutils::reflect::RecordBuilder<AdapterConfig>& r) {
    r.Name("sdk.AdapterConfig")
        .Field("Command", &AdapterConfig::Command, R"(json:"command")")
        .Field("In", &AdapterConfig::In, R"(json:"in")")
        .Field("Out", &AdapterConfig::Out, R"(json:"out")");
  }
};

struct AdapterModel {
  std::string Name;
  std::string Type;
  std::string Stage;
  AdapterConfig Config;
  std::map<std::string, std::map<std::string, CustomField>> Types;
  std::map<std::string, CustomField> Model;

  static void Describe(goutils::reflect::RecordBuilder<AdapterModel>& r) {
    r.Name("sdk.AdapterModel")
        .Field("Name", &AdapterModel::Name, R"(json:"name")")
        .Field("Type", &AdapterModel::Type, R"(json:"type")")
        .Field("Stage", &AdapterModel::Stage, R"(json:"stage")")
        .Field("Config", &AdapterModel::Config, R"(json:"config")")
        .Field("Types", &AdapterModel::Types, R"(json:"types")")
        .Field("Model", &AdapterModel::Model, R"(json:"model")");
  }
};

inline constexpr const char* kStagePlaceholder = "STAGE_PLACE_HOLDER";

/// A model with empty name, type and resources, the stage placeholder and the program's file
/// name as its command.
AdapterModel NewAdapterModel();

}  // namespace sdk
