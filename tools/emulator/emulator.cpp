#include "tools/emulator/emulator.h"

#include <chrono>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "goutils/quote/quote.h"
#include "goutils/unicode/unicode.h"

namespace emulator {

using goutils::Error;
using goutils::Fail;
using goutils::Result;
using nlohmann::json;

namespace {

constexpr const char* kTestsMediaType = "application/vnd.tm.tests-1+json";
constexpr const char* kArtifactsMediaType = "application/vnd.tm.test-artifacts-1+json";
constexpr const char* kActionsMediaType = "application/vnd.tm.test-actions-1+json";
constexpr const char* kProblemMediaType = "application/problem+json";

constexpr std::string_view kTestsPath = "/api/test-manager/tests";
constexpr std::string_view kTestPrefix = "/api/test-manager/tests/";
constexpr std::string_view kArtifactsPath = "/api/test-manager/tests/artifacts";
constexpr std::string_view kStoragePrefix = "/storage/";
constexpr std::string_view kReceivedPath = "/_emulator/received";
// Every request with a body is routed here, so that httplib's regex routing never runs over a
// client's path: libstdc++ regex recurses per character and a long path exhausts the stack.
constexpr const char* kBodyRoute = "/_body";

constexpr size_t kJSONBodyLimit = 1u << 20;
constexpr size_t kRecordLimit = 100000;
constexpr size_t kClip = 256;

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status < 400 ? "Success" : status < 500 ? "Client Error" : "Server Error";
  }
}

std::string Dump(const json& j, int indent = -1) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

/// `s` itself when short, else its start and its length: keeps records and messages small.
/// Bytes that are not valid UTF-8 become U+FFFD, so the record is always valid JSON text.
std::string Clip(std::string_view s, size_t limit = kClip) {
  std::string out;
  size_t at = 0;
  while (at < s.size() && out.size() < limit) {
    size_t size = 1;
    int32_t rune = goutils::unicode::DecodeRune(s.substr(at), size);
    goutils::unicode::AppendRune(out, rune == goutils::unicode::kInvalid ? 0xFFFD : rune);
    at += size;
  }
  if (at < s.size()) out += fmt::format("...({} bytes)", s.size());
  return out;
}

std::string QuoteClipped(std::string_view s) { return goutils::Quote(Clip(s)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// The media type of a header value: type/subtype in lower case, parameters dropped.
std::string BareMediaType(std::string_view value) {
  return Lower(Trim(value.substr(0, std::min(value.find(';'), value.size()))));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Percent-decoding; with `plusIsSpace` also form decoding. Absent on a broken escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

/// The query with the value of every X-Signature parameter replaced by REDACTED.
std::string RedactQuery(std::string_view query) {
  std::string out;
  for (auto pair : Split(query, '&')) {
    if (!out.empty()) out += '&';
    auto eq = pair.find('=');
    auto key = pair.substr(0, eq);
    if (eq != std::string_view::npos && Lower(key) == "x-signature") {
      out += key;
      out += "=REDACTED";
    } else {
      out += pair;
    }
  }
  return out;
}

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

std::string Base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                static_cast<int>(n));
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return out;
}

/// Whether `s` is standard base64 text of 16 bytes, as an MD5 digest is sent.
bool IsBase64Digest(std::string_view s) {
  if (s.size() != 24 || s.substr(22) != "==") return false;
  return std::all_of(s.begin(), s.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
  });
}

