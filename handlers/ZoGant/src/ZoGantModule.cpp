// The module ZoGant: its module object, its class object, its registration and the component
// assembly's exports.
#include "CTestSuite.h"
#include "cclib/CCAssemblyExports.h"
#include "handlers/HandlerModule.h"
#include "platform/com/registration.h"
#include "platform/com/server.h"

// Forwards the four DLL entry points to shared code, with kIdentity saying what gets registered
// and kClasses what can be created.
CCASSEMBLY_MODULE_EXPORTS(CCLibRevision::kStandard)

namespace {

// Must stay above g_module, whose constructor takes it: within one file, initialization follows
// declaration order.
const handlers::HandlerIdentity kIdentity = {
    "CZoGantModule",   "ZoGant.dll\\1.01",  "ZoGant",
    CLSID_TestSuite,   "CTestSuite Object", zogant::kProgId,
    zogant::kViProgId, APPID_ZoGant,        "ZoGant 1.0-Typbibliothek"};

handlers::CHandlerModule g_module(kIdentity);

// The CLSID has to match the one in kIdentity, or the registered class would find no entry here.
const platform::com::ClassEntry kClasses[] = {
    platform::com::ClassOf<CTestSuite>(CLSID_TestSuite),
};

}  // namespace

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  return platform::com::ModuleGetClassObject(kClasses, clsid, riid, ppv);
}

WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return platform::com::ModuleCanUnloadNow();
}

WENDREL_COM_EXPORT HRESULT DllRegisterServer() {
  // The temporary path string lives until the call returns, so the pointer stays valid throughout
  // it.
  return handlers::RegisterHandlerModule(kIdentity, platform::com::ThisModulePath().c_str());
}

WENDREL_COM_EXPORT HRESULT DllUnregisterServer() {
  return handlers::UnregisterHandlerModule(kIdentity, platform::com::ThisModulePath().c_str());
}
