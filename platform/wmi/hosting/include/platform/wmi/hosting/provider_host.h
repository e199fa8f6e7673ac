// Provider hosting in wmid: the dynamic classes of every namespace reach their registered
// providers here. A class's `provider` qualifier names an __Win32Provider instance of its
// namespace, whose CLSID is looked up in HKCR: an in-process server is loaded into the provider
// host program (wmiprvhost), a local server is started through COM activation, and a CLSID
// that wmid itself implements (the root\cimv2 provider) is called directly. There is one
// provider object per namespace and CLSID; it is initialised with the first call's context and
// released after it has been idle for a while.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/wmi/repository.h"
#include "service.h"

namespace platform::wmi::hosting {

struct HostOptions {
  // How long a provider call may take until its final status (WBEM_E_TIMED_OUT after that).
  DWORD call_timeout_ms = 60'000;
  // How long a provider object is kept while no call uses it.
  DWORD idle_release_ms = 300'000;
  // The provider host program; registered in HKCR when wmid starts.
  std::string host_program;
  // Where hosting tells what went wrong (wmid's log); stderr when not set.
  std::function<void(const std::string& line)> log;

  // The defaults, with WENDREL_WMI_PROVIDER_TIMEOUT and WENDREL_WMI_PROVIDER_IDLE (milliseconds)
  // and WENDREL_WMIPRVHOST (the program) when set; the program is otherwise "wmiprvhost"
  // beside the running program.
  static HostOptions FromEnvironment();
};

// What a provider compiled into wmid is told about a call.
struct CallInfo {
  const NamespaceName& nameSpace;
  const protocol::Context& context;
  const Caller& caller;
};

// A provider that runs inside wmid. Its results go to the client as they are, so it gives
// values of the declared types.
class BuiltInProvider {
 public:
  virtual ~BuiltInProvider() = default;
  virtual HRESULT EnumInstances(const CallInfo& call, const ClassDef& cls,
                                std::vector<Instance>* out) = 0;
  // The enumerated instance whose keys the path names; WBEM_E_NOT_FOUND when none has them.
  virtual HRESULT GetObject(const CallInfo& call, const ClassDef& cls, const ObjectPath& path,
                            Instance* out);
  // WBEM_E_PROVIDER_NOT_CAPABLE unless overridden.
  virtual HRESULT PutInstance(const CallInfo& call, const ClassDef& cls, const Instance& inst);
  virtual HRESULT DeleteInstance(const CallInfo& call, const ClassDef& cls, const ObjectPath& path);
  virtual HRESULT ExecMethod(const CallInfo& call, const ClassDef& cls, const ObjectPath& path,
                             const MethodDef& method, const Instance* in, Instance* out);
};

class ProviderHost final : public ProviderSeam {
 public:
  ProviderHost(Repository& repository, HostOptions options);
  ~ProviderHost() override;
  ProviderHost(const ProviderHost&) = delete;
  ProviderHost& operator=(const ProviderHost&) = delete;

  // Serves `clsid` with `provider` inside wmid; registered before the first call.
  void AddBuiltIn(const CLSID& clsid, std::shared_ptr<BuiltInProvider> provider);

  HRESULT GetObject(const NamespaceName& ns, const ClassDef& cls, const ObjectPath& path,
                    const protocol::Context& context, const Caller& caller, Instance* out) override;
  HRESULT EnumInstances(const NamespaceName& ns, const ClassDef& cls,
                        const protocol::Context& context, const Caller& caller,
                        std::vector<Instance>* out) override;
  HRESULT PutInstance(const NamespaceName& ns, const ClassDef& cls, const Instance& inst,
                      const protocol::Context& context, const Caller& caller) override;
  HRESULT DeleteInstance(const NamespaceName& ns, const ClassDef& cls, const ObjectPath& path,
                         const protocol::Context& context, const Caller& caller) override;
  HRESULT ExecMethod(const NamespaceName& ns, const ClassDef& cls, const ObjectPath& path,
                     const MethodDef& method, const Instance* in, const protocol::Context& context,
                     const Caller& caller, Instance* out) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes the provider host's class into HKCR with `program` as its local server, ending
// `idle_ms` after wmid let go of its last provider.
HRESULT RegisterProviderHostClass(const std::string& program, DWORD idle_ms);

}  // namespace platform::wmi::hosting
