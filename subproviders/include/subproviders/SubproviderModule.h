// What each subprovider module is besides its object: its identity (CLSID, ProgIDs, AppID,
// trace sub-key), the module object that switches tracing on when the module is loaded, and
// the registration its DllRegisterServer and DllUnregisterServer write and remove.
#pragma once

#include "platform/com/guid.h"
#include "platform/types.h"
#include "subproviders/AreaNames.h"

namespace subproviders {

struct ModuleIdentity {
  const char* name;                      // "KiVell": the AppID's name and file
  CLSID clsid;                           // the subprovider object's class
  const char* progId;                    // "KiVell.KiVellImpl.1.01"
  const char* versionIndependentProgId;  // "KiVell.KiVellImpl"
  GUID appId;                            // also the type library's identifier
  const char* traceSubKey;               // "KiVell.dll\\1.01"
};

// The module's one module object: switches tracing on from the registry with the module's
// sub-key when it is made, and traces its making and its end.
class CSubproviderModule {
 public:
  CSubproviderModule(const AreaNames& names, const ModuleIdentity& identity);
  ~CSubproviderModule();
  CSubproviderModule(const CSubproviderModule&) = delete;
  CSubproviderModule& operator=(const CSubproviderModule&) = delete;

 private:
  const AreaNames& names_;
};

// DllRegisterServer: the AppID ("<name>" and "<name>.DLL"), the class with both ProgIDs
// ("C<name>Impl Object", InprocServer32 with the module path, ThreadingModel "Both", AppID,
// TypeLib) and the type library. DllUnregisterServer removes them again.
HRESULT RegisterSubproviderModule(const AreaNames& names, const ModuleIdentity& identity);
HRESULT UnregisterSubproviderModule(const AreaNames& names, const ModuleIdentity& identity);

// HRF: when `hr` is a failure, one level-1 line "HRF" with the formatted text and the thread's
// last error and the HRESULT, and TRUE; otherwise FALSE and no line.
BOOL HRF(HRESULT hr, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace subproviders
