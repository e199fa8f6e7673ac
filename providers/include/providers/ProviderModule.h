// The module side of a provider: its module object (tracing on from the registry; for a local
// server also COM as a multithreaded apartment and the process's security), the registration
// it writes, and the main function of the three local-server programs.
#pragma once

#include "platform/com/unknown.h"
#include "platform/types.h"
#include "providers/ProviderIdentity.h"

namespace providers {

enum class ProviderKind { kLocalServer, kInProcess };

class CProviderModule {
 public:
  CProviderModule(const ProviderIdentity& identity, ProviderKind kind);
  ~CProviderModule();
  CProviderModule(const CProviderModule&) = delete;
  CProviderModule& operator=(const CProviderModule&) = delete;

  // Local servers: tracing on, COM entered as a multithreaded apartment, and the process's
  // security: calls are admitted from root, this process's user and the machine root's owner
  // (the users the WMI service runs as); impersonation is granted. The last HRESULT.
  HRESULT InitializeCom();
  bool failed() const { return failed_; }

 private:
  const ProviderIdentity& identity_;
  ProviderKind kind_;
  bool com_entered_ = false;
  bool failed_ = false;
};

// The in-process provider's DllRegisterServer and DllUnregisterServer: the AppID, the class
// with InprocServer32 and ThreadingModel "Both", and the type library.
HRESULT RegisterInprocProvider(const ProviderIdentity& identity);
HRESULT UnregisterInprocProvider(const ProviderIdentity& identity);

// A local-server provider's program: "RegServer" and "UnregServer" (after "/" or "-") register
// and remove it; otherwise it serves its class until it has been idle for five seconds. The
// program's exit code: 0, the failing HRESULT of a registration, or -1 when COM could not be
// set up.
int RunProviderServer(const ProviderIdentity& identity,
                      HRESULT (*create_factory)(REFIID riid, void** out), int argc, char** argv);

}  // namespace providers
