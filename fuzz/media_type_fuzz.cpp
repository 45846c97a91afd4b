// The media-type parser: a parsed media type ("type/subtype", or a lone type, as the parser
// accepts it) is in lower case, has no parameters left and parses to itself.

#include <cstdint>

#include "adapter-sdk/apiclient/api.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  goutils::Result<std::string> parsed = apiclient::ParseMediaType(fuzz::Text(data, size));
  if (!parsed) return 0;
  const std::string& m = *parsed;
  FUZZ_CHECK(!m.empty() && m.find(';') == std::string::npos, m);
  for (char c : m) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), m);
  goutils::Result<std::string> again = apiclient::ParseMediaType(m);
  FUZZ_CHECK(again.has_value() && *again == m, m);
  return 0;
}
