// The provider object of the frame: what WMI loads for one class of root\QEVV1. It works out the
// feature context of each call, keeps one subprovider per feature context, created through the
// component assembly, and forwards Initialize and the six asynchronous IWbemServices calls to
// it unchanged. Each deliverable derives it with its identity.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cclib/IComponentInit.h"
#include "platform/com/ptr.h"
#include "platform/com/server.h"
#include "providers/FeatureContext.h"
#include "providers/ProviderIdentity.h"
#include "subproviders/WbemInstProviderImpl.h"

namespace providers {

// The three interfaces of one subprovider object.
struct SubproviderInterfaces {
  platform::com::ComPtr<IWbemProviderInit> init;
  platform::com::ComPtr<IWbemServices> services;
  platform::com::ComPtr<IComponentInit> component;
};

class CProviderImpl : public subproviders::IWbemInstProviderImpl {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IWbemServices>,
                                                 platform::com::Entry<IWbemProviderInit>>;

  HRESULT Initialize(LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace, LPWSTR wszLocale,
                     IWbemServices* pNamespace, IWbemContext* pCtx,
                     IWbemProviderInitSink* pInitSink) override;

  HRESULT GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                         IWbemObjectSink* pResponseHandler) override;
  HRESULT PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                           IWbemObjectSink* pResponseHandler) override;
  HRESULT DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                              IWbemObjectSink* pResponseHandler) override;
  HRESULT CreateInstanceEnumAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                  IWbemObjectSink* pResponseHandler) override;
  HRESULT ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                         IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) override;
  HRESULT ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                          IWbemContext* pCtx, IWbemClassObject* pInParams,
                          IWbemObjectSink* pResponseHandler) override;

  // Releases the stored initialisation and every subprovider; run before the object goes.
  void FinalRelease();

  // The feature context of a call (the context object, else the configuration file).
  std::optional<FeatureContext> GetFeatureContextKey(IWbemContext* pCtx);
  // The subprovider of the call's feature context, created when there is none yet. With
  // `bReplay` a new subprovider is first given the stored initialisation. Callers of one
  // context wait for its creation; other contexts do not.
  bool GetInterfacePointers(IWbemContext* pCtx, SubproviderInterfaces* pOut, bool bReplay);
  // A new subprovider of the context, created through a component assembly of its own.
  bool InitializeInterfacePointers(const FeatureContext& context, SubproviderInterfaces* pOut);
  // The module that holds the provider's code; its configuration file lies beside it.
  HMODULE GetModuleHandleRaw() const;
  // The module's path and ".config.xml"; empty when it would not fit in 259 characters.
  virtual std::string ConfigFilePath() const;

  // How many subprovider objects the provider holds.
  std::size_t SubproviderCount();

  const ProviderIdentity& identity() const { return identity_; }

 protected:
  explicit CProviderImpl(const ProviderIdentity& identity);
  virtual ~CProviderImpl();

 private:
  struct Slot {
    std::mutex creating;
    bool created = false;
    SubproviderInterfaces interfaces;
  };
  struct StoredInit {
    std::optional<std::wstring> user;
    LONG flags = 0;
    std::optional<std::wstring> nameSpace;
    std::optional<std::wstring> locale;
    platform::com::ComPtr<IWbemServices> services;
    platform::com::ComPtr<IWbemProviderInitSink> sink;
  };
  template <class Call>
  HRESULT Forward(const char* method, const char* leave, IWbemContext* pCtx,
                  IWbemObjectSink* pResponseHandler, Call call);
  HRESULT Replay(IWbemProviderInit* subprovider, IWbemContext* pCtx);
  void Drop(const FeatureContext::Key& key, const std::shared_ptr<Slot>& slot);

  const ProviderIdentity& identity_;
  // Guards the map and the stored initialisation; never held while a subprovider is made.
  std::mutex lock_;
  std::map<FeatureContext::Key, std::shared_ptr<Slot>> subproviders_;
  StoredInit stored_;
};

}  // namespace providers
