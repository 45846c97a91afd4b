#pragma once
// The type names that the model treats as leaves: a field of such a type is a resource.

#include <set>
#include <string>
#include <string_view>

namespace sdk {

/// "int", "float", "string", "bool", "[]string", "[]int", "[]bool", "[]float".
const std::set<std::string, std::less<>>& supportedTypes();

bool IsSupportedTypes(std::string_view typeName);

}  // namespace sdk
