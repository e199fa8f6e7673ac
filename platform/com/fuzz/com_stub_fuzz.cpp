// The stubs of the interfaces that cross processes, fed call frames from outside: the first
// byte picks the interface and the method, the rest is the call's payload as a proxy in
// another process would send it. The object behind the stub is an in-process test object
// that converts and hands back what it is given, so the reply is written from the same values.
#include <cwchar>
#include <iterator>
#include <span>
#include <string>

#include "fuzz_target.h"
#include "platform/com.h"
#include "platform/com/connection.h"
#include "platform/com/remote.h"
#include "platform/com/server.h"

// {7A41C0E2-9B3D-4C55-8E17-2F60D1A4B901}
inline constexpr IID IID_IFuzzEcho = {
    0x7A41C0E2, 0x9B3D, 0x4C55, {0x8E, 0x17, 0x2F, 0x60, 0xD1, 0xA4, 0xB9, 0x01}};

// Every parameter type Stub<> marshals, in and out.
struct IFuzzEcho : IUnknown {
  virtual HRESULT Text(BSTR text, const wchar_t* wide, BSTR* joined) = 0;
  virtual HRESULT Value(VARIANT value, const VARIANT* second, VARIANT* converted) = 0;
  virtual HRESULT Array(SAFEARRAY* array, SAFEARRAY** copy) = 0;
  virtual HRESULT Scalars(BYTE b, SHORT s, LONG l, LONGLONG ll, FLOAT f, DOUBLE d, DOUBLE* sum) = 0;
  virtual HRESULT Identity(const GUID& guid, GUID* same) = 0;
  virtual HRESULT Object(IUnknown* object, IUnknown** same) = 0;
};
WENDREL_COM_IID(IFuzzEcho, IID_IFuzzEcho)

namespace {

using platform::com::CallReader;
using platform::com::CallWriter;
using platform::com::ComObject;
using platform::com::Entry;
using platform::com::InterfaceMap;
using platform::com::Stub;
using platform::com::StubMethod;

class FuzzObject : public IDispatch,
                   public IFuzzEcho,
                   public IClassFactory,
                   public IConnectionPoint,
                   public IConnectionPointContainer {
 public:
  using Interfaces = InterfaceMap<Entry<IDispatch>, Entry<IFuzzEcho>, Entry<IClassFactory>,
                                  Entry<IConnectionPoint>, Entry<IConnectionPointContainer>>;

  // IDispatch: the member id names the type every argument is converted to; by-reference
  // arguments get the converted value back, and the result is the first argument's.
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; i < count; ++i)
      ids[i] = static_cast<DISPID>(std::wcslen(names[i]));
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* arg_error) override {
    const VARTYPE vt = static_cast<VARTYPE>(id & 0xFFFF);
    HRESULT last = S_OK;
    for (UINT i = 0; i < params->cArgs; ++i) {
      VARIANT& arg = params->rgvarg[i];
      VARIANT converted;
      VariantInit(&converted);
      last = VariantChangeTypeEx(&converted, &arg, lcid, 0, vt);
      if (SUCCEEDED(last) && (arg.vt & VT_BYREF) != 0 && (arg.vt & ~VT_BYREF) == VT_VARIANT) {
        VariantClear(arg.pvarVal);
        *arg.pvarVal = converted;
        VariantInit(&converted);
      }
      if (i == 0 && result != nullptr)
        VariantCopyInd(result, &arg);
      VariantClear(&converted);
      if (FAILED(last) && arg_error != nullptr)
        *arg_error = i;
    }
    if (FAILED(last) && exception != nullptr) {
      exception->bstrSource = SysAllocString(L"fuzz");
      exception->scode = last;
      return DISP_E_EXCEPTION;
    }
    return last;
  }

  // IFuzzEcho
  HRESULT Text(BSTR text, const wchar_t* wide, BSTR* joined) override {
    std::wstring both(text == nullptr ? L"" : text, SysStringLen(text));
    if (wide != nullptr)
      both += wide;
    *joined = SysAllocStringLen(both.data(), static_cast<UINT>(both.size()));
    return S_OK;
  }
  HRESULT Value(VARIANT value, const VARIANT* second, VARIANT* converted) override {
    HRESULT hr = VariantChangeType(converted, &value, 0, second->vt);
    if (FAILED(hr))
      return VariantCopy(converted, &value);
    return hr;
  }
  HRESULT Array(SAFEARRAY* array, SAFEARRAY** copy) override {
    return array == nullptr ? S_OK : SafeArrayCopy(array, copy);
  }
  HRESULT Scalars(BYTE b, SHORT s, LONG l, LONGLONG ll, FLOAT f, DOUBLE d, DOUBLE* sum) override {
    *sum = static_cast<DOUBLE>(b) + s + l + static_cast<DOUBLE>(ll) + f + d;
    return S_OK;
  }
  HRESULT Identity(const GUID& guid, GUID* same) override {
    *same = guid;
    return S_OK;
  }
  HRESULT Object(IUnknown* object, IUnknown** same) override {
    if (object != nullptr)
      object->AddRef();
    *same = object;
    return S_OK;
  }

  // IClassFactory: a new test object.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    return ComObject<FuzzObject>::Create(riid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

  // IConnectionPoint and its container: the object itself.
  HRESULT GetConnectionInterface(IID* iid) override {
    *iid = IID_IFuzzEcho;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
    return static_cast<IDispatch*>(this)->QueryInterface(IID_IConnectionPointContainer,
                                                         reinterpret_cast<void**>(container));
  }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    *cookie = sink == nullptr ? 0 : 1;
    return sink == nullptr ? E_POINTER : S_OK;
  }
  HRESULT Unadvise(DWORD cookie) override { return cookie == 1 ? S_OK : CONNECT_E_NOCONNECTION; }
  HRESULT EnumConnections(IEnumConnections** enumerator) override {
    *enumerator = nullptr;
    return E_NOTIMPL;
  }
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** enumerator) override {
    *enumerator = nullptr;
    return E_NOTIMPL;
  }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    if (!IsEqualGUID(riid, IID_IFuzzEcho))
      return CONNECT_E_NOCONNECTION;
    return static_cast<IDispatch*>(this)->QueryInterface(IID_IConnectionPoint,
                                                         reinterpret_cast<void**>(point));
  }
};

