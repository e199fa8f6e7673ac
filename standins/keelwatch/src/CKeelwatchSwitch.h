// The stand-in's COM object: the dispatch methods its clients call by name, and the connection
// point through which it raises its events to every subscribed sink.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "keelwatch/Backend.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "platform/com/server.h"

namespace keelwatch {

// The one backend of the process and the sinks subscribed to it, shared by every object the
// clients create.
class ServerState {
 public:
  static ServerState& Instance();

  Reply Handle(const SipHeader& request, const std::string& data);
  HRESULT Advise(IUnknown* sink, DWORD* cookie);
  HRESULT Unadvise(DWORD cookie);

 private:
  void Raise(const SipHeader& header, const std::string& data);

  std::mutex m_Mutex;
  std::unique_ptr<IBackend> m_pBackend;
  std::map<DWORD, platform::com::ComPtr<IDispatch>> m_Sinks;
  DWORD m_dwNextCookie = 1;
  std::mutex m_EventsMutex;  // starting and stopping the backend's events
  std::mutex m_RaiseMutex;   // one event at a time, in order
};

class CKeelwatchSwitch : public IDispatch,
                         public IConnectionPointContainer,
                         public IConnectionPoint {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IDispatch>,
                                                 platform::com::Entry<IConnectionPointContainer>,
                                                 platform::com::Entry<IConnectionPoint>>;

  enum DispatchId : DISPID {
    kSyncRequest = 1,
    kDefaultTimeout,
    kVCRequest,
    kServerCabinetNumber,
    kKeelwatchVersion,
    kVCRequestEx,
    kClientName,
    kCmdRequest,
  };

  // IDispatch
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT* arg_error) override;

  // IConnectionPointContainer: the one event interface.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;

  // IConnectionPoint
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** out) override;

  void FinalRelease();

 private:
  HRESULT CmdRequest(DISPPARAMS* params, UINT* arg_error);
  HRESULT VCRequest(DISPPARAMS* params, bool extended, UINT* arg_error);

  std::mutex m_Mutex;
  std::string m_szClientName;
  SHORT m_nDefaultTimeout = 30;
  std::map<DWORD, bool> m_Cookies;  // this object's subscriptions
};

}  // namespace keelwatch
