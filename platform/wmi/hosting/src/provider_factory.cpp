// Provider object creation and initialisation.
#include "provider_factory.h"

#include <cstdio>

#include "call_sink.h"
#include "platform/com/runtime.h"
#include "platform/text.h"

namespace platform::wmi::hosting {

using platform::com::ComPtr;

namespace {

// Builds a ready provider for the cache. Make has CreateObject activate a local server directly,
// or ask the provider host object for the provider and record its process through HostOf. It then
// obtains IWbemServices, sets call security and initialises the object, waiting on an InitSink.
// Detailed codes go to the log while the caller gets a general load failure or a time-out, and
// `out` is set only on success.
std::string HexCode(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

std::shared_ptr<HostProcess> ProviderFactory::HostOf(IWmiProviderHost* host) {
  DWORD pid = 0;
  if (FAILED(host->GetProcessId(&pid)) || pid == 0)
    return nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  // Providers of one process must share one HostProcess, because ProviderCache::DropHost compares
  // pointers. The weak pointer lets it go with its last user, and Alive rules out an ended process
  // whose pid is in use again.
  std::shared_ptr<HostProcess> known = current_host_.lock();
  if (known && known->pid() == static_cast<pid_t>(pid) && known->Alive())
    return known;
  std::optional<platform::Process> process = platform::Process::Open(static_cast<pid_t>(pid));
  if (!process)
    return nullptr;
  known = std::make_shared<HostProcess>(std::move(*process));
  current_host_ = known;
  return known;
}

HRESULT ProviderFactory::CreateObject(const Registration& reg, ComPtr<IWbemProviderInit>& init,
                                      std::shared_ptr<HostProcess>* host) {
  if (reg.kind == ProviderKind::kLocalServer) {
    // `*host` stays null here, so the end of a local server shows only when a call to it is
    // disconnected.
    return CoCreateInstance(reg.clsid, nullptr, CLSCTX_LOCAL_SERVER,
                            IID_PPV_ARGS(init.GetAddressOf()));
  }
  ComPtr<IWmiProviderHost> host_object;
  HRESULT hr = CoCreateInstance(CLSID_WmiProviderHost, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_PPV_ARGS(&host_object));
  if (FAILED(hr))
    return hr;
  *host = HostOf(host_object.Get());
  if (!*host)
    return CO_E_SERVER_EXEC_FAILURE;
  return host_object->CreateProvider(reg.clsid, init.GetAddressOf());
}

HRESULT ProviderFactory::Make(const NamespaceName& ns, const Registration& reg, IWbemContext* ctx,
                              std::shared_ptr<LoadedProvider>* out) {
  auto made = std::make_shared<LoadedProvider>();
  made->description =
      "provider \"" + reg.name + "\" " + platform::com::GuidToString(reg.clsid) + " in " + ns.text;
  HRESULT hr = CreateObject(reg, made->init, &made->host);
  // Success without an object is turned into a failure, so the null pointer is not asked for
  // IWbemServices.
  if (SUCCEEDED(hr) && !made->init)
    hr = E_NOINTERFACE;
  if (SUCCEEDED(hr))
    hr = made->init.As(made->services.GetAddressOf());
  if (FAILED(hr)) {
    log_(made->description + " could not be created: " + HexCode(hr));
    return WBEM_E_PROVIDER_LOAD_FAILURE;
  }
  // Security settings belong to each interface proxy, so both pointers need them.
  for (IUnknown* proxy :
       {static_cast<IUnknown*>(made->init.Get()), static_cast<IUnknown*>(made->services.Get())}) {
    CoSetProxyBlanket(proxy, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, nullptr,
                      RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  }
  InitSink* sink = InitSink::Create();
  if (sink == nullptr)
    return WBEM_E_OUT_OF_MEMORY;
  std::wstring name_space = platform::Utf8ToWide(ns.text);
  // Taken before Initialize, so time spent inside that call counts: with 60 seconds allowed and 50
  // used there, Wait has 10 left.
  Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(init_timeout_ms_);
  // The namespace's IWbemServices is not sent: the provider's process connects to it itself.
  hr = made->init->Initialize(nullptr, 0, name_space.data(), nullptr, nullptr, ctx, sink);
  HRESULT status = sink->Wait(hr, deadline);
  sink->Release();
  if (FAILED(status)) {
    log_(made->description + " failed to initialise: " + HexCode(status));
    // Only a time-out keeps its code; an access-denied status, for example, becomes
    // WBEM_E_PROVIDER_LOAD_FAILURE.
    return status == WBEM_E_TIMED_OUT ? status : WBEM_E_PROVIDER_LOAD_FAILURE;
  }
  *out = std::move(made);
  return WBEM_S_NO_ERROR;
}

}  // namespace platform::wmi::hosting
