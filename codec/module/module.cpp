// The result code module Glyphor: its class objects, its registration (both classes with their
// ProgIDs, the type library YORB and its AppID) and the component assembly's exports. It writes
// no trace lines and exports no trace object.
#include <exception>
#include <new>
#include <optional>

#include "cclib/CCAssemblyExports.h"
#include "glyphor/yorb.h"
#include "platform/com/registration.h"
#include "platform/com/server.h"
#include "return_statement_decoding.h"
#include "return_statement_encoding.h"

// Forwards the module's exported entry points to the platform's COM helpers. Requests for a class
// object go through one static table of the two classes. Registering and unregistering each build
// the same set of records anew, so what is removed is described exactly as it was when it was put
// in.
CCASSEMBLY_MODULE_EXPORTS(CCLibRevision::kEncoder)

namespace {

using glyphor::module::CReturnStatementDecoding;
using glyphor::module::CReturnStatementEncoding;

const platform::com::ClassEntry kClasses[] = {
    platform::com::ClassOf<CReturnStatementEncoding>(CLSID_ReturnStatementEncoding),
    platform::com::ClassOf<CReturnStatementDecoding>(CLSID_ReturnStatementDecoding),
};

platform::com::ClassRegistration Registration(const CLSID& clsid, const char* description,
                                              const char* prog_id, const char* vi_prog_id) {
  platform::com::ClassRegistration reg;
  reg.clsid = clsid;
  reg.description = description;
  reg.prog_id = prog_id;
  reg.version_independent_prog_id = vi_prog_id;
  // "Both" lets COM create the object directly in either kind of apartment, so calls may come from
  // several threads and shared state needs its own lock.
  reg.threading_model = "Both";
  reg.app_id = APPID_YORB;
  reg.type_lib = LIBID_YORB;
  reg.programmable = true;
  return reg;
}

// Registrations() fills this by position, so the order of the fields must match the order of its
// braces.
struct ModuleRegistration {
  platform::com::ClassRegistration classes[2];
  platform::com::AppIdRegistration app_id;
  platform::com::TypeLibRegistration type_lib;
};

ModuleRegistration Registrations() {
  return {{Registration(CLSID_ReturnStatementEncoding, "CReturnStatementEncoding Object",
                        glyphor::kEncodingProgId, glyphor::kEncodingViProgId),
           Registration(CLSID_ReturnStatementDecoding, "CReturnStatementDecoding Object",
                        glyphor::kDecodingProgId, glyphor::kDecodingViProgId)},
          {APPID_YORB, "YORB", "YORB.DLL", ""},
          {LIBID_YORB, "1.0", "YORB 3.0 Typbibliothek", platform::com::ThisModulePath()}};
}

}  // namespace

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  return platform::com::ModuleGetClassObject(kClasses, clsid, riid, ppv);
}

WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return platform::com::ModuleCanUnloadNow();
}

WENDREL_COM_EXPORT HRESULT DllRegisterServer() {
  try {
    const ModuleRegistration reg = Registrations();
    HRESULT hr = platform::com::RegisterModule(reg.classes, reg.app_id, reg.type_lib.path);
    // The type library follows only once the classes and the AppID are registered, so hr holds the
    // first failure met.
    if (SUCCEEDED(hr))
      hr = platform::com::RegisterTypeLibrary(reg.type_lib);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

WENDREL_COM_EXPORT HRESULT DllUnregisterServer() {
  try {
    const ModuleRegistration reg = Registrations();
    // Both removals run even if the first one fails. A class failure takes precedence: if only the
    // type library fails, hr is returned; if both fail, classes is.
    HRESULT hr = platform::com::UnregisterTypeLibrary(reg.type_lib);
    HRESULT classes = platform::com::UnregisterModule(reg.classes, reg.app_id);
    return FAILED(classes) ? classes : hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