class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~MD5() { EVP_MD_CTX_free(ctx_); }
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  void Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string Base64Digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &n);
    return Base64(digest.data(), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

/// A small view of a client's JSON value for the record: long strings and lists are cut.
json Summary(const json& j, int depth = 0) {
  if (j.is_string()) return Clip(j.get_ref<const std::string&>());
  if (j.is_array()) {
    if (depth >= 2) return fmt::format("<list of {} values>", j.size());
    json out = json::array();
    for (size_t i = 0; i < j.size() && i < 20; ++i) out.push_back(Summary(j[i], depth + 1));
    if (j.size() > 20) out.push_back(fmt::format("...({} values)", j.size()));
    return out;
  }
  if (j.is_object()) return fmt::format("<object of {} members>", j.size());
  return j;
}

const char* JSONType(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "a list";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

/// Checks that `body` is an object with exactly the members `expected`; the message names the
/// first offence.
std::optional<std::string> CheckExactMembers(const json& body,
                                             std::initializer_list<std::string_view> expected) {
  if (!body.is_object()) return fmt::format("the body must be a JSON object, not {}", JSONType(body));
  for (auto key : expected) {
    if (!body.contains(key)) return fmt::format("the body lacks the member {}", goutils::Quote(key));
  }
  for (const auto& [key, value] : body.items()) {
    if (std::find(expected.begin(), expected.end(), key) == expected.end()) {
      return fmt::format("the body has the unexpected member {}", QuoteClipped(key));
    }
  }
  return std::nullopt;
}

const char* const kRecordedHeaders[] = {"Content-Type",      "Accept", "Content-Length",
                                        "Transfer-Encoding", "Expect", "Api-Token",
                                        "Authorization"};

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

template <class T>
const T& Pick(const std::vector<T>& list, size_t& used) {
  static const T normal{};
  if (list.empty()) return normal;
  const T& a = list[std::min(used, list.size() - 1)];
  ++used;
  return a;
}

bool IsSuccess(int status) { return status >= 200 && status < 300; }

bool OneSegmentAfter(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.starts_with(prefix) &&
         path.find('/', prefix.size()) == std::string_view::npos;
}

/// The methods that a path is served for; empty for a path that the emulator doesn't serve.
const char* AllowedMethods(std::string_view path) {
  if (path == kTestsPath || path == kReceivedPath) return "GET";
  if (path == kArtifactsPath) return "POST, PATCH";
  if (OneSegmentAfter(path, kTestPrefix)) return "PATCH";
  if (OneSegmentAfter(path, kStoragePrefix)) return "PUT";
  return "";
}

/// Reads and drops a body the emulator won't use.
void Drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  if (req.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; },
           [](const char*, size_t) { return true; });
  } else {
    reader([](const char*, size_t) { return true; });
  }
}

}  // namespace

struct Emulator::Exchange {
  const httplib::Request& req;
  httplib::Response& res;
  std::string path;   // raw, still percent-encoded
  std::string query;  // raw, without "?"
  json entry = json::object();

  Exchange(const httplib::Request& request, httplib::Response& response)
      : req(request), res(response) {
    auto q = req.target.find('?');
    path = req.target.substr(0, q);
    if (q != std::string::npos) query = req.target.substr(q + 1);
  }

  void Problem(int status, const std::string& detail, const std::string& title = "") {
    const std::string text = Clip(detail, 4 * kClip);
    json body = {{"title", title.empty() ? Reason(status) : title},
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
    json body = {{"title", a.title.value_or(Reason(a.status))}, {"status", a.status}};
    if (a.detail) body["detail"] = *a.detail;
    res.status = a.status;
    res.set_content(Dump(body), kProblemMediaType);
    entry["scripted"] = true;
    entry["problem"] = a.detail.value_or("");
    return true;
  }
};

Emulator::Emulator(Options options) : options_(std::move(options)) {}

Emulator::~Emulator() { Stop(); }

Result<int> Emulator::Start(int port) {
  if (thread_.joinable()) return Fail(Error::New("the emulator is already running"));
  server_ = std::make_unique<httplib::Server>();
  server_->set_read_timeout(30);
  server_->set_write_timeout(30);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string& m = req.method;
    if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") {
      // The request object is not const inside httplib; only the handler's view of it is.
      const_cast<httplib::Request&>(req).path = kBodyRoute;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    HandleWithoutBody(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    HandleWithBody(req, res, reader);
  };
  server_->Post(kBodyRoute, withBody);
  server_->Put(kBodyRoute, withBody);
  server_->Patch(kBodyRoute, withBody);
  server_->Delete(kBodyRoute, withBody);
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(R"({"title":"Internal Server Error","status":500,"detail":"internal emulator error"})",
                        kProblemMediaType);
      });

  int bound = 0;
  if (port == 0) {
    bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return Fail(Error::New("cannot listen on any port of 127.0.0.1"));
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      return Fail(Error::Newf("cannot listen on 127.0.0.1:{}", port));
    }
    bound = port;
  }
  port_ = bound;
  // The socket already listens: clients may connect before the loop runs.
  loopEnded_ = false;
  thread_ = std::thread([this, server = server_.get()] {
    server->listen_after_bind();
    loopEnded_ = true;
  });
  return bound;
}

