// A MOF target in memory: namespaces, class declarations and static instances.
#include <map>
#include <utility>

#include "platform/text.h"
#include "platform/wmi/lang/mof.h"
#include "platform/wmi/lang/object_path.h"
#include "text_util.h"

namespace platform::wmi::lang {

// Keeps everything in maps keyed by folded names: namespaces, and in each its class declarations,
// their order and the instances per class. Classes are stored as declared and merged with their
// superclasses on each read by State::Resolve, so replacing a superclass shows in its subclasses
// at once. GetClass returns the merged form, Declaration the stored one. The built-in classes can
// be resolved in any namespace without being stored there.
struct MemoryMofTarget::State {
  struct Namespace {
    std::map<std::string, std::shared_ptr<const ClassDef>> classes;
    // Class names spelled as first declared, in that order; redeclaring a class does not move it.
    // Built-in names are kept out even when a declaration for one is stored.
    std::vector<std::string> order;
    // class (folded) -> instances in the order first stored, with their folded path
    std::map<std::string, std::vector<std::pair<std::string, Instance>>> instances;
  };
  std::map<std::string, Namespace> namespaces;

  Namespace* Find(std::string_view ns) {
    auto it = namespaces.find(platform::FoldCase(ns));
    return it == namespaces.end() ? nullptr : &it->second;
  }
  const Namespace* Find(std::string_view ns) const {
    auto it = namespaces.find(platform::FoldCase(ns));
    return it == namespaces.end() ? nullptr : &it->second;
  }

  // A stored declaration takes precedence over the built-in one of the same name. The pointer is
  // borrowed and ends its life when that class is replaced or deleted.
  const ClassDef* Raw(const Namespace& ns, std::string_view name) const {
    auto it = ns.classes.find(platform::FoldCase(name));
    if (it != ns.classes.end()) {
      return it->second.get();
    }
    return FindSystemClassDefinition(name);
  }

  // The declarations from `name` up to its root, then merged from the top; nullptr for a
  // missing class or superclass, a cycle or a chain deeper than the repository takes.
  std::shared_ptr<const ClassDef> Resolve(const Namespace& ns, std::string_view name) const {
    std::vector<const ClassDef*> chain;
    std::string next(name);
    while (!next.empty()) {
      const ClassDef* raw = Raw(ns, next);
      // The length test also ends cycles: with A under B and B under A the chain grows to the
      // limit and the lookup gives up.
      if (raw == nullptr || chain.size() >= kMaxClassDepth) {
        return nullptr;
      }
      chain.push_back(raw);
      next = raw->superclass;
    }
    std::shared_ptr<const ClassDef> resolved;
    // Runs from the root down because ResolveClassDef needs a resolved superclass. For the chain
    // C, B, A it resolves A with nullptr, then B on A, then C on B. An empty name leaves the chain
    // empty and the result nullptr.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      resolved = std::make_shared<ClassDef>(ResolveClassDef(resolved.get(), **it));
    }
    return resolved;
  }

  // Compares names along the chain without merging. A class derives from itself here, which
  // DeleteClass relies on, and the depth bound ends a cycle with false.
  bool DerivesFrom(const Namespace& ns, std::string_view name, std::string_view base) const {
    std::string current(name);
    for (std::size_t depth = 0; depth < kMaxClassDepth && !current.empty(); ++depth) {
      if (NameEquals(current, base)) {
        return true;
      }
      const ClassDef* raw = Raw(ns, current);
      if (raw == nullptr) {
        return false;
      }
      current = raw->superclass;
    }
    return false;
  }
};

// Both namespaces exist from the start: CreateNamespace needs an existing parent, so "root" is
// what other namespaces grow from.
MemoryMofTarget::MemoryMofTarget() : state_(std::make_unique<State>()) {
  state_->namespaces.emplace("root", State::Namespace{});
  state_->namespaces.emplace(platform::FoldCase(kDefaultMofNamespace), State::Namespace{});
}

MemoryMofTarget::~MemoryMofTarget() = default;

std::shared_ptr<const ClassDef> MemoryMofTarget::GetClass(std::string_view nameSpace,
                                                          std::string_view className) {
  const State::Namespace* ns = state_->Find(nameSpace);
  return ns == nullptr ? nullptr : state_->Resolve(*ns, className);
}

HRESULT MemoryMofTarget::CreateNamespace(std::string_view parent, std::string_view name) {
  if (state_->Find(parent) == nullptr) {
    return kWbemInvalidNamespace;
  }
  const std::string child = std::string(parent) + "\\" + std::string(name);
  // try_emplace leaves a namespace that already exists untouched, contents included, and the call
  // still succeeds.
  state_->namespaces.try_emplace(platform::FoldCase(child));
  return kWbemNoError;
}

