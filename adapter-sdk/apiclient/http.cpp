#include "adapter-sdk/apiclient/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "adapter-sdk/apiclient/duration.h"
#include "adapter-sdk/apiclient/trust.h"
#include "adapter-sdk/apiclient/url.h"
#include "goutils/cancel/cancel.h"
#include "goutils/quote/quote.h"

namespace apiclient {

using goutils::Fail;
using goutils::Quote;
using Clock = std::chrono::steady_clock;

// ---- streams and small helpers ---------------------------------------------------------------

Result<size_t> BufferStream::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), bytes_.size() - pos_);
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status BufferStream::SeekStart() {
  pos_ = 0;
  return {};
}

Result<std::string> ReadAll(ReadStream& stream) {
  std::string out;
  std::array<char, 32 * 1024> chunk;
  for (;;) {
    auto n = stream.Read(chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(chunk.data(), *n);
  }
}

namespace {

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// A header value may hold visible characters, blanks, tabs and bytes above 0x7f, never line
// breaks: a CR or LF would start a header line of the caller's choosing.
bool IsValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if ('A' <= x && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if ('A' <= y && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The reason phrase of a status code, for answers whose status line has none (HTTP/2).
std::string StatusText(long code) {
  static const std::map<long, std::string_view> kReasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kReasons.find(code);
  return it == kReasons.end() ? "" : std::string(it->second);
}

// "PUT" gives "Put": the operation's name at the front of a transport error.
std::string OperationName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if ('A' <= op[i] && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

std::string SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  std::string scheme(url.substr(0, colon));
  for (char c : scheme) {
    bool ok = ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return "";
  }
  for (char& c : scheme) {
    if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// ---- libcurl plumbing ------------------------------------------------------------------------

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
/// A transfer handle with its connection cache; freed on every way out unless handed back to
/// a pool.
using Easy = std::unique_ptr<CURL, EasyDeleter>;

}  // namespace

/// Idle easy handles and the share handle they use for DNS answers and TLS sessions.
///
/// Connections are kept in the connection cache of each easy handle, and a handle is used by
/// one transfer at a time: libcurl doesn't support a connection cache shared between threads
/// (CURL_LOCK_DATA_CONNECT), so pooled handles are how connections are reused safely.
class HandlePool {
 public:
  HandlePool() {
    EnsureCurlGlobal();
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~HandlePool() {
    for (auto& idle : idle_) curl_easy_cleanup(idle.handle);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  /// An idle handle (with default options) or a new one; null when libcurl can't make one.
  Easy Take(std::chrono::milliseconds idleTimeout) {
    std::vector<Easy> expired;
    Easy handle;
    {
      std::lock_guard lock(mu_);
      ExpireLocked(idleTimeout, expired);
      if (!idle_.empty()) {
        handle.reset(idle_.back().handle);
        idle_.pop_back();
      }
    }
    if (handle) return handle;
    handle.reset(curl_easy_init());
    if (handle && share_ != nullptr) curl_easy_setopt(handle.get(), CURLOPT_SHARE, share_);
    return handle;
  }

  /// Keeps the handle (and its open connections) for a later transfer while fewer than
  /// `maxIdle` are kept; 0 means no limit. A handle that is not kept is freed.
  void Put(Easy handle, int maxIdle, std::chrono::milliseconds idleTimeout) {
    // Back to default options, so that no idle handle points into a finished transfer.
    curl_easy_reset(handle.get());
    std::vector<Easy> expired;
    std::lock_guard lock(mu_);
    ExpireLocked(idleTimeout, expired);
    if (maxIdle <= 0 || idle_.size() < static_cast<size_t>(maxIdle)) {
      idle_.push_back({handle.get(), Clock::now()});
      (void)handle.release();
    }
  }

 private:
  struct Idle {
    CURL* handle;
    Clock::time_point since;
  };

  // Handles idle for longer than the idle time-out go, and with them their connections.
  void ExpireLocked(std::chrono::milliseconds idleTimeout, std::vector<Easy>& expired) {
    if (idleTimeout.count() <= 0) return;
    const auto now = Clock::now();
    auto stale = std::stable_partition(idle_.begin(), idle_.end(),
                                       [&](const Idle& i) { return now - i.since < idleTimeout; });
    expired.reserve(static_cast<size_t>(idle_.end() - stale));
    for (auto it = stale; it != idle_.end(); ++it) expired.emplace_back(it->handle);
    idle_.erase(stale, idle_.end());
  }

  // Called from inside libcurl: noexcept, so that a failing lock ends the process rather than
  // unwinding through C frames.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
    static_cast<HandlePool*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) noexcept {
    static_cast<HandlePool*>(self)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::vector<Idle> idle_;
};

namespace {

std::shared_ptr<HandlePool> DefaultPool() {
  // Never destroyed: clients may still run while the process ends.
  static auto* pool = new std::shared_ptr<HandlePool>(std::make_shared<HandlePool>());
  return *pool;
}

/// The state of one transfer, reached from the libcurl callbacks.
struct Transfer {
  ReadStream* body = nullptr;
  int64_t declared = -1;
  int64_t sent = 0;
  bool bodyEnded = false;  // the stream reported its end
  std::optional<Error> bodyError;
  /// What went wrong inside a callback (an exception, say); the request fails with it.
  std::optional<std::string> callbackFailure;

  enum class Stall { None, Body, Answer };
  std::optional<std::chrono::milliseconds> stallTimeout;
  curl_off_t lastUp = 0;
  Clock::time_point lastMove;                    // the last body byte that went out
  std::optional<Clock::time_point> answerSince;  // the body is out, or the answer has begun
  Stall stalled = Stall::None;
  bool cancelled = false;

  size_t maxAnswerBytes = 0;
  bool answerTooLarge = false;

  long statusCode = 0;
  std::string reason;
  Header header;
  std::string responseBody;

  bool BodySent(curl_off_t up) const {
    if (body == nullptr) return true;
    return declared >= 0 ? up >= declared : bodyEnded;
  }
};

// The body stream (and a progress callback behind it) is the caller's code; an exception must
// not unwind through libcurl, which would leave the transfer half torn down.
template <class F>
Result<size_t> CallStream(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(Error::Newf("request body stream failed: {}", e.what()));
  } catch (...) {
    return Fail(Error::New("request body stream failed"));
  }
}

size_t ReadBody(Transfer& t, char* buf, size_t size, size_t count) {
  size_t room = size * count;
  if (t.declared >= 0) {
    int64_t left = t.declared - t.sent;
    if (left <= 0) return 0;
    room = std::min(room, static_cast<size_t>(left));
  }
  auto n = CallStream([&] { return t.body->Read(std::span<char>(buf, room)); });
  if (!n) {
    t.bodyError = n.error();
    return CURL_READFUNC_ABORT;
  }
  if (*n > room) {
    t.bodyError = Error::New("request body stream returned more bytes than asked for");
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0) {
    if (t.declared >= 0 && t.sent < t.declared) {
      t.bodyError =
          Error::Newf("request body ended after {} of its declared {} bytes", t.sent, t.declared);
      return CURL_READFUNC_ABORT;
    }
    t.bodyEnded = true;
    return 0;
  }
  t.sent += static_cast<int64_t>(*n);
  if (t.declared >= 0 && t.sent == t.declared) {
    // libcurl asks for no more than was declared; a byte beyond it means the length was wrong.
    char extra;
    auto more = CallStream([&] { return t.body->Read(std::span<char>(&extra, 1)); });
    if (!more) {
      t.bodyError = more.error();
      return CURL_READFUNC_ABORT;
    }
    if (*more > 0) {
      t.bodyError = Error::Newf("request body is longer than its declared {} bytes", t.declared);
      return CURL_READFUNC_ABORT;
    }
  }
  return *n;
}

int SeekBody(Transfer& t, curl_off_t offset, int origin) {
  auto* seekable = dynamic_cast<SeekableStream*>(t.body);
  if (seekable == nullptr || offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  auto rewound = CallStream([&]() -> Result<size_t> {
    if (auto st = seekable->SeekStart(); !st) return Fail(st.error());
    return size_t{0};
  });
  if (!rewound) {
    t.bodyError = rewound.error();
    return CURL_SEEKFUNC_FAIL;
  }
  t.sent = 0;
  t.bodyEnded = false;
  return CURL_SEEKFUNC_OK;
}

size_t OnRead(char* buf, size_t size, size_t count, void* userdata) noexcept {
  auto& t = *static_cast<Transfer*>(userdata);
  try {
    return ReadBody(t, buf, size, count);
  } catch (const std::exception& e) {
    t.callbackFailure = e.what();
  } catch (...) {
    t.callbackFailure = "unknown exception";
  }
  return CURL_READFUNC_ABORT;
}

int OnSeek(void* userdata, curl_off_t offset, int origin) noexcept {
  auto& t = *static_cast<Transfer*>(userdata);
  try {
    return SeekBody(t, offset, origin);
  } catch (const std::exception& e) {
    t.callbackFailure = e.what();
  } catch (...) {
    t.callbackFailure = "unknown exception";
  }
  return CURL_SEEKFUNC_FAIL;
}

// The watchdog counts what matters in each phase: while the body goes out, bytes of the body
// sent (bytes received don't show that the peer still reads); once the body is out or the
// answer has begun, the whole answer must arrive within the bound (a dribbling answer moves
// bytes without ever ending).
int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t up) noexcept {
  auto& t = *static_cast<Transfer*>(userdata);
  if (goutils::cancel::ShouldStop()) {
    t.cancelled = true;
    return 1;
  }
  if (!t.stallTimeout) return 0;
  const auto now = Clock::now();
  if (!t.answerSince && t.BodySent(up)) t.answerSince = now;
  if (t.answerSince) {
    if (now - *t.answerSince < *t.stallTimeout) return 0;
    t.stalled = Transfer::Stall::Answer;
    return 1;
  }
  if (up != t.lastUp) {
    t.lastUp = up;
    t.lastMove = now;
    return 0;
  }
  if (now - t.lastMove < *t.stallTimeout) return 0;
  t.stalled = Transfer::Stall::Body;
  return 1;
}

// The header and write callbacks allocate; an exception must not unwind through libcurl, so it
// ends the transfer and becomes its error.
template <class F>
size_t Guarded(Transfer& t, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    t.callbackFailure = e.what();
  } catch (...) {
    t.callbackFailure = "unknown exception";
  }
  return 0;  // anything but the size given ends the transfer
}

size_t OnHeaderLine(Transfer& t, std::string_view line, size_t total) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx answer is followed by the final one.
    t.header.clear();
    t.reason.clear();
    t.statusCode = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      long value = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
      }
      t.statusCode = value;
      if (sp2 != std::string_view::npos) t.reason = TrimBlanks(rest.substr(sp2 + 1));
    }
    // A final answer that begins before the body is out (an early error) starts the answer
    // phase of the watchdog: the body may never be read to its end.
    if (t.statusCode >= 200 && !t.answerSince) t.answerSince = Clock::now();
    return total;
  }
  if (line.empty()) return total;
  if ((line.front() == ' ' || line.front() == '\t') && !t.header.empty()) {
    // A folded line continues the previous value.
    t.header.back().second += " ";
    t.header.back().second += TrimBlanks(line);
    return total;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t.header.emplace_back(CanonicalHeaderKey(TrimBlanks(line.substr(0, colon))),
                        std::string(TrimBlanks(line.substr(colon + 1))));
  return total;
}

size_t OnHeader(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t total = size * count;
  return Guarded(t, [&] { return OnHeaderLine(t, std::string_view(data, total), total); });
}

size_t OnWrite(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  if (n > t.maxAnswerBytes - std::min(t.maxAnswerBytes, t.responseBody.size())) {
    t.answerTooLarge = true;
    return 0;
  }
  return Guarded(t, [&] {
    t.responseBody.append(data, n);
    return n;
  });
}

// libcurl's text for the failure, with the request's query, its URL credentials and its header
// values taken out wherever they would appear.
std::string TransportMessage(CURLcode code, const char* errorBuffer, const Request& req) {
  std::string detail = errorBuffer;
  std::string text = curl_easy_strerror(code);
  std::string msg;
  if (detail.empty()) {
    msg = text;
  } else if (detail.find(text) != std::string::npos) {
    msg = detail;
  } else {
    msg = text + ": " + detail;
  }
  ReplaceAll(msg, req.url, RedactURL(req.url));
  if (size_t q = req.url.find('?'); q != std::string::npos) {
    std::string query = req.url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    ReplaceAll(msg, "?" + query, "?REDACTED");
    // Bare, only a query long enough to be a credential: a short one would match inside words.
    if (query.size() >= 4) ReplaceAll(msg, query, "REDACTED");
  }
  if (auto parsed = ParseURL(req.url); parsed && parsed->user && parsed->user->password) {
    ReplaceAll(msg, *parsed->user->password, "xxxxx");
  }
  for (const auto& [name, value] : req.header) {
    if (value.size() >= 4) ReplaceAll(msg, value, "REDACTED");
  }
  return msg;
}

int HTTPVersionNumber(long curlVersion) {
  switch (curlVersion) {
    case CURL_HTTP_VERSION_1_0:
      return 10;
    case CURL_HTTP_VERSION_1_1:
      return 11;
    case CURL_HTTP_VERSION_2_0:
      return 2;
    case CURL_HTTP_VERSION_3:
      return 3;
    default:
      return 0;
  }
}

// Methods that may be sent twice with the effect of once.
bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// "4 MiB", "64 KiB", "1000 bytes".
std::string FormatSize(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

long Seconds(std::chrono::milliseconds d) {
  return std::max<long>(1, static_cast<long>((d.count() + 999) / 1000));
}

}  // namespace

// ---- public helpers --------------------------------------------------------------------------

std::string CanonicalHeaderKey(std::string_view name) {
  // A name that isn't a token is left as it is, like the names it can't be compared with.
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && 'a' <= c && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && 'A' <= c && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  if (size_t q = out.find('?'); q != std::string::npos) out = out.substr(0, q) + "?REDACTED";
  // user:password@ in the authority: the password goes too.
  if (size_t scheme = out.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?#", start);
    std::string_view authority = std::string_view(out).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) out.replace(start + colon + 1, at - colon - 1, "xxxxx");
    }
  }
  return out;
}

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : header) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return "";
}

