// The instance cache of a subprovider object.
#include "subproviders/CInstanceCache.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "frame_trace.h"
#include "platform/com/runtime.h"
#include "platform/com/security.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/wmi/wbempath.h"

namespace subproviders {

using platform::com::ComPtr;
using platform::com::ComVariant;

// The order decides whose set a per-caller cache uses. A thread can impersonate a client while it
// serves a COM call, and then the impersonated client counts, not the COM caller.
uid_t CallingUser() {
  if (std::optional<platform::Identity> client = platform::ThreadIdentity())
    return client->uid;
  if (const platform::com::CallerIdentity* caller = platform::com::CurrentCaller())
    return caller->uid;
  return ::geteuid();
}

// The names are kept by reference and are used again in the destructor, so they must outlive the
// cache. No set exists yet; Mine makes each on first use.
CInstanceCache::CInstanceCache(const AreaNames& names, CacheScope scope)
    : names_(names), scope_(scope) {
  std::string fn = Qualified(names_.cacheClass, names_.cacheClass);
  std::string cls(names_.cacheClass);
  detail::Line(3, fn, "Enter", ("A " + cls + " object is being constructed.").c_str(), "");
  detail::Line(3, fn, "Leave", ("A " + cls + " object was constructed.").c_str(), "");
}

CInstanceCache::~CInstanceCache() {
  std::string fn = Qualified(names_.cacheClass, (std::string("~") + names_.cacheClass).c_str());
  std::string cls(names_.cacheClass);
  detail::Line(3, fn, "Enter", ("A " + cls + " object is being destructed.").c_str(), "");
  // Releases the calling user's list between the two trace lines, so that lines from the
  // instances' destructors fall there. Sets of other users go afterwards, with the map itself.
  Invalidate();
  detail::Line(3, fn, "Leave", ("A " + cls + " object was destructed.").c_str(), "");
}

// Makes an empty set when the user has none. The returned reference stays valid when sets for
// other users are added, because a std::map does not move its elements. In a shared cache the key
// 0 is just a fixed slot, while in a per-caller cache it is the set of uid 0.
CInstanceCache::Fill& CInstanceCache::Mine() {
  return fills_[scope_ == CacheScope::kPerCaller ? CallingUser() : 0];
}

// Unlike Mine, this adds no set for a caller that has none, so merely reading does not make the
// map grow.
const CInstanceCache::Fill* CInstanceCache::FindMine() const {
  auto it = fills_.find(scope_ == CacheScope::kPerCaller ? CallingUser() : 0);
  return it == fills_.end() ? nullptr : &it->second;
}

// A null instance is ignored. Duplicates are not looked for: two instances with the same keys both
// stay, and FindInstance returns the earlier one.
void CInstanceCache::FillCache(std::shared_ptr<CInstanceClass> instance) {
  std::string fn = Qualified(names_.cacheClass, "FillCache");
  detail::Enter(fn, "FillCache");
  if (instance) {
    std::lock_guard lock(mutex_);
    Mine().Filling().push_back(std::move(instance));
  }
  detail::Leave(fn, "FillCache", "");
}

// Empties whichever list is being filled. During a refill that is the staging copy, so other
// threads still find the last complete fill.
void CInstanceCache::Invalidate() {
  std::string fn = Qualified(names_.cacheClass, "Invalidate");
  detail::Enter(fn, "Invalidate");
  std::vector<std::shared_ptr<CInstanceClass>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(Mine().Filling());
  }
  // The instances go outside the lock: their destructors trace.
  dropped.clear();
  detail::Leave(fn, "Invalidate", "");
}

int CInstanceCache::GetInstanceCount() const {
  std::string fn = Qualified(names_.cacheClass, "GetInstanceCount");
  int count = 0;
  {
    std::lock_guard lock(mutex_);
    // A caller without a set counts 0. During a refill the number can differ from the size of
    // Instances: with three instances in place and a refill that has dropped them and added one,
    // this gives 1 while Instances still returns three.
    if (const Fill* mine = FindMine())
      count = static_cast<int>(mine->refilling ? mine->staging.size() : mine->instances.size());
  }
  detail::Line(3, fn, "Internal", "", "InstanceCount: %d", count);
  return count;
}

