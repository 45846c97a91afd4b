/*
 * Models the uploader's progress as a tree of plain records with State at its root. Each record's
 * Describe ties its members to JSON names through tags, so a changed tag changes the file format
 * while a renamed C++ member does not. Nested records held by value always exist; those held
 * through shared_ptr may be null and need a check before use.
 */
#pragma once
// The uploader's state record: the `data` member of the state file.

#include <map>
#include <memory>
#include <string>

#include "goutils/reflect/reflect.h"

namespace uploader {

namespace reflect = goutils::reflect;

// The success flag carries no omitempty, unlike the path, so a false value is not marked for
// leaving out.
struct artifactInfo {
  bool UploadSuccessful = false;
  std::string Path;
  static void Describe(reflect::RecordBuilder<artifactInfo>& r) {
    r.Name("main.artifactInfo")
        .Field("UploadSuccessful", &artifactInfo::UploadSuccessful, R"(json:"uploadSuccessful")")
        .Field("Path", &artifactInfo::Path, R"(json:"path,omitempty")");
  }
};

struct assessmentScan {
  std::string ID;  // the test id in the test manager
  artifactInfo Artifacts;
  static void Describe(reflect::RecordBuilder<assessmentScan>& r) {
    r.Name("main.assessmentScan")
        .Field("ID", &assessmentScan::ID, R"(json:"id,omitempty")")
        .Field("Artifacts", &assessmentScan::Artifacts, R"(json:"artifacts")");
  }
};

// The map is ordered, so iteration follows the scan type names and not the order of insertion.
struct assessmentData {
  /// By scan type (for example scaSignature); a null entry stands for a test without id.
  std::map<std::string, std::shared_ptr<assessmentScan>> Tests;
  static void Describe(reflect::RecordBuilder<assessmentData>& r) {
    r.Name("main.assessmentData")
        .Field("Tests", &assessmentData::Tests, R"(json:"tests,omitempty")");
  }
};

// A lookup takes two steps, for example Test["sca"], then Tests["scaSignature"], and either
// pointer may be null. Use find for reading, since operator[] would insert a null entry.
struct quendraData {
  /// By assessment type (sast, sca); a null entry stands for an assessment without tests.
  std::map<std::string, std::shared_ptr<assessmentData>> Test;
  std::string ServerURL;
  std::string AccessToken;
  static void Describe(reflect::RecordBuilder<quendraData>& r) {
    r.Name("main.quendraData")
        .Field("Test", &quendraData::Test, R"(json:"test,omitempty")")
        .Field("ServerURL", &quendraData::ServerURL, R"(json:"serverUrl,omitempty")")
        .Field("AccessToken", &quendraData::AccessToken, R"(json:"accessToken,omitempty")");
  }
};

// A new record starts as not completed with an empty id.
struct tolvaneInfo {
  std::string Id;
  bool Completed = false;
  static void Describe(reflect::RecordBuilder<tolvaneInfo>& r) {
    r.Name("main.tolvaneInfo")
        .Field("Id", &tolvaneInfo::Id, R"(json:"id,omitempty")")
        .Field("Completed", &tolvaneInfo::Completed, R"(json:"completed,omitempty")");
  }
};

struct signatureInfo {
  bool Completed = false;
  static void Describe(reflect::RecordBuilder<signatureInfo>& r) {
    r.Name("main.signatureInfo")
        .Field("Completed", &signatureInfo::Completed, R"(json:"completed,omitempty")");
  }
};

struct oxbrinInfo {
  std::string Id;
  bool Completed = false;
  // Held by value, so it can be read without a null check.
  signatureInfo Signature;
  static void Describe(reflect::RecordBuilder<oxbrinInfo>& r) {
    r.Name("main.oxbrinInfo")
        .Field("Id", &oxbrinInfo::Id, R"(json:"id,omitempty")")
        .Field("Completed", &oxbrinInfo::Completed, R"(json:"completed,omitempty")")
        .Field("Signature", &oxbrinInfo::Signature, R"(json:"signature")");
  }
};

struct State {
  quendraData Quendra;
  // Null is the initial value here and for Oxbrin, which keeps a section that is absent distinct
  // from one that is present with default values.
  std::shared_ptr<tolvaneInfo> Tolvane;
  std::shared_ptr<oxbrinInfo> Oxbrin;
  static void Describe(reflect::RecordBuilder<State>& r) {
    // The registered name starts with main although the namespace is uploader; code that shows the
    // type's name shows this one.
    r.Name("main.State")
        .Field("Quendra", &State::Quendra, R"(json:"quendra")")
        .Field("Tolvane", &State::Tolvane, R"(json:"tolvane,omitempty")")
        .Field("Oxbrin", &State::Oxbrin, R"(json:"oxbrin,omitempty")");
  }
};

}  // namespace uploader
