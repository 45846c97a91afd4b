#pragma once
// The process-wide option set and the writer that shows its options with two dashes.

#include <memory>
#include <string_view>

#include "goutils/cliopt/flagset.h"

namespace goutils::cliopt {

/// Passes bytes on to `w`, turning a write that begins with two spaces and a dash into one
/// that begins with two spaces and two dashes. The option parser writes each option's usage
/// entry with one write, so every option line of the usage shows two dashes. Always reports
/// the full length as written and no error.
class appendDashWriter : public Writer {
 public:
  explicit appendDashWriter(std::shared_ptr<Writer> out) : w(std::move(out)) {}
  Result<size_t> Write(std::string_view bytes) override;

  std::shared_ptr<Writer> w;
};

/// The process-wide option set. It ends the process on a rejected command line (2) and after
/// a help request (0), and writes to an appendDashWriter around the standard error stream,
/// installed when the set is first used.
FlagSet& CommandLine();

}  // namespace goutils::cliopt
