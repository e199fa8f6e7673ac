// Building COM servers: objects with thread-safe reference counts and an interface map, class
// factories, the module lock count, and the entry points of in-process server modules.
//
//   class CEncoder : public IEncoder, public IComponentInit {
//    public:
//     using Interfaces = platform::com::InterfaceMap<
//         platform::com::Entry<IEncoder>, platform::com::Entry<IDispatch, IEncoder>,
//         platform::com::Entry<IComponentInit>>;
//     ...
//   };
//   ComObject<CEncoder>::Create(IID_PPV_ARGS(&encoder));
//
// The class may define HRESULT FinalConstruct() (a failure ends the new object) and
// void FinalRelease() (run before the object is destroyed).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include "platform/com/runtime.h"
#include "platform/com/unknown.h"

namespace platform::com {

// The lock count of the module this header is compiled into: every live object and every
// IClassFactory::LockServer(TRUE). Modules are built with hidden visibility, so each module has
// a count of its own; a program has one for itself.
class ModuleLock {
 public:
  static LONG Lock() { return ++State().count; }
  static LONG Unlock() {
    LONG left = --State().count;
    if (left == 0) {
      std::lock_guard<std::mutex> guard(State().mutex);
      State().idle.notify_all();
    }
    return left;
  }
  static LONG Count() { return State().count.load(); }
  // Waits until the count is zero or `milliseconds` pass; true when it is zero.
  static bool WaitIdle(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(State().mutex);
    return State().idle.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [] { return State().count.load() == 0; });
  }

 private:
  struct Data {
    std::atomic<LONG> count{0};
    std::mutex mutex;
    std::condition_variable idle;
  };
  static Data& State() {
    static Data data;
    return data;
  }
};

// One row of an interface map: QueryInterface for `Interface` answers the object converted
// through `Via` (the base class that leads to it; itself by default).
template <class Interface, class Via = Interface>
struct Entry {
  template <class Object>
  static bool Match(Object* object, REFIID riid, void** out) {
    if (!IsEqualGUID(riid, IidOf<Interface>()))
      return false;
    *out = static_cast<Interface*>(static_cast<Via*>(object));
    return true;
  }
  template <class Object>
  static IUnknown* Identity(Object* object) {
    return static_cast<Via*>(object);
  }
};

// An interface map; the first entry also stands for IUnknown (the object's identity).
template <class First, class... Rest>
struct InterfaceMap {
  template <class Object>
  static HRESULT Query(Object* object, REFIID riid, void** out) {
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(riid, IID_IUnknown)) {
      *out = First::Identity(object);
    } else if (!(First::Match(object, riid, out) || (Rest::Match(object, riid, out) || ...))) {
      return E_NOINTERFACE;
    }
    static_cast<IUnknown*>(*out)->AddRef();
    return S_OK;
  }
  template <class Object>
  static IUnknown* Identity(Object* object) {
    return First::Identity(object);
  }
};

// The object itself: T with reference counting, its interface map and the module lock.
template <class T>
class ComObject final : public T {
 public:
  template <class... Args>
  explicit ComObject(Args&&... args) : T(std::forward<Args>(args)...) {
    ModuleLock::Lock();
  }
  ~ComObject() { ModuleLock::Unlock(); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** out) override {
    return T::Interfaces::Query(static_cast<T*>(this), riid, out);
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) {
      if constexpr (requires(T & t) { t.FinalRelease(); })
        this->FinalRelease();
      delete this;
    }
    return left;
  }

  // Makes an object and asks it for `riid`; on failure nothing is left and *out is null.
  template <class... Args>
  static HRESULT Create(REFIID riid, void** out, Args&&... args) {
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    ComObject* object = nullptr;
    HRESULT hr = CreateObject(&object, std::forward<Args>(args)...);
    if (FAILED(hr))
      return hr;
    hr = object->QueryInterface(riid, out);
    object->Release();
    return hr;
  }

  // The new object itself, with one reference the caller owns.
  template <class... Args>
  static HRESULT CreateObject(ComObject** out, Args&&... args) {
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    auto* object = new (std::nothrow) ComObject(std::forward<Args>(args)...);
    if (object == nullptr)
      return E_OUTOFMEMORY;
    object->AddRef();
    HRESULT hr = S_OK;
    if constexpr (requires(T & t) { t.FinalConstruct(); })
      hr = object->FinalConstruct();
    if (FAILED(hr)) {
      object->Release();
      return hr;
    }
    *out = object;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{0};
};

// The class factory of T. A factory handed out by a module's DllGetClassObject holds the module
// lock while it lives, so that the module is not unloaded under it; one registered by a
// program with CoRegisterClassObject does not, so that the program can end.
template <class T, bool kLocksModule = true>
class ClassFactory final : public IClassFactory {
 public:
  ClassFactory() {
    if (kLocksModule)
      ModuleLock::Lock();
  }
  ~ClassFactory() {
    if (kLocksModule)
      ModuleLock::Unlock();
  }
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  static HRESULT Create(REFIID riid, void** out) {
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    auto* factory = new (std::nothrow) ClassFactory();
    if (factory == nullptr)
      return E_OUTOFMEMORY;
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, out);
    factory->Release();
    return hr;
  }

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
    return ComObject<T>::Create(riid, out);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      ModuleLock::Lock();
    } else {
      ModuleLock::Unlock();
    }
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{0};
};

// The classes a module serves, for its DllGetClassObject.
struct ClassEntry {
  const CLSID* clsid;
  HRESULT (*create_factory)(REFIID riid, void** out);
};

template <class T>
constexpr ClassEntry ClassOf(const CLSID& clsid) {
  return {&clsid, &ClassFactory<T>::Create};
}

inline HRESULT ModuleGetClassObject(std::span<const ClassEntry> classes, REFCLSID clsid,
                                    REFIID riid, void** out) {
  if (out == nullptr)
    return E_POINTER;
  *out = nullptr;
  for (const ClassEntry& entry : classes) {
    if (IsEqualGUID(*entry.clsid, clsid))
      return entry.create_factory(riid, out);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

inline HRESULT ModuleCanUnloadNow() {
  return ModuleLock::Count() == 0 ? S_OK : S_FALSE;
}

}  // namespace platform::com
