// Class resolution over superclasses and the built-in system classes a MOF may instantiate.
#include <utility>

#include "platform/wmi/lang/mof.h"

namespace platform::wmi::lang {

namespace {

// Turns a class declaration and its already resolved superclass into the full class, with
// inherited properties, methods, qualifiers, derivation and key class filled in. ResolveClassDef
// handles one level, so callers work from the root down and feed each result into the next call.
// MergeQualifiers applies the same propagation rule to classes, properties, methods and
// parameters. The built-in classes are kept as plain declarations in a table built once; they name
// their superclass as text and need the same resolving before their inherited members show.
bool Propagates(const Qualifier& q) {
  return (q.flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS) != 0;
}

// Just the origin bits are replaced. The propagate bit survives, so a qualifier that reached a
// child goes on to the grandchild when that one is resolved against the child.
Qualifier Propagated(Qualifier q) {
  q.flavor = (q.flavor & ~WBEM_FLAVOR_MASK_ORIGIN) | WBEM_FLAVOR_ORIGIN_PROPAGATED;
  return q;
}

// Inherited qualifiers that reach a subclass, then the subclass's own over them.
QualifierList MergeQualifiers(const QualifierList* inherited, const QualifierList& own) {
  // Inherited entries go in first and the subclass's own second, so where both lists name a
  // qualifier the own value is set last. Swapping the loops would let the superclass win.
  QualifierList out;
  if (inherited != nullptr) {
    for (const Qualifier& q : inherited->items()) {
      // Without the propagate flag a qualifier stops at the class that states it. "abstract" from
      // Class() below is such a case: __Provider is abstract, yet __Win32Provider does not become
      // so by deriving from it.
      if (Propagates(q)) {
        out.Set(Propagated(q));
      }
    }
  }
  for (const Qualifier& q : own.items()) {
    out.Set(q);
  }
  return out;
}

// A method as a subclass has it: what propagates of `inherited` (the method itself when
// there is no own declaration) under `own`'s qualifiers, also for each parameter.
MethodDef InheritMethod(const MethodDef& inherited, const MethodDef* own) {
  // An own declaration supplies the whole signature, and `inherited` then adds nothing but
  // qualifiers. Without one the copy also brings along the origin, which ResolveClassDef relies
  // on.
  MethodDef out = own != nullptr ? *own : inherited;
  // Stands in for the own qualifiers when the method is purely inherited. The copy in `out`
  // already holds the superclass's full list, so merging that list as "own" would carry over the
  // qualifiers that must not propagate.
  const QualifierList none;
  out.qualifiers = MergeQualifiers(&inherited.qualifiers, own != nullptr ? own->qualifiers : none);
  auto merge = [&](std::vector<PropertyDef>& params, const std::vector<PropertyDef>& base) {
    // Parameters are paired by name, not by position. One that exists only in the own declaration
    // keeps its qualifiers as written, and one that exists only in the base is not added.
    for (PropertyDef& p : params) {
      for (const PropertyDef& b : base) {
        if (NameEquals(b.name, p.name)) {
          p.qualifiers = MergeQualifiers(&b.qualifiers, own != nullptr ? p.qualifiers : none);
          break;
        }
      }
    }
  };
  merge(out.inParams, inherited.inParams);
  merge(out.outParams, inherited.outParams);
  return out;
}

// Describes one property of a built-in class. A null default means that none is declared, and the
// origin is left for ResolveClassDef to set.
PropertyDef Prop(std::string name, CimType type, Value defaultValue = Value::Null(),
                 bool key = false, std::string refClass = {}) {
  PropertyDef p;
  p.name = std::move(name);
  p.type = type;
  p.defaultValue = std::move(defaultValue);
  p.refClass = std::move(refClass);
  if (key) {
    p.qualifiers.Set(Qualifier{"key", Value::Boolean(true), kDefaultFlavor});
  }
  return p;
}

ClassDef Class(std::string name, std::string superclass, bool abstract,
               std::vector<PropertyDef> properties) {
  ClassDef c;
  c.name = std::move(name);
  c.superclass = std::move(superclass);
  if (abstract) {
    // The flavor keeps the qualifier on this class alone, so concrete classes can derive from
    // abstract ones without having to override it.
    c.qualifiers.Set(Qualifier{"abstract", Value::Boolean(true), WBEM_FLAVOR_DONT_PROPAGATE});
  }
  c.properties = std::move(properties);
  return c;
}

// Each entry lists just what the class itself declares. __Win32Provider, for example, has no Name
// here; it gets the one of __Provider when it is resolved.
std::vector<ClassDef> MakeSystemClasses() {
  std::vector<ClassDef> out;
  out.push_back(Class("__SystemClass", "", true, {}));
  out.push_back(Class("__NAMESPACE", "__SystemClass", false, {Prop("Name", CIM_STRING, {}, true)}));
  out.push_back(Class("__Provider", "__SystemClass", true, {Prop("Name", CIM_STRING, {}, true)}));
  // Properties given without a default stay null in the resolved class, which keeps "not stated"
  // apart from an explicit false or 0.
  out.push_back(Class("__Win32Provider", "__Provider", false,
                      {
                          Prop("CLSID", CIM_STRING),
                          Prop("ClientLoadableCLSID", CIM_STRING),
                          Prop("DefaultMachineName", CIM_STRING),
                          Prop("HostingModel", CIM_STRING),
                          Prop("ImpersonationLevel", CIM_SINT32, Value::Signed(0)),
                          Prop("InitializationReentrancy", CIM_SINT32, Value::Signed(0)),
                          Prop("InitializeAsAdminFirst", CIM_BOOLEAN),
                          Prop("PerLocaleInitialization", CIM_BOOLEAN, Value::Boolean(false)),
                          Prop("PerUserInitialization", CIM_BOOLEAN, Value::Boolean(false)),
                          Prop("Pure", CIM_BOOLEAN, Value::Boolean(true)),
                          Prop("SecurityDescriptor", CIM_STRING),
                          Prop("SupportsExplicitShutdown", CIM_BOOLEAN),
                          Prop("SupportsExtendedStatus", CIM_BOOLEAN),
                          Prop("SupportsQuotas", CIM_BOOLEAN),
                          Prop("SupportsSendStatus", CIM_BOOLEAN),
                          Prop("SupportsShutdown", CIM_BOOLEAN),
                          Prop("SupportsThrottling", CIM_BOOLEAN),
                          Prop("Concurrency", CIM_SINT32),
                          Prop("UnloadTimeout", CIM_DATETIME),
                          Prop("Version", CIM_UINT32, Value::Unsigned(1)),
                      }));
  // Each kind of registration is keyed by its provider on its own.
  out.push_back(Class("__ProviderRegistration", "__SystemClass", true,
                      {Prop("Provider", CIM_REFERENCE, {}, false, "__Provider")}));
  // Provider is inherited here without a key qualifier and no other key is added, so this class
  // and its superclass resolve with an empty key class. That leaves the concrete registrations
  // below free to become key classes themselves.
  out.push_back(Class("__ObjectProviderRegistration", "__ProviderRegistration", true,
                      {
                          Prop("SupportsGet", CIM_BOOLEAN, Value::Boolean(false)),
                          Prop("SupportsPut", CIM_BOOLEAN, Value::Boolean(false)),
                          Prop("SupportsDelete", CIM_BOOLEAN, Value::Boolean(false)),
                          Prop("SupportsEnumeration", CIM_BOOLEAN, Value::Boolean(false)),
                          Prop("SupportsBatching", CIM_BOOLEAN),
                          Prop("SupportsTransactions", CIM_BOOLEAN),
                          Prop("QuerySupportLevels", CIM_STRING | CIM_FLAG_ARRAY),
                          Prop("InteractionType", CIM_SINT32, Value::Signed(0)),
                      }));
  // Redeclaring Provider as key overrides the inherited property. After resolving, the property's
  // origin is still __ProviderRegistration while the key class is __InstanceProviderRegistration.
  // The method registration below works the same way, so the two have separate key classes.
  out.push_back(Class("__InstanceProviderRegistration", "__ObjectProviderRegistration", false,
                      {Prop("Provider", CIM_REFERENCE, {}, true, "__Provider")}));
  out.push_back(Class("__MethodProviderRegistration", "__ProviderRegistration", false,
                      {Prop("Provider", CIM_REFERENCE, {}, true, "__Provider")}));
  // Named by the constant that the targets use to look up qualifier declarations, so the table and
  // those lookups cannot drift apart.
  out.push_back(Class(std::string(kQualifierDeclarationClass), "__SystemClass", false,
                      {
                          Prop("Name", CIM_STRING, {}, true),
                          Prop("Type", CIM_UINT32),
                          Prop("Scope", CIM_STRING | CIM_FLAG_ARRAY),
                          Prop("Flavor", CIM_SINT32),
                          Prop("Value", CIM_STRING),
                      }));
  return out;
}

}  // namespace

// The table is built on first use, which C++ guarantees to happen once even with several threads.
// It is not changed afterwards, so pointers into it stay valid while the program runs.
const std::vector<ClassDef>& SystemClassDefinitions() {
  static const std::vector<ClassDef> classes = MakeSystemClasses();
  return classes;
}

// Returns a borrowed pointer to the plain declaration, without inherited members, or nullptr for a
// name not in the table. Callers that need the full class pass the result through ResolveClassDef.
const ClassDef* FindSystemClassDefinition(std::string_view name) {
  for (const ClassDef& cls : SystemClassDefinitions()) {
    if (NameEquals(cls.name, name)) {
      return &cls;
    }
  }
  return nullptr;
}

// `super` must itself be resolved, because only its own lists are read and nothing further up is
// looked up. With nullptr the result holds what `decl` states, an empty derivation and, if `decl`
// names a superclass, just that name.
ClassDef ResolveClassDef(const ClassDef* super, const ClassDef& decl) {
  ClassDef out;
  out.name = decl.name;
  out.superclass = decl.superclass;
  out.qualifiers =
      MergeQualifiers(super != nullptr ? &super->qualifiers : nullptr, decl.qualifiers);
  if (super != nullptr) {
    // Nearest ancestor first. For __Win32Provider this gives __Provider, then __SystemClass, the
    // second taken from the derivation of the resolved __Provider.
    out.derivation.push_back(super->name);
    out.derivation.insert(out.derivation.end(), super->derivation.begin(), super->derivation.end());
    for (const PropertyDef& p : super->properties) {
      PropertyDef inherited = p;
      // Merging with an empty own list filters the copied qualifiers, so those that do not
      // propagate are dropped even though the subclass says nothing about the property.
      inherited.qualifiers = MergeQualifiers(&p.qualifiers, QualifierList{});
      // A set origin names the class that introduced the property and must survive further levels.
      // It is empty only if `super` came without origins, and then `super` is taken as the
      // introducer.
      if (inherited.origin.empty()) {
        inherited.origin = super->name;
      }
      out.properties.push_back(std::move(inherited));
    }
    for (const MethodDef& m : super->methods) {
      MethodDef inherited = InheritMethod(m, nullptr);
      if (inherited.origin.empty()) {
        inherited.origin = super->name;
      }
      out.methods.push_back(std::move(inherited));
    }
  }
  for (const PropertyDef& p : decl.properties) {
    PropertyDef own = p;
    own.origin = decl.name;
    // Inherited properties are already in `out`, so a match means an override. It is written back
    // in place and keeps its position, while new properties follow the inherited ones.
    if (PropertyDef* existing = out.FindProperty(p.name)) {
      // An override keeps the introducing class as its origin, the inherited qualifiers that
      // propagate and the inherited default unless it gives its own.
      own.origin = existing->origin;
      own.qualifiers = MergeQualifiers(&existing->qualifiers, p.qualifiers);
      // Null counts as "no default given". An override of Pure without a default therefore keeps
      // true, and stating null does not clear an inherited value.
      if (own.defaultValue.IsNull()) {
        own.defaultValue = existing->defaultValue;
      }
      *existing = std::move(own);
    } else {
      out.properties.push_back(std::move(own));
    }
  }
  for (const MethodDef& m : decl.methods) {
    MethodDef own = m;
    own.origin = decl.name;
    bool replaced = false;
    for (MethodDef& existing : out.methods) {
      if (NameEquals(existing.name, m.name)) {
        // Replaces the copy made above, including its origin, so the origin has to be set again.
        // It is read from `existing` before the move overwrites that entry.
        own = InheritMethod(existing, &m);
        own.origin = existing.origin;
        existing = std::move(own);
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.methods.push_back(std::move(own));
    }
  }
  // The topmost class with keys, or the topmost singleton, stays the key class for everything
  // below it. __Provider has the key Name, so __Win32Provider gets __Provider here, and a subclass
  // that adds further keys does not change that.
  if (super != nullptr && !super->keyClass.empty()) {
    out.keyClass = super->keyClass;
  } else if (out.IsSingleton() || !out.KeyProperties().empty()) {
    out.keyClass = out.name;
  }
  return out;
}

}  // namespace platform::wmi::lang
