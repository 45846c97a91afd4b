/*
 * Builds the starting model: the stage placeholder and the program's command name.
 */
#include "adapter-sdk/sdk/config.h"

#include "adapter-sdk/sdk/sdk.h"

namespace sdk {

AdapterModel NewAdapterModel() {
  AdapterModel m;
  m.Stage = kStagePlaceholder;
  m.Config.Command = {GetCommandName()};
  return m;
}

}  // namespace sdk
