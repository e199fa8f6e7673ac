// The test provider as an in-process module.
#include "platform/com/server.h"
#include "test_provider.h"

namespace {

// Gives COM the test provider inside the calling process. DllGetClassObject looks the class up in
// a one-entry table, CreateFactory builds the factory, and its CreateInstance passes the request
// on to CreateTestProvider. A factory holds a ModuleLock for its whole life, and LockServer takes
// or drops further ones.
class Factory final : public IClassFactory {
 public:
  Factory() { platform::com::ModuleLock::Lock(); }
  ~Factory() { platform::com::ModuleLock::Unlock(); }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because refs_ must not be read once the object has deleted
    // itself.
    ULONG left = --refs_;
    if (left == 0)
      delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    return wmi_test::CreateTestProvider(riid, out);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      platform::com::ModuleLock::Lock();
    } else {
      platform::com::ModuleLock::Unlock();
    }
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{0};
};

HRESULT CreateFactory(REFIID riid, void** out) {
  auto* factory = new (std::nothrow) Factory();
  if (factory == nullptr)
    return E_OUTOFMEMORY;
  // The count starts at 0, so this reference keeps the factory alive during the query. On success
  // it goes 1, 2, 1 and the caller owns the last one; for an unsupported riid it goes 1, 0 and
  // Release deletes the factory.
  factory->AddRef();
  HRESULT hr = factory->QueryInterface(riid, out);
  factory->Release();
  return hr;
}

}  // namespace

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  static const platform::com::ClassEntry classes[] = {{&CLSID_TestInprocProvider, &CreateFactory}};
  return platform::com::ModuleGetClassObject(classes, clsid, riid, out);
}

WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return platform::com::ModuleCanUnloadNow();
}
