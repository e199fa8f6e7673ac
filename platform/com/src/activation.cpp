// Activation: the class table of the process, in-process server modules (dlopen and
// DllGetClassObject), CoCreateInstance, task memory and the global interface table.
#include "activation.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text.h"

namespace platform::com::internal {
namespace {

// One CoRegisterClassObject call. The entry holds a reference to the class object from
// registration until CoRevokeClassObject removes it, whether or not the class is suspended in
// between.
struct RegisteredClass {
  CLSID clsid{};
  ComPtr<IUnknown> object;
  DWORD context = 0;
  DWORD flags = 0;
  bool suspended = false;
  // Set after PublishClass has succeeded, and read by revoke and suspend to decide whether an
  // UnpublishClass call is owed.
  bool published = false;
  // The queue CurrentStaQueue gave on the registering thread; FindRegisteredClass hands it out
  // together with the object.
  std::shared_ptr<StaQueue> apartment;
};

class ClassTable {
 public:
  // Guards both members below. It is not recursive, and FindRegisteredClass and
  // HasPublishedClasses take it themselves, so PublishClass and UnpublishClass are called with it
  // released.
  std::mutex mutex;
  std::map<DWORD, RegisteredClass> entries;
  // Starts at 1, which leaves 0 as the "no registration" value that CoRegisterClassObject stores
  // on failure.
  DWORD next_cookie = 1;
};

ClassTable& Classes() {
  static ClassTable* table = new ClassTable();  // used by other threads until the process ends
  return *table;
}

// One loaded in-process server module; unloaded only by CoFreeUnusedLibraries.
class LoadedModule {
 public:
  using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
  using CanUnloadNowFn = HRESULT (*)();

  // Takes over the dlopen handle, which the destructor closes. A missing export leaves its pointer
  // null; the module is still kept, and the users of the pointers test for null.
  LoadedModule(std::string path, void* handle)
      : path_(std::move(path)),
        handle_(handle),
        get_class_object_(reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"))),
        can_unload_now_(reinterpret_cast<CanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"))) {}
  ~LoadedModule() { dlclose(handle_); }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  const std::string& path() const { return path_; }
  GetClassObjectFn get_class_object() const { return get_class_object_; }
  // A module without DllCanUnloadNow cannot tell whether its objects are still alive, so it counts
  // as in use and FreeUnused keeps it.
  bool CanUnloadNow() const { return can_unload_now_ != nullptr && can_unload_now_() == S_OK; }

 private:
  std::string path_;
  void* handle_;
  GetClassObjectFn get_class_object_;
  CanUnloadNowFn can_unload_now_;
};

class ModuleTable {
 public:
  // Loading, DllGetClassObject and the unload check run under one lock, so that a module is
  // never unloaded between handing out a class object and that object taking its lock. The
  // lock is recursive: a module's start-up code may itself activate classes.
  HRESULT GetClassObject(const std::string& path, REFCLSID clsid, REFIID riid, void** ppv) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    LoadedModule* module = nullptr;
    for (auto& loaded : modules_) {
      // Modules are matched by the exact path string. Two spellings of one file make two entries,
      // which stay balanced because dlopen counts its opens and each entry closes its own.
      if (loaded->path() == path)
        module = loaded.get();
    }
    if (module == nullptr) {
      std::error_code ec;
      // Tested before dlopen so that a missing file and a file that fails to load give different
      // codes: ERROR_MOD_NOT_FOUND here, CO_E_ERRORINDLL below. The error_code overload keeps a
      // file system error from throwing.
      if (!std::filesystem::exists(path, ec))
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
      // RTLD_NOW makes unresolved symbols fail here rather than in a later call, and RTLD_LOCAL
      // keeps each module's DllGetClassObject out of the symbol lookup of the others.
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr)
        return CO_E_ERRORINDLL;
      // The vector owns modules through unique_ptr, so the raw pointer taken next stays good when
      // a nested activation appends a module and the vector reallocates.
      modules_.push_back(std::make_unique<LoadedModule>(path, handle));
      module = modules_.back().get();
    }
    if (module->get_class_object() == nullptr)
      return CO_E_ERRORINDLL;
    HRESULT hr = module->get_class_object()(clsid, riid, ppv);
    // A module may fail and still have stored a pointer. It is released here so that callers can
    // rely on a failure coming with a null result.
    if (FAILED(hr) && ppv != nullptr && *ppv != nullptr) {
      static_cast<IUnknown*>(*ppv)->Release();
      *ppv = nullptr;
    }
    return hr;
  }

