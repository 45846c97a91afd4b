/*
 * Answers the request that resumes a test or marks it failed. The checks run from the path through
 * access, media types and body shape to the stored artifacts, and the first one that fails decides
 * the answer. Only a request that passes them all reaches the scripted answer or the default 200.
 */
#include <algorithm>

#include "tools/emulator/internal/exchange.h"

namespace emulator {

using nlohmann::json;

void Emulator::SendAction(Exchange& x, const std::string& encodedId,
                          const httplib::ContentReader& reader) {
  auto id = PercentDecode(encodedId, false);
  if (!id) {
    // The body has not been read yet at this point, so the reader goes to Drain; after
    // ReadJSONBody this is no longer needed.
    Drain(x.req, reader);
    x.Problem(400, "the test id in the path has a broken percent escape");
    return;
  }
  x.entry["testId"] = Clip(*id);
  // A null script is not refused yet. CheckAccess then falls back to the scenario's token, and the
  // 404 comes only after the body was found valid.
  const TestScript* script = FindScript(*id);
  if (!CheckAccess(x, script) || !CheckMediaTypes(x, kActionsMediaType)) {
    Drain(x.req, reader);
    return;
  }
  json body;
  if (!ReadJSONBody(x, reader, body)) return;
  if (auto wrong = CheckExactMembers(body, {"action", "artifacts", "toolId"})) {
    x.Problem(400, *wrong);
    return;
  }
  const json& action = body["action"];
  const json& artifacts = body["artifacts"];
  if (!action.is_string() || (action != "resume" && action != "failed")) {
    x.Problem(400, "action must be \"resume\" or \"failed\"");
    return;
  }
  if (!artifacts.is_null() &&
      (!artifacts.is_array() ||
       !std::all_of(artifacts.begin(), artifacts.end(), [](const json& a) { return a.is_string(); }))) {
    x.Problem(400, "artifacts must be null or a list of strings");
    return;
  }
  if (!body["toolId"].is_string()) {
    x.Problem(400, "toolId must be a string");
    return;
  }
  // Null or an empty list is fine for "failed", but "resume" with [] ends here with 400.
  if (action == "resume" && (!artifacts.is_array() || artifacts.empty())) {
    x.Problem(400, "the action \"resume\" needs the uploaded artifact's id in artifacts");
    return;
  }
  if (!script) {
    x.Problem(404, fmt::format("there is no test with the id {}", QuoteClipped(*id)));
    return;
  }

  // Held until the answer is set, so the artifacts cannot change between these checks and the use
  // of runs_.
  std::lock_guard lock(mu_);
  if (action == "resume") {
    for (const auto& a : artifacts) {
      const auto& artifactId = a.get_ref<const std::string&>();
      auto it = artifacts_.find(artifactId);
      if (it == artifacts_.end()) {
        x.Problem(400, fmt::format("there is no artifact with the id {}", QuoteClipped(artifactId)));
        return;
      }
      // An empty testId means that the registration matched no named test, so any test may resume
      // with that artifact.
      if (!it->second.testId.empty() && it->second.testId != *id) {
        x.Problem(409, fmt::format("the artifact {} belongs to the test {}",
                                   QuoteClipped(artifactId), QuoteClipped(it->second.testId)));
        return;
      }
      if (!it->second.uploaded) {
        x.Problem(409, fmt::format("the artifact {} has not been uploaded",
                                   QuoteClipped(artifactId)));
        return;
      }
    }
  }
  // Refused requests have returned by now and so do not touch the run's actionAnswers.
  if (x.Scripted(Pick(script->actionAnswers, runs_[*id].actionAnswers))) return;
  x.res.status = 200;
  x.res.set_content(
      Dump({{"id", *id}, {"state", {{"name", action == "resume" ? "running" : "failed"}}}}),
      kActionsMediaType);
}

}  // namespace emulator
