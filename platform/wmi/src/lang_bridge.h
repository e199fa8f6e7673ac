// The seam between the service and the language tools: object path parsing and WQL queries.
// wmid and the client library call only these functions; their implementation moves to the
// language library once it provides the same.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wmi/model.h"

namespace platform::wmi::lang_bridge {

// [\\server\namespace:]Class[.key=value[,key=value]|=@|=value]; nullopt when malformed.
std::optional<ObjectPath> ParsePath(std::string_view text);

struct Condition;

struct Query {
  enum class Kind { kSelect, kAssociators, kReferences };
  Kind kind = Kind::kSelect;
  // SELECT
  std::vector<std::string> properties;  // empty for *
  std::string className;                // FROM; "meta_class" for class queries
  bool metaClass = false;
  std::shared_ptr<const Condition> where;  // null when there is no WHERE
  // ASSOCIATORS OF / REFERENCES OF
  std::string sourcePath;
  std::string assocClass, resultClass, role, resultRole, requiredQualifier, requiredAssocQualifier;
  bool classDefsOnly = false;
};

// nullopt with *error set when the text is not a query of the supported forms.
std::optional<Query> ParseQuery(std::string_view text, std::string* error);

// Looks up a property (or system property) of the object under test; nullopt when the object
// has no such property.
using PropertyLookup = std::function<std::optional<Value>(std::string_view name)>;

// True when the object satisfies the WHERE clause (or there is none). A comparison with a
// null or missing value is unknown and does not select the object.
bool Matches(const Query& query, const PropertyLookup& lookup);

}  // namespace platform::wmi::lang_bridge
