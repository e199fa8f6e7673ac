// Resolution of classes: a declaration merged over its superclass, the system classes, the
// compile order of a namespace's classes and the walk that resolves them once each.
#include "class_resolution.h"

#include <algorithm>
#include <set>
#include <utility>

#include "platform/text.h"
#include "platform/wmi/class_checks.h"
#include "platform/wmi/codec.h"

namespace platform::wmi::resolution {
namespace {

std::string Fold(std::string_view s) {
  return platform::FoldCase(s);
}

// --- System classes -------------------------------------------------------------------------

PropertyDef Prop(std::string name, CimType type, bool key = false, std::string refClass = "") {
  PropertyDef p;
  p.name = std::move(name);
  p.type = type;
  p.refClass = std::move(refClass);
  if (key)
    p.qualifiers.Set({"key", Value::Boolean(true), kDefaultFlavor});
  return p;
}

ClassDef System(std::string name, std::string super, std::vector<PropertyDef> props,
                bool abstract = false) {
  ClassDef c;
  c.name = std::move(name);
  c.superclass = std::move(super);
  c.properties = std::move(props);
  if (abstract) {
    c.qualifiers.Set(
        {"abstract", Value::Boolean(true), WBEM_FLAVOR_DONT_PROPAGATE | WBEM_FLAVOR_ORIGIN_SYSTEM});
  }
  return c;
}

std::vector<ClassDef> SystemDeclarations() {
  std::vector<ClassDef> out;
  out.push_back(System("__SystemClass", "", {}, true));
  out.push_back(System("__NAMESPACE", "__SystemClass", {Prop("Name", CIM_STRING, true)}));
  out.push_back(System("__PARAMETERS", "__SystemClass", {}));
  out.push_back(System("__Provider", "__SystemClass", {Prop("Name", CIM_STRING, true)}, true));
  out.push_back(System(
      "__Win32Provider", "__Provider",
      {Prop("CLSID", CIM_STRING), Prop("ClientLoadableCLSID", CIM_STRING),
       Prop("DefaultMachineName", CIM_STRING), Prop("HostingModel", CIM_STRING),
       Prop("Pure", CIM_BOOLEAN), Prop("PerUserInitialization", CIM_BOOLEAN),
       Prop("PerLocaleInitialization", CIM_BOOLEAN), Prop("InitializeAsAdminFirst", CIM_BOOLEAN),
       Prop("ImpersonationLevel", CIM_SINT32), Prop("InitializationReentrancy", CIM_SINT32),
       Prop("Concurrency", CIM_SINT32), Prop("UnloadTimeout", CIM_DATETIME)}));
  // Each kind of registration is keyed by its provider on its own: one provider has an
  // instance and a method registration side by side.
  out.push_back(System("__ProviderRegistration", "__SystemClass",
                       {Prop("provider", CIM_REFERENCE, false, "__Provider")}, true));
  const PropertyDef keyed_provider = Prop("provider", CIM_REFERENCE, true, "__Provider");
  out.push_back(
      System("__ObjectProviderRegistration", "__ProviderRegistration",
             {Prop("SupportsPut", CIM_BOOLEAN), Prop("SupportsGet", CIM_BOOLEAN),
              Prop("SupportsDelete", CIM_BOOLEAN), Prop("SupportsEnumeration", CIM_BOOLEAN),
              Prop("QuerySupportLevels", CIM_STRING | CIM_FLAG_ARRAY),
              Prop("InteractionType", CIM_SINT32)},
             true));
  out.push_back(
      System("__InstanceProviderRegistration", "__ObjectProviderRegistration", {keyed_provider}));
  out.push_back(
      System("__ClassProviderRegistration", "__ObjectProviderRegistration", {keyed_provider}));
  out.push_back(System("__MethodProviderRegistration", "__ProviderRegistration", {keyed_provider}));
  out.push_back(System("__EventProviderRegistration", "__ProviderRegistration",
                       {keyed_provider, Prop("EventQueryList", CIM_STRING | CIM_FLAG_ARRAY)}));
  // The qualifier declarations a MOF compile stores: the namespace keeps them for later
  // compiles. Value holds the default as MOF text.
  out.push_back(System("__QualifierDeclaration", "__SystemClass",
                       {Prop("Name", CIM_STRING, true), Prop("Type", CIM_UINT32),
                        Prop("Scope", CIM_STRING | CIM_FLAG_ARRAY), Prop("Flavor", CIM_SINT32),
                        Prop("Value", CIM_STRING)}));
  return out;
}

// --- Resolution -----------------------------------------------------------------------------

bool Propagates(const Qualifier& q) {
  if (NameEquals(q.name, "key"))
    return true;
  if (NameEquals(q.name, "abstract"))
    return false;
  return (q.flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS) != 0;
}

QualifierList Inherit(const QualifierList& base, const QualifierList& own) {
  QualifierList out;
  for (const Qualifier& q : base.items()) {
    if (!Propagates(q))
      continue;
    Qualifier copy = q;
    copy.flavor = (copy.flavor & ~WBEM_FLAVOR_MASK_ORIGIN) | WBEM_FLAVOR_ORIGIN_PROPAGATED;
    out.Set(std::move(copy));
  }
  for (const Qualifier& q : own.items()) {
    Qualifier copy = q;
    copy.flavor &= ~WBEM_FLAVOR_MASK_ORIGIN;
    out.Set(std::move(copy));
  }
  return out;
}

// The qualifiers of a method and of its parameters as a subclass has them: those of
// `inherited` that propagate under the method's own. Without `inherited` the method is the
// inherited one itself and keeps only what propagates.
void InheritMethod(MethodDef& m, const MethodDef* inherited) {
  const QualifierList none;
  auto param_of = [](const std::vector<PropertyDef>* list, std::string_view name) {
    const PropertyDef* found = nullptr;
    for (const PropertyDef& p : *list) {
      if (NameEquals(p.name, name))
        found = &p;
    }
    return found;
  };
  if (inherited == nullptr) {
    m.qualifiers = Inherit(m.qualifiers, none);
  } else {
    m.qualifiers = Inherit(inherited->qualifiers, m.qualifiers);
  }
  for (auto lists : {std::pair{&m.inParams, inherited ? &inherited->inParams : nullptr},
                     std::pair{&m.outParams, inherited ? &inherited->outParams : nullptr}}) {
    for (PropertyDef& p : *lists.first) {
      if (lists.second == nullptr) {
        p.qualifiers = Inherit(p.qualifiers, none);
      } else if (const PropertyDef* base_param = param_of(lists.second, p.name)) {
        p.qualifiers = Inherit(base_param->qualifiers, p.qualifiers);
      }
    }
  }
}

}  // namespace

// Merges a declaration over its resolved superclass (null for a root class).
std::shared_ptr<const ClassDef> Resolve(const ClassDef* base, const ClassDef& declared) {
  auto out = std::make_shared<ClassDef>();
  out->name = declared.name;
  out->superclass = declared.superclass;
  out->qualifiers = base ? Inherit(base->qualifiers, declared.qualifiers)
                         : Inherit(QualifierList(), declared.qualifiers);
  if (base) {
    out->derivation.reserve(base->derivation.size() + 1);
    out->derivation.push_back(base->name);
    out->derivation.insert(out->derivation.end(), base->derivation.begin(), base->derivation.end());
    out->properties = base->properties;
    for (PropertyDef& p : out->properties) {
      p.qualifiers = Inherit(p.qualifiers, {});
      p.ownDefault = false;
    }
    out->methods = base->methods;
    for (MethodDef& m : out->methods)
      InheritMethod(m, nullptr);
  }
  for (const PropertyDef& own : declared.properties) {
    if (PropertyDef* inherited = out->FindProperty(own.name)) {
      QualifierList merged = Inherit(inherited->qualifiers, own.qualifiers);
      inherited->qualifiers = std::move(merged);
      if (!own.defaultValue.IsNull()) {
        inherited->defaultValue = own.defaultValue;
        inherited->ownDefault = true;
      }
      // An override may narrow a reference to a subclass of the one it inherits.
      if (!own.refClass.empty())
        inherited->refClass = own.refClass;
    } else {
      PropertyDef p = own;
      p.origin = declared.name;
      p.qualifiers = Inherit(QualifierList(), own.qualifiers);
      out->properties.push_back(std::move(p));
    }
  }
  for (const MethodDef& own : declared.methods) {
    auto it = std::find_if(out->methods.begin(), out->methods.end(),
                           [&](const MethodDef& m) { return NameEquals(m.name, own.name); });
    if (it != out->methods.end()) {
      // An override keeps what propagates of the inherited method and its parameters.
      MethodDef merged = own;
      merged.origin = it->origin;
      InheritMethod(merged, &*it);
      *it = std::move(merged);
    } else {
      MethodDef m = own;
      m.origin = declared.name;
      out->methods.push_back(std::move(m));
    }
  }
  if (base && !base->keyClass.empty())
    out->keyClass = base->keyClass;
  else if (out->IsSingleton() || !out->KeyProperties().empty())
    out->keyClass = out->name;
  return out;
}

const SystemTable& Systems() {
  static const SystemTable table = [] {
    SystemTable t;
    for (const ClassDef& declared : SystemDeclarations()) {
      const ClassDef* base = nullptr;
      if (!declared.superclass.empty())
        base = t.byName.at(declared.superclass).get();
      auto resolved = Resolve(base, declared);
      t.byName[declared.name] = resolved;
      t.resolved.push_back(resolved);
    }
    return t;
  }();
  return table;
}

// The classes in an order a compile of their declarations can take: each after its superclass,
// and after the classes its inherited references name where that leaves an order at all (a
// ring of such references is broken at the first class by name whose superclass came). Apart
// from that the system classes come first, then the others, each by name.
std::vector<std::string> CompileOrder(
    const std::vector<std::string>& names,
    const std::function<CompileNeeds(const std::string&)>& needsOf) {
  const std::size_t n = names.size();
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i)
    index.emplace(Fold(names[i]), i);
  std::vector<std::size_t> superclass(n, n);       // n: none among the names
  std::vector<std::vector<std::size_t>> after(n);  // the classes waiting for each
  std::vector<std::size_t> waiting(n, 0);
  auto link = [&](std::size_t before, std::size_t cls) {
    after[before].push_back(cls);
    ++waiting[cls];
  };
  for (std::size_t i = 0; i < n; ++i) {
    CompileNeeds needs = needsOf(names[i]);
    std::set<std::size_t> seen;
    if (auto it = index.find(needs.superclass); it != index.end() && it->second != i) {
      superclass[i] = it->second;
      seen.insert(it->second);
      link(it->second, i);
    }
    for (const std::string& ref : needs.referenced) {
      if (auto it = index.find(ref);
          it != index.end() && it->second != i && seen.insert(it->second).second)
        link(it->second, i);
    }
  }
  using Rank = std::pair<bool, std::string>;  // not a system class, folded name
  auto rank = [&](std::size_t i) { return Rank{!IsSystemName(names[i]), Fold(names[i])}; };
  std::map<Rank, std::size_t> ready, left;
  for (std::size_t i = 0; i < n; ++i)
    (waiting[i] == 0 ? ready : left).emplace(rank(i), i);
  std::vector<bool> done(n, false);
  std::vector<std::string> out;
  out.reserve(n);
  while (out.size() < n) {
    std::size_t next = n;
    if (!ready.empty()) {
      next = ready.begin()->second;
      ready.erase(ready.begin());
    } else {
      // Only references wait on each other now: the first class whose superclass came goes.
      for (auto it = left.begin(); it != left.end(); ++it) {
        std::size_t i = it->second;
        if (superclass[i] == n || done[superclass[i]]) {
          next = i;
          break;
        }
      }
      if (next == n)
        next = left.begin()->second;  // not reached: superclasses form no ring
    }
    left.erase(rank(next));
    done[next] = true;
    out.push_back(names[next]);
    for (std::size_t cls : after[next]) {
      if (!done[cls] && --waiting[cls] == 0 && left.erase(rank(cls)) != 0)
        ready.emplace(rank(cls), cls);
    }
  }
  return out;
}

