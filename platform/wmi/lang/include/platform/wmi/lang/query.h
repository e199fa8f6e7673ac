// WQL evaluation: conditions over the properties of an instance or a class, the checks of a
// query against its class, and the execution of SELECT, meta_class, ASSOCIATORS OF and
// REFERENCES OF over a namespace that the caller (the repository) presents as a QuerySource.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "platform/wmi/lang/errors.h"
#include "platform/wmi/lang/wql.h"
#include "platform/wmi/model.h"

namespace platform::wmi::lang {

struct TypedValue {
  Value value;
  CimType type = CIM_EMPTY;
};

// The properties of one object as a condition sees them.
class PropertyLookup {
 public:
  virtual ~PropertyLookup() = default;
  // A property or system property (names without case); nullopt when the object has none.
  virtual std::optional<TypedValue> Find(std::string_view name) const = 0;
  // The object's class is `className` or derives from it.
  virtual bool IsA(std::string_view className) const = 0;
};

// An instance with its resolved class. Values not set on the instance are the class defaults.
// What the lookups below share: the object's class, its derivation and the namespace texts,
// the lookup's own or lent by a caller that keeps them for the lookup's life.
class ClassTextsLookup : public PropertyLookup {
 public:
  ClassTextsLookup(const ClassTextsLookup&) = delete;
  ClassTextsLookup& operator=(const ClassTextsLookup&) = delete;
  bool IsA(std::string_view className) const override;

 protected:
  // `derivation` is the class's superclass alone when empty.
  ClassTextsLookup(const ClassDef& cls, std::vector<std::string> derivation, std::string nameSpace,
                   std::string server);
  ClassTextsLookup(const ClassDef& cls, const std::vector<std::string>& derivation,
                   const std::string& nameSpace, const std::string& server, bool borrowed);

  const ClassDef& class_;

 private:
  std::vector<std::string> own_derivation_;
  std::string own_namespace_;
  std::string own_server_;

 protected:
  const std::vector<std::string>& derivation_;
  const std::string& namespace_;
  const std::string& server_;
};

// System properties: __CLASS, __SUPERCLASS, __DYNASTY, __DERIVATION, __GENUS (2), __RELPATH,
// __PATH, __NAMESPACE, __SERVER, __PROPERTY_COUNT. `derivation` lists the superclasses, nearest
// first (it is the resolved class's superclass alone when not given).
class InstanceLookup : public ClassTextsLookup {
 public:
  InstanceLookup(const Instance& instance, const ClassDef& resolvedClass,
                 std::vector<std::string> derivation = {}, std::string nameSpace = {},
                 std::string server = {});
  // The same over texts the caller keeps for the lookup's life (one per query, not per object).
  InstanceLookup(const Instance& instance, const ClassDef& resolvedClass,
                 const std::vector<std::string>& derivation, const std::string& nameSpace,
                 const std::string& server, bool borrowed);
  std::optional<TypedValue> Find(std::string_view name) const override;

 private:
  const Instance& instance_;
};

// A class as meta_class queries see it: only the system properties, __GENUS 1, __RELPATH the
// class name.
class ClassLookup : public ClassTextsLookup {
 public:
  ClassLookup(const ClassDef& classDef, std::vector<std::string> derivation = {},
              std::string nameSpace = {}, std::string server = {});
  // The same over texts the caller keeps for the lookup's life (one per query, not per class).
  ClassLookup(const ClassDef& classDef, const std::vector<std::string>& derivation,
              const std::string& nameSpace, const std::string& server, bool borrowed);
  std::optional<TypedValue> Find(std::string_view name) const override;
};

// True when the object meets the condition. A comparison takes the literal in the property's
// CIM type (numbers by value, booleans from TRUE/FALSE, 'true', 0 and 1, text without case,
// references as paths); it is false when the property is NULL, unknown, or the literal does not
// fit its type.
bool Evaluate(const Condition& condition, const PropertyLookup& object);

// Checks a SELECT against the class it names (resolved, with inherited properties): every
// property in the list and the condition exists (system properties included) and every literal
// fits its property's type. meta_class queries are checked against the system properties of
// classes. False with the position and the reason (WBEM_E_INVALID_QUERY).
bool CheckSelect(const SelectQuery& query, const ClassDef* resolvedClass, ParseError* error);

// What a query returns: an instance with its resolved class, or a class (meta_class,
// ClassDefsOnly). `selected` lists the properties of a SELECT with a property list (the others
// read as NULL); empty means all.
struct QueryObject {
  std::shared_ptr<const ClassDef> classDef;
  std::shared_ptr<const Instance> instance;  // null for a class
  std::vector<std::string> selected;
};

// One namespace as the executor reads it. Classes come resolved (inherited properties and
// qualifiers merged).
class QuerySource {
 public:
  virtual ~QuerySource() = default;
  // nullptr when the namespace has no such class.
  virtual std::shared_ptr<const ClassDef> FindClass(std::string_view name) = 0;
  virtual HRESULT Classes(std::vector<std::shared_ptr<const ClassDef>>& out) = 0;
  // The instances of the class and of its subclasses.
  virtual HRESULT Instances(std::string_view className,
                            std::vector<std::shared_ptr<const Instance>>& out) = 0;
  // WBEM_E_NOT_FOUND when there is no such instance; the path is relative to this namespace.
  virtual HRESULT GetInstance(const ObjectPath& path, std::shared_ptr<const Instance>& out) = 0;
  // Name and server for __NAMESPACE, __PATH and __SERVER.
  virtual std::string NamespaceText() const = 0;
  virtual std::string ServerName() const { return "."; }
};

// Parses, checks and runs a query. Results: WBEM_S_NO_ERROR, WBEM_E_INVALID_QUERY (with
// `error` filled), WBEM_E_INVALID_CLASS for an unknown class in FROM, WBEM_E_NOT_FOUND for an
// ASSOCIATORS/REFERENCES source that does not exist, or the source's own failure.
HRESULT RunQuery(std::string_view text, QuerySource& source, std::vector<QueryObject>& out,
                 ParseError* error = nullptr);
HRESULT RunQuery(const Query& query, QuerySource& source, std::vector<QueryObject>& out,
                 ParseError* error = nullptr);
// The same, each object passed to `emit` as it is found, so that it can go out before the
// query ends. `emit` gives false to stop: the query ends WBEM_E_CALL_CANCELLED.
using QueryObjectSink = std::function<bool(QueryObject&&)>;
HRESULT RunQuery(const Query& query, QuerySource& source, const QueryObjectSink& emit,
                 ParseError* error = nullptr);

// The superclasses of a class, nearest first, as far as the source knows them.
std::vector<std::string> Derivation(const ClassDef& resolvedClass, QuerySource& source);

}  // namespace platform::wmi::lang
