#pragma once
// Error values: a message, an optional cause and the call stack where the error was made.
// Failures travel as values (`Result<T>`, `Status`), never as exceptions across our APIs.

#include <concepts>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "goutils/errors/expected.h"
#include "goutils/errors/location.h"

namespace goutils {

/// A format string checked at compile time together with the place it was written, so that
/// `Newf` and `Wrapf` record their caller's location rather than their own.
template <class... Args>
struct FormatAt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& text, SourceLocation where = SourceLocation::current())
      : format(text), at(where) {}

  fmt::format_string<Args...> format;
  SourceLocation at;
};

class [[nodiscard]] Error {
 public:
  /// A new root error with `message`; records the call stack of the caller. Every secret of the
  /// process-wide set (goutils/secrets) is taken out of the message.
  static Error New(std::string message,
                   SourceLocation at = SourceLocation::current());
  /// A new root error with a message formatted by fmt.
  template <class... Args>
  static Error Newf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    return New(fmt::format(f.format, std::forward<Args>(args)...), f.at);
  }

  /// An error whose message is "context: <this message>" and whose cause is this error.
  [[nodiscard]] Error Wrap(std::string_view context,
                           SourceLocation at = SourceLocation::current()) const;
  template <class... Args>
  [[nodiscard]] Error Wrapf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    return Wrap(fmt::format(f.format, std::forward<Args>(args)...), f.at);
  }

  const std::string& Message() const;
  /// The wrapped error, or nullptr at the root of the chain.
  const Error* Cause() const;
  /// The innermost error of the chain (this error when it has no cause).
  const Error& Root() const;
  /// Return addresses captured where the error was made (may be empty).
  std::span<void* const> Frames() const;
  /// Where the error was made in source.
  const SourceLocation& Where() const;
  /// The stack as text, one frame a line, for debugging.
  std::string StackText() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = detail::Expected<T, Error>;
using Status = detail::Expected<void, Error>;

inline detail::Unexpected<Error> Fail(Error e) { return detail::Unexpected<Error>(std::move(e)); }

/// A failed file system call: "open /x: no such file or directory" (the operation, the path and
/// the system's reason for `errnum`, starting in lower case).
Error PathError(std::string_view op, std::string_view path, int errnum,
                SourceLocation at = SourceLocation::current());

}  // namespace goutils

template <>
struct fmt::formatter<goutils::Error> : fmt::formatter<std::string_view> {
  auto format(const goutils::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