// Copies the list of pointers, not the instances. Callers can walk the result without the lock and
// without seeing a refill, but a changed value inside an instance is visible to every holder.
std::vector<std::shared_ptr<CInstanceClass>> CInstanceCache::Instances() const {
  std::lock_guard lock(mutex_);
  const Fill* mine = FindMine();
  return mine != nullptr ? mine->instances : std::vector<std::shared_ptr<CInstanceClass>>();
}

void CInstanceCache::BeginRefill() {
  std::lock_guard lock(mutex_);
  Fill& mine = Mine();
  // The copy starts with the current instances, so a bridge that only adds extends the last fill,
  // and one that wants a fresh list calls Invalidate first. The two lists share the same instance
  // objects: only changes to the list itself stay hidden until EndRefill.
  mine.staging = mine.instances;
  mine.refilling = true;
}

// In a per-caller cache this must run as the same user as BeginRefill, since each call looks up
// the set anew.
void CInstanceCache::EndRefill() {
  std::vector<std::shared_ptr<CInstanceClass>> dropped;
  {
    std::lock_guard lock(mutex_);
    Fill& mine = Mine();
    // Without a refill under way the staging list is empty, and swapping it in would lose the
    // instances.
    if (!mine.refilling)
      return;
    // The first swap moves the old list out and leaves an empty one, so after the second swap
    // staging is empty and ready for the next refill.
    dropped.swap(mine.instances);
    mine.instances.swap(mine.staging);
    mine.refilling = false;
  }
  // The replaced instances go outside the lock: their destructors trace.
  dropped.clear();
}

// Fetches the class definition, spawns an empty object from it and puts the stored values in. On
// success the caller owns the reference in *ppObject; once the arguments are accepted, a failure
// leaves it null.
HRESULT CInstanceCache::CreateSingleWbemInstance(IWbemContext*, IWbemServices* pNamespace,
                                                 CInstanceClass& instance,
                                                 IWbemClassObject** ppObject, BSTR strClassName) {
  std::string fn = Qualified(names_.cacheClass, "CreateSingleWbemInstance");
  detail::Enter(fn, "CreateSingleWbemInstance");
  if (ppObject == nullptr || pNamespace == nullptr) {
    detail::Leave(fn, "CreateSingleWbemInstance", "sc: 0x%X",
                  static_cast<unsigned>(WBEM_E_INVALID_PARAMETER));
    return WBEM_E_INVALID_PARAMETER;
  }
  *ppObject = nullptr;
  // The call's context is not passed on: the class definition is the same in every context.
  ComPtr<IWbemClassObject> cls;
  HRESULT hr = pNamespace->GetObject(strClassName, 0, nullptr, &cls, nullptr);
  // A success code without an object is turned into a failure, so the caller never gets success
  // together with a null pointer.
  if (FAILED(hr) || !cls) {
    if (SUCCEEDED(hr))
      hr = WBEM_E_FAILED;
    detail::Failure(names_, fn, "Could not get our class object.", "hr: 0x%08X",
                    static_cast<unsigned>(hr));
    return hr;
  }
  ComPtr<IWbemClassObject> object;
  hr = cls->SpawnInstance(0, &object);
  if (FAILED(hr) || !object) {
    if (SUCCEEDED(hr))
      hr = WBEM_E_FAILED;
    detail::Failure(names_, fn, "Could not spawn an instance.", "hr: 0x%08X",
                    static_cast<unsigned>(hr));
    return hr;
  }
  std::string class_name = platform::com::Utf8FromBstr(strClassName);
  detail::Line(3, fn, "Internal", "Class", "'%s'", class_name.c_str());
  HRESULT last_put = WBEM_S_NO_ERROR;
  // Works on a snapshot, so the instance's lock is not held during the calls to Put. A value that
  // is refused does not stop the rest, and last_put, which is only traced, tells of the final Put
  // alone.
  for (auto& [name, value] : instance.Snapshot()) {
    std::wstring wide = platform::Utf8ToWide(name);
    last_put = object->Put(wide.c_str(), 0, &value, 0);
  }
  *ppObject = object.Detach();
  detail::Leave(fn, "CreateSingleWbemInstance", "sc: 0x%X", static_cast<unsigned>(last_put));
  return WBEM_S_NO_ERROR;
}