// --- The walk over a namespace ----------------------------------------------------------------

namespace {

// A reference property of a resolved class, as far as the order needs it: folded names.
struct Reference {
  std::string property;
  std::string refClass;
  std::string origin;
};

// The references of each class of `entries`' stored declarations as their resolutions would
// have them, computed from the declarations alone, parents before children.
class ReferenceTable {
 public:
  explicit ReferenceTable(const std::unordered_map<std::string, const StoredClass*>& stored)
      : stored_(stored) {}

  const std::vector<Reference>& Of(const std::string& fname) {
    if (auto it = done_.find(fname); it != done_.end())
      return it->second;
    // The chain up to a class already done (or a root), then down again.
    std::vector<std::string> chain;
    std::set<std::string> seen;
    std::string next = fname;
    while (!next.empty() && done_.count(next) == 0 && seen.insert(next).second) {
      chain.push_back(next);
      auto sys = Systems().byName.find(next);
      auto it = stored_.find(next);
      if (sys != Systems().byName.end() || it == stored_.end())
        break;
      next = it->second->fsuper;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      done_[*it] = Build(*it);
    return done_[fname];
  }

 private:
  std::vector<Reference> Build(const std::string& fname) {
    std::vector<Reference> refs;
    if (auto sys = Systems().byName.find(fname); sys != Systems().byName.end()) {
      for (const PropertyDef& p : sys->second->properties) {
        if (p.type == CIM_REFERENCE)
          refs.push_back({Fold(p.name), Fold(p.refClass), Fold(p.origin)});
      }
      return refs;
    }
    auto it = stored_.find(fname);
    if (it == stored_.end())
      return refs;
    ClassDef declared;
    Reader r(it->second->data);
    if (!r.Class(&declared))
      return refs;
    if (!it->second->fsuper.empty()) {
      if (auto parent = done_.find(it->second->fsuper); parent != done_.end())
        refs = parent->second;
    }
    for (const PropertyDef& own : declared.properties) {
      const std::string property = Fold(own.name);
      auto inherited = std::find_if(refs.begin(), refs.end(),
                                    [&](const Reference& r) { return r.property == property; });
      if (inherited != refs.end()) {
        if (!own.refClass.empty())
          inherited->refClass = Fold(own.refClass);
      } else if (own.type == CIM_REFERENCE) {
        refs.push_back({property, Fold(own.refClass), fname});
      }
    }
    return refs;
  }

  const std::unordered_map<std::string, const StoredClass*>& stored_;
  std::unordered_map<std::string, std::vector<Reference>> done_;
};

}  // namespace

ClassWalk::ClassWalk(std::vector<StoredClass> stored, const std::string& fsuper, bool deep,
                     bool withSystem)
    : stored_(std::move(stored)) {
  // Every class of the namespace, by folded name: a stored one named like a system class is
  // the system class.
  std::unordered_map<std::string, const StoredClass*> byName;
  for (const StoredClass& s : stored_) {
    if (Systems().byName.count(s.fname) == 0)
      byName.emplace(s.fname, &s);
  }
  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const auto& [fname, s] : byName)
    children[s->fsuper].push_back(fname);
  for (const auto& sys : Systems().resolved)
    children[Fold(sys->superclass)].push_back(Fold(sys->name));