void Response::Close() { body = std::make_shared<BufferStream>(""); }

Result<Request> NewRequest(std::string method, std::string url, std::shared_ptr<ReadStream> body) {
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return Fail(Error::Newf("net/http: invalid method {}", Quote(method)));
  if (auto parsed = ParseURL(url); !parsed) return Fail(parsed.error());
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (auto* buffer = dynamic_cast<BufferStream*>(body.get())) {
    req.contentLength = static_cast<int64_t>(buffer->Len());
  }
  req.body = std::move(body);
  return req;
}

// ---- the client ------------------------------------------------------------------------------

struct HTTPClient::Impl {
  TransportSettings settings;
  std::shared_ptr<HandlePool> pool;
};

HTTPClient::HTTPClient(TransportSettings settings) : impl_(std::make_unique<Impl>()) {
  EnsureCurlGlobal();
  impl_->pool = settings.shareDefaultPool ? DefaultPool() : std::make_shared<HandlePool>();
  impl_->settings = std::move(settings);
}

HTTPClient::~HTTPClient() = default;

const TransportSettings& HTTPClient::Settings() const { return impl_->settings; }

Result<std::shared_ptr<Response>> HTTPClient::Do(const Request& req) {
  const TransportSettings& s = impl_->settings;
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string where = fmt::format("{} {}", OperationName(method), Quote(RedactURL(req.url)));
  if (!IsToken(method)) return Fail(Error::Newf("net/http: invalid method {}", Quote(method)));
  const std::string scheme = SchemeOf(req.url);
  if (scheme != "http" && scheme != "https") {
    return Fail(Error::Newf("{}: unsupported protocol scheme {}", where, Quote(scheme)));
  }

  Slist headers;
  for (const auto& [name, value] : req.header) {
    if (!IsToken(name)) {
      return Fail(Error::Newf("{}: invalid header field name {}", where, Quote(name)));
    }
    if (!IsValidHeaderValue(value)) {
      return Fail(Error::Newf("{}: invalid header field value for {}", where, Quote(name)));
    }
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Fail(Error::Newf("{}: out of memory for the header lines", where));
    (void)headers.release();
    headers.reset(next);
  }

  // libcurl adds two headers on its own: Expect, asking for a 100 Continue before every HTTP/1.1
  // upload, and Accept: */*. Like any other header they go out only when the caller sets them
  // (the wait for a 100 Continue is then `expectContinueTimeout`). This saves a round trip on
  // every small JSON request, and a signed PUT carries only the headers it was given.
  for (const char* own : {"Expect", "Accept"}) {
    bool callerSets = std::any_of(req.header.begin(), req.header.end(), [&](const auto& h) {
      return CanonicalHeaderKey(h.first) == own;
    });
    if (callerSets) continue;
    const std::string removal = std::string(own) + ":";
    curl_slist* next = curl_slist_append(headers.get(), removal.c_str());
    if (next == nullptr) return Fail(Error::Newf("{}: out of memory for the header lines", where));
    (void)headers.release();
    headers.reset(next);
  }

  // Methods that carry a body always send one (an empty one declares length 0), the way servers
  // expect a POST, PUT or PATCH to look.
  std::shared_ptr<ReadStream> emptyBody;
  ReadStream* body = req.body.get();
  int64_t declared = req.contentLength;
  if (body == nullptr && (method == "POST" || method == "PUT" || method == "PATCH")) {
    emptyBody = std::make_shared<BufferStream>("");
    body = emptyBody.get();
    declared = 0;
  }
  if (body != nullptr && declared == 0) {
    // libcurl won't ask for bytes of an empty body, so an overlong one is caught here.
    char extra;
    auto more = CallStream([&] { return body->Read(std::span<char>(&extra, 1)); });
    if (!more) return Fail(more.error());
    if (*more > 0) return Fail(Error::New("request body is longer than its declared 0 bytes"));
  }

  if (goutils::cancel::ShouldStop()) return Fail(Error::Newf("{}: the run was cancelled", where));

  Easy handle = impl_->pool->Take(s.idleConnectionTimeout);
  if (!handle) return Fail(Error::Newf("{}: libcurl could not create a transfer", where));
  CURL* h = handle.get();

  Transfer t;
  t.stallTimeout = s.stallTimeout;
  t.lastMove = Clock::now();
  t.maxAnswerBytes = s.maxAnswerBytes;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer.data());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   s.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // The connect phase of libcurl includes the TLS handshake, so an HTTPS connection gets both
  // allowances.
  auto connectTimeout = s.connectTimeout;
  if (scheme == "https") connectTimeout += s.tlsHandshakeTimeout;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  if (s.lowSpeedTime.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::max<int64_t>(1, s.lowSpeedLimit)));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.lowSpeedTime.count()));
  }
  if (!IsIdempotent(method)) {
    // libcurl sends a request again on a new connection when a reused one closes before any
    // answer came; the server may have acted on the first one (an artifact made, a test's state
    // changed). A connection of its own is never "reused", and it is closed afterwards so that
    // such connections don't pile up in the pool.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (s.tcpKeepAlive.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, Seconds(s.tcpKeepAlive));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, Seconds(s.tcpKeepAlive));
  }
  if (s.maxIdleConnections > 0) {
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(s.maxIdleConnections));
  }
  if (s.idleConnectionTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, Seconds(s.idleConnectionTimeout));
  }
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(s.expectContinueTimeout.count()));

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  ApplyTrust(h);

  if (body != nullptr) {
    t.body = body;
    t.declared = declared;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    // Without a declared length libcurl sends the body chunked on HTTP/1.1 and as plain DATA
    // frames on HTTP/2.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(declared));
    if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  long statusCode = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &statusCode);
  long curlVersion = CURL_HTTP_VERSION_NONE;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &curlVersion);
  if (rc != CURLE_OK) {
    // A failed transfer may leave its connection in an unknown state; the handle goes (when
    // `handle` goes out of scope).
    if (t.cancelled) return Fail(Error::Newf("{}: the run was cancelled", where));
    if (t.bodyError) return Fail(*t.bodyError);
    if (t.callbackFailure) {
      return Fail(Error::Newf("{}: the transfer failed: {}", where, *t.callbackFailure));
    }
    if (t.answerTooLarge) {
      return Fail(Error::Newf("{}: the answer ({} {}) is larger than the {} allowed", where,
                              t.statusCode, t.reason.empty() ? StatusText(t.statusCode) : t.reason,
                              FormatSize(s.maxAnswerBytes)));
    }
    if (t.stalled == Transfer::Stall::Body) {
      return Fail(Error::Newf("{}: transfer stalled: no byte of the body sent for {}", where,
                              FormatDuration(*t.stallTimeout)));
    }
    if (t.stalled == Transfer::Stall::Answer) {
      return Fail(Error::Newf("{}: transfer stalled: the answer did not complete within {}{}",
                              where, FormatDuration(*t.stallTimeout),
                              t.body != nullptr ? " after the body was sent" : ""));
    }
    return Fail(Error::Newf("{}: {}", where, TransportMessage(rc, errorBuffer.data(), req)));
  }
  impl_->pool->Put(std::move(handle), s.maxIdleConnections, s.idleConnectionTimeout);

  auto resp = std::make_shared<Response>();
  resp->statusCode = static_cast<int>(statusCode);
  std::string reason = t.statusCode == statusCode ? t.reason : "";
  if (reason.empty()) reason = StatusText(statusCode);
  resp->status = fmt::format("{} {}", statusCode, reason);
  resp->httpVersion = HTTPVersionNumber(curlVersion);
  resp->header = std::move(t.header);
  resp->contentLength = -1;
  if (std::string cl = resp->HeaderValue("Content-Length"); !cl.empty()) {
    bool digits = cl.size() <= 18 &&
                  std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      int64_t value = 0;
      for (char c : cl) value = value * 10 + (c - '0');
      resp->contentLength = value;
    }
  } else if (statusCode == 204 || statusCode == 304 || (statusCode >= 100 && statusCode < 200)) {
    resp->contentLength = 0;
  }
  resp->body = std::make_shared<BufferStream>(std::move(t.responseBody));
  return resp;
}

}  // namespace apiclient