HRESULT CInstanceCache::WbemEnumerateInstances(IWbemContext* pCtx, IWbemObjectSink* pSink,
                                               IWbemServices* pNamespace, BSTR strClassName) {
  std::string fn = Qualified(names_.cacheClass, "WbemEnumerateInstances");
  detail::Enter(fn, "WbemEnumerateInstances");
  // The list is taken once, so the sink is called without the cache's lock and a refill meanwhile
  // does not disturb the enumeration.
  std::vector<std::shared_ptr<CInstanceClass>> instances = Instances();
  if (instances.empty() || pSink == nullptr) {
    detail::Leave(fn, "WbemEnumerateInstances", "");
    return WBEM_S_NO_ERROR;
  }
  std::string class_name = platform::com::Utf8FromBstr(strClassName);
  detail::Line(3, fn, "Internal", "", "WMI Class: %s", class_name.c_str());
  HRESULT last = WBEM_S_NO_ERROR;
  for (const std::shared_ptr<CInstanceClass>& instance : instances) {
    ComPtr<IWbemClassObject> object;
    HRESULT hr = CreateSingleWbemInstance(pCtx, pNamespace, *instance, &object, strClassName);
    // A skipped instance does not change the traced result, which is that of the last object
    // delivered. The sink gets no final status here; that is left to the caller.
    if (FAILED(hr) || !object)
      continue;
    last = hr;
    // Indicate takes an array of pointers, here of length one. This reference ends with the loop
    // round, so a sink that keeps the object must add its own.
    IWbemClassObject* one = object.Get();
    pSink->Indicate(1, &one);
  }
  detail::Leave(fn, "WbemEnumerateInstances", "scReturn: %X", static_cast<unsigned>(last));
  return WBEM_S_NO_ERROR;
}

std::shared_ptr<CInstanceClass> CInstanceCache::FindInstance(BSTR strObjectPath, bool* pbHasKeys) {
  std::string fn = Qualified(names_.cacheClass, "FindInstance");
  detail::Enter(fn, "FindInstance");
  std::string path_text = platform::com::Utf8FromBstr(strObjectPath);
  detail::Line(3, fn, "Internal", "", "ObjectPath: %s", path_text.c_str());
  // Set before the first step that can fail, so an unreadable path reports no keys. Once the count
  // is known the flag follows it, and it stays true even if a key then cannot be read.
  if (pbHasKeys != nullptr)
    *pbHasKeys = false;
  // The common way out without a result. A reason adds a failure line; a null reason means that
  // the path was read but nothing matched.
  auto none = [&](const char* why) -> std::shared_ptr<CInstanceClass> {
    if (why != nullptr)
      detail::Failure(names_, fn, why, "");
    detail::Leave(fn, "FindInstance", "%s instance pointer: %p", names_.instanceClass,
                  static_cast<void*>(nullptr));
    return nullptr;
  };
  // A parser of its own for each lookup: lookups on several threads share none.
  ComPtr<IClassFactory> factory;
  if (FAILED(CoGetClassObject(CLSID_WbemDefPath, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory))) ||
      !factory) {
    return none("Could not get class factory for IWbemPath.");
  }
  ComPtr<IWbemPath> parser;
  if (FAILED(factory->CreateInstance(nullptr, IID_IWbemPath, reinterpret_cast<void**>(&parser))) ||
      !parser) {
    return none("Could not create IWbemPath object.");
  }
  std::wstring wide(platform::com::BstrView(strObjectPath));
  if (FAILED(parser->SetText(WBEMPATH_CREATE_ACCEPT_ALL, wide.c_str())))
    return none("Could not init IWbemPath with the WMI object path.");
  ComPtr<IWbemPathKeyList> keys;
  if (FAILED(parser->GetKeyList(&keys)) || !keys)
    return none("Could not get IWbemPathKeyList.");
  ULONG count = 0;
  if (FAILED(keys->GetCount(&count)))
    return none("Could not get the number of keys.");
  if (pbHasKeys != nullptr)
    *pbHasKeys = count > 0;

  // The names and values of the keys, read once.
  struct Key {
    std::wstring name;
    ComVariant value;
    ULONG cim_type = 0;
  };
  std::vector<Key> wanted;
  // A key name is a part of the path, so the length of the whole path plus the terminator is room
  // enough for it.
  std::vector<wchar_t> buffer(wide.size() + 1);
  for (ULONG i = 0; i < count; ++i) {
    Key key;
    // Set afresh for each key, because GetKey2 writes the length it used back into it.
    ULONG size = static_cast<ULONG>(buffer.size());
    VARIANT value;
    VariantInit(&value);
    if (FAILED(keys->GetKey2(i, 0, &size, buffer.data(), &value, &key.cim_type)))
      return none("Could not get the key.");
    key.name.assign(buffer.data());
    // Moves the raw VARIANT over without copying what it points to. The key's ComVariant was empty
    // and now owns the contents, so the plain value must not be cleared as well.
    static_cast<VARIANT&>(key.value) = value;
    wanted.push_back(std::move(key));
  }

  // Every key has to match, and the first mismatch ends the work on an instance. With no keys the
  // inner loop does not run, match stays true and the first instance is returned.
  for (const std::shared_ptr<CInstanceClass>& instance : Instances()) {
    bool match = true;
    for (Key& key : wanted) {
      if (!CompareKeys(key.name.c_str(), key.value, key.cim_type, *instance)) {
        match = false;
        break;
      }
    }
    if (match) {
      detail::Leave(fn, "FindInstance", "%s instance pointer: %p", names_.instanceClass,
                    static_cast<void*>(instance.get()));
      return instance;
    }
  }
  return none(nullptr);
}

