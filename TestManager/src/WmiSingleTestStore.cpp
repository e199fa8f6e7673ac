// The single-test instances in WMI, reached through the common class library's WMI client.
#include <string>

#include "cclib/CCWMIAccess.h"
#include "platform/com/variant.h"
#include "platform/wmi/status.h"
#include "runwarden/SingleTestStore.h"
#include "trace/CCVeskTrace.h"

namespace runwarden {
namespace {

constexpr const char* kNamespace = "root\\qevv1";

// The end of an enumeration, or an enumerator that gives nothing more in time.
bool EndOfEnumeration(HRESULT hr) {
  return hr == WBEM_E_NOT_AVAILABLE || hr == WBEM_E_TIMED_OUT;
}

class WmiStore final : public SingleTestStore {
 public:
  HRESULT MarkStale() override {
    return MarkRunningAsStopped("CRunwardenModule::markStaleSingleTests",
                                [](LONG) { return true; });
  }

  HRESULT MarkEnded(DWORD client_id) override {
    return MarkRunningAsStopped("CRunwardenModule::markEndedSingleTests", [client_id](LONG id) {
      return (static_cast<DWORD>(id) & ~DWORD{0xFF}) == client_id;
    });
  }

  HRESULT DeleteAllInstances(std::string_view class_name, int* deleted) override {
    *deleted = 0;
    CCWMIAccess wmi;
    HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
    if (FAILED(hr))
      return hr;
    const std::string name(class_name);
    // The result of the last deletion; with no instance, that of the enumeration.
    HRESULT result = S_OK;
    bool attempted = false;
    for (hr = wmi.GetClassInstances(name.c_str()); SUCCEEDED(hr);
         hr = wmi.GetNextWMIInstanceInEnumerator()) {
      platform::com::ComVariant path;
      if (FAILED(wmi.GetProperty("__RELPATH", &path)) || path.vt != VT_BSTR)
        continue;
      IWbemServices* services = wmi;
      result = services->DeleteInstance(path.bstrVal, 0, wmi.GetContext(), nullptr);
      attempted = true;
      if (SUCCEEDED(result))
        ++*deleted;
    }
    if (!EndOfEnumeration(hr))
      return hr;
    return attempted ? result : hr;
  }

 private:
  // Gives the CKWO_SingleTest instances in State 2 or 3 whose ID `chosen` takes the State 5.
  template <class Chosen>
  static HRESULT MarkRunningAsStopped(const char* trace_name, Chosen chosen) {
    CCWMIAccess wmi;
    HRESULT hr = wmi.ConnectToNamespace(kNamespace, 0);
    if (FAILED(hr)) {
      gg_trace.Trace(1, trace_name, "Internal", "ConnectToNamespace failed: ", "0x%08X",
                     static_cast<unsigned>(hr));
      return hr;
    }
    // The enumeration starts on its first instance.
    HRESULT result = S_OK;
    for (hr = wmi.GetClassInstances("CKWO_SingleTest"); SUCCEEDED(hr);
         hr = wmi.GetNextWMIInstanceInEnumerator()) {
      platform::com::ComVariant id, state;
      if (FAILED(wmi.GetProperty("ID", &id)) || FAILED(wmi.GetProperty("State", &state)))
        continue;
      platform::com::ComVariant id_number, state_number;
      if (FAILED(VariantChangeType(&id_number, &id, 0, VT_I4)) || !chosen(id_number.lVal) ||
          FAILED(VariantChangeType(&state_number, &state, 0, VT_I4)) ||
          (state_number.lVal != 2 && state_number.lVal != 3)) {
        continue;
      }
      platform::com::ComVariant stopped(LONG{5});
      HRESULT written = wmi.SetProperty("State", &stopped);
      if (SUCCEEDED(written))
        written = wmi.PutInstance(0);
      if (FAILED(written)) {
        gg_trace.Trace(1, trace_name, "Internal", "State not written: ", "0x%08X",
                       static_cast<unsigned>(written));
        result = written;
      }
    }
    if (!EndOfEnumeration(hr))
      return hr;
    return result;
  }
};

}  // namespace

std::unique_ptr<SingleTestStore> MakeWmiSingleTestStore() {
  return std::make_unique<WmiStore>();
}

}  // namespace runwarden
