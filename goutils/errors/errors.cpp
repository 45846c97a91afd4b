/*
 * Builds error values that link from the outermost context down to the first failure. An Error is
 * a shared pointer to a Node that is no longer changed once it is handed out, so copies are cheap
 * and share one node. New makes a root, and Wrap makes a node that holds the joined text and the
 * wrapped error as its cause.
 */
#include "goutils/errors/errors.h"
#include "goutils/errors/frames.h"
#include "goutils/secrets/secrets.h"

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
  SourceLocation where;
};


Error Error::New(std::string message, SourceLocation at) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  secrets::RedactInPlace(node->message);
  node->frames = CaptureFrames();
  node->where = at;
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view context, SourceLocation at) const {
  auto node = std::make_shared<Node>();
  node->message = fmt::format("{}: {}", context, node_->message);
  // The joined text is redacted again because the context is new and the set of secrets may have
  // grown since the inner message was made.
  secrets::RedactInPlace(node->message);
  node->cause = *this;
  node->frames = CaptureFrames();
  node->where = at;
  return Error(std::move(node));
}

const std::string& Error::Message() const { return node_->message; }

// The pointer leads into the node, so it is valid only while some Error still holds that node.
const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }

const Error& Error::Root() const {
  const Error* e = this;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

std::span<void* const> Error::Frames() const { return node_->frames; }

const SourceLocation& Error::Where() const { return node_->where; }

std::string Error::StackText() const {
  std::string out = fmt::format("{}:{} {}\n", node_->where.file_name(), node_->where.line(),
                                node_->where.function_name());
  for (const std::string& frame : DescribeFrames(node_->frames)) out += fmt::format("  {}\n", frame);
  return out;
}

Error PathError(std::string_view op, std::string_view path, int errnum, SourceLocation at) {
  std::string reason = std::generic_category().message(errnum);
  // Lowers just the first letter, and only in the ASCII range: "No such file" becomes "no such
  // file".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Error::New(fmt::format("{} {}: {}", op, path, reason), at);
}

}  // namespace goutils