  void FreeUnused() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (auto it = modules_.begin(); it != modules_.end();) {
      // erase destroys the LoadedModule, which runs dlclose, and returns the iterator of the next
      // one; advancing again after it would skip a module.
      it = (*it)->CanUnloadNow() ? modules_.erase(it) : it + 1;
    }
  }

 private:
  std::recursive_mutex mutex_;
  std::vector<std::unique_ptr<LoadedModule>> modules_;
};

ModuleTable& Modules() {
  static ModuleTable* table = new ModuleTable();  // modules stay loaded until the process ends
  return *table;
}

// The module file of an InprocServer32 path: as written, then without a ".dll" ending, then
// with ".so" added, since our modules drop the Windows extension.
std::string ResolveModulePath(const std::string& registered) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> candidates{registered};
  // For "/opt/enc.dll" the candidates are "/opt/enc.dll", "/opt/enc" and "/opt/enc.dll.so", in
  // that order. The length test keeps a bare ".dll" from becoming an empty path.
  if (registered.size() > 4 && EqualsNoCase(registered.substr(registered.size() - 4), ".dll")) {
    candidates.push_back(registered.substr(0, registered.size() - 4));
  }
  candidates.push_back(registered + ".so");
  for (const std::string& candidate : candidates) {
    if (fs::is_regular_file(candidate, ec))
      return candidate;
  }
  // With no candidate on disk the registered path goes back unchanged, and GetClassObject then
  // reports the missing file.
  return registered;
}

// A null server, a null name and an empty name all mean the local machine.
bool IsThisMachine(const COSERVERINFO* server) {
  if (server == nullptr || server->pwszName == nullptr || server->pwszName[0] == 0)
    return true;
  std::string name = platform::WideToUtf8(server->pwszName);
  if (name == "." || EqualsNoCase(name, "localhost"))
    return true;
  // The zeroed buffer and the size one short of it leave a terminator in place even if gethostname
  // truncates the name. If gethostname fails, the name counts as another machine.
  char host[256] = {};
  return ::gethostname(host, sizeof host - 1) == 0 && EqualsNoCase(name, host);
}

// Declared ahead because CoGetClassObject needs it, while the definition has to follow the
// interface table classes at the end.
HRESULT GetBuiltInClassObject(REFCLSID clsid, REFIID riid, void** ppv);

}  // namespace

// Returns the first match in cookie order, so the oldest of several registrations wins. One shared
// context bit is enough to match. With active_only false, suspended classes are found too;
// apartment may be null when the caller does not need it.
HRESULT FindRegisteredClass(REFCLSID clsid, DWORD context, bool active_only,
                            ComPtr<IUnknown>* object, std::shared_ptr<StaQueue>* apartment) {
  std::lock_guard<std::mutex> guard(Classes().mutex);
  for (auto& [cookie, entry] : Classes().entries) {
    if (!IsEqualGUID(entry.clsid, clsid) || (entry.context & context) == 0)
      continue;
    if (active_only && entry.suspended)
      continue;
    *object = entry.object;
    if (apartment != nullptr)
      *apartment = entry.apartment;
    return S_OK;
  }
  return REGDB_E_CLASSNOTREG;
}

bool HasPublishedClasses() {
  std::lock_guard<std::mutex> guard(Classes().mutex);
  for (auto& [cookie, entry] : Classes().entries) {
    if (entry.published)
      return true;
  }
  return false;
}

}  // namespace platform::com::internal

using platform::com::ComPtr;
namespace internal = platform::com::internal;

HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN object, DWORD context, DWORD flags,
                              LPDWORD cookie) {
  if (cookie == nullptr)
    return E_INVALIDARG;
  *cookie = 0;
  // The cookie is already zero by now, so each failure from here on leaves the caller with 0.
  if (object == nullptr || (context & CLSCTX_ALL) == 0)
    return E_INVALIDARG;
  if (platform::com::CurrentApartment() == platform::com::Apartment::kNone) {
    return CO_E_NOTINITIALIZED;
  }
  internal::RegisteredClass entry;
  entry.clsid = clsid;
  entry.object = object;
  entry.context = context;
  entry.flags = flags;
  entry.suspended = (flags & REGCLS_SUSPENDED) != 0;
  // Has to be read on the registering thread, since it describes the calling thread's apartment.
  entry.apartment = internal::CurrentStaQueue();
  // Decided before the entry is moved into the table. Suspended classes are published later by
  // CoResumeClassObjects, and classes without the local server context are not published at all.
  bool publish = !entry.suspended && (context & CLSCTX_LOCAL_SERVER) != 0;
  DWORD assigned = 0;
  {
    std::lock_guard<std::mutex> guard(internal::Classes().mutex);
    for (auto& [c, existing] : internal::Classes().entries) {
      // A duplicate is refused only when both registrations include CLSCTX_LOCAL_SERVER, and a
      // suspended one counts as well. Two in-process registrations of one CLSID may stand side by
      // side.
      if (IsEqualGUID(existing.clsid, clsid) &&
          (existing.context & context & CLSCTX_LOCAL_SERVER)) {
        return CO_E_OBJISREG;
      }
    }
    assigned = internal::Classes().next_cookie++;
    internal::Classes().entries.emplace(assigned, std::move(entry));
  }
  if (publish) {
    HRESULT hr = internal::PublishClass(clsid);
    if (FAILED(hr)) {
      // Takes the entry out again. Its published flag is still false, so the revoke does not call
      // UnpublishClass for a class that was never announced.
      CoRevokeClassObject(assigned);
      return hr;
    }
    std::lock_guard<std::mutex> guard(internal::Classes().mutex);
    internal::Classes().entries[assigned].published = true;
  }
  *cookie = assigned;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  // Declared outside the locked block so that the moved-out reference outlives the guard;
  // releasing it may run the object's own code, which could come back into this table.
  internal::RegisteredClass entry;
  {
    std::lock_guard<std::mutex> guard(internal::Classes().mutex);
    auto it = internal::Classes().entries.find(cookie);
    if (it == internal::Classes().entries.end())
      return CO_E_OBJNOTREG;
    entry = std::move(it->second);
    internal::Classes().entries.erase(it);
  }
  if (entry.published)
    internal::UnpublishClass(entry.clsid);
  return S_OK;  // the class object is released here, outside the lock
}

HRESULT CoResumeClassObjects() {
  // Collected under the lock and published after it, because PublishClass must not run while the
  // table is locked.
  std::vector<std::pair<DWORD, CLSID>> resumed;
  {
    std::lock_guard<std::mutex> guard(internal::Classes().mutex);
    for (auto& [cookie, entry] : internal::Classes().entries) {
      if (!entry.suspended)
        continue;
      entry.suspended = false;
      if ((entry.context & CLSCTX_LOCAL_SERVER) != 0)
        resumed.emplace_back(cookie, entry.clsid);
    }
  }
  HRESULT result = S_OK;
  for (auto& [cookie, clsid] : resumed) {
    HRESULT hr = internal::PublishClass(clsid);
    if (FAILED(hr)) {
      // One failure does not stop the remaining classes from being published; the caller gets the
      // code of the last one that failed.
      result = hr;
      continue;
    }
    std::lock_guard<std::mutex> guard(internal::Classes().mutex);
    // Looked up again by cookie because the lock was dropped during PublishClass and the entry may
    // have been revoked meanwhile.
    auto it = internal::Classes().entries.find(cookie);
    if (it != internal::Classes().entries.end())
      it->second.published = true;
  }
  return result;
}

HRESULT CoSuspendClassObjects() {
  std::vector<CLSID> withdrawn;
  {
    std::lock_guard<std::mutex> guard(internal::Classes().mutex);
    for (auto& [cookie, entry] : internal::Classes().entries) {
      // Entries stay registered and keep their objects; lookups with active_only set pass over
      // them until CoResumeClassObjects.
      entry.suspended = true;
      if (entry.published)
        withdrawn.push_back(entry.clsid);
      // Cleared under the lock, so that a later revoke does not unpublish the class a second time.
      entry.published = false;
    }
  }
  for (const CLSID& clsid : withdrawn)
    internal::UnpublishClass(clsid);
  return S_OK;
}

namespace {
std::atomic<ULONG> g_server_process_refs{0};
}

