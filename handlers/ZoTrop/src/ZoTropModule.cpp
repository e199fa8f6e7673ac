// The module ZoTrop: its module object, its class object, its registration and the component
// assembly's exports.
#include "CTestInfo.h"
#include "cclib/CCAssemblyExports.h"
#include "handlers/HandlerModule.h"
#include "platform/com/registration.h"
#include "platform/com/server.h"

CCASSEMBLY_MODULE_EXPORTS(CCLibRevision::kStandard)

namespace {

// The values go by position, so their order must follow HandlerIdentity. Registering and
// unregistering use the same object and thus name the same class.
const handlers::HandlerIdentity kIdentity = {
    "CZoTropModule",   "ZoTrop.dll\\1.01", "ZoTrop",
    CLSID_TestInfo,    "CTestInfo Object", zotrop::kProgId,
    zotrop::kViProgId, APPID_ZoTrop,       "ZoTrop 1.0-Typbibliothek"};

// Takes kIdentity and so stays below it: objects of one source file are initialised in the order
// of their definition.
handlers::CHandlerModule g_module(kIdentity);

// The CLSID must be the one in kIdentity, or the registered class would have no entry here.
const platform::com::ClassEntry kClasses[] = {
    platform::com::ClassOf<CTestInfo>(CLSID_TestInfo),
};

}  // namespace

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  return platform::com::ModuleGetClassObject(kClasses, clsid, riid, ppv);
}

WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return platform::com::ModuleCanUnloadNow();
}

WENDREL_COM_EXPORT HRESULT DllRegisterServer() {
  return handlers::RegisterHandlerModule(kIdentity, platform::com::ThisModulePath().c_str());
}

WENDREL_COM_EXPORT HRESULT DllUnregisterServer() {
  return handlers::UnregisterHandlerModule(kIdentity, platform::com::ThisModulePath().c_str());
}
