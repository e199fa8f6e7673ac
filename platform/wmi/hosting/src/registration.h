// Which provider serves a dynamic class: the class's `provider` qualifier names an
// __Win32Provider instance of the class's namespace, its CLSID names the COM class, and the
// class's registration (or wmid's own table) tells how that class is reached.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "platform/com/guid.h"
#include "platform/wmi/repository.h"

namespace platform::wmi::hosting {

enum class ProviderKind {
  kBuiltIn,      // compiled into wmid
  kInProcess,    // an InprocServer32 module, loaded into the provider host
  kLocalServer,  // a LocalServer32 program (or a service), started by COM activation
};

struct Registration {
  std::string name;  // the __Win32Provider's Name
  CLSID clsid{};
  ProviderKind kind = ProviderKind::kLocalServer;
};

class ProviderRegistry {
 public:
  explicit ProviderRegistry(Repository& repository) : repository_(repository) {}

  void AddBuiltIn(const CLSID& clsid);

  // WBEM_E_INVALID_PROVIDER_REGISTRATION when the class names no provider or the registration
  // has no valid CLSID, WBEM_E_PROVIDER_NOT_FOUND when the named provider is not registered in
  // the namespace, WBEM_E_PROVIDER_LOAD_FAILURE when its CLSID is no COM class of this machine.
  // *why says which, for the log.
  HRESULT Resolve(const NamespaceName& ns, const ClassDef& cls, Registration* out,
                  std::string* why);

 private:
  Repository& repository_;
  std::mutex mutex_;
  std::set<CLSID, platform::com::GuidLess> built_in_;
};

}  // namespace platform::wmi::hosting
