#pragma once
// Body text that goes into an error message: a storage or service may answer with megabytes,
// and an error message becomes a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace apiclient {

/// The most of a body's text that an error message carries.
inline constexpr size_t kMessageTextLimit = 4096;

/// `text` itself when it has at most `limit` bytes; otherwise its first `limit` bytes (never
/// ending inside a UTF-8 sequence) followed by "… (N bytes)", N the whole text's size.
std::string ClipForMessage(std::string_view text, size_t limit = kMessageTextLimit);

}  // namespace apiclient
