#include "goutils/cliopt/cliopt.h"

#include <unistd.h>

#include <string>

namespace goutils::cliopt {

Result<size_t> appendDashWriter::Write(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with("  -")) {
    // One write for the whole entry, so that nothing can land between the dashes and the rest.
    std::string entry = "  --";
    entry.append(bytes.substr(3));
    (void)w->Write(entry);
  } else {
    (void)w->Write(bytes);
  }
  return bytes.size();
}

FlagSet& CommandLine() {
  static FlagSet* const set = [] {
    auto* s = new FlagSet("", ErrorHandling::ExitOnError);  // never destroyed: used up to exit
    s->SetOutput(std::make_shared<appendDashWriter>(std::make_shared<FdWriter>(STDERR_FILENO)));
    return s;
  }();
  return *set;
}

}  // namespace goutils::cliopt