  // Which classes the walk gives.
  std::vector<std::string> wanted;
  auto is_system = [](const std::string& fname) { return Systems().byName.count(fname) != 0; };
  if (deep && fsuper.empty()) {
    for (const auto& [fname, s] : byName)
      wanted.push_back(fname);
    if (withSystem) {
      for (const auto& sys : Systems().resolved)
        wanted.push_back(Fold(sys->name));
    }
  } else if (deep) {
    std::set<std::string> seen{fsuper};
    std::vector<std::string> below{fsuper};
    for (std::size_t i = 0; i < below.size(); ++i) {
      for (const std::string& child : children[below[i]]) {
        if (seen.insert(child).second)
          below.push_back(child);
      }
    }
    for (std::size_t i = 1; i < below.size(); ++i) {
      if (withSystem || !is_system(below[i]))
        wanted.push_back(below[i]);
    }
  } else {
    for (const std::string& child : children[fsuper]) {
      if (withSystem || !is_system(child))
        wanted.push_back(child);
    }
  }
  for (const std::string& fname : wanted) {
    Entry e;
    if (auto sys = Systems().byName.find(fname); sys != Systems().byName.end())
      e.system = sys->second;
    else
      e.stored = byName.at(fname);
    entries_.emplace(fname, std::move(e));
  }
  for (auto& [fname, e] : entries_) {
    if (auto parent = entries_.find(SuperOf(e)); parent != entries_.end() && parent->first != fname)
      ++parent->second.subclasses;
  }

