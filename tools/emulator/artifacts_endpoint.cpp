/*
 * Registers an artifact and hands out the URL for its upload. The body is validated first, then
 * matched to a test's script, which can replace the artifact id, the URL or the whole answer. The
 * accepted artifact goes into artifacts_ under mu_, where SendAction later looks it up to decide
 * whether a test may resume.
 */
#include <cstdint>

#include "tools/emulator/internal/exchange.h"

namespace emulator {

using nlohmann::json;

void Emulator::RegisterArtifact(Exchange& x, const httplib::ContentReader& reader) {
  // The test is not known before the body is read, so this first check uses the scenario's own
  // token.
  if (!CheckAccess(x, nullptr) || !CheckMediaTypes(x, kArtifactsMediaType)) {
    Drain(x.req, reader);
    return;
  }
  json body;
  if (!ReadJSONBody(x, reader, body)) return;
  if (auto wrong = CheckExactMembers(
          body, {"artifactType", "assessmentType", "fileHash", "fileName", "fileSize"})) {
    x.Problem(400, *wrong);
    return;
  }
  const json& artifactType = body["artifactType"];
  const json& assessmentType = body["assessmentType"];
  const json& fileHash = body["fileHash"];
  const json& fileName = body["fileName"];
  const json& fileSize = body["fileSize"];
  if (!artifactType.is_string() || artifactType.get_ref<const std::string&>() != "TOOL_CAPTURE") {
    x.Problem(400, "artifactType must be \"TOOL_CAPTURE\"");
    return;
  }
  if (!assessmentType.is_string() || assessmentType.get_ref<const std::string&>().empty()) {
    x.Problem(400, "assessmentType must be a non-empty string");
    return;
  }
  if (!fileHash.is_string() || !IsBase64Digest(fileHash.get_ref<const std::string&>())) {
    x.Problem(400, "fileHash must be the standard base64 text of a 16-byte MD5 digest");
    return;
  }
  if (!fileName.is_string() || fileName.get_ref<const std::string&>().empty() ||
      fileName.get_ref<const std::string&>().find_first_of("/\\") != std::string::npos) {
    x.Problem(400, "fileName must be a file name without directories");
    return;
  }
  // The size is stored as int64_t, so an unsigned value is compared before it is converted:
  // 9223372036854775808 is refused, as it would not fit. Values such as -1 and 2.5 fail in the
  // other branch.
  const bool sizeInRange =
      fileSize.is_number_unsigned()
          ? fileSize.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)
          : fileSize.is_number_integer() && fileSize.get<int64_t>() >= 0;
  if (!sizeInRange) {
    x.Problem(400, "fileSize must be an integer of at least 0");
    return;
  }

  // The registration names no test: it belongs to the scripted test whose selectors match.
  std::string testId;
  const TestScript* script = nullptr;
  const auto& tests = options_.scenario.tests;
  for (const auto& [id, t] : tests) {
    // A test without selectors does not take part in this search. Each selector that is set must
    // match, and the first such test in the map's order wins.
    if (!t.fileName && !t.assessmentType) continue;
    if (t.fileName && *t.fileName != fileName.get_ref<const std::string&>()) continue;
    if (t.assessmentType && *t.assessmentType != assessmentType.get_ref<const std::string&>()) {
      continue;
    }
    testId = id;
    script = &t;
    break;
  }
  // A scenario with just one test, which sets no selectors, needs no matching: that test takes the
  // registration whatever its file name.
  if (!script && tests.size() == 1 && !tests.begin()->second.fileName &&
      !tests.begin()->second.assessmentType) {
    testId = tests.begin()->first;
    script = &tests.begin()->second;
  }
  // testId stays empty for the default test, which leaves the artifact open to whichever test
  // resumes with it.
  if (!script && options_.scenario.defaultTest) script = &*options_.scenario.defaultTest;
  if (!testId.empty()) x.entry["testId"] = Clip(testId);
  // Checked again now that the script is known, because it may ask for a token of its own.
  if (!CheckAccess(x, script)) return;

  std::lock_guard lock(mu_);
  // Without a script a default Answer is used; the const reference keeps that temporary alive to
  // the end of the function.
  const Answer& answer =
      script ? Pick(script->artifactAnswers, runs_[testId].artifactAnswers) : Answer{};
  if (x.Scripted(answer)) return;

  // The argument of value_or is evaluated in any case, so nextArtifact_ moves on even when the
  // script names the id.
  std::string artifactId = answer.artifactId.value_or(
      fmt::format("art-{}-{}", nextArtifact_++, RandomHex(4)));
  std::string signedUrl;
  // A script may set an empty id to imitate a broken answer; no artifact is stored then and no URL
  // is made.
  if (!artifactId.empty()) {
    Artifact a;
    a.testId = testId;
    a.fileHash = fileHash.get<std::string>();
    a.fileSize = fileSize.get<int64_t>();
    a.signedQuery = "X-Credential=qtm-emulator%2Fstorage&X-Signature=" + RandomHex(16);
    // Points into options_.scenario, which must therefore outlive the artifact unchanged.
    a.script = script;
    signedUrl = fmt::format("http://127.0.0.1:{}{}{}?{}", port_.load(), kStoragePrefix,
                            artifactId, a.signedQuery);
    // An id that is scripted twice replaces the whole earlier entry, its upload state included.
    artifacts_[artifactId] = std::move(a);
  }
  if (answer.signedUrl) {
    signedUrl = *answer.signedUrl;
    // The upload goes to a storage the emulator does not see, so a resume takes it on trust.
    if (!signedUrl.empty() && !artifactId.empty()) artifacts_[artifactId].uploaded = true;
  }

  // Only the record gets the redacted query; the client needs the full URL. Without a "?" the URL
  // is recorded as it is.
  auto q = signedUrl.find('?');
  x.entry["answer"] = {
      {"artifactId", artifactId},
      {"signedUrl", q == std::string::npos ? signedUrl
                                           : signedUrl.substr(0, q + 1) +
                                                 RedactQuery(signedUrl.substr(q + 1))}};
  x.res.status = answer.status;
  // HTTP allows no content in a 204 answer.
  if (answer.status != 204) {
    x.res.set_content(Dump({{"artifactId", artifactId}, {"signedUrl", signedUrl}}),
                      kArtifactsMediaType);
  }
}

}  // namespace emulator
