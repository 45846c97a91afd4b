/*
 * Turns a raw request into what the record and the routing need: chosen headers as JSON with
 * credentials masked, the methods a path is served for, and a body read to its end. The functions
 * share no state. AllowedMethods rests on OneSegmentAfter, and Exchange::NotServed turns its
 * answer into a 404 or a 405 with an Allow header.
 */
#include "tools/emulator/internal/exchange.h"

namespace emulator {

using nlohmann::json;

namespace {

const char* const kRecordedHeaders[] = {"Content-Type",      "Accept", "Content-Length",
                                        "Transfer-Encoding", "Expect", "Api-Token",
                                        "Authorization"};

}  // namespace

json RecordHeaders(const httplib::Request& req) {
  json out = json::object();
  for (const char* name : kRecordedHeaders) {
    size_t n = req.get_header_value_count(name);
    if (n == 0) continue;
    json values = json::array();
    for (size_t i = 0; i < n; ++i) {
      std::string v = req.get_header_value(name, i);
      if (std::string_view(name) == "Api-Token") {
        v = "REDACTED";
      } else if (std::string_view(name) == "Authorization") {
        // The scheme is kept only for Bearer, in any letter case: "bearer abc" is recorded as
        // "Bearer REDACTED", "Basic abc" as "REDACTED".
        v = Lower(v.substr(0, 7)) == "bearer " ? "Bearer REDACTED" : "REDACTED";
      } else {
        v = Clip(v);
      }
      values.push_back(v);
    }
    out[name] = values;
  }
  return out;
}

bool OneSegmentAfter(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.starts_with(prefix) &&
         path.find('/', prefix.size()) == std::string_view::npos;
}

const char* AllowedMethods(std::string_view path) {
  if (path == kTestsPath || path == kReceivedPath) return "GET";
  // Must come before the kTestPrefix test: "artifacts" is also one segment after that prefix and
  // would be answered with PATCH alone.
  if (path == kArtifactsPath) return "POST, PATCH";
  if (OneSegmentAfter(path, kTestPrefix)) return "PATCH";
  if (OneSegmentAfter(path, kStoragePrefix)) return "PUT";
  return "";
}

void Drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  if (req.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; },
           [](const char*, size_t) { return true; });
  } else {
    reader([](const char*, size_t) { return true; });
  }
}

}  // namespace emulator
