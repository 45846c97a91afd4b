// The quoting helper: any bytes give one double-quoted, valid UTF-8 text without control
// characters, so a quoted name can't break a log line or fake another one.

#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "goutils/quote/quote.h"
#include "goutils/unicode/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string q = goutils::Quote(fuzz::Text(data, size));
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', q);
  std::string_view rest(q);
  while (!rest.empty()) {
    size_t n = 0;
    int32_t r = goutils::unicode::DecodeRune(rest, n);
    FUZZ_CHECK(r != goutils::unicode::kInvalid, "not valid UTF-8: " + q);
    FUZZ_CHECK(r >= 0x20 && r != 0x7f, "control character: " + q);
    rest.remove_prefix(n);
  }
  return 0;
}