ULONG CoAddRefServerProcess() {
  return ++g_server_process_refs;
}

// Each call must pair with a CoAddRefServerProcess, since a surplus release wraps the unsigned
// count past zero. The atomic decrement lets one thread alone see a given fall to zero.
ULONG CoReleaseServerProcess() {
  ULONG left = --g_server_process_refs;
  if (left == 0)
    CoSuspendClassObjects();  // no new activations reach a process about to end
  return left;
}

// Tries the sources in order: built-in classes, classes registered in this process, the in-process
// module from the class's registration, then its local server. The first two need no LookupClass.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* server, REFIID riid,
                         LPVOID* ppv) {
  if (ppv == nullptr)
    return E_INVALIDARG;
  *ppv = nullptr;
  if ((context & CLSCTX_ALL) == 0)
    return E_INVALIDARG;
  if (platform::com::CurrentApartment() == platform::com::Apartment::kNone) {
    return CO_E_NOTINITIALIZED;
  }
  if (!internal::IsThisMachine(server))
    return HRESULT_FROM_WIN32(1722);  // server unavailable

  if ((context & CLSCTX_INPROC_SERVER) != 0) {
    HRESULT hr = internal::GetBuiltInClassObject(clsid, riid, ppv);
    // REGDB_E_CLASSNOTREG means "not built in" and lets the search go on. Any other result is
    // final, including E_NOINTERFACE for a built-in class.
    if (hr != REGDB_E_CLASSNOTREG)
      return hr;
  }
  ComPtr<IUnknown> registered;
  // std::addressof yields the ComPtr itself even if its class overloads unary &. Suspended classes
  // are skipped here.
  if (SUCCEEDED(internal::FindRegisteredClass(clsid, context, true, std::addressof(registered),
                                              nullptr))) {
    return registered->QueryInterface(riid, ppv);
  }

  auto info = platform::com::LookupClass(clsid);
  if (!info)
    return REGDB_E_CLASSNOTREG;
  HRESULT hr = REGDB_E_CLASSNOTREG;
  if ((context & CLSCTX_INPROC_SERVER) != 0 && !info->inproc_server.empty()) {
    // A module failure is not final when the context also allows a local server and one is
    // configured; that attempt then replaces this code. Otherwise the module's own code is
    // returned.
    hr = internal::Modules().GetClassObject(internal::ResolveModulePath(info->inproc_server), clsid,
                                            riid, ppv);
    if (SUCCEEDED(hr))
      return hr;
  }
  if ((context & CLSCTX_LOCAL_SERVER) != 0 &&
      (!info->local_server.empty() || !info->local_service.empty())) {
    hr = internal::GetLocalServerClassObject(clsid, *info, riid, ppv);
  }
  if (FAILED(hr) && *ppv != nullptr) {
    static_cast<IUnknown*>(*ppv)->Release();
    *ppv = nullptr;
  }
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr)
    return E_POINTER;
  *ppv = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr))
    return hr;
  // The new pointer goes to a local first, so *ppv stays null unless the whole call succeeds.
  void* object = nullptr;
  hr = factory->CreateInstance(outer, riid, &object);
  if (FAILED(hr)) {
    // Never a live pointer together with a failure.
    if (object != nullptr)
      static_cast<IUnknown*>(object)->Release();
    return hr;
  }
  // A factory that reports success without an object is turned into a failure, so a success code
  // always comes with a usable pointer.
  if (object == nullptr)
    return E_NOINTERFACE;
  *ppv = object;
  return hr;
}

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server,
                           DWORD count, MULTI_QI* results) {
  if (count == 0 || results == nullptr)
    return E_INVALIDARG;
  for (DWORD i = 0; i < count; ++i) {
    results[i].pItf = nullptr;
    // Preset so that every entry has a defined result on an early return, and so that an entry
    // with a null pIID, skipped below, reads as a failure.
    results[i].hr = E_NOINTERFACE;
  }
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, server, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr))
    return hr;
  ComPtr<IUnknown> object;
  // One object is made and then asked for each interface, so all the returned pointers belong to
  // the same instance.
  hr = factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&object));
  if (FAILED(hr))
    return hr;
  if (!object)
    return E_NOINTERFACE;
  DWORD got = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (results[i].pIID == nullptr)
      continue;
    results[i].hr =
        object->QueryInterface(*results[i].pIID, reinterpret_cast<void**>(&results[i].pItf));
    if (SUCCEEDED(results[i].hr))
      ++got;
  }
  if (got == 0)
    return E_NOINTERFACE;
  // With count 3, three answers give S_OK and two give CO_S_NOTALLINTERFACES; none has already
  // returned E_NOINTERFACE. A partial result is a success code, so callers must check each hr.
  return got == count ? S_OK : CO_S_NOTALLINTERFACES;
}

