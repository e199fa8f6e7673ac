// The handler bridge of a subprovider: what connects the frame to the component that does the
// work (a handler of the test data model, or the test handler service). Each area derives its
// bridge: it creates the handler in Init, fills the cache in GetData and runs the class's
// methods.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/types.h"
#include "platform/wmi/wbemcli.h"
#include "subproviders/AreaNames.h"
#include "subproviders/CInstanceCache.h"
#include "subproviders/CInstanceClass.h"

class CCAssembly;

namespace subproviders {

// What a method is called on: the class (a static method) or one of its instances.
enum class MethodTarget { kClass, kInstance };

struct MethodSpec {
  const char* name;  // as the class declares it; it also names the method's mutex
  MethodTarget target;
  // The method stores what it does (a run it starts, a selection): when the disk is too full
  // for its mutex, it is refused for want of room rather than run half-way.
  bool needsRoom = false;
};

// One method call as the bridge sees it: the in-parameters, the instance the object path named
// (or the first cached one for a class path, or none) and the out-parameters the bridge gives,
// in the order the method's signature lists them.
class MethodCall {
 public:
  MethodCall(const AreaNames& names, const char* method, IWbemClassObject* pInParams,
             std::shared_ptr<CInstanceClass> instance, IWbemContext* pCtx = nullptr);

  // An in-parameter. A parameter that is missing, null or not of a convertible type gives the
  // failure (traced "FAIL: Failed to get parameter <name>.") as the method's result.
  HRESULT InText(const char* szName, std::string* pValue);
  // The low 16 bits of a number; `bOptional` lets a missing or null value read as 0.
  HRESULT InShort(const char* szName, SHORT* pValue, bool bOptional = false);
  HRESULT InLong(const char* szName, LONG* pValue, bool bOptional = false);

  CInstanceClass* instance() const { return instance_.get(); }
  // A text value of the call's context; false when the call carries none by that name.
  bool ContextText(const char* szName, std::string* pValue) const;

  void OutBool(const char* szName, bool bValue);
  void OutLong(const char* szName, LONG lValue);
  const std::vector<std::pair<std::string, platform::com::ComVariant>>& outputs() const {
    return outputs_;
  }

 private:
  HRESULT In(const char* szName, VARTYPE type, bool bOptional, platform::com::ComVariant* pValue);

  const AreaNames& names_;
  std::string method_;
  platform::com::ComPtr<IWbemClassObject> in_;
  std::shared_ptr<CInstanceClass> instance_;
  platform::com::ComPtr<IWbemContext> context_;
  std::vector<std::pair<std::string, platform::com::ComVariant>> outputs_;
};

class CHandlerProvider {
 public:
  explicit CHandlerProvider(const AreaNames& names);
  virtual ~CHandlerProvider();
  CHandlerProvider(const CHandlerProvider&) = delete;
  CHandlerProvider& operator=(const CHandlerProvider&) = delete;

  // Creates the handler with the subprovider object's own assembly (its feature context).
  virtual BOOL Init(CCAssembly* pAssembly) = 0;
  // Fills the cache, or keeps it; FALSE when the handler could not give the rows.
  virtual BOOL GetData() = 0;
  // Whether the handler (or the service) could be created: without it every call fails.
  virtual bool HasHandler() const = 0;

  void SetAssociationToCache(CInstanceCache* pCache) { m_pCache = pCache; }

  // The class's methods, in the order ExecMethodAsync compares their names; none for a
  // read-only class.
  virtual std::span<const MethodSpec> Methods() const { return {}; }
  // Runs method `index` of Methods(): reads the in-parameters, calls the handler and sets the
  // out-parameters. A failure ends the method before its output is sent.
  virtual HRESULT RunMethod(std::size_t index, MethodCall& call);

  const AreaNames& names() const { return names_; }

 protected:
  const AreaNames& names_;
  CCAssembly* m_pAssembly = nullptr;
  CInstanceCache* m_pCache = nullptr;
};

}  // namespace subproviders