HRESULT MemoryMofTarget::PutClass(std::string_view nameSpace, const ClassDef& classDef,
                                  LONG flags) {
  State::Namespace* ns = state_->Find(nameSpace);
  if (ns == nullptr) {
    return kWbemInvalidNamespace;
  }
  // Resolving the superclass, not just finding it, also refuses one whose own chain is broken or
  // too deep.
  if (!classDef.superclass.empty() && !state_->Resolve(*ns, classDef.superclass)) {
    return kWbemInvalidSuperclass;
  }
  const std::string key = platform::FoldCase(classDef.name);
  // Counts stored classes alone. A built-in that was not stored does not exist in this sense, so
  // create-only accepts a declaration for it.
  const bool exists = ns->classes.count(key) != 0;
  if (exists && (flags & kPutCreateOnly) != 0) {
    return kWbemAlreadyExists;
  }
  if (!exists && (flags & kPutUpdateOnly) != 0) {
    return kWbemNotFound;
  }
  if (!exists && FindSystemClassDefinition(classDef.name) == nullptr) {
    ns->order.push_back(classDef.name);
  }
  // Puts a new object in place instead of changing the old one, so a caller still holding the
  // earlier declaration keeps it unchanged.
  ns->classes[key] = std::make_shared<ClassDef>(classDef);
  return kWbemNoError;
}

HRESULT MemoryMofTarget::PutInstance(std::string_view nameSpace, const Instance& instance,
                                     LONG flags) {
  State::Namespace* ns = state_->Find(nameSpace);
  if (ns == nullptr) {
    return kWbemInvalidNamespace;
  }
  auto cls = state_->Resolve(*ns, instance.className);
  if (!cls) {
    return kWbemInvalidClass;
  }
  if (cls->IsAbstract()) {
    return kWbemInvalidClass;
  }
  auto path = MakeInstancePath(instance, *cls);
  if (!path) {
    return kWbemIllegalNull;
  }
  // Folded, so paths that differ only in case name the same instance.
  const std::string key = FoldText(FormatRelPath(*path));
  // Instances are filed under their exact class, and those of a subclass have a bucket of their
  // own.
  auto& bucket = ns->instances[platform::FoldCase(cls->name)];
  for (auto& entry : bucket) {
    if (entry.first == key) {
      if ((flags & kPutCreateOnly) != 0) {
        return kWbemAlreadyExists;
      }
      // Replaced in place, so an updated instance keeps its position in the stored order.
      entry.second = instance;
      return kWbemNoError;
    }
  }
  // Can be decided only after the scan has found no match. An empty bucket left behind reads the
  // same as none.
  if ((flags & kPutUpdateOnly) != 0) {
    return kWbemNotFound;
  }
  bucket.emplace_back(key, instance);
  return kWbemNoError;
}

HRESULT MemoryMofTarget::DeleteClass(std::string_view nameSpace, std::string_view className) {
  State::Namespace* ns = state_->Find(nameSpace);
  if (ns == nullptr) {
    return kWbemInvalidNamespace;
  }
  // Built-in classes that were not stored are not in the map, so deleting one ends here.
  if (ns->classes.count(platform::FoldCase(className)) == 0) {
    return kWbemNotFound;
  }
  // The class goes with its subclasses and all their instances.
  std::vector<std::string> doomed;
  // Collected first and erased afterwards, because DerivesFrom needs the chains intact. With C
  // under B under A, erasing B early would cut C off from A and leave C behind.
  for (const auto& [key, cls] : ns->classes) {
    if (state_->DerivesFrom(*ns, cls->name, className)) {
      doomed.push_back(key);
    }
  }
  for (const std::string& key : doomed) {
    ns->classes.erase(key);
    ns->instances.erase(key);
  }
  // Keeps the order of the remaining names and drops those whose class was just erased.
  std::vector<std::string> order;
  for (const std::string& name : ns->order) {
    if (ns->classes.count(platform::FoldCase(name)) != 0) {
      order.push_back(name);
    }
  }
  ns->order = std::move(order);
  return kWbemNoError;
}

std::vector<Instance> MemoryMofTarget::QualifierDeclarations(std::string_view nameSpace) {
  return Instances(nameSpace, kQualifierDeclarationClass);
}

bool MemoryMofTarget::HasNamespace(std::string_view nameSpace) const {
  return state_->Find(nameSpace) != nullptr;
}

// Returns the declaration as it was put, without inherited members. Unlike GetClass it does not
// fall back to the built-in classes.
std::shared_ptr<const ClassDef> MemoryMofTarget::Declaration(std::string_view nameSpace,
                                                             std::string_view className) const {
  const State::Namespace* ns = state_->Find(nameSpace);
  if (ns == nullptr) {
    return nullptr;
  }
  auto it = ns->classes.find(platform::FoldCase(className));
  return it == ns->classes.end() ? nullptr : it->second;
}

std::vector<std::string> MemoryMofTarget::ClassNames(std::string_view nameSpace) const {
  const State::Namespace* ns = state_->Find(nameSpace);
  return ns == nullptr ? std::vector<std::string>{} : ns->order;
}

// Returns copies, in the order first stored, of instances of exactly this class. An unknown
// namespace or class gives an empty list.
std::vector<Instance> MemoryMofTarget::Instances(std::string_view nameSpace,
                                                 std::string_view className) const {
  std::vector<Instance> out;
  const State::Namespace* ns = state_->Find(nameSpace);
  if (ns == nullptr) {
    return out;
  }
  auto it = ns->instances.find(platform::FoldCase(className));
  if (it != ns->instances.end()) {
    for (const auto& entry : it->second) {
      out.push_back(entry.second);
    }
  }
  return out;
}

}  // namespace platform::wmi::lang
