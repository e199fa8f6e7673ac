// A target that stores nothing: it reads what exists from another target, keeps what a compile
// would store in memory so that later statements of the compile see earlier ones, and answers
// each step as the store would. The check mode of the compiler runs its storing phase on it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/wmi/lang/mof.h"

namespace platform::wmi::lang::detail {

class DryRunMofTarget : public MofTarget {
 public:
  explicit DryRunMofTarget(MofTarget& existing) : existing_(existing) {}

  std::shared_ptr<const ClassDef> GetClass(std::string_view nameSpace,
                                           std::string_view className) override;
  HRESULT CreateNamespace(std::string_view parent, std::string_view name) override;
  HRESULT PutClass(std::string_view nameSpace, const ClassDef& classDef, LONG flags) override;
  HRESULT PutInstance(std::string_view nameSpace, const Instance& instance, LONG flags) override;
  HRESULT DeleteClass(std::string_view nameSpace, std::string_view className) override;
  std::vector<Instance> QualifierDeclarations(std::string_view nameSpace) override;
  void ClassInUse(std::string_view nameSpace, std::string_view className,
                  std::vector<std::shared_ptr<const ClassDef>>* subclasses,
                  bool* instances) override;

 private:
  // What the compile changed in one namespace (names and paths folded).
  struct Overlay {
    bool created = false;  // made by this compile: nothing in it comes from `existing_`
    std::map<std::string, ClassDef> declared;
    std::set<std::string> deleted;
    std::set<std::string> instances;  // class ":" relative path
  };

  bool NamespaceExists(std::string_view nameSpace);
  Overlay& OverlayOf(std::string_view nameSpace);
  std::shared_ptr<const ClassDef> Resolve(std::string_view nameSpace, std::string_view className,
                                          std::size_t depth);

  MofTarget& existing_;
  std::map<std::string, Overlay> overlays_;  // by folded namespace
  std::map<std::string, bool> known_namespaces_;
};

}  // namespace platform::wmi::lang::detail
