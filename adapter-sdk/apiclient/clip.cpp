#include "adapter-sdk/apiclient/clip.h"

#include <fmt/format.h>

namespace apiclient {

std::string ClipForMessage(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Back to the start of a sequence when the cut falls on a continuation byte (10xxxxxx).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace apiclient
