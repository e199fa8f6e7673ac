// The in-process server module of the document classes.
#include "document.h"
#include "platform/com/registration.h"
#include "platform/com/server.h"
#include "platform/xml.h"

namespace {

// Exports the four entry points COM calls on an in-process server and passes each on to a shared
// helper. This table ties each class identifier to its C++ class, and DllGetClassObject chooses
// from it.
const platform::com::ClassEntry kClasses[] = {
    platform::com::ClassOf<platform::xml::Document>(CLSID_DOMDocument),
    platform::com::ClassOf<platform::xml::FreeThreadedDocument>(CLSID_FreeThreadedDOMDocument),
};

}  // namespace

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  return platform::com::ModuleGetClassObject(kClasses, clsid, riid, ppv);
}

WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return platform::com::ModuleCanUnloadNow();
}

// Registration is given this module's own path; unregistering needs none.
WENDREL_COM_EXPORT HRESULT DllRegisterServer() {
  return platform::xml::RegisterDocumentClasses(platform::com::ThisModulePath());
}

WENDREL_COM_EXPORT HRESULT DllUnregisterServer() {
  return platform::xml::UnregisterDocumentClasses();
}
