/*
 * Answers a read of one test's state from its script. The query must hold exactly one non-empty
 * id; after the access and media type checks, a scripted answer may end the request, otherwise the
 * next scripted state is sent as the single entry of `_items`.
 */
#include "tools/emulator/internal/exchange.h"

namespace emulator {

using nlohmann::json;

void Emulator::GetTest(Exchange& x) {
  std::optional<std::string> id;
  if (!x.query.empty()) {
    for (auto pair : Split(x.query, '&')) {
      auto eq = pair.find('=');
      auto key = PercentDecode(pair.substr(0, eq), true);
      // A pair without "=" counts as a key with an empty value, so a bare "id" ends in the missing
      // or empty answer below.
      auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
      if (!key || !value) {
        x.Problem(400, "the query has a broken percent escape");
        return;
      }
      if (*key != "id") {
        x.Problem(400, fmt::format("unexpected query parameter {}", QuoteClipped(*key)));
        return;
      }
      if (id) {
        x.Problem(400, "the query parameter \"id\" is given more than once");
        return;
      }
      id = std::move(*value);
    }
  }
  if (!id || id->empty()) {
    x.Problem(400, "the query parameter \"id\" is missing or empty");
    return;
  }
  x.entry["testId"] = Clip(*id);
  const TestScript* script = FindScript(*id);
  if (!CheckAccess(x, script) || !CheckMediaTypes(x, kTestsMediaType)) return;

  json items = json::array();
  if (script) {
    // The run's counters are shared between requests, so picking and counting stay under the lock.
    std::lock_guard lock(mu_);
    auto& run = runs_[*id];
    // Comes before the state is picked, so a scripted failure does not use up an entry of
    // `states`.
    if (x.Scripted(Pick(script->stateAnswers, run.stateAnswers))) return;
    const auto& state = Pick(script->states, run.reads);
    if (!script->states.empty() && state) {
      items.push_back({{"id", *id},
                       {"state",
                        {{"name", *state},
                         {"message", ""},
                         {"progress", 0},
                         {"error", false},
                         {"operations", json::array()}}}});
      x.entry["state"] = *state;
    }
  }
  // An unknown test, an empty `states` list and an absent entry all end here, with status 200 and
  // an empty list.
  if (items.empty()) x.entry["state"] = nullptr;
  x.res.status = 200;
  x.res.set_content(Dump({{"_items", items}}), kTestsMediaType);
}

}  // namespace emulator
