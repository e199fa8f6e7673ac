// The feature context of a provider call: FeatureName, FeatureVersion and ContextName from the
// call's context object, or, when it has no "FeatureName", from the configuration file of the
// provider's module.
#pragma once

#include <compare>
#include <optional>
#include <string>

#include "platform/wmi/wbemcli.h"

namespace providers {

struct FeatureContext {
  std::wstring featureName;
  std::wstring featureVersion;
  std::wstring contextName;

  // What a subprovider is kept under: the three values apart, so that ("AB", "C", "D") and
  // ("A", "BC", "D") are different contexts.
  struct Key {
    std::string featureName;
    std::string featureVersion;
    std::string contextName;
    auto operator<=>(const Key&) const = default;
  };
  Key key;
};

// The longest feature context key, all three values together.
inline constexpr std::size_t kMaxFeatureKey = 259;

// The context from the context object; without a "FeatureName" value, from the configuration
// file. Null when neither gives a complete context: a context object with "FeatureName" must
// have "FeatureVersion" and "ContextName" too and is then taken as it is, empty values
// included; the file must give three non-empty values.
std::optional<FeatureContext> FeatureContextOf(IWbemContext* pCtx, const std::string& configFile);

// The three values from a configuration file; null when it cannot be loaded or lacks one.
std::optional<FeatureContext> FeatureContextFromFile(const std::string& configFile);

}  // namespace providers
