#pragma once
// The script that tells the emulator how to answer, read from a JSON scenario file.
//
// Every list in a scenario is consumed by successive calls and its last entry repeats; an empty
// list means the normal answer. The format is described in README.md beside this file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/errors/errors.h"

namespace emulator {

/// A scripted answer of one test manager endpoint. A 2xx status gives the normal answer (with
/// the overrides below); any other status gives a problem answer, or `body` when set.
struct Answer {
  int status = 200;
  std::optional<std::string> title;   // problem title; the reason phrase when absent
  std::optional<std::string> detail;  // problem detail; left out of the body when absent
  std::optional<std::string> body;    // raw body in place of the normal or problem body
  std::string contentType;            // of `body`; "text/plain" when empty
  // Artifact registration only: used in place of the generated values ("" answers empty).
  std::optional<std::string> signedUrl;
  std::optional<std::string> artifactId;
};

/// The storage endpoint's answer to one upload attempt.
struct StorageAnswer {
  int status = 200;
  std::string body;
};

/// How one test behaves.
struct TestScript {
  /// The token this test's requests must carry; the scenario's token when absent.
  std::optional<std::string> accessToken;
  /// State names answered by successive reads; an absent entry answers an empty `_items` list.
  std::vector<std::optional<std::string>> states{std::string("waiting for capture")};
  std::vector<Answer> stateAnswers;
  std::vector<Answer> artifactAnswers;
  std::vector<Answer> actionAnswers;
  std::vector<StorageAnswer> storage;
  /// An artifact registration belongs to this test when these match its body. A test without
  /// either takes every registration, but only when it is the scenario's one test.
  std::optional<std::string> fileName;
  std::optional<std::string> assessmentType;
};

struct Scenario {
  /// The token every request must carry; any non-empty token when absent.
  std::optional<std::string> accessToken;
  std::map<std::string, TestScript> tests;
  /// The behaviour of test ids not listed in `tests`; such ids are unknown when absent.
  std::optional<TestScript> defaultTest;
  /// An upload whose MD5 differs from the registered file hash is answered 400.
  bool rejectHashMismatch = true;

  /// The behaviour without a scenario file: every test id is known, waits for its capture and
  /// accepts everything.
  static Scenario AcceptAll();
};

/// Reads a scenario from JSON text. Unknown members and values of the wrong type are errors
/// that name the offending member.
goutils::Result<Scenario> ParseScenario(std::string_view text);
goutils::Result<Scenario> LoadScenario(const std::filesystem::path& path);

/// Whether `id` can name a stored file: 1 to 128 of A-Z a-z 0-9 . _ - and not "." or "..".
bool IsSafeArtifactId(std::string_view id);

}  // namespace emulator
