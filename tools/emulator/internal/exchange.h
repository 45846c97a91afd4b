#pragma once
// One request as the emulator handles it: the routes it serves, the exchange of a request and
// its answer with the record entry being built, and the helpers of the routing.

#include <httplib.h>

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/emulator/emulator.h"
#include "tools/emulator/internal/helpers.h"

namespace emulator {

inline constexpr const char* kTestsMediaType = "application/vnd.tm.tests-1+json";
inline constexpr const char* kArtifactsMediaType = "application/vnd.tm.test-artifacts-1+json";
inline constexpr const char* kActionsMediaType = "application/vnd.tm.test-actions-1+json";
inline constexpr const char* kProblemMediaType = "application/problem+json";

inline constexpr std::string_view kTestsPath = "/api/test-manager/tests";
inline constexpr std::string_view kTestPrefix = "/api/test-manager/tests/";
inline constexpr std::string_view kArtifactsPath = "/api/test-manager/tests/artifacts";
inline constexpr std::string_view kStoragePrefix = "/storage/";
inline constexpr std::string_view kReceivedPath = "/_emulator/received";
// Every request with a body is routed here, so that httplib's regex routing never runs over a
// client's path: libstdc++ regex recurses per character and a long path exhausts the stack.
inline constexpr const char* kBodyRoute = "/_body";

inline constexpr size_t kJSONBodyLimit = 1u << 20;
inline constexpr size_t kRecordLimit = 100000;

/// Whether `path` is `prefix` and one more segment.
bool OneSegmentAfter(std::string_view path, std::string_view prefix);
/// The methods that a path is served for; empty for a path that the emulator doesn't serve.
const char* AllowedMethods(std::string_view path);
/// The headers the record shows, tokens REDACTED.
nlohmann::json RecordHeaders(const httplib::Request& req);
/// Reads and drops a body the emulator won't use.
void Drain(const httplib::Request& req, const httplib::ContentReader& reader);

struct Emulator::Exchange {
  const httplib::Request& req;
  httplib::Response& res;
  std::string path;   // raw, still percent-encoded
  std::string query;  // raw, without "?"
  nlohmann::json entry = nlohmann::json::object();

  Exchange(const httplib::Request& request, httplib::Response& response)
      : req(request), res(response) {
    auto q = req.target.find('?');
    path = req.target.substr(0, q);
    if (q != std::string::npos) query = req.target.substr(q + 1);
  }

  void Problem(int status, const std::string& detail, const std::string& title = "") {
    const std::string text = Clip(detail, 4 * kClip);
    nlohmann::json body = {{"title", title.empty() ? Reason(status) : title},
                 {"status", status},
                 {"detail", text}};
    res.status = status;
    res.set_content(Dump(body), kProblemMediaType);
    entry["problem"] = text;
  }
  /// 405 for a served path, else 404.
  void NotServed() {
    const char* allowed = AllowedMethods(path);
    if (*allowed == '\0') {
      Problem(404, fmt::format("no endpoint at {}", QuoteClipped(path)));
      return;
    }
    res.set_header("Allow", allowed);
    Problem(405, fmt::format("{} is not allowed on {}", req.method, Clip(path)));
  }
  /// A storage answer: plain text, as the uploader reports a failed upload by its body text.
  void Text(int status, const std::string& text) {
    res.status = status;
    if (!text.empty()) res.set_content(text, "text/plain");
    if (!IsSuccess(status)) entry["problem"] = text;
  }
  /// A scripted answer that replaces the normal one; false when the script says "normal".
  bool Scripted(const Answer& a) {
    if (a.body) {
      res.status = a.status;
      res.set_content(*a.body, a.contentType.empty() ? "text/plain" : a.contentType.c_str());
      entry["scripted"] = true;
      return true;
    }
    if (IsSuccess(a.status)) return false;
    nlohmann::json body = {{"title", a.title.value_or(Reason(a.status))}, {"status", a.status}};
    if (a.detail) body["detail"] = *a.detail;
    res.status = a.status;
    res.set_content(Dump(body), kProblemMediaType);
    entry["scripted"] = true;
    entry["problem"] = a.detail.value_or("");
    return true;
  }
};

}  // namespace emulator
