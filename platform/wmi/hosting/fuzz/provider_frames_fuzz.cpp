// The frames a provider's process sends back to wmid: objects and status through the call's
// sink (IWbemObjectSink's stubs), and the call context as it travels with every call. The
// first byte picks the sink's Indicate, its SetStatus, or a context. Every object that reads
// is written again and must read back, and is walked as a client walks it.
#include <cstdlib>

#include "fuzz_target.h"
#include "platform/com.h"
#include "platform/com/remote.h"
#include "platform/com/server.h"
#include "platform/wmi/hosting/remote.h"
#include "platform/wmi/wbemcli.h"

namespace {

using platform::com::CallReader;
using platform::com::CallWriter;
using platform::com::ComBstr;
using platform::com::ComPtr;

void RoundTrip(IWbemClassObject* object) {
  CallWriter out(nullptr);
  if (FAILED(platform::wmi::remote::WriteClassObject(out, object)))
    std::abort();
  CallReader in(nullptr, out.data());
  ComPtr<IWbemClassObject> again;
  if (FAILED(platform::wmi::remote::ReadClassObject(in, &again)) || !in.AtEnd())
    std::abort();
}

void Walk(IWbemClassObject* object) {
  if (object == nullptr)
    return;
  RoundTrip(object);
  ComBstr text;
  object->GetObjectText(0, &text);
  if (SUCCEEDED(object->BeginEnumeration(0))) {
    for (int n = 0; n < 1024; ++n) {
      ComBstr name;
      VARIANT value;
      VariantInit(&value);
      CIMTYPE type = 0;
      LONG flavor = 0;
      HRESULT hr = object->Next(0, &name, &value, &type, &flavor);
      VariantClear(&value);
      if (hr != WBEM_S_NO_ERROR)
        break;
    }
    object->EndEnumeration();
  }
}

class Sink : public IWbemObjectSink {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IWbemObjectSink>>;
  HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
    for (LONG i = 0; i < count; ++i)
      Walk(objects[i]);
    return WBEM_S_NO_ERROR;
  }
  HRESULT SetStatus(LONG, HRESULT, BSTR, IWbemClassObject* object) override {
    Walk(object);
    return WBEM_S_NO_ERROR;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (platform::wmi::remote::RegisterRemoteInterfaces(), true);
  (void)registered;
  wendrel::fuzz::Input input(data, size);
  const uint8_t selector = input.Byte() % 3;
  auto payload = input.Rest();
  CallReader in(nullptr, payload);
  if (selector == 2) {
    ComPtr<IWbemContext> context;
    if (SUCCEEDED(platform::wmi::remote::ReadContext(in, &context))) {
      CallWriter out(nullptr);
      if (FAILED(platform::wmi::remote::WriteContext(out, context.Get())))
        std::abort();
      CallReader back(nullptr, out.data());
      ComPtr<IWbemContext> again;
      if (FAILED(platform::wmi::remote::ReadContext(back, &again)) || !back.AtEnd())
        std::abort();
    }
    return 0;
  }
  const platform::com::InterfaceMarshaller* marshaller =
      platform::com::FindMarshaller(IID_IWbemObjectSink);
  if (marshaller == nullptr || marshaller->stub.size() < 2)
    std::abort();
  ComPtr<IWbemObjectSink> sink;
  if (FAILED(platform::com::ComObject<Sink>::Create(IID_IWbemObjectSink,
                                                    reinterpret_cast<void**>(&sink)))) {
    return 0;
  }
  CallWriter out(nullptr);
  marshaller->stub[selector](sink.Get(), in, out);
  return 0;
}
