/*
 * Tells whether a type name is a model leaf by looking it up in a set built on first use.
 */
#include "adapter-sdk/sdk/commandline.h"

namespace sdk {

const std::set<std::string, std::less<>>& supportedTypes() {
  static const std::set<std::string, std::less<>> types = {
      "int", "float", "string", "bool", "[]string", "[]int", "[]bool", "[]float"};
  return types;
}

bool IsSupportedTypes(std::string_view typeName) { return supportedTypes().contains(typeName); }

}  // namespace sdk
