// The base of WMI instance-provider objects: IWbemServices and IWbemProviderInit with every
// method answering WBEM_E_NOT_SUPPORTED until a derived class overrides it. The subproviders
// and the providers build on it.
#pragma once

#include "platform/wmi/wbemcli.h"

namespace subproviders {

// Supplies a body for each method of the two WMI interfaces, so that a derived class writes only
// the ones it serves. CSubproviderImpl, for example, overrides GetObjectAsync,
// CreateInstanceEnumAsync, ExecMethodAsync and Initialize, and the rest keep the refusal given
// here. An override must repeat the signature exactly; marking it override makes the compiler
// catch a mismatch that would otherwise leave this refusal in place.
class IWbemInstProviderImpl : public IWbemServices, public IWbemProviderInit {
 public:
  HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                        IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  // A derived class that leaves this as it is, as CSubproviderImpl does, offers no way to cancel a
  // call that is already running.
  HRESULT CancelAsyncCall(IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override { return WBEM_E_NOT_SUPPORTED; }
  // The refusals leave the out-pointers untouched, so a caller may read them only after a success
  // code.
  HRESULT GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                    IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  // The asynchronous methods refuse through their return value alone: the sink gets neither an
  // object nor a status.
  HRESULT GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  // With the Put and Delete methods refused, a subprovider's instances are changed only through
  // the methods of its class, by way of ExecMethodAsync.
  HRESULT PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                IEnumWbemClassObject**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                     IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  // The synchronous and asynchronous forms are independent: overriding ExecMethodAsync does not
  // make this one work.
  HRESULT ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                     IWbemClassObject**, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                          IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }

  // This one belongs to IWbemProviderInit. A provider that does not override it fails its
  // initialisation.
  HRESULT Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices*, IWbemContext*,
                     IWbemProviderInitSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }

 protected:
  // Construction and destruction are protected: the class exists only as a base, and outside code
  // cannot delete an object through a pointer to it.
  IWbemInstProviderImpl() = default;
  ~IWbemInstProviderImpl() = default;
};

}  // namespace subproviders