  std::vector<std::string> names;
  names.reserve(entries_.size());
  std::unordered_map<std::string, std::string> fnameOf;
  for (const auto& [fname, e] : entries_) {
    names.push_back(e.system ? e.system->name : e.stored->name);
    fnameOf.emplace(names.back(), fname);
  }
  ReferenceTable references(byName);
  names = CompileOrder(names, [&](const std::string& name) {
    const std::string& fname = fnameOf.at(name);
    const Entry& e = entries_.at(fname);
    CompileNeeds needs;
    needs.superclass = SuperOf(e);
    for (const Reference& r : references.Of(fname)) {
      if (!r.refClass.empty() && r.origin != fname)
        needs.referenced.push_back(r.refClass);
    }
    return needs;
  });
  order_.reserve(names.size());
  for (const std::string& name : names)
    order_.push_back(fnameOf.at(name));
}

const std::string& ClassWalk::SuperOf(const Entry& e) const {
  static const std::string kNone;
  if (e.stored != nullptr)
    return e.stored->fsuper;
  static const std::map<std::string, std::string> supers = [] {
    std::map<std::string, std::string> out;
    for (const auto& sys : Systems().resolved)
      out.emplace(Fold(sys->name), Fold(sys->superclass));
    return out;
  }();
  auto it = supers.find(Fold(e.system->name));
  return it != supers.end() ? it->second : kNone;
}