const StubMethod kFuzzEchoStub[] = {
    &Stub<&IFuzzEcho::Text>,    &Stub<&IFuzzEcho::Value>,    &Stub<&IFuzzEcho::Array>,
    &Stub<&IFuzzEcho::Scalars>, &Stub<&IFuzzEcho::Identity>, &Stub<&IFuzzEcho::Object>,
};

// The interfaces whose stubs are reached, in the order of the selector's high bits: the
// layer's own marshallers, then the typed stubs of IFuzzEcho.
const IID* const kInterfaces[] = {&IID_IDispatch, &IID_IFuzzEcho, &IID_IClassFactory,
                                  &IID_IConnectionPoint, &IID_IConnectionPointContainer};

std::span<const StubMethod> StubOf(REFIID iid) {
  if (IsEqualGUID(iid, IID_IFuzzEcho))
    return kFuzzEchoStub;
  const platform::com::InterfaceMarshaller* marshaller = platform::com::FindMarshaller(iid);
  return marshaller == nullptr ? std::span<const StubMethod>() : marshaller->stub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wendrel::fuzz::Input input(data, size);
  // Selector: interface in the high nibble, method in the low one.
  const uint8_t selector = input.Byte();
  const IID& iid = *kInterfaces[(selector >> 4) % std::size(kInterfaces)];
  const std::span<const StubMethod> methods = StubOf(iid);
  if (methods.empty())
    return 0;
  const StubMethod stub = methods[(selector & 0x0F) % methods.size()];
  if (stub == nullptr)
    return 0;

  platform::com::ComPtr<IUnknown> object;
  if (FAILED(ComObject<FuzzObject>::Create(iid, reinterpret_cast<void**>(&object))))
    return 0;
  auto payload = input.Rest();
  CallReader in(nullptr, payload);
  CallWriter out(nullptr);
  stub(object.Get(), in, out);
  return 0;
}
