// The building step of a MOF compile: declarations against their classes into operations.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mof_ast.h"
#include "mof_parser.h"
#include "platform/wmi/lang/mof.h"

namespace platform::wmi::lang::detail {

class MofBuilder {
 public:
  explicit MofBuilder(MofTarget& target) : target_(target) {}

  // Operations in file order; a system class the target lacks is put before the first
  // operation that needs it. False with `failure` filled (phase 2).
  bool Build(const std::vector<MofDecl>& decls, std::vector<MofOperation>& ops,
             MofFailure& failure);

 private:
  struct ClassEntry {
    std::shared_ptr<const ClassDef> resolved;
    bool system = false;  // a built-in system class the target does not have
  };
  struct AliasEntry {
    std::size_t decl = 0;
    bool busy = false;
    bool done = false;
    std::string nameSpace;
    std::string relPath;
  };

  static std::string Key(const std::string& nameSpace, const std::string& name);

  bool Fail(HRESULT hr, std::string message, const MofDecl& decl, int line = 0);
  std::shared_ptr<const ClassDef> ResolveClass(const std::string& nameSpace,
                                               const std::string& name, std::size_t user);
  void NeedSystemClass(const std::string& nameSpace, const std::string& name, std::size_t user);
  bool BuildClass(std::size_t index);
  bool BuildInstance(std::size_t index);
  bool InstanceFrom(const MofInstanceNode& node, const std::string& nameSpace, bool keys_only,
                    bool embedded, std::size_t index, Instance& out,
                    std::shared_ptr<const ClassDef>& cls);
  bool ValueFrom(const MofValueNode& node, CimType type, const std::string& nameSpace,
                 std::size_t index, const std::string& what, Value& out);
  bool AliasPath(const std::string& alias, const std::string& fromNamespace, std::size_t index,
                 int line, std::string& out);
  // The qualifiers of one element; those declared in the compile are checked against their
  // declaration's type and scopes (`scopes`: where the element stands) and take its flavor.
  bool Qualifiers(const std::vector<MofQualifierNode>& nodes, std::size_t index, unsigned scopes,
                  QualifierList& out);
  // A subclass may not change an inherited qualifier that is DisableOverride.
  bool KeepsFixedQualifiers(const QualifierList& inherited, const QualifierList& own,
                            const std::string& what, std::size_t index);
  bool ApplyDeclaration(const MofQualifierNode& node, const MofQualifierDeclNode& declared,
                        std::size_t index, unsigned scopes, Qualifier& q);
  // The declaration of qualifier `name` in `nameSpace`: the compile's own, else the one the
  // namespace holds; nullptr when there is none.
  const MofQualifierDeclNode* Declaration(const std::string& nameSpace, const std::string& name);
  void BuildQualifierDeclaration(std::size_t index);

  MofTarget& target_;
  const std::vector<MofDecl>* decls_ = nullptr;
  MofFailure* failure_ = nullptr;
  std::map<std::string, ClassEntry> local_;  // classes declared in this compile
  std::map<std::string, ClassEntry> cache_;  // classes read from the target or built in
  std::map<std::string, AliasEntry> aliases_;
  std::vector<std::vector<MofOperation>> ops_;  // per declaration, its own last
  std::set<std::string> system_put_;            // system classes already scheduled
  std::set<std::string> new_namespaces_;        // created by this compile (folded)
  std::map<std::string, const MofQualifierDeclNode*> qualifier_decls_;  // by Key(ns, name)
  // What the target holds, read once per namespace (folded), by folded name.
  std::map<std::string, std::map<std::string, std::shared_ptr<const MofQualifierDeclNode>>>
      stored_decls_;
};

}  // namespace platform::wmi::lang::detail
