// The option parser with the runtime's six options: any argument list is taken or refused with
// an error, and what is left after the options is the tail of the arguments.

#include <cstdint>

#include "adapter-sdk/sdk/adapter.h"
#include "fuzz/fuzz_check.h"

namespace {
class Discard : public goutils::cliopt::Writer {
 public:
  goutils::Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = fuzz::SplitAtNUL(fuzz::Text(data, size));
  goutils::cliopt::FlagSet set("prog", goutils::cliopt::ErrorHandling::ContinueOnError);
  set.SetOutput(std::make_shared<Discard>());
  set.SetExit([](int) {});
  sdk::optionValues values;
  sdk::adapterCore core("Quendra Artifacts Uploader");
  if (!core.initOptions(set, values, args)) return 0;
  const auto& rest = set.Args();
  FUZZ_CHECK(rest.size() <= args.size(), "more arguments left than given");
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<long>(rest.size())),
             "the arguments left are not the tail of the command line");
  FUZZ_CHECK(core.name == values.name && core.debug == values.debug, "values not copied");
  return 0;
}