std::vector<std::string> ClassWalk::Names() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const std::string& fname : order_) {
    const Entry& e = entries_.at(fname);
    out.push_back(e.system ? e.system->name : e.stored->name);
  }
  return out;
}

std::vector<std::string> ClassWalk::OutsideBases() const {
  std::set<std::string> out;
  for (const auto& [fname, e] : entries_) {
    const std::string& super = SuperOf(e);
    if (!super.empty() && entries_.count(super) == 0 && Systems().byName.count(super) == 0)
      out.insert(super);
  }
  return {out.begin(), out.end()};
}

std::size_t ClassWalk::StoredBytes() const {
  std::size_t n = 0;
  for (const StoredClass& s : stored_)
    n += s.data.size() + s.name.size() + s.fname.size() + s.fsuper.size();
  return n;
}

bool ClassWalk::Run(const std::unordered_map<std::string, std::shared_ptr<const ClassDef>>& outside,
                    std::size_t maxDepth,
                    const std::function<bool(const std::shared_ptr<const ClassDef>&)>& each) {
  // Resolutions of the walk's classes that a subclass still to come derives from.
  std::unordered_map<std::string, std::shared_ptr<const ClassDef>> held;
  for (const std::string& fname : order_) {
    Entry& e = entries_.at(fname);
    std::shared_ptr<const ClassDef> resolved = e.system;
    const std::string& super = SuperOf(e);
    auto parent = entries_.find(super);
    if (!resolved) {
      ClassDef declared;
      Reader r(e.stored->data);
      std::shared_ptr<const ClassDef> base;
      bool known = super.empty();
      if (!known) {
        if (auto h = held.find(super); h != held.end()) {
          base = h->second;
        } else if (auto sys = Systems().byName.find(super); sys != Systems().byName.end()) {
          base = sys->second;
        } else if (auto o = outside.find(super); o != outside.end()) {
          base = o->second;
        }
        known = base != nullptr;
      }
      if (known && r.Class(&declared)) {
        resolved = Resolve(base.get(), declared);
        if (resolved->derivation.size() + 1 > maxDepth)
          resolved.reset();
      }
    }
    // The superclass is let go once its last subclass of the walk has come.
    if (parent != entries_.end() && parent->first != fname && --parent->second.subclasses == 0)
      held.erase(super);
    if (!resolved)
      continue;
    if (e.subclasses > 0)
      held.emplace(fname, resolved);
    if (!each(resolved))
      return false;
  }
  return true;
}

}  // namespace platform::wmi::resolution