void Emulator::Stop() {
  if (!thread_.joinable()) return;
  // The server ignores a stop that comes before its loop has started, and would then run for
  // ever: wait for the loop first (or for its end, when it could not start).
  while (!server_->is_running() && !loopEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

std::vector<json> Emulator::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::string Emulator::ReceivedJSON() const {
  json all;
  {
    std::lock_guard lock(mu_);
    all["received"] = received_;
    if (dropped_ > 0) all["dropped"] = dropped_;  // requests past the record's limit
  }
  return Dump(all, 2);
}

std::optional<std::string> Emulator::StoredContent(const std::string& artifactId) const {
  std::lock_guard lock(mu_);
  auto it = artifacts_.find(artifactId);
  if (it == artifacts_.end()) return std::nullopt;
  return it->second.content;
}

void Emulator::HandleWithoutBody(const httplib::Request& req, httplib::Response& res) {
  Exchange x(req, res);
  try {
    if (req.method == "GET" && x.path == kReceivedPath) {
      DumpReceived(x);
      return;
    }
    x.entry["method"] = req.method;
    x.entry["path"] = Clip(x.query.empty() ? x.path : x.path + "?" + RedactQuery(x.query));
    x.entry["headers"] = RecordHeaders(req);
    if (req.method == "GET" && x.path == kTestsPath) {
      GetTest(x);
    } else {
      x.NotServed();
    }
  } catch (const std::exception& e) {
    x.Problem(500, fmt::format("internal emulator error: {}", e.what()));
  }
  Finish(x);
}

void Emulator::HandleWithBody(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  Exchange x(req, res);
  try {
    x.entry["method"] = req.method;
    x.entry["path"] = Clip(x.query.empty() ? x.path : x.path + "?" + RedactQuery(x.query));
    x.entry["headers"] = RecordHeaders(req);

    const std::string& m = req.method;
    std::string_view path = x.path;
    if (m == "POST" && path == kArtifactsPath) {
      RegisterArtifact(x, reader);
    } else if (m == "PATCH" && OneSegmentAfter(path, kTestPrefix)) {
      SendAction(x, std::string(path.substr(kTestPrefix.size())), reader);
    } else if (m == "PUT" && OneSegmentAfter(path, kStoragePrefix)) {
      Upload(x, std::string(path.substr(kStoragePrefix.size())), reader);
    } else {
      // Read what was sent so that the connection stays usable for the next request.
      Drain(req, reader);
      x.NotServed();
    }
  } catch (const std::exception& e) {
    x.Problem(500, fmt::format("internal emulator error: {}", e.what()));
  }
  Finish(x);
}

const TestScript* Emulator::FindScript(const std::string& testId) const {
  const auto& s = options_.scenario;
  if (auto it = s.tests.find(testId); it != s.tests.end()) return &it->second;
  return s.defaultTest ? &*s.defaultTest : nullptr;
}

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
  if (req.get_header_value_count("Api-Token") != 1) {
    return deny("the request must carry one Api-Token header");
  }
  if (req.get_header_value_count("Authorization") != 1) {
    return deny("the request must carry one Authorization header");
  }
  const std::string apiToken = req.get_header_value("Api-Token");
  const std::string authorization = req.get_header_value("Authorization");
  if (authorization.size() < 7 || authorization.substr(0, 7) != "Bearer ") {
    return deny("the Authorization header must use the Bearer scheme");
  }
  const std::string bearer = authorization.substr(7);
  if (apiToken.empty() || bearer.empty()) return deny("the access token is empty");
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
    if (text.size() + n > kJSONBodyLimit) {
      tooLarge = true;
    } else if (!tooLarge) {
      text.append(data, n);
    }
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
  return true;
}

void Emulator::GetTest(Exchange& x) {
  std::optional<std::string> id;
  if (!x.query.empty()) {
    for (auto pair : Split(x.query, '&')) {
      auto eq = pair.find('=');
      auto key = PercentDecode(pair.substr(0, eq), true);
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
    std::lock_guard lock(mu_);
    auto& run = runs_[*id];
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
  if (items.empty()) x.entry["state"] = nullptr;
  x.res.status = 200;
  x.res.set_content(Dump({{"_items", items}}), kTestsMediaType);
}

void Emulator::RegisterArtifact(Exchange& x, const httplib::ContentReader& reader) {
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
    if (!t.fileName && !t.assessmentType) continue;
    if (t.fileName && *t.fileName != fileName.get_ref<const std::string&>()) continue;
    if (t.assessmentType && *t.assessmentType != assessmentType.get_ref<const std::string&>()) {
      continue;
    }
    testId = id;
    script = &t;
    break;
  }
  if (!script && tests.size() == 1 && !tests.begin()->second.fileName &&
      !tests.begin()->second.assessmentType) {
    testId = tests.begin()->first;
    script = &tests.begin()->second;
  }
  if (!script && options_.scenario.defaultTest) script = &*options_.scenario.defaultTest;
  if (!testId.empty()) x.entry["testId"] = Clip(testId);
  if (!CheckAccess(x, script)) return;

  std::lock_guard lock(mu_);
  const Answer& answer =
      script ? Pick(script->artifactAnswers, runs_[testId].artifactAnswers) : Answer{};
  if (x.Scripted(answer)) return;

  std::string artifactId = answer.artifactId.value_or(
      fmt::format("art-{}-{}", nextArtifact_++, RandomHex(4)));
  std::string signedUrl;
  if (!artifactId.empty()) {
    Artifact a;
    a.testId = testId;
    a.fileHash = fileHash.get<std::string>();
    a.fileSize = fileSize.get<int64_t>();
    a.signedQuery = "X-Credential=qtm-emulator%2Fstorage&X-Signature=" + RandomHex(16);
    a.script = script;
    signedUrl = fmt::format("http://127.0.0.1:{}{}{}?{}", port_.load(), kStoragePrefix,
                            artifactId, a.signedQuery);
    artifacts_[artifactId] = std::move(a);
  }
  if (answer.signedUrl) {
    signedUrl = *answer.signedUrl;
    // The upload goes to a storage the emulator does not see, so a resume takes it on trust.
    if (!signedUrl.empty() && !artifactId.empty()) artifacts_[artifactId].uploaded = true;
  }

  auto q = signedUrl.find('?');
  x.entry["answer"] = {
      {"artifactId", artifactId},
      {"signedUrl", q == std::string::npos ? signedUrl
                                           : signedUrl.substr(0, q + 1) +
                                                 RedactQuery(signedUrl.substr(q + 1))}};
  x.res.status = answer.status;
  if (answer.status != 204) {
    x.res.set_content(Dump({{"artifactId", artifactId}, {"signedUrl", signedUrl}}),
                      kArtifactsMediaType);
  }
}

void Emulator::SendAction(Exchange& x, const std::string& encodedId,
                          const httplib::ContentReader& reader) {
  auto id = PercentDecode(encodedId, false);
  if (!id) {
    Drain(x.req, reader);
    x.Problem(400, "the test id in the path has a broken percent escape");
    return;
  }
  x.entry["testId"] = Clip(*id);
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
  if (action == "resume" && (!artifacts.is_array() || artifacts.empty())) {
    x.Problem(400, "the action \"resume\" needs the uploaded artifact's id in artifacts");
    return;
  }
  if (!script) {
    x.Problem(404, fmt::format("there is no test with the id {}", QuoteClipped(*id)));
    return;
  }

  std::lock_guard lock(mu_);
  if (action == "resume") {
    for (const auto& a : artifacts) {
      const auto& artifactId = a.get_ref<const std::string&>();
      auto it = artifacts_.find(artifactId);
      if (it == artifacts_.end()) {
        x.Problem(400, fmt::format("there is no artifact with the id {}", QuoteClipped(artifactId)));
        return;
      }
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
  if (x.Scripted(Pick(script->actionAnswers, runs_[*id].actionAnswers))) return;
  x.res.status = 200;
  x.res.set_content(
      Dump({{"id", *id}, {"state", {{"name", action == "resume" ? "running" : "failed"}}}}),
      kActionsMediaType);
}

void Emulator::Upload(Exchange& x, const std::string& encodedId,
                      const httplib::ContentReader& reader) {
  const auto& req = x.req;
  auto id = PercentDecode(encodedId, false);
  if (id) x.entry["artifactId"] = Clip(*id);

  // Decide what can be decided before the body arrives; the body is read in any case.
  std::string refusal;
  int refusalStatus = 0;
  StorageAnswer answer;
  std::string fileHash;
  int64_t fileSize = 0;
  size_t attempt = 0;
  {
    std::lock_guard lock(mu_);
    auto it = id ? artifacts_.find(*id) : artifacts_.end();
    if (it == artifacts_.end()) {
      refusalStatus = 404;
      refusal = "NoSuchKey: no artifact was registered under this URL";
    } else if (x.query != it->second.signedQuery) {
      refusalStatus = 403;
      refusal = "SignatureDoesNotMatch: the query is not the one of the signed URL";
    } else if (req.has_header("Api-Token") || req.has_header("Authorization")) {
      refusalStatus = 400;
      refusal = "InvalidRequest: an upload to a signed URL must not carry the access token";
    } else if (req.is_multipart_form_data()) {
      refusalStatus = 400;
      refusal = "InvalidRequest: the upload must be the raw file, not a multipart form";
    } else {
      Artifact& a = it->second;
      attempt = ++a.attempts;
      size_t used = attempt - 1;
      if (a.script) answer = Pick(a.script->storage, used);
      fileHash = a.fileHash;
      fileSize = a.fileSize;
    }
  }
  if (refusalStatus != 0) {
    Drain(req, reader);
    x.Text(refusalStatus, refusal);
    return;
  }
  x.entry["attempt"] = attempt;

  const bool toDisk = !options_.storeDir.empty();
  const auto finalPath = options_.storeDir / *id;
  const auto partPath = options_.storeDir / fmt::format("{}.part{}", *id, attempt);
  std::ofstream out;
  if (toDisk) {
    out.open(partPath, std::ios::binary | std::ios::trunc);
    if (!out) {
      Drain(req, reader);
      x.Text(500, "InternalError: the emulator cannot create its store file");
      return;
    }
  }
  MD5 md5;
  uint64_t bytes = 0;
  std::string kept;
  bool keptWhole = true;
  bool storeFailed = false;
  bool complete = reader([&](const char* data, size_t n) {
    md5.Update(data, n);
    bytes += n;
    if (toDisk) {
      if (!storeFailed && !out.write(data, static_cast<std::streamsize>(n))) storeFailed = true;
    } else if (keptWhole && kept.size() + n <= options_.memoryLimit) {
      kept.append(data, n);
    } else {
      keptWhole = false;
      kept.clear();
    }
    return true;
  });
  if (toDisk) {
    out.close();
    storeFailed = storeFailed || out.fail();
  }
  const std::string digest = md5.Base64Digest();
  const bool md5Matched = digest == fileHash;
  x.entry["bytes"] = bytes;
  x.entry["md5"] = digest;
  x.entry["md5Matched"] = md5Matched;
  x.entry["sizeMatched"] = fileSize >= 0 && bytes == static_cast<uint64_t>(fileSize);
  x.entry["transfer"] =
      Lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos
          ? "chunked"
          : "length";

  int status = 200;
  std::string text;
  if (!complete) {
    status = 400;
    text = "IncompleteBody: the upload ended before its declared end";
  } else if (storeFailed) {
    status = 500;
    text = "InternalError: the emulator cannot write its store file";
  } else if (answer.status != 200) {
    status = answer.status;
    text = answer.body;
    x.entry["scripted"] = true;
  } else if (!md5Matched && options_.scenario.rejectHashMismatch) {
    status = 400;
    text = "BadDigest: the uploaded content does not match the registered file hash";
  }

  std::error_code ec;
  if (status == 200 && toDisk) {
    std::filesystem::rename(partPath, finalPath, ec);
    if (ec) {
      status = 500;
      text = "InternalError: the emulator cannot store the upload";
    } else {
      x.entry["stored"] = finalPath.string();
    }
  }
  if (toDisk && status != 200) std::filesystem::remove(partPath, ec);
  if (status == 200) {
    std::lock_guard lock(mu_);
    Artifact& a = artifacts_[*id];
    a.uploaded = true;
    a.content.reset();
    if (!toDisk && keptWhole) a.content = std::move(kept);
    if (!toDisk) x.entry["stored"] = keptWhole ? "memory" : "counted only";
  }
  x.Text(status, text);
}

void Emulator::DumpReceived(Exchange& x) {
  x.res.status = 200;
  x.res.set_content(ReceivedJSON(), "application/json");
}

void Emulator::Finish(Exchange& x) {
  if (x.res.status < 0) x.res.status = 500;
  x.entry["status"] = x.res.status;
  std::string line;
  try {
    line = fmt::format("{} {} -> {}", x.entry.value("method", ""), x.entry.value("path", ""),
                       x.res.status);
  } catch (const std::exception&) {
    line = "(request) -> " + std::to_string(x.res.status);
  }
  {
    std::lock_guard lock(mu_);
    if (received_.size() >= kRecordLimit) {
      ++dropped_;
      return;
    }
    x.entry["seq"] = received_.size() + 1;
    received_.push_back(std::move(x.entry));
  }
  if (options_.log) options_.log(line);
  WriteRecordFile();
}

void Emulator::WriteRecordFile() {
  if (options_.recordFile.empty()) return;
  std::lock_guard lock(recordFileMu_);
  const std::string text = ReceivedJSON() + "\n";
  auto tmp = options_.recordFile;
  tmp += ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  std::error_code ec;
  if (out) std::filesystem::rename(tmp, options_.recordFile, ec);
  if ((!out || ec) && options_.log) {
    options_.log(fmt::format("cannot write the record file {}",
                             goutils::Quote(options_.recordFile.string())));
  }
}

}  // namespace emulator
