/*
 * Reads a JSON scenario into the scripts that decide the emulator's answers, and refuses whatever
 * it doesn't know. LoadScenario reads the file and hands its text to ParseScenario, which calls
 * ParseTest for each test and for the default; that in turn uses ParseAnswers and ParseAnswer for
 * the answer lists. Each level checks the member names first and then the values, and the first
 * error ends the whole parse, so no partly filled scenario gets out. A `where` string grows on the
 * way down, so that messages name the exact place.
 */
#include "tools/emulator/scenario.h"

#include <fstream>
#include <initializer_list>
#include <sstream>

#include <nlohmann/json.hpp>

#include "goutils/quote/quote.h"

namespace emulator {

using goutils::Error;
using goutils::Fail;
using goutils::Result;
using goutils::Status;
using nlohmann::json;

namespace {

// Builds the place for messages: "scenario" and "tests" give "scenario.tests", and Element adds a
// zero-based index, as in "scenario.defaultTest.states[2]".
std::string Member(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

std::string Element(const std::string& where, size_t i) { return fmt::format("{}[{}]", where, i); }

// Also makes sure that `j` is an object, which the callers rely on when they look members up
// afterwards. An unknown name is an error, so a misspelt option is reported instead of silently
// having no effect.
Status CheckMembers(const json& j, const std::string& where,
                    std::initializer_list<std::string_view> allowed) {
  if (!j.is_object()) return Fail(Error::Newf("{}: must be an object", where));
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (auto a : allowed) known = known || a == key;
    if (!known) return Fail(Error::Newf("{}: unknown member", Member(where, goutils::Quote(key))));
  }
  return {};
}

// Keeps three outcomes apart: an error for a value that isn't a string, null included; an empty
// optional for an absent member; and the string itself, which may be "".
Result<std::optional<std::string>> OptString(const json& j, std::string_view key,
                                             const std::string& where) {
  auto it = j.find(key);
  if (it == j.end()) return std::optional<std::string>();
  if (!it->is_string()) return Fail(Error::Newf("{}: must be a string", Member(where, key)));
  return std::optional<std::string>(it->get<std::string>());
}

Result<int> Status3(const json& j, const std::string& where) {
  // Refuses 200.0 and "200" as well: only a JSON integer passes.
  if (!j.is_number_integer()) return Fail(Error::Newf("{}: must be an integer", where));
  // Read as 64 bits so that the range is checked before the narrowing. Cut to 32 bits first,
  // 4294967496 would pass as 200.
  auto v = j.get<int64_t>();
  if (v < 200 || v > 599) return Fail(Error::Newf("{}: must lie between 200 and 599", where));
  return static_cast<int>(v);
}

// Tells ParseAnswer which members to allow; State and Action accept the same ones.
enum class Endpoint { State, Artifact, Action };

Result<Answer> ParseAnswer(const json& j, const std::string& where, Endpoint endpoint) {
  auto members = endpoint == Endpoint::Artifact
                     ? CheckMembers(j, where, {"status", "title", "detail", "body", "contentType",
                                               "signedUrl", "artifactId"})
                     : CheckMembers(j, where, {"status", "title", "detail", "body", "contentType"});
  if (!members) return Fail(members.error());
  Answer a;
  if (auto it = j.find("status"); it != j.end()) {
    auto s = Status3(*it, Member(where, "status"));
    if (!s) return Fail(s.error());
    a.status = *s;
  }
  struct Slot {
    std::string_view key;
    std::optional<std::string>* target;
  };
  // The slots point into the local `a`, so one loop fills five members. For a State or Action
  // answer the last two are always absent, as CheckMembers has refused them already.
  for (auto slot : {Slot{"title", &a.title}, Slot{"detail", &a.detail}, Slot{"body", &a.body},
                    Slot{"signedUrl", &a.signedUrl}, Slot{"artifactId", &a.artifactId}}) {
    auto v = OptString(j, slot.key, where);
    if (!v) return Fail(v.error());
    *slot.target = std::move(*v);
  }
  auto contentType = OptString(j, "contentType", where);
  if (!contentType) return Fail(contentType.error());
  a.contentType = contentType->value_or("");
  // An empty artifactId is let through as a value of its own; only a non-empty one has to pass the
  // character test.
  if (a.artifactId && !a.artifactId->empty() && !IsSafeArtifactId(*a.artifactId)) {
    return Fail(Error::Newf("{}: must be 1 to 128 of A-Z a-z 0-9 . _ -",
                            Member(where, "artifactId")));
  }
  return a;
}

// An absent list gives an empty vector and no error. One bad element fails the whole list, with
// its index in the message.
Result<std::vector<Answer>> ParseAnswers(const json& j, std::string_view key,
                                         const std::string& where, Endpoint endpoint) {
  std::vector<Answer> out;
  auto it = j.find(key);
  if (it == j.end()) return out;
  const auto list = Member(where, key);
  if (!it->is_array()) return Fail(Error::Newf("{}: must be a list", list));
  for (size_t i = 0; i < it->size(); ++i) {
    auto a = ParseAnswer((*it)[i], Element(list, i), endpoint);
    if (!a) return Fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

// Starts from the defaults of TestScript and overwrites the lists only where the scenario has the
// member.
Result<TestScript> ParseTest(const json& j, const std::string& where) {
  auto members = CheckMembers(j, where,
                              {"accessToken", "states", "stateAnswers", "artifactAnswers",
                               "actionAnswers", "storage", "fileName", "assessmentType"});
  if (!members) return Fail(members.error());
  TestScript t;
  auto token = OptString(j, "accessToken", where);
  if (!token) return Fail(token.error());
  t.accessToken = std::move(*token);
  // An absent token leaves the member unset, while "" is refused, so a token that is set always
  // has text.
  if (t.accessToken && t.accessToken->empty()) {
    return Fail(Error::Newf("{}: must not be empty", Member(where, "accessToken")));
  }
  auto fileName = OptString(j, "fileName", where);
  if (!fileName) return Fail(fileName.error());
  t.fileName = std::move(*fileName);
  auto assessmentType = OptString(j, "assessmentType", where);
  if (!assessmentType) return Fail(assessmentType.error());
  t.assessmentType = std::move(*assessmentType);

  if (auto it = j.find("states"); it != j.end()) {
    const auto list = Member(where, "states");
    if (!it->is_array()) return Fail(Error::Newf("{}: must be a list", list));
    // Given states replace the default ones and aren't added to them; an empty list therefore
    // leaves no states at all.
    t.states.clear();
    for (size_t i = 0; i < it->size(); ++i) {
      const auto& s = (*it)[i];
      if (s.is_null()) {
        // A null keeps its place in the list as a default-constructed element, so the states after
        // it keep their positions.
        t.states.emplace_back();
      } else if (s.is_string()) {
        t.states.emplace_back(s.get<std::string>());
      } else {
        return Fail(Error::Newf("{}: must be a string or null", Element(list, i)));
      }
    }
  }
  struct Answers {
    std::string_view key;
    Endpoint endpoint;
    std::vector<Answer>* target;
  };
  // The endpoint travels with each key, so signedUrl and artifactId are accepted in
  // artifactAnswers and are unknown members in the other two.
  for (auto a : {Answers{"stateAnswers", Endpoint::State, &t.stateAnswers},
                 Answers{"artifactAnswers", Endpoint::Artifact, &t.artifactAnswers},
                 Answers{"actionAnswers", Endpoint::Action, &t.actionAnswers}}) {
    auto list = ParseAnswers(j, a.key, where, a.endpoint);
    if (!list) return Fail(list.error());
    *a.target = std::move(*list);
  }
  if (auto it = j.find("storage"); it != j.end()) {
    const auto list = Member(where, "storage");
    if (!it->is_array()) return Fail(Error::Newf("{}: must be a list", list));
    for (size_t i = 0; i < it->size(); ++i) {
      const auto& e = (*it)[i];
      const auto at = Element(list, i);
      StorageAnswer s;
      // An element has a short and a long form: 503, or {"status": 503, "body": "busy"}. In the
      // long form an absent status leaves the default of StorageAnswer.
      if (e.is_object()) {
        auto m = CheckMembers(e, at, {"status", "body"});
        if (!m) return Fail(m.error());
        if (auto st = e.find("status"); st != e.end()) {
          auto v = Status3(*st, Member(at, "status"));
          if (!v) return Fail(v.error());
          s.status = *v;
        }
        auto body = OptString(e, "body", at);
        if (!body) return Fail(body.error());
        s.body = body->value_or("");
      } else {
        auto v = Status3(e, at);
        // Replaces the message of Status3, which would speak of an integer only, although an
        // object is welcome here too.
        if (!v) return Fail(Error::Newf("{}: must be a status or an object", at));
        s.status = *v;
      }
      t.storage.push_back(std::move(s));
    }
  }
  return t;
}

}  // namespace

// Sets defaultTest to a script with its default values. That differs from leaving it unset, as
// ParseScenario does when the member is absent or null.
Scenario Scenario::AcceptAll() {
  Scenario s;
  s.defaultTest = TestScript{};
  return s;
}

Result<Scenario> ParseScenario(std::string_view text) {
  json j;
  try {
    // The parser reports bad text by throwing; the catch turns that into a Result, so callers have
    // a single way to meet errors.
    j = json::parse(text);
  } catch (const std::exception& e) {
    return Fail(Error::Newf("scenario is not valid JSON: {}", e.what()));
  }
  if (!j.is_object()) return Fail(Error::New("scenario must be a JSON object"));
  auto members = CheckMembers(j, "scenario", {"accessToken", "tests", "defaultTest",
                                              "rejectHashMismatch"});
  if (!members) return Fail(members.error());
  Scenario s;
  auto token = OptString(j, "accessToken", "scenario");
  if (!token) return Fail(token.error());
  s.accessToken = std::move(*token);
  if (s.accessToken && s.accessToken->empty()) {
    return Fail(Error::New("scenario.accessToken: must not be empty"));
  }
  if (auto it = j.find("rejectHashMismatch"); it != j.end()) {
    if (!it->is_boolean()) return Fail(Error::New("scenario.rejectHashMismatch: must be a boolean"));
    s.rejectHashMismatch = it->get<bool>();
  }
  if (auto it = j.find("tests"); it != j.end()) {
    if (!it->is_object()) return Fail(Error::New("scenario.tests: must be an object"));
    for (const auto& [id, test] : it->items()) {
      if (id.empty()) return Fail(Error::New("scenario.tests: a test id must not be empty"));
      // The id is quoted in the place because it may itself contain dots: "a.b" shows as
      // scenario.tests."a.b".
      auto t = ParseTest(test, "scenario.tests." + goutils::Quote(id));
      if (!t) return Fail(t.error());
      s.tests.emplace(id, std::move(*t));
    }
  }
  // A null counts as absent here, whereas a null for "tests" fails as a non-object.
  if (auto it = j.find("defaultTest"); it != j.end() && !it->is_null()) {
    auto t = ParseTest(*it, "scenario.defaultTest");
    if (!t) return Fail(t.error());
    s.defaultTest = std::move(*t);
  }
  return s;
}

Result<Scenario> LoadScenario(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::Newf("cannot open scenario {}", goutils::Quote(path.string())));
  std::ostringstream text;
  // An empty file leaves the text empty, and ParseScenario then refuses it as invalid JSON.
  text << in.rdbuf();
  if (in.bad()) return Fail(Error::Newf("cannot read scenario {}", goutils::Quote(path.string())));
  auto s = ParseScenario(text.str());
  // ParseScenario knows only the text, so the file name is added to its error here.
  if (!s) return Fail(s.error().Wrapf("scenario {}", goutils::Quote(path.string())));
  return s;
}

// Accepts 1 to 128 characters from a set without path separators, so the id stays a single file
// name. "." and ".." would pass the character test but name directories, hence the separate check.
bool IsSafeArtifactId(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace emulator
