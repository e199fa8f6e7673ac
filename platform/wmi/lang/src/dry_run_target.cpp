// The dry-run target of the compiler's check mode.
#include "dry_run_target.h"

#include "platform/text.h"
#include "platform/wmi/class_checks.h"
#include "platform/wmi/lang/object_path.h"
#include "platform/wmi/status.h"
#include "text_util.h"

namespace platform::wmi::lang::detail {

// Plays through the storing phase using one Overlay per namespace laid over `existing_`, from
// which it only reads. Resolve is the centre: it looks a class up among this compile's
// declarations and deletions first, then in the built-ins or the existing target, and the checks
// see classes through it. The put methods record a change after their checks have passed, so a
// refused statement does not affect later ones. Names are folded before they serve as keys, and an
// overlay without entries means that nothing has changed there.
DryRunMofTarget::Overlay& DryRunMofTarget::OverlayOf(std::string_view nameSpace) {
  // Adds an empty overlay on first use. References into a std::map survive later insertions, so
  // callers can hold one while Resolve runs.
  return overlays_[platform::FoldCase(nameSpace)];
}

bool DryRunMofTarget::NamespaceExists(std::string_view nameSpace) {
  const std::string key = platform::FoldCase(nameSpace);
  // Must come before the cache. CreateNamespace asks about a child first, which caches false for
  // it, and the `created` mark then overrides that stale answer.
  if (auto it = overlays_.find(key); it != overlays_.end() && it->second.created) {
    return true;
  }
  auto known = known_namespaces_.find(key);
  if (known == known_namespaces_.end()) {
    // Existence is probed by asking for the __NAMESPACE class there. Negative answers are cached
    // too, so `existing_` is asked once per namespace.
    known = known_namespaces_.emplace(key, existing_.GetClass(nameSpace, "__NAMESPACE") != nullptr)
                .first;
  }
  return known->second;
}

std::shared_ptr<const ClassDef> DryRunMofTarget::Resolve(std::string_view nameSpace,
                                                         std::string_view className,
                                                         std::size_t depth) {
  // Bounds the recursion through superclasses, so a cycle among the declarations ends in nullptr
  // instead of running on.
  if (depth > kMaxClassDepth) {
    return nullptr;
  }
  Overlay& overlay = OverlayOf(nameSpace);
  const std::string key = platform::FoldCase(className);
  // The overlay holds plain declarations, so the superclass is resolved again on each lookup.
  // Redeclaring a superclass thereby shows in its subclasses at once.
  if (auto it = overlay.declared.find(key); it != overlay.declared.end()) {
    const ClassDef& declared = it->second;
    std::shared_ptr<const ClassDef> super;
    if (!declared.superclass.empty()) {
      super = Resolve(nameSpace, declared.superclass, depth + 1);
      // A class whose superclass is gone counts as gone too. DeleteClass can therefore leave the
      // entries of subclasses alone.
      if (!super) {
        return nullptr;
      }
    }
    return std::make_shared<ClassDef>(ResolveClassDef(super.get(), declared));
  }
  if (overlay.deleted.count(key) != 0) {
    return nullptr;
  }
  // In a namespace made by this compile `existing_` has nothing to offer, so apart from the
  // declared classes just the built-in ones are there. Their table entries are plain declarations
  // and have to be merged up to the root.
  if (overlay.created) {
    const ClassDef* builtin = FindSystemClassDefinition(className);
    if (builtin == nullptr) {
      return nullptr;
    }
    std::shared_ptr<const ClassDef> super;
    if (!builtin->superclass.empty()) {
      super = Resolve(nameSpace, builtin->superclass, depth + 1);
    }
    return std::make_shared<ClassDef>(ResolveClassDef(super.get(), *builtin));
  }
  auto existing = existing_.GetClass(nameSpace, className);
  if (existing) {
    // A class whose superclass this compile deleted went with it.
    for (const std::string& ancestor : existing->derivation) {
      if (overlay.deleted.count(platform::FoldCase(ancestor)) != 0 &&
          overlay.declared.count(platform::FoldCase(ancestor)) == 0) {
        return nullptr;
      }
    }
  }
  return existing;
}

std::shared_ptr<const ClassDef> DryRunMofTarget::GetClass(std::string_view nameSpace,
                                                          std::string_view className) {
  return NamespaceExists(nameSpace) ? Resolve(nameSpace, className, 0) : nullptr;
}

HRESULT DryRunMofTarget::CreateNamespace(std::string_view parent, std::string_view name) {
  if (!NamespaceExists(parent)) {
    return kWbemInvalidNamespace;
  }
  const std::string child = std::string(parent) + "\\" + std::string(name);
  // An existing namespace must not be marked as created, as that would hide the classes it already
  // has.
  if (!NamespaceExists(child)) {
    OverlayOf(child).created = true;
  }
  return kWbemNoError;
}

// The answers of the repository to the same class.
HRESULT DryRunMofTarget::PutClass(std::string_view nameSpace, const ClassDef& classDef,
                                  LONG flags) {
  if (!NamespaceExists(nameSpace)) {
    return kWbemInvalidNamespace;
  }
  if (const HRESULT hr = CheckClassDeclaration(classDef); FAILED(hr)) {
    return hr;
  }
  // Holds the class as it was before this statement; it is compared with `after` further down.
  const std::shared_ptr<const ClassDef> before = GetClass(nameSpace, classDef.name);
  const bool exists = before != nullptr;
  if (exists && (flags & kPutCreateOnly) != 0) {
    return kWbemAlreadyExists;
  }
  if (!exists && (flags & kPutUpdateOnly) != 0) {
    return kWbemNotFound;
  }
  std::shared_ptr<const ClassDef> base;
  if (!classDef.superclass.empty()) {
    base = GetClass(nameSpace, classDef.superclass);
    if (!base) {
      return kWbemInvalidSuperclass;
    }
    // The 2 stands for the base and the new class. A base directly under a root class has a
    // derivation of size 1, so the new chain is 3 classes long.
    if (base->derivation.size() + 2 > kMaxClassDepth) {
      return WBEM_E_QUOTA_VIOLATION;
    }
    if (NameEquals(base->name, classDef.name)) {
      return WBEM_E_CIRCULAR_REFERENCE;
    }
    // If C derives from B and B from A, declaring A under C finds A in C's derivation. The test
    // above covers a class that names itself as superclass.
    for (const std::string& ancestor : base->derivation) {
      if (NameEquals(ancestor, classDef.name)) {
        return WBEM_E_CIRCULAR_REFERENCE;
      }
    }
    // Looks classes up through GetClass, so those declared earlier in this compile count. An
    // unknown class derives from nothing.
    auto derives = [&](std::string_view name, std::string_view ancestor) {
      auto cls = GetClass(nameSpace, name);
      return cls && ClassIsA(*cls, ancestor);
    };
    if (const HRESULT hr = CheckOverrides(*base, classDef, derives); FAILED(hr)) {
      return hr;
    }
  }
  // The class as it would become, worked out before anything is recorded because the key and
  // compatibility checks below need it.
  const ClassDef after = ResolveClassDef(base.get(), classDef);
  if (const HRESULT hr = CheckKeys(base.get(), classDef, after); FAILED(hr)) {
    return hr;
  }
  // New classes, and changes that leave stored instances valid, skip the whole block.
  if (exists && !ChangeKeepsInstances(*before, after)) {
    // What the store refuses, in its order.
    std::vector<std::shared_ptr<const ClassDef>> subclasses;
    bool instances = false;
    ClassInUse(nameSpace, classDef.name, &subclasses, &instances);
    const bool force = (flags & kPutUpdateForceMode) != 0;
    const bool safe = (flags & kPutUpdateSafeMode) != 0;
    // Without a mode flag one subclass is enough to refuse. Safe mode and force mode go on to test
    // each subclass, and force mode alone also gets past instances of the class.
    if (!subclasses.empty() && !force && !safe) {
      return WBEM_E_CLASS_HAS_CHILDREN;
    }
    if (instances && !force) {
      return WBEM_E_CLASS_HAS_INSTANCES;
    }
    for (const auto& sub : subclasses) {
      if (SubclassFitsChange(*sub, *before, after)) {
        continue;
      }
      if (!force) {
        return WBEM_E_CLASS_HAS_CHILDREN;
      }
      // Force mode takes a subclass that no longer fits away only while nothing is stored of it.
      std::vector<std::shared_ptr<const ClassDef>> below;
      bool held = false;
      // Just `held` matters here; `below` is passed because ClassInUse fills both.
      ClassInUse(nameSpace, sub->name, &below, &held);
      if (held) {
        return WBEM_E_CLASS_HAS_INSTANCES;
      }
    }
  }
  Overlay& overlay = OverlayOf(nameSpace);
  // Stores the declaration as given and not `after`, so that Resolve can merge it with whatever
  // the superclass is by then.
  overlay.declared[platform::FoldCase(classDef.name)] = classDef;
  overlay.deleted.erase(platform::FoldCase(classDef.name));
  return kWbemNoError;
}

// The answers of wmid to the same instance, short of what only a provider can tell.
HRESULT DryRunMofTarget::PutInstance(std::string_view nameSpace, const Instance& instance,
                                     LONG flags) {
  if (!NamespaceExists(nameSpace)) {
    return kWbemInvalidNamespace;
  }
  auto cls = GetClass(nameSpace, instance.className);
  if (!cls) {
    return kWbemInvalidClass;
  }
  if (cls->IsAbstract()) {
    return WBEM_E_INVALID_OPERATION;
  }
  // No path can be formed when a key has no value, hence the answer about an illegal null.
  auto path = MakeInstancePath(instance, *cls);
  if (!path) {
    return kWbemIllegalNull;
  }
  if (const HRESULT keys = CheckKeyValues(*cls, instance); FAILED(keys)) {
    return keys;
  }
  // Instances of a dynamic class belong to its provider, so none is recorded and ClassInUse does
  // not count them.
  if (cls->IsDynamic()) {
    return kWbemNoError;
  }
  // The class name goes in front so that ClassInUse can cut the entry at the first ':' and resolve
  // the class. Folding makes paths that differ in case one entry.
  const std::string key = platform::FoldCase(cls->name) + ":" + FoldText(FormatRelPath(*path));
  Overlay& overlay = OverlayOf(nameSpace);
  const bool again = overlay.instances.count(key) != 0;
  if (again && (flags & kPutCreateOnly) != 0) {
    return kWbemAlreadyExists;
  }
  overlay.instances.insert(key);
  return kWbemNoError;
}

HRESULT DryRunMofTarget::DeleteClass(std::string_view nameSpace, std::string_view className) {
  if (!NamespaceExists(nameSpace)) {
    return kWbemInvalidNamespace;
  }
  // System names are settled here and do not reach the overlay: a built-in class cannot be
  // deleted, and an unknown one is not found.
  if (IsSystemName(className)) {
    return FindSystemClassDefinition(className) != nullptr ? WBEM_E_INVALID_OPERATION
                                                           : kWbemNotFound;
  }
  if (!GetClass(nameSpace, className)) {
    return kWbemNotFound;
  }
  Overlay& overlay = OverlayOf(nameSpace);
  // Both steps are needed. Erasing the declaration alone would let the version in `existing_` show
  // through again.
  overlay.declared.erase(platform::FoldCase(className));
  overlay.deleted.insert(platform::FoldCase(className));
  return kWbemNoError;
}

// What this compile put so far, and what was there before it, as the compile left it.
void DryRunMofTarget::ClassInUse(std::string_view nameSpace, std::string_view className,
                                 std::vector<std::shared_ptr<const ClassDef>>* subclasses,
                                 bool* instances) {
  subclasses->clear();
  *instances = false;
  Overlay& overlay = OverlayOf(nameSpace);
  const std::string name = platform::FoldCase(className);
  // Keys already reported, so a class that this compile redeclared is not listed a second time
  // from `existing_`.
  std::set<std::string> seen;
  for (const auto& [key, declared] : overlay.declared) {
    // The class itself is left out, as it is not its own subclass. Declarations that no longer
    // resolve are passed over.
    auto cls = key == name ? nullptr : Resolve(nameSpace, declared.name, 0);
    if (cls && ClassIsA(*cls, className) && seen.insert(key).second) {
      subclasses->push_back(std::move(cls));
    }
  }
  for (const std::string& entry : overlay.instances) {
    // An instance of a subclass counts for its base as well. If its class has been deleted,
    // Resolve gives nullptr and the instance no longer counts.
    auto cls = Resolve(nameSpace, entry.substr(0, entry.find(':')), 0);
    *instances = *instances || (cls && ClassIsA(*cls, className));
  }
  // `existing_` is asked only if the namespace was there before and has the class; otherwise the
  // overlay holds the whole answer.
  if (!overlay.created && existing_.GetClass(nameSpace, className) != nullptr) {
    std::vector<std::shared_ptr<const ClassDef>> existing;
    bool existing_instances = false;
    existing_.ClassInUse(nameSpace, className, &existing, &existing_instances);
    for (auto& cls : existing) {
      // One this compile declared again or deleted is what the compile left of it.
      const std::string key = platform::FoldCase(cls->name);
      if (seen.insert(key).second && overlay.deleted.count(key) == 0) {
        subclasses->push_back(std::move(cls));
      }
    }
    *instances = *instances || existing_instances;
  }
}

// The compile reads the declarations before it stores any: only those that exist count.
std::vector<Instance> DryRunMofTarget::QualifierDeclarations(std::string_view nameSpace) {
  // Uses find rather than OverlayOf, so that reading does not add an overlay. A namespace made by
  // this compile has no earlier declarations to return.
  auto it = overlays_.find(platform::FoldCase(nameSpace));
  if (it != overlays_.end() && it->second.created) {
    return {};
  }
  return existing_.QualifierDeclarations(nameSpace);
}

}  // namespace platform::wmi::lang::detail
