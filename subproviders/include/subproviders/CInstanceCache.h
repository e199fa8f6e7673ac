// The instances of one subprovider object in the order its handler bridge added them: found by
// the keys of a WMI object path and turned into WMI objects for GetObjectAsync and
// CreateInstanceEnumAsync.
//
// The cache keeps its instances as shared objects and guards its list with a lock of its own:
// a method call that found an instance keeps it while another thread refills the cache. A
// refill (BeginRefill, the bridge's Invalidate and FillCache calls, EndRefill) is seen by the
// lookups of other threads all at once: they find the instances of the last complete fill.
//
// A cache of rows that differ from caller to caller keeps one set for each caller: every
// operation works on the set of the user the calling thread serves, so that one caller never
// sees, finds or changes the rows of another.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/wmi/wbemcli.h"
#include "subproviders/AreaNames.h"
#include "subproviders/CInstanceClass.h"

namespace subproviders {

// Whether every caller sees the same instances, or each caller its own.
enum class CacheScope { kShared, kPerCaller };

// The user the calling thread serves: the client it impersonates, else the caller of the COM
// call it serves (as the COM layer knows it), else this process's user.
uid_t CallingUser();

class CInstanceCache {
 public:
  explicit CInstanceCache(const AreaNames& names, CacheScope scope = CacheScope::kShared);
  virtual ~CInstanceCache();
  CInstanceCache(const CInstanceCache&) = delete;
  CInstanceCache& operator=(const CInstanceCache&) = delete;

  // Appends the instance; the cache owns it from now on.
  void FillCache(std::shared_ptr<CInstanceClass> instance);
  // Drops every instance (a method call that holds one keeps its own).
  void Invalidate();
  // The instances of the fill in progress, else of the last one.
  int GetInstanceCount() const;
  // The instances of the last complete fill, in cache order.
  std::vector<std::shared_ptr<CInstanceClass>> Instances() const;

  // Between the two, Invalidate and FillCache work on a copy that EndRefill puts in place.
  // Refills do not overlap: the frame runs them under the area's mutex.
  void BeginRefill();
  void EndRefill();

  // A new instance of the class with the instance's values; S_OK also when a value could not be
  // put (the object then has the class default for it).
  HRESULT CreateSingleWbemInstance(IWbemContext* pCtx, IWbemServices* pNamespace,
                                   CInstanceClass& instance, IWbemClassObject** ppObject,
                                   BSTR strClassName);
  // Every instance to the sink in cache order; instances whose object cannot be built are left
  // out. 0.
  HRESULT WbemEnumerateInstances(IWbemContext* pCtx, IWbemObjectSink* pSink,
                                 IWbemServices* pNamespace, BSTR strClassName);

  // The first instance that matches every key of the path; with no keys in the path the first
  // instance. Null when none matches or the path cannot be read. *pbHasKeys, when given, tells
  // whether the path named keys.
  std::shared_ptr<CInstanceClass> FindInstance(BSTR strObjectPath, bool* pbHasKeys = nullptr);
  BOOL CompareKeys(const wchar_t* szKeyName, const VARIANT& vKeyValue, ULONG ulCimType,
                   CInstanceClass& instance);

  const AreaNames& names() const { return names_; }

 private:
  // The instances of one caller (of every caller in a shared cache).
  struct Fill {
    std::vector<std::shared_ptr<CInstanceClass>> instances;
    std::vector<std::shared_ptr<CInstanceClass>> staging;
    bool refilling = false;

    std::vector<std::shared_ptr<CInstanceClass>>& Filling() {
      return refilling ? staging : instances;
    }
  };
  // The calling thread's fill; under mutex_.
  Fill& Mine();
  const Fill* FindMine() const;

  const AreaNames& names_;
  const CacheScope scope_;
  mutable std::mutex mutex_;
  std::map<uid_t, Fill> fills_;
};

}  // namespace subproviders