// Compares one key with the instance's value of that name. The type of the stored value decides
// how; the key's CIM type is not used. An attribute that is not stored counts as a mismatch.
BOOL CInstanceCache::CompareKeys(const wchar_t* szKeyName, const VARIANT& vKeyValue, ULONG,
                                 CInstanceClass& instance) {
  std::string fn = Qualified(names_.cacheClass, "CompareKeys");
  detail::Enter(fn, "CompareKeys");
  std::string name = platform::WideToUtf8(szKeyName != nullptr ? szKeyName : L"");
  detail::Line(3, fn, "Internal", "", "Object Path Key Name: %s", name.c_str());
  ComVariant stored;
  if (!instance.FindMapElement(name.c_str(), &stored)) {
    std::string text = std::string("Could not find the given attribute name in the ") +
                       names_.instanceClass + " map.";
    detail::Failure(names_, fn, text.c_str(), "");
    return FALSE;
  }
  // The key's value as a 32-bit number, when it is one.
  bool key_is_number = false;
  LONG key_number = 0;
  // Brings the integer types to one width, so that a stored VT_I2 of 5 matches a path key that
  // arrives as VT_I4 5. Unsigned 32-bit values are read through lVal, which shares their bits.
  switch (vKeyValue.vt) {
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
      key_is_number = true;
      key_number = vKeyValue.lVal;
      break;
    case VT_I2:
      key_is_number = true;
      key_number = vKeyValue.iVal;
      break;
    case VT_UI1:
      key_is_number = true;
      key_number = vKeyValue.bVal;
      break;
    default:
      break;
  }
  BOOL match = FALSE;
  switch (stored.vt) {
    case VT_BSTR:
      // The type is checked first because bstrVal holds a string only in a VT_BSTR. Text never
      // matches a number: the key "5" does not find a stored 5.
      match = vKeyValue.vt == VT_BSTR &&
              platform::com::BstrView(stored.bstrVal) == platform::com::BstrView(vKeyValue.bstrVal);
      break;
    case VT_I4:
      match = key_is_number && stored.lVal == key_number;
      break;
    case VT_I2:
      match = key_is_number && static_cast<LONG>(stored.iVal) == key_number;
      break;
    case VT_UI1:
      match = key_is_number && static_cast<LONG>(stored.bVal) == key_number;
      break;
    // Stored values of other types, such as VT_BOOL, match no key.
    default:
      break;
  }
  detail::Leave(fn, "CompareKeys", "bRetVal: %d", match);
  return match;
}

}  // namespace subproviders
