// The service's language seam (platform/wmi/src/lang_bridge.h) over the language library: link
// `wmi_lang_bridge` in place of the interim parser.
#include "lang_bridge.h"

#include "platform/wmi/lang/object_path.h"
#include "platform/wmi/lang/query.h"
#include "platform/wmi/lang/wql.h"

namespace platform::wmi::lang_bridge {

struct Condition {
  lang::Condition condition;
};

namespace {

// The service knows values, not their CIM types: comparisons go by the values' kinds, and ISA by
// the object's __CLASS and __DERIVATION.
class FunctionLookup : public lang::PropertyLookup {
 public:
  explicit FunctionLookup(const lang_bridge::PropertyLookup& lookup) : lookup_(lookup) {}

  std::optional<lang::TypedValue> Find(std::string_view name) const override {
    auto value = lookup_(name);
    if (!value) {
      return std::nullopt;
    }
    return lang::TypedValue{std::move(*value), CIM_EMPTY};
  }

  bool IsA(std::string_view className) const override {
    auto cls = lookup_("__CLASS");
    if (cls && cls->kind() == Value::Kind::kString && NameEquals(cls->AsString(), className)) {
      return true;
    }
    auto derivation = lookup_("__DERIVATION");
    if (derivation && derivation->IsArray()) {
      for (const Value& v : derivation->AsArray()) {
        if (v.kind() == Value::Kind::kString && NameEquals(v.AsString(), className)) {
          return true;
        }
      }
    }
    return false;
  }

 private:
  const lang_bridge::PropertyLookup& lookup_;
};

}  // namespace

std::optional<ObjectPath> ParsePath(std::string_view text) {
  return lang::ParseObjectPath(text);
}

std::optional<Query> ParseQuery(std::string_view text, std::string* error) {
  lang::Query parsed;
  lang::ParseError failure;
  if (!lang::ParseQuery(text, parsed, &failure)) {
    if (error != nullptr) {
      *error = "position " + std::to_string(failure.position) + ": " + failure.reason;
    }
    return std::nullopt;
  }
  Query out;
  if (auto* select = std::get_if<lang::SelectQuery>(&parsed)) {
    out.kind = Query::Kind::kSelect;
    out.properties = select->properties;
    out.className = select->className;
    out.metaClass = select->IsMetaClass();
    if (select->where) {
      out.where = std::make_shared<const Condition>(Condition{std::move(*select->where)});
    }
    return out;
  }
  auto& assoc = std::get<lang::AssociationQuery>(parsed);
  out.kind = assoc.references ? Query::Kind::kReferences : Query::Kind::kAssociators;
  out.sourcePath = assoc.sourceText;
  out.assocClass = assoc.assocClass;
  out.resultClass = assoc.resultClass;
  out.role = assoc.role;
  out.resultRole = assoc.resultRole;
  out.requiredQualifier = assoc.requiredQualifier;
  out.requiredAssocQualifier = assoc.requiredAssocQualifier;
  out.classDefsOnly = assoc.classDefsOnly;
  return out;
}

bool Matches(const Query& query, const PropertyLookup& lookup) {
  if (!query.where) {
    return true;
  }
  FunctionLookup adapter(lookup);
  return lang::Evaluate(query.where->condition, adapter);
}

}  // namespace platform::wmi::lang_bridge
