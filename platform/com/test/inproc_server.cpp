// The in-process test server module: the calculator class with its registration.
#include <cmath>

#include "test_interfaces.h"

namespace {

// DllGetClassObject serves from this table, while activation finds the module through the
// registry. A class added here also needs an entry in the arrays of both registration exports.
const platform::com::ClassEntry kClasses[] = {
    platform::com::ClassOf<TestCalc>(CLSID_TestCalc),
};

platform::com::ClassRegistration Registration() {
  platform::com::ClassRegistration reg;
  reg.clsid = CLSID_TestCalc;
  reg.description = "TestCalc Object";
  reg.prog_id = kTestCalcProgId;
  reg.version_independent_prog_id = kTestCalcViProgId;
  // "Both" lets single-threaded and multithreaded apartments create the object directly.
  reg.threading_model = "Both";
  reg.app_id = APPID_TestServer;
  reg.programmable = true;
  return reg;
}

// The GUID has to match the app_id in Registration(), which ties the class to this entry.
platform::com::AppIdRegistration AppId() {
  return {APPID_TestServer, "ComTestServer", "ComTestServer.DLL", ""};
}

}  // namespace

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  return platform::com::ModuleGetClassObject(kClasses, clsid, riid, ppv);
}

WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return platform::com::ModuleCanUnloadNow();
}

WENDREL_COM_EXPORT HRESULT DllRegisterServer() {
  const platform::com::ClassRegistration classes[] = {Registration()};
  return platform::com::RegisterModule(classes, AppId(), platform::com::ThisModulePath());
}

// Uses the same descriptions as DllRegisterServer, so the two exports cannot drift apart.
WENDREL_COM_EXPORT HRESULT DllUnregisterServer() {
  const platform::com::ClassRegistration classes[] = {Registration()};
  return platform::com::UnregisterModule(classes, AppId());
}
