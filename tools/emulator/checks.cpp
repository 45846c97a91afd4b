/*
 * Holds the request checks that the endpoints share. A check that fails writes the error answer
 * through the Exchange and returns false, so the caller only has to stop. CheckAccess gets its
 * expected token from RequiredToken, and ReadJSONBody both parses the body and adds a shortened
 * copy to the request's record.
 */
#include "tools/emulator/internal/exchange.h"

#include "goutils/quote/quote.h"

namespace emulator {

using nlohmann::json;

// A test named in the scenario comes before the default one, and null means that there is neither.
// The pointer refers into options_, so the caller does not own it.
const TestScript* Emulator::FindScript(const std::string& testId) const {
  const auto& s = options_.scenario;
  if (auto it = s.tests.find(testId); it != s.tests.end()) return &it->second;
  return s.defaultTest ? &*s.defaultTest : nullptr;
}

// An empty result means that no particular token is asked for. A script whose accessToken is ""
// therefore lifts the scenario's token for its test.
std::string Emulator::RequiredToken(const TestScript* script) const {
  if (script && script->accessToken) return *script->accessToken;
  return options_.scenario.accessToken.value_or("");
}

bool Emulator::CheckAccess(Exchange& x, const TestScript* script) {
  const auto& req = x.req;
  auto deny = [&](const std::string& detail) {
    x.res.set_header("WWW-Authenticate", "Bearer");
    x.Problem(401, detail);
    return false;
  };
  // Asking for exactly one refuses a repeated header as well as an absent one.
  if (req.get_header_value_count("Api-Token") != 1) {
    return deny("the request must carry one Api-Token header");
  }
  if (req.get_header_value_count("Authorization") != 1) {
    return deny("the request must carry one Authorization header");
  }
  const std::string apiToken = req.get_header_value("Api-Token");
  const std::string authorization = req.get_header_value("Authorization");
  // Seven is the length of "Bearer " with its space, so "Bearer abc" leaves "abc". The comparison
  // is exact, and "bearer abc" is denied.
  if (authorization.size() < 7 || authorization.substr(0, 7) != "Bearer ") {
    return deny("the Authorization header must use the Bearer scheme");
  }
  const std::string bearer = authorization.substr(7);
  if (apiToken.empty() || bearer.empty()) return deny("the access token is empty");
  // Both headers must agree even when the scenario asks for no particular token.
  if (apiToken != bearer) {
    return deny("the Api-Token and Authorization headers carry different tokens");
  }
  const std::string required = RequiredToken(script);
  if (!required.empty() && apiToken != required) return deny("the access token is not valid");
  return true;
}

bool Emulator::CheckMediaTypes(Exchange& x, const char* mediaType) {
  const auto& req = x.req;
  size_t n = req.get_header_value_count("Content-Type");
  if (n != 1) {
    x.Problem(415, fmt::format("the request must carry one Content-Type header {}",
                               goutils::Quote(mediaType)));
    return false;
  }
  const std::string contentType = req.get_header_value("Content-Type");
  if (BareMediaType(contentType) != mediaType) {
    x.Problem(415, fmt::format("Content-Type must be {}, not {}", goutils::Quote(mediaType),
                               QuoteClipped(contentType)));
    return false;
  }
  // Accept may be repeated, and each header may list several types, so one match anywhere is
  // enough. Wildcards get no special treatment here.
  for (size_t i = 0; i < req.get_header_value_count("Accept"); ++i) {
    const std::string accept = req.get_header_value("Accept", i);
    for (auto range : Split(accept, ',')) {
      if (BareMediaType(range) == mediaType) return true;
    }
  }
  x.Problem(406, fmt::format("Accept must list {}", goutils::Quote(mediaType)));
  return false;
}

bool Emulator::ReadJSONBody(Exchange& x, const httplib::ContentReader& reader, json& body) {
  std::string text;
  bool tooLarge = false;
  bool complete = reader([&](const char* data, size_t n) {
    // A body of exactly the limit still passes. Once a piece has gone over it, later pieces are
    // dropped too, so the text never has a gap.
    if (text.size() + n > kJSONBodyLimit) {
      tooLarge = true;
    } else if (!tooLarge) {
      text.append(data, n);
    }
    // Reading goes on after the limit is passed, because stopping would make `complete` false and
    // turn the 413 into a 400.
    return true;
  });
  if (!complete) {
    x.Problem(400, "the body ended early");
    return false;
  }
  if (tooLarge) {
    x.Problem(413, fmt::format("the body is larger than {} bytes", kJSONBodyLimit));
    return false;
  }
  try {
    // parse throws on malformed text, an empty body included, and the handler turns that into a
    // 400.
    body = json::parse(text);
  } catch (const std::exception& e) {
    x.Problem(400, fmt::format("the body is not valid JSON: {}", e.what()));
    return false;
  }
  // The record keeps the body's members, clipped, so that tests and users see what came.
  if (body.is_object()) {
    json summary = json::object();
    for (const auto& [key, value] : body.items()) summary[Clip(key)] = Summary(value);
    x.entry["body"] = summary;
  }
  // Valid JSON that is not an object also gets here, so the caller has to check the shape.
  return true;
}

}  // namespace emulator