void CoFreeUnusedLibraries() {
  internal::Modules().FreeUnused();
}

// Both arguments are ignored: unloading happens at once, as in CoFreeUnusedLibraries.
void CoFreeUnusedLibrariesEx(DWORD, DWORD) {
  internal::Modules().FreeUnused();
}

LPVOID CoTaskMemAlloc(SIZE_T size) {
  // malloc(0) may return null; asking for one byte instead makes null mean out of memory and
  // nothing else.
  return std::malloc(size == 0 ? 1 : size);
}

LPVOID CoTaskMemRealloc(LPVOID memory, SIZE_T size) {
  // Size 0 shrinks the block to one byte instead of possibly freeing it, so the caller still owns
  // the result. Null memory acts as an allocation, and on failure the old block stays valid.
  return std::realloc(memory, size == 0 ? 1 : size);
}

void CoTaskMemFree(LPVOID memory) {
  std::free(memory);
}

// ---- The global interface table ------------------------------------------------------------

namespace platform::com::internal {
namespace {

// One table per process, never destroyed; its entries hold their references until revoked.
class GlobalInterfaceTable final : public IGlobalInterfaceTable {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IGlobalInterfaceTable)) {
      *out = static_cast<IGlobalInterfaceTable*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed values, not a count: the table lives as long as the process, which is also why
  // QueryInterface takes no reference.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID riid, DWORD* cookie) override {
    if (object == nullptr || cookie == nullptr)
      return E_INVALIDARG;
    ComPtr<IUnknown> held;
    // Asked before the lock is taken, so the object's code does not run under mutex_. An object
    // lacking riid is refused now rather than at retrieval.
    HRESULT hr = object->QueryInterface(riid, reinterpret_cast<void**>(&held));
    if (FAILED(hr))
      return hr;
    std::lock_guard<std::mutex> guard(mutex_);
    *cookie = next_++;
    entries_.emplace(*cookie, std::move(held));
    return S_OK;
  }
  HRESULT RevokeInterfaceFromGlobal(DWORD cookie) override {
    // Declared before the guard and so destroyed after it: the reference is dropped once mutex_ is
    // free, and a destructor may use the table again.
    ComPtr<IUnknown> released;
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries_.find(cookie);
    if (it == entries_.end())
      return E_INVALIDARG;
    released = std::move(it->second);
    entries_.erase(it);
    return S_OK;
  }
  HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void** out) override {
    if (out == nullptr)
      return E_INVALIDARG;
    *out = nullptr;
    ComPtr<IUnknown> object;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = entries_.find(cookie);
      if (it == entries_.end())
        return E_INVALIDARG;
      // A reference of its own keeps the object alive through the QueryInterface below, which runs
      // unlocked, even if another thread revokes the cookie. The riid may differ from the
      // registered one.
      object = it->second;
    }
    return object->QueryInterface(riid, out);
  }

 private:
  std::mutex mutex_;
  std::map<DWORD, ComPtr<IUnknown>> entries_;
  // The first cookie is 256 and the next 257, so small numbers, 0 among them, are not handed out
  // at the start.
  DWORD next_ = 0x100;
};

// Hands out the table itself as its class object and as every instance.
class GlobalInterfaceTableFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    // Made on the first request and shared by later ones, so a cookie registered through one
    // instance is found through another.
    static GlobalInterfaceTable* table = new GlobalInterfaceTable();
    return table->QueryInterface(riid, out);
  }
  // There is nothing to keep loaded: factory and table are part of this process.
  HRESULT LockServer(BOOL) override { return S_OK; }
};

HRESULT GetBuiltInClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (IsEqualGUID(clsid, CLSID_StdGlobalInterfaceTable)) {
    static GlobalInterfaceTableFactory factory;
    return factory.QueryInterface(riid, ppv);
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace
}  // namespace platform::com::internal
