/*
 * Carries the adapter's state between disk and memory. The argument list gives the path, the text
 * is read under a size cap and scanned for nesting depth, and only then does the decoder see it;
 * saving encodes the record and writes it to the same path. The arguments and limits are
 * process-wide statics looked up again at each call, so a change takes effect at the next load or
 * save.
 */
#include "adapter-sdk/sdk/sdk.h"

#include <fmt/format.h>

#include <optional>

#include "goutils/fsx/fsx.h"
#include "goutils/jsoncodec/jsoncodec.h"
#include "goutils/quote/quote.h"

namespace sdk {

using goutils::Error;
using goutils::Fail;
using goutils::Result;
using goutils::Status;

namespace {

std::string loadFailureContext(const std::string& path) {
  return fmt::format(
      "An input json file was expected as the last argument of the adapter command, but failed "
      "to read file {}",
      goutils::Quote(path));
}

// The offset of the first '[' or '{' that opens a level deeper than `maxDepth`, if any. Text
// inside strings is skipped; whether the text is JSON at all is the decoder's business.
std::optional<size_t> tooDeepAt(std::string_view text, int maxDepth) {
  // With `maxDepth` 2, the text `{"a":[{` gives 6, the offset of the third opening bracket.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that `\"` does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string>& Args() {
  static std::vector<std::string> args;
  return args;
}

void SetArgs(int argc, const char* const* argv) { Args().assign(argv, argv + argc); }

std::string stateFilePath() { return Args().empty() ? std::string() : Args().back(); }

std::string GetCommandName() {
  const std::string path = Args().empty() ? ownProgramPath() : Args().front();
  size_t sep = path.find_last_of("/\\");
  // "C:\tools/run.exe" gives "run.exe"; a path without a separator is returned whole.
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

StateFileLimits& stateFileLimits() {
  static StateFileLimits limits;
  return limits;
}

Result<std::string> ReadStateFile(const std::string& path) {
  return goutils::fsx::ReadRegularFile(path, stateFileLimits().maxBytes);
}

Status DecodeStateFile(std::string_view text, goutils::reflect::Ref target) {
  const int maxDepth = stateFileLimits().maxDepth;
  if (std::optional<size_t> at = tooDeepAt(text, maxDepth)) {
    return Fail(Error::Newf("JSON nesting deeper than {} levels at byte {}", maxDepth, *at));
  }
  return goutils::jsoncodec::Decode(text, target);
}

Status Load(goutils::reflect::Ref target) {
  const std::string path = stateFilePath();
  Result<std::string> content = ReadStateFile(path);
  if (!content) return Fail(content.error().Wrap(loadFailureContext(path)));
  if (Status st = DecodeStateFile(*content, target); !st) {
    return Fail(st.error().Wrap(loadFailureContext(path)));
  }
  return {};
}

Status stateFileLoader::Load(goutils::reflect::Ref target) {
  const std::string path = stateFilePath();
  // A failed read is kept too, so later calls report it without trying again. The outer optional
  // tells whether a read took place, the inner result whether it succeeded.
  if (!text_) text_ = ReadStateFile(path);
  if (!*text_) return Fail(text_->error().Wrap(loadFailureContext(path)));
  if (Status st = DecodeStateFile(**text_, target); !st) {
    return Fail(st.error().Wrap(loadFailureContext(path)));
  }
  return {};
}

Status Save(const goutils::reflect::TypeDesc& type, const void* record) {
  Result<std::string> text = goutils::jsoncodec::Encode(type, record, {.indent = true});
  if (!text) return Fail(text.error());
  // The encoder's text is given a final line feed here, before the write.
  text->push_back('\n');
  return goutils::fsx::WriteFileAtomic(stateFilePath(), *text);
}

}  // namespace sdk
