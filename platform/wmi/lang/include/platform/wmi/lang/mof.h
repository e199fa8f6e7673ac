// The MOF compiler: reads MOF text (8-bit or UTF-16 files, #pragma namespace / include /
// autorecover / classflags / instanceflags / deleteclass, qualifiers with flavors, classes with
// properties, references and methods, instances with aliases) and stores what it declares
// through a MofTarget, reporting a failure as IMofCompiler::CompileFile does: a phase, an
// HRESULT, the number of the failing object and its lines.
//
// A compile runs in three phases. Parsing reads every file into declarations and then builds
// them against the classes they use (declared in the same compile, or read from the target),
// coercing every value to its property's type and resolving aliases; nothing is stored when
// this fails. Storing then applies the operations in file order and stops at the first
// failure. Last, a file with #pragma autorecover is added to the "Autorecover MOFs" list of
// HKLM\SOFTWARE\Microsoft\WBEM\CIMOM.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "platform/wmi/lang/errors.h"
#include "platform/wmi/model.h"

namespace platform::wmi::lang {

// Put flags of classes and instances, with the values of the WMI API.
inline constexpr LONG kPutCreateOrUpdate = 0;
inline constexpr LONG kPutUpdateOnly = 0x1;
inline constexpr LONG kPutCreateOnly = 0x2;
inline constexpr LONG kPutUpdateSafeMode = 0x20;
inline constexpr LONG kPutUpdateForceMode = 0x40;

// Phases of a failure (lPhaseError).
inline constexpr LONG kMofPhaseNone = 0;
inline constexpr LONG kMofPhaseArguments = 1;
inline constexpr LONG kMofPhaseParsing = 2;
inline constexpr LONG kMofPhaseStoring = 3;

// The namespace of a compile without #pragma namespace.
inline constexpr std::string_view kDefaultMofNamespace = "root\\default";

struct MofStatus {
  LONG phaseError = kMofPhaseNone;
  HRESULT hRes = kWbemNoError;
  LONG objectNum = 0;  // 1-based number of the failing class or instance; 0 outside one
  LONG firstLine = 0;
  LONG lastLine = 0;
  std::string file;     // the file the failure is in (an included file when it came from one)
  std::string message;  // what went wrong, in words
};

// The system class whose instances are the qualifier declarations a namespace holds (Name,
// Type, Scope, Flavor, Value: the default as MOF text). A compile uses them for the qualifiers
// it does not declare itself.
inline constexpr std::string_view kQualifierDeclarationClass = "__QualifierDeclaration";

// A kQualifierDeclarationClass instance as a later compile reads it: kWbemNoError, or why it
// cannot be read (and `reason` in words): kWbemInvalidParameter (Name is no qualifier name,
// Scope names no scope or an unknown one, Value is no MOF constant), kWbemInvalidQualifierType
// (Type), kWbemInvalidFlavor (Flavor), kWbemTypeMismatch (Value does not fit Type). wmid
// refuses to store one that cannot be read, as the compiler does.
HRESULT CheckQualifierDeclaration(const Instance& declaration, std::string* reason = nullptr);

// One step of storing, in file order.
struct MofOperation {
  enum class Kind { kCreateNamespace, kPutClass, kPutInstance, kDeleteClass, kPutQualifier };
  Kind kind = Kind::kPutClass;
  std::string nameSpace;  // where it applies: the parent for kCreateNamespace ("root")
  std::string name;  // kCreateNamespace: the new namespace; kDeleteClass: the class;
                     // kPutQualifier: the qualifier
  ClassDef classDef;  // kPutClass: as declared (own properties; inherited ones are not here)
  Instance instance;  // kPutInstance: the values given, coerced to their types; kPutQualifier:
                      // the declaration as an instance of kQualifierDeclarationClass
  std::string relPath;    // kPutInstance: the instance's relative path
  LONG flags = kPutCreateOrUpdate;
  bool mustExist = false;  // kDeleteClass with FAIL
  LONG objectNum = 0;
  std::string file;
  LONG firstLine = 0;
  LONG lastLine = 0;
};

// "class CKwo_SingleTest", "instance CKwo_SingleTest.ID=5", "namespace root\QEVV1" ...
std::string DescribeOperation(const MofOperation& operation);

// Where a compile stores. Results are WMI HRESULTs; a failure stops the compile in the storing
// phase with that result.
class MofTarget {
 public:
  virtual ~MofTarget() = default;
  // The class with its inherited properties and qualifiers; nullptr when the namespace or the
  // class does not exist.
  virtual std::shared_ptr<const ClassDef> GetClass(std::string_view nameSpace,
                                                   std::string_view className) = 0;
  // Creates `name` below `parent`; an existing namespace is success.
  virtual HRESULT CreateNamespace(std::string_view parent, std::string_view name) = 0;
  virtual HRESULT PutClass(std::string_view nameSpace, const ClassDef& classDef, LONG flags) = 0;
  virtual HRESULT PutInstance(std::string_view nameSpace, const Instance& instance, LONG flags) = 0;
  virtual HRESULT DeleteClass(std::string_view nameSpace, std::string_view className) = 0;
  // The qualifier declarations the namespace holds, as instances of
  // kQualifierDeclarationClass (stored through PutInstance); none by default.
  virtual std::vector<Instance> QualifierDeclarations(std::string_view nameSpace);
  // What a change of class `className` would leave behind it: its subclasses (resolved, all
  // the way down), and whether it or one of them has instances. Neither by default. The check
  // mode answers a class change with it as the store would.
  virtual void ClassInUse(std::string_view nameSpace, std::string_view className,
                          std::vector<std::shared_ptr<const ClassDef>>* subclasses,
                          bool* instances);
};

struct MofCompileOptions {
  std::string defaultNamespace{kDefaultMofNamespace};  // also the -N: option of mofcomp
  // Nothing is stored or registered: with a target, both phases run against what it holds
  // (each step answered as the target would, later ones seeing earlier ones); without one, the
  // text alone is checked.
  bool checkOnly = false;
  LONG classFlags = kPutCreateOrUpdate;
  LONG instanceFlags = kPutCreateOrUpdate;
  bool registerAutorecover = true;  // false: the autorecover list is never touched
  bool autorecover = false;         // as if the file said #pragma autorecover
};

struct MofCompileReport {
  MofStatus status;
  std::vector<MofOperation> stored;  // what was stored, in order
  std::vector<std::string> files;    // every file read, the compiled one first
  LONG classCount = 0;               // declarations found (also in check mode)
  LONG instanceCount = 0;
  bool autorecover = false;     // the text asked for autorecover
  std::string autorecoverPath;  // the path added to the list (or that was there already)
};

// IMofCompiler::CompileFile semantics: WBEM_S_NO_ERROR, or WBEM_S_FALSE with report.status
// filled. `target` is only read in check mode, and may be null there. Relative #pragma include
// paths are looked up beside the including file, then in the current directory.
HRESULT CompileMofFile(const std::filesystem::path& file, const MofCompileOptions& options,
                       MofTarget* target, MofCompileReport& report);

// The same for MOF text in memory (8-bit or UTF-16 with its byte order mark); `name` stands for
// the file in the status and includes are looked up in the current directory. Autorecover
// needs a file and is refused here.
HRESULT CompileMofBuffer(std::string_view bytes, std::string_view name,
                         const MofCompileOptions& options, MofTarget* target,
                         MofCompileReport& report);

// The system classes a MOF may instantiate without declaring them (__NAMESPACE,
// __Win32Provider, __InstanceProviderRegistration, __MethodProviderRegistration and their
// bases), as declared, bases first. A target that does not know one is given its declaration
// before the first instance that needs it.
const std::vector<ClassDef>& SystemClassDefinitions();
// The one of them named `name` (any case), nullptr for another name.
const ClassDef* FindSystemClassDefinition(std::string_view name);

// Merges a class declaration over its resolved superclass (nullptr for a root class):
// inherited properties, methods and propagating qualifiers first, overrides in place, `origin`
// set on every property and method.
ClassDef ResolveClassDef(const ClassDef* resolvedSuperclass, const ClassDef& declaration);

// A target held in memory: namespaces (root and root\default to begin with), classes and static
// instances, with the system classes in every namespace. For tests and dry runs.
class MemoryMofTarget : public MofTarget {
 public:
  MemoryMofTarget();
  ~MemoryMofTarget() override;

  std::shared_ptr<const ClassDef> GetClass(std::string_view nameSpace,
                                           std::string_view className) override;
  HRESULT CreateNamespace(std::string_view parent, std::string_view name) override;
  HRESULT PutClass(std::string_view nameSpace, const ClassDef& classDef, LONG flags) override;
  HRESULT PutInstance(std::string_view nameSpace, const Instance& instance, LONG flags) override;
  HRESULT DeleteClass(std::string_view nameSpace, std::string_view className) override;
  std::vector<Instance> QualifierDeclarations(std::string_view nameSpace) override;

  bool HasNamespace(std::string_view nameSpace) const;
  // The declaration as stored (nullptr when absent).
  std::shared_ptr<const ClassDef> Declaration(std::string_view nameSpace,
                                              std::string_view className) const;
  // Classes declared by PutClass (system classes left out), in the order first stored.
  std::vector<std::string> ClassNames(std::string_view nameSpace) const;
  // Instances whose class is `className` exactly, in the order first stored.
  std::vector<Instance> Instances(std::string_view nameSpace, std::string_view className) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::wmi::lang
