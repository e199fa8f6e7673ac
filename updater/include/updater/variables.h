// Expansion of the path texts of an update description: "%NAME%" from the environment, then
// "$NAME$" references to the description's variables (a variable of type "RegRead" names a
// registry string), with the doubled separators of the joins reduced.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace novrel {

struct Variable {
  std::string value;
  std::string type;
};

using VariableLookup = std::function<std::optional<Variable>(std::string_view name)>;
using RegistryReader = std::function<std::string(std::string_view path)>;

// At most this many references are replaced in one text, so that a variable that refers to
// itself (directly or through others) ends instead of looping.
inline constexpr int kMaxReferences = 64;
// No expanded text grows beyond this many characters: a path is far shorter, and a large value
// referenced again and again would otherwise cost time and memory out of all proportion.
inline constexpr std::size_t kMaxExpandedLength = 32768;

// False, with `error` naming the cause, for a reference to a variable that does not exist or
// whose registry value is empty, and for a text that does not settle within kMaxReferences or
// grows beyond kMaxExpandedLength: a path must never silently lose a part. A lone "$" is
// dropped.
bool ExpandVariables(std::string_view text, const VariableLookup& lookup,
                     const RegistryReader& registry, std::string& out, std::string& error);

// The references of a registry path: each replaced by the variable's plain value (no
// environment, no registry reading), with the same joins and bounds.
bool ResolveReferences(std::string_view text, const VariableLookup& lookup, std::string& out,
                       std::string& error);

// One left-to-right pass over non-overlapping occurrences.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace novrel
