// URL parsing, reference resolution and path cleaning. The input is a base and a reference
// separated by a line feed. Escaping round-trips, cleaning is idempotent, and resolving never
// fails or crashes.

#include <cstdint>

#include "adapter-sdk/apiclient/url.h"
#include "fuzz/fuzz_check.h"

using apiclient::EscapeMode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const size_t nl = text.find('\n');
  const std::string_view baseText = text.substr(0, nl);
  const std::string_view refText = nl == std::string_view::npos ? "" : text.substr(nl + 1);

  for (EscapeMode mode : {EscapeMode::Path, EscapeMode::PathSegment, EscapeMode::QueryComponent,
                          EscapeMode::Fragment, EscapeMode::UserPassword}) {
    goutils::Result<std::string> back = apiclient::Unescape(apiclient::Escape(text, mode), mode);
    FUZZ_CHECK(back.has_value() && *back == text, "escape does not round-trip");
  }
  const std::string cleaned = apiclient::CleanPath(refText);
  FUZZ_CHECK(apiclient::CleanPath(cleaned) == cleaned, cleaned);
  (void)apiclient::JoinPath({baseText, refText});
  (void)apiclient::EncodeQuery(apiclient::ParseQuery(refText));

  goutils::Result<apiclient::URL> base = apiclient::ParseURL(baseText);
  goutils::Result<apiclient::URL> ref = apiclient::ParseURL(refText);
  if (base) (void)base->String();
  if (!base || !ref) return 0;
  apiclient::URL resolved = base->ResolveReference(*ref);
  (void)resolved.String();
  (void)resolved.EscapedPath();
  return 0;
}
