// The subprovider object of the frame: one per feature context, created by its provider through
// the component assembly. It implements one WMI class: IWbemProviderInit::Initialize keeps the
// namespace and creates the handler; GetObjectAsync and CreateInstanceEnumAsync serve the
// class from the cache its bridge fills; ExecMethodAsync runs the class's methods through the
// bridge. Every call runs as the client and under the area's machine-wide mutexes.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cclib/CCAssembly.h"
#include "cclib/CCComponentT.h"
#include "platform/com/ptr.h"
#include "platform/com/server.h"
#include "subproviders/AreaNames.h"
#include "subproviders/CHandlerProvider.h"
#include "subproviders/CInstanceCache.h"
#include "subproviders/WbemInstProviderImpl.h"

namespace subproviders {

class CSubproviderImpl : public CCComponentT<CCAssembly>, public IWbemInstProviderImpl {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IComponentInit>,
                                                 platform::com::Entry<IWbemServices>,
                                                 platform::com::Entry<IWbemProviderInit>>;

  HRESULT Initialize(LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace, LPWSTR wszLocale,
                     IWbemServices* pNamespace, IWbemContext* pCtx,
                     IWbemProviderInitSink* pInitSink) override;
  // IComponentInit::Initialize, kept from throwing across the interface.
  HRESULT Initialize(BSTR FeatureName, BSTR FeatureVersion, BSTR ContextName,
                     SHORT* pbSuccess) override;

  HRESULT GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                         IWbemObjectSink* pResponseHandler) override;
  HRESULT CreateInstanceEnumAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                  IWbemObjectSink* pResponseHandler) override;
  HRESULT ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                          IWbemContext* pCtx, IWbemClassObject* pInParams,
                          IWbemObjectSink* pResponseHandler) override;

  // The class part of an object path, through the kept path parser; the parser's result.
  HRESULT GetClassName(BSTR strObjectPath, std::string* pClassName);

  CInstanceCache& cache() { return *m_pCache; }
  CHandlerProvider& bridge() { return *m_pBridge; }

 protected:
  CSubproviderImpl(const AreaNames& names, std::unique_ptr<CInstanceCache> cache,
                   std::unique_ptr<CHandlerProvider> bridge);
  virtual ~CSubproviderImpl();

 private:
  struct Kept {
    platform::com::ComPtr<IWbemServices> ns;
    platform::com::ComPtr<IClassFactory> paths;
  };
  Kept GetKept();
  bool IsOurClass(const std::string& name) const;
  // The bridge's GetData, published to the cache's readers at once.
  BOOL GetData();
  // The area mutex held, the cache refilled; a failure when the mutex or the handler failed.
  HRESULT Refill(const std::string& fn);
  HRESULT RunMethod(std::size_t index, IWbemServices* ns, IWbemContext* pCtx,
                    IWbemClassObject* pInParams, IWbemObjectSink* pSink,
                    std::shared_ptr<CInstanceClass> instance);

  const AreaNames& names_;
  std::mutex kept_mutex_;
  Kept kept_;
  bool bridge_initialized_ = false;
  // The cache before the bridge: the bridge, which holds the handler, goes first.
  std::unique_ptr<CInstanceCache> m_pCache;
  std::unique_ptr<CHandlerProvider> m_pBridge;
};

}  // namespace subproviders
