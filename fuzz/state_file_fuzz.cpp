// The state file: whatever its bytes, loading either fails with a message that quotes nothing of
// the text, or gives a record that saves, loads again and saves to the same bytes.

#include <cstdint>

#include "adapter-sdk/sdk/sdk.h"
#include "adapter-sdk/sdk/state.h"
#include "fuzz/fuzz_check.h"
#include "goutils/jsoncodec/jsoncodec.h"
#include "quendra-artifacts-uploader/state.h"

using Record = sdk::stateFile<uploader::State>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  Record first;
  goutils::Status loaded = sdk::DecodeStateFile(text, goutils::reflect::RefTo(first));
  if (!loaded) {
    const std::string& msg = loaded.error().Message();
    FUZZ_CHECK(msg.find("last read") == std::string::npos, msg);
    // The seeds carry this token; a parse error says where and what, never the text.
    if (msg.starts_with("parse error")) FUZZ_CHECK(msg.find("TOKEN-SEED") == std::string::npos, msg);
    return 0;
  }
  goutils::Result<std::string> saved = goutils::jsoncodec::Encode(first, {.indent = true});
  FUZZ_CHECK(saved.has_value(), saved ? "" : saved.error().Message());
  Record second;
  goutils::Status again = sdk::DecodeStateFile(*saved, goutils::reflect::RefTo(second));
  FUZZ_CHECK(again.has_value(), again ? *saved : again.error().Message() + "\n" + *saved);
  goutils::Result<std::string> resaved = goutils::jsoncodec::Encode(second, {.indent = true});
  FUZZ_CHECK(resaved.has_value() && *resaved == *saved, *saved);
  return 0;
}
