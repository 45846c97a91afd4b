#include "goutils/errors/errors.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace goutils {

struct Error::Node {
  std::string message;
  std::optional<Error> cause;
  std::vector<void*> frames;
  std::source_location where;
};

namespace {
std::vector<void*> CaptureFrames() {
  std::array<void*, 32> buf{};
  int n = ::backtrace(buf.data(), static_cast<int>(buf.size()));
  // Drop the frame of CaptureFrames itself.
  if (n <= 1) return {};
  return std::vector<void*>(buf.begin() + 1, buf.begin() + n);
}
}  // namespace

Error Error::New(std::string message, std::source_location at) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->frames = CaptureFrames();
  node->where = at;
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view context, std::source_location at) const {
  auto node = std::make_shared<Node>();
  node->message = fmt::format("{}: {}", context, node_->message);
  node->cause = *this;
  node->frames = CaptureFrames();
  node->where = at;
  return Error(std::move(node));
}

const std::string& Error::Message() const { return node_->message; }

const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }

const Error& Error::Root() const {
  const Error* e = this;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

std::span<void* const> Error::Frames() const { return node_->frames; }

const std::source_location& Error::Where() const { return node_->where; }

std::string Error::StackText() const {
  std::string out = fmt::format("{}:{} {}\n", node_->where.file_name(), node_->where.line(),
                                node_->where.function_name());
  if (node_->frames.empty()) return out;
  char** symbols = ::backtrace_symbols(node_->frames.data(), static_cast<int>(node_->frames.size()));
  if (symbols == nullptr) return out;
  for (size_t i = 0; i < node_->frames.size(); ++i) out += fmt::format("  {}\n", symbols[i]);
  std::free(symbols);
  return out;
}

Error PathError(std::string_view op, std::string_view path, int errnum, std::source_location at) {
  std::string reason = std::generic_category().message(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Error::New(fmt::format("{} {}: {}", op, path, reason), at);
}

}  // namespace goutils
