#include "updater/variables.h"

#include "platform/environment.h"

namespace novrel {

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size())
    out.append(text, pos, hit - pos).append(to);
  out.append(text, pos, std::string::npos);
  return out;
}

namespace {

// The joins of a folder ending in a separator and a path starting with one; the reduction of
// "//" also takes the one after a scheme, which is put back for both http and https.
std::string Normalise(std::string text) {
  text = ReplaceAll(std::move(text), "\\\\", "\\");
  text = ReplaceAll(std::move(text), "//", "/");
  text = ReplaceAll(std::move(text), "https:/", "https://");
  // "https://" holds no "http:/", so this pass leaves it alone.
  return ReplaceAll(std::move(text), "http:/", "http://");
}

// The loop of both expansions; without a registry reader the values are taken plainly.
bool Expand(std::string_view text, const VariableLookup& lookup, const RegistryReader* registry,
            std::string& out, std::string& error) {
  std::string current = registry != nullptr ? platform::ExpandEnvironment(text) : std::string(text);
  int references = 0;
  for (std::size_t first; (first = current.find('$')) != std::string::npos;) {
    if (current.size() > kMaxExpandedLength) {
      error = "the expansion of \"" + std::string(text.substr(0, 64)) + "\" is too long";
      return false;
    }
    std::size_t second = current.find('$', first + 1);
    std::string value;
    if (second != std::string::npos) {
      if (++references > kMaxReferences) {
        error = "the variables of \"" + std::string(text.substr(0, 64)) +
                "\" refer to each other endlessly";
        return false;
      }
      std::string name = current.substr(first + 1, second - first - 1);
      std::optional<Variable> variable = lookup(name);
      if (!variable) {
        error = "no variable \"" + name + "\"";
        return false;
      }
      value = registry != nullptr ? platform::ExpandEnvironment(variable->value) : variable->value;
      if (registry != nullptr && variable->type == "RegRead") {
        value = (*registry)(value);
        if (value.empty()) {
          error = "the registry value of variable \"" + name + "\" cannot be read";
          return false;
        }
      }
      if (value.size() > kMaxExpandedLength) {
        error = "the value of variable \"" + name + "\" is too long";
        return false;
      }
    }
    std::size_t rest = second == std::string::npos ? first + 1 : second + 1;
    current = Normalise(current.substr(0, first) + value + current.substr(rest));
  }
  if (current.size() > kMaxExpandedLength) {
    error = "the expansion of \"" + std::string(text.substr(0, 64)) + "\" is too long";
    return false;
  }
  out = std::move(current);
  return true;
}

}  // namespace

bool ExpandVariables(std::string_view text, const VariableLookup& lookup,
                     const RegistryReader& registry, std::string& out, std::string& error) {
  return Expand(text, lookup, &registry, out, error);
}

bool ResolveReferences(std::string_view text, const VariableLookup& lookup, std::string& out,
                       std::string& error) {
  return Expand(text, lookup, nullptr, out, error);
}

}  // namespace novrel
