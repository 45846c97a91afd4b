#include "goutils/secrets/secrets.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "goutils/secrets/internal/testing.h"

namespace goutils::secrets {

namespace {

using List = std::vector<std::string>;  // longest first

// Readers take a snapshot under the lock and search outside it; a writer publishes a new list.
struct Registry {
  std::mutex mu;
  std::shared_ptr<const List> values = std::make_shared<const List>();
  std::atomic<bool> any{false};
};

// Never destroyed, so logging from static destructors still redacts.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::shared_ptr<const List> snapshot() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.values;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Form-style decoding of a query component: %XX and '+'. A broken escape keeps its text.
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

void Add(std::string_view value) {
  if (value.size() < kMinLength) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const List& current = *r.values;
  if (std::find(current.begin(), current.end(), value) != current.end()) return;
  auto next = std::make_shared<List>(current);
  auto at = std::find_if(next->begin(), next->end(),
                         [&](const std::string& v) { return v.size() < value.size(); });
  next->insert(at, std::string(value));
  r.values = std::move(next);
  r.any.store(true, std::memory_order_release);
}

bool IsCredentialParameter(std::string_view name) {
  std::string n;
  n.reserve(name.size());
  for (char c : name) n.push_back(lower(c));
  if (n == "sig") return true;
  static constexpr std::array<std::string_view, 5> kWords = {"signature", "credential", "token",
                                                             "key", "policy"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return n.find(w) != std::string::npos; });
}

void AddURLCredentials(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find_first_of("&;");
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (!IsCredentialParameter(queryUnescape(pair.substr(0, eq)))) continue;
    std::string_view raw = pair.substr(eq + 1);
    Add(raw);
    Add(queryUnescape(raw));
  }
}

bool Any() { return registry().any.load(std::memory_order_acquire); }

void RedactInPlace(std::string& text) {
  if (!Any() || text.empty()) return;
  std::shared_ptr<const List> values = snapshot();
  for (const std::string& secret : *values) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), kRedacted);
      at += kRedacted.size();
    }
  }
}

std::string Redact(std::string_view text) {
  std::string out(text);
  RedactInPlace(out);
  return out;
}

void Clear() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.values = std::make_shared<const List>();
  r.any.store(false, std::memory_order_release);
}

}  // namespace goutils::secrets
