// The WMI area's C++ interface: a session with one namespace of the machine's wmid, started on
// first use. The COM-shaped client (IWbemLocator, IWbemServices, ...) in platform/wmi/wbemcli.h
// is a thin adapter over it; tools such as mofcomp may use either. Results are WBEM HRESULTs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "platform/wmi/model.h"
#include "platform/wmi/status.h"

namespace platform::wmi {

// A class (instance null) or an instance with its resolved class, as wmid answered it.
struct Object {
  std::shared_ptr<const ClassDef> classDef;
  std::shared_ptr<const Instance> instance;
  std::string nameSpace;  // where it lives
  bool IsClass() const { return instance == nullptr; }
};

// An object's relative path: the class name for a class, "" for an instance whose keys are
// not all set.
std::string RelativePath(const ClassDef& cls, const Instance* inst);
// A system property (__CLASS, __PATH, __DERIVATION, ...) of a class (inst null) or an instance
// living in namespace `ns`, with its type; nullopt for a name that is none.
std::optional<Value> SystemPropertyValue(const ClassDef& cls, const Instance* inst,
                                         std::string_view ns, std::string_view name, CimType* type);

// The call context sent with every call, by value.
using CallContext = std::vector<std::pair<std::string, Value>>;

// Finding and starting wmid. The program is WENDREL_WMID when set, else "wmid" in the install
// tree's platform/ folder (beside the calling program, or one level up from it or from the
// platform libraries). A client starts it when its socket does not answer; one starter at a
// time (a lock file), the others wait and connect. Every wait is bounded.
std::string WmidProgramPath();
// Bounds of a single call's wait for wmid's answer (default 120 s).
void SetCallTimeout(DWORD milliseconds);
// Drops the pooled connections of this process (after wmid was stopped, in tests).
void ResetConnections();

// Takes the objects of a list as they arrive, a batch at a time; false stops the call, and
// what wmid has not sent yet is dropped.
using ObjectBatch = std::function<bool(std::vector<Object>& batch)>;

class Session {
 public:
  // Connects to `nameSpace` ("root\QEVV1", "//./root/cimv2", "\\.\root"): starts wmid when
  // needed and checks that the namespace exists (WBEM_E_INVALID_NAMESPACE otherwise).
  static HRESULT Open(std::string_view nameSpace, const CallContext& context,
                      std::unique_ptr<Session>* out);

  const std::string& nameSpace() const { return nameSpace_; }
  void SetContext(CallContext context) { context_ = std::move(context); }
  const CallContext& context() const { return context_; }

  // An object path (instance or class; "" for an empty class to define a new one).
  HRESULT GetObject(std::string_view path, LONG flags, Object* out);
  HRESULT PutClass(const ClassDef& declared, LONG flags);
  HRESULT DeleteClass(std::string_view className, LONG flags);
  // WBEM_FLAG_SHALLOW for direct subclasses only; "" for every class.
  HRESULT EnumClasses(std::string_view superclass, LONG flags, std::vector<Object>* out);
  // *relPath gets the written instance's relative path.
  HRESULT PutInstance(const Instance& instance, LONG flags, std::string* relPath);
  HRESULT DeleteInstance(std::string_view path, LONG flags);
  // Instances of the class and its subclasses (WBEM_FLAG_SHALLOW: of the class only).
  HRESULT EnumInstances(std::string_view className, LONG flags, std::vector<Object>* out);
  HRESULT ExecQuery(std::string_view language, std::string_view query, LONG flags,
                    std::vector<Object>* out);
  // The lists above a batch at a time. A failure after some batches is the call's result; a
  // call stopped by `each` gives WBEM_E_CALL_CANCELLED.
  HRESULT EnumClasses(std::string_view superclass, LONG flags, const ObjectBatch& each);
  HRESULT EnumInstances(std::string_view className, LONG flags, const ObjectBatch& each);
  HRESULT ExecQuery(std::string_view language, std::string_view query, LONG flags,
                    const ObjectBatch& each);
  // *out gets the out-parameters object (class __PARAMETERS) when the method gave one.
  HRESULT ExecMethod(std::string_view path, std::string_view method, LONG flags, const Instance* in,
                     Object* out);

 private:
  Session(std::string nameSpace, CallContext context)
      : nameSpace_(std::move(nameSpace)), context_(std::move(context)) {}
  struct Call;
  HRESULT Run(int op, LONG flags, const std::vector<std::uint8_t>& args,
              std::vector<std::uint8_t>* reply);
  HRESULT RunList(int op, LONG flags, const std::vector<std::uint8_t>& args,
                  const ObjectBatch& each);

  std::string nameSpace_;
  CallContext context_;
};

}  // namespace platform::wmi
