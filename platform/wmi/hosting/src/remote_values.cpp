// What travels by value between wmid and its providers: class objects as the model's codec
// bytes, call contexts as name/VARIANT pairs, and the call context object rebuilt from them;
// and the way a provider process reaches its namespace.
#include <dlfcn.h>

#include <mutex>
#include <utility>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/com/server.h"
#include "platform/text.h"
#include "platform/wmi/codec.h"
#include "platform/wmi/hosting/remote.h"

namespace platform::wmi::remote {
namespace {

using platform::com::CallReader;
using platform::com::CallWriter;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::ComVariant;

// The marker byte in front of each class object and context. A null pointer is kAbsent alone with
// nothing after it; the readers refuse values other than these two.
constexpr BYTE kAbsent = 0;
constexpr BYTE kPresent = 1;

// Bounds a peer's counts against what a frame can hold.
constexpr ULONG kMaxContextValues = 4096;

// A list of name and value pairs with one enumeration cursor. mutex_ guards the list and the
// cursor together; names are matched with NameEquals and kept in the order they were first added.
class ContextObject : public IWbemContext {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IWbemContext>>;

  void Add(std::string name, ComVariant value) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Names stay unique: adding A, B and then A again leaves two entries, with A still first but
    // holding the new value.
    for (auto& [n, v] : values_) {
      if (NameEquals(n, name)) {
        v = std::move(value);
        return;
      }
    }
    values_.emplace_back(std::move(name), std::move(value));
  }

  HRESULT Clone(IWbemContext** copy) override {
    if (copy == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    *copy = nullptr;
    ComObject<ContextObject>* clone = nullptr;
    HRESULT hr = ComObject<ContextObject>::CreateObject(&clone);
    if (FAILED(hr))
      return hr;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Only the values are copied, not the cursor, so the clone needs its own BeginEnumeration.
      // Its own lock is not needed, because no other thread can know the clone yet.
      clone->values_ = values_;
    }
    *copy = clone;
    return S_OK;
  }
  HRESULT GetNames(LONG, SAFEARRAY** names) override {
    if (names == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(mutex_);
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(values_.size()));
    if (array == nullptr)
      return WBEM_E_OUT_OF_MEMORY;
    for (LONG i = 0; i < static_cast<LONG>(values_.size()); ++i) {
      platform::com::ComBstr name = platform::com::ComBstr::FromUtf8(values_[i].first);
      // SafeArrayPutElement stores a copy of the BSTR, so name may free its own at the end of each
      // round. On failure, destroying the array also frees the copies already stored.
      HRESULT hr = SafeArrayPutElement(array, &i, name.Get());
      if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
      }
    }
    *names = array;
    return S_OK;
  }
  HRESULT BeginEnumeration(LONG) override {
    std::lock_guard<std::mutex> guard(mutex_);
    position_ = 0;
    enumerating_ = true;
    return S_OK;
  }
  HRESULT Next(LONG, BSTR* name, VARIANT* value) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Next works only between BeginEnumeration and EndEnumeration. The cursor belongs to the
    // object, so two callers enumerating the same context share it and each sees only some of the
    // values.
    if (!enumerating_)
      return WBEM_E_UNEXPECTED;
    if (position_ >= values_.size())
      return WBEM_S_NO_MORE_DATA;
    // The cursor moves before the outputs are filled. Either output may be null when the caller
    // does not want it.
    const auto& [n, v] = values_[position_++];
    if (name != nullptr) {
      *name = platform::com::BstrFromUtf8(n);
      if (*name == nullptr)
        return WBEM_E_OUT_OF_MEMORY;
    }
    return value != nullptr ? VariantCopy(value, &v) : S_OK;
  }
  HRESULT EndEnumeration() override {
    std::lock_guard<std::mutex> guard(mutex_);
    enumerating_ = false;
    return S_OK;
  }
  HRESULT SetValue(LPCWSTR name, LONG, VARIANT* value) override {
    if (name == nullptr || *name == 0 || value == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    // The value is copied before Add takes the lock. Add locks mutex_ itself and std::mutex is not
    // recursive, so this method must not hold it when calling Add.
    ComVariant copy;
    HRESULT hr = VariantCopy(&copy, value);
    if (FAILED(hr))
      return hr;
    Add(platform::WideToUtf8(name), std::move(copy));
    return S_OK;
  }
  HRESULT GetValue(LPCWSTR name, LONG, VARIANT* value) override {
    if (name == nullptr || value == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::string wanted = platform::WideToUtf8(name);
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [n, v] : values_) {
      if (NameEquals(n, wanted))
        return VariantCopy(value, &v);
    }
    return WBEM_E_NOT_FOUND;
  }
  HRESULT DeleteValue(LPCWSTR name, LONG) override {
    if (name == nullptr)
      return WBEM_E_INVALID_PARAMETER;
    std::string wanted = platform::WideToUtf8(name);
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = values_.begin(); it != values_.end(); ++it) {
      if (NameEquals(it->first, wanted)) {
        values_.erase(it);
        return S_OK;
      }
    }
    return WBEM_E_NOT_FOUND;
  }
  HRESULT DeleteAll() override {
    std::lock_guard<std::mutex> guard(mutex_);
    values_.clear();
    return S_OK;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, ComVariant>> values_;
  std::size_t position_ = 0;
  bool enumerating_ = false;
};

// The CIM type a context value is given back as a VARIANT with: contexts have no schema, so
// the value's own kind decides.
CimType TypeOfValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kBoolean:
      return CIM_BOOLEAN;
    case Value::Kind::kSigned:
      // The smallest fitting type is chosen: 5 becomes CIM_SINT32, while 2147483648 is one above
      // INT32_MAX and becomes CIM_SINT64.
      return value.AsSigned() >= INT32_MIN && value.AsSigned() <= INT32_MAX ? CIM_SINT32
                                                                            : CIM_SINT64;
    case Value::Kind::kUnsigned:
      // Small unsigned values are given as signed 32-bit ones: 7 becomes CIM_SINT32, but
      // 3000000000 becomes CIM_UINT64.
      return value.AsUnsigned() <= INT32_MAX ? CIM_SINT32 : CIM_UINT64;
    case Value::Kind::kReal:
      return CIM_REAL64;
    case Value::Kind::kObject:
      return CIM_OBJECT;
    case Value::Kind::kArray:
      // The first element decides for the whole array, so a list of booleans becomes CIM_BOOLEAN
      // with the array flag. An empty array offers no element to look at and counts as an array of
      // strings.
      return (value.AsArray().empty() ? CIM_STRING : TypeOfValue(value.AsArray()[0])) |
             CIM_FLAG_ARRAY;
    default:
      return CIM_STRING;
  }
}

// The platform WMI client's class factories, also where HKCR does not name them (a provider
// process in a machine root where "wmic /regserver" has not run).
HRESULT ClientClassObject(REFCLSID clsid, REFIID iid, void** out) {
  // The registered class comes first. Its error is kept in hr and returned whenever the fallback
  // cannot be tried, so the caller sees why the normal lookup failed.
  HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, iid, out);
  if (SUCCEEDED(hr))
    return hr;
  Dl_info info{};
  // dladdr finds the file of the loaded module that contains RegisterWmiClasses, so no library
  // path has to be known here.
  if (dladdr(reinterpret_cast<const void*>(&platform::wmi::RegisterWmiClasses), &info) == 0 ||
      info.dli_fname == nullptr) {
    return hr;
  }
  // The library is loaded already (this code links it); the handle only names it.
  void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr)
    return hr;
  using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
  auto get = reinterpret_cast<GetClassObjectFn>(dlsym(library, "DllGetClassObject"));
  HRESULT result = get != nullptr ? get(clsid, iid, out) : hr;
  // Drops just the reference that dlopen added with this handle.
  dlclose(library);
  return result;
}

}  // namespace

HRESULT MakeContext(const CallContext& values, IWbemContext** out) {
  if (out == nullptr)
    return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  ComObject<ContextObject>* context = nullptr;
  HRESULT hr = ComObject<ContextObject>::CreateObject(&context);
  if (FAILED(hr))
    return hr;
  for (const auto& [name, value] : values) {
    ComVariant v;
    // A value that cannot be turned into a VARIANT is left out and the rest still go in; the
    // context is not failed for it.
    if (SUCCEEDED(ValueToVariant(value, TypeOfValue(value), &v)))
      context->Add(name, std::move(v));
  }
  *out = context;
  return S_OK;
}

HRESULT WriteClassObject(CallWriter& out, IWbemClassObject* object) {
  if (object == nullptr) {
    out.U8(kAbsent);
    return S_OK;
  }
  ClassDef cls;
  Instance inst;
  bool is_instance = false;
  if (!ObjectModelOf(object, &cls, &inst, &is_instance))
    return WBEM_E_INVALID_OBJECT;
  std::string name_space;
  ComVariant ns;
  // The namespace is read as a property and sent separately. An object without a string
  // __NAMESPACE sends an empty one.
  if (SUCCEEDED(object->Get(L"__NAMESPACE", 0, &ns, nullptr, nullptr)) && ns.vt == VT_BSTR) {
    name_space = platform::com::Utf8FromBstr(ns.bstrVal);
  }
  // Class, instance flag, optional instance and namespace are encoded into a buffer of their own
  // and sent as one byte block. ReadClassObject decodes them in this order and can check that the
  // block was used up exactly.
  Writer w;
  w.Class(cls);
  w.U8(is_instance ? 1 : 0);
  if (is_instance)
    w.Inst(inst);
  w.Str(name_space);
  out.U8(kPresent);
  out.Bytes(w.bytes().data(), w.bytes().size());
  return S_OK;
}

HRESULT ReadClassObject(CallReader& in, IWbemClassObject** object) {
  *object = nullptr;
  BYTE present = in.U8();
  if (!in.ok())
    return RPC_E_INVALID_DATA;
  if (present == kAbsent)
    return S_OK;
  std::vector<BYTE> bytes = in.Bytes();
  // present is tested for kPresent only here, so an unknown marker is refused after the byte block
  // has been read but before it is decoded.
  if (!in.ok() || present != kPresent)
    return RPC_E_INVALID_DATA;
  Reader r(bytes);
  auto cls = std::make_shared<ClassDef>();
  std::uint8_t is_instance = 0;
  std::shared_ptr<Instance> inst;
  std::string name_space;
  if (!r.Class(cls.get()) || !r.U8(&is_instance))
    return RPC_E_INVALID_DATA;
  // For a plain class inst stays null, and MakeClassObject is called with the class definition
  // alone.
  if (is_instance != 0) {
    inst = std::make_shared<Instance>();
    if (!r.Inst(inst.get()))
      return RPC_E_INVALID_DATA;
  }
  if (!r.Str(&name_space) || !r.AtEnd())
    return RPC_E_INVALID_DATA;
  return MakeClassObject(std::move(cls), std::move(inst), name_space, object);
}

HRESULT WriteContext(CallWriter& out, IWbemContext* context) {
  if (context == nullptr) {
    out.U8(kAbsent);
    return S_OK;
  }
  // The values are gathered first because their count goes ahead of them in the frame, and it is
  // known only after the skipped ones have been dropped.
  std::vector<std::pair<platform::com::ComBstr, ComVariant>> values;
  HRESULT hr = context->BeginEnumeration(0);
  if (FAILED(hr))
    return hr;
  for (;;) {
    platform::com::ComBstr name;
    ComVariant value;
    hr = context->Next(0, &name, &value);
    // The normal end is WBEM_S_NO_MORE_DATA, a success code that differs from WBEM_S_NO_ERROR. It
    // leaves the loop but passes the FAILED test below; only real errors are returned.
    if (hr != WBEM_S_NO_ERROR)
      break;
    // The mask strips the array and by-reference bits, so an array of VT_UNKNOWN is skipped like a
    // single one. Interface pointers are not sent as context values.
    VARTYPE base = static_cast<VARTYPE>(value.vt & VT_TYPEMASK);
    if (base == VT_UNKNOWN || base == VT_DISPATCH)
      continue;
    values.emplace_back(std::move(name), std::move(value));
  }
  context->EndEnumeration();
  if (FAILED(hr))
    return hr;
  out.U8(kPresent);
  out.U32(static_cast<ULONG>(values.size()));
  for (const auto& [name, value] : values) {
    out.Bstr(name.Get());
    hr = out.Variant(value);
    if (FAILED(hr))
      return hr;
  }
  return S_OK;
}

HRESULT ReadContext(CallReader& in, IWbemContext** context) {
  *context = nullptr;
  BYTE present = in.U8();
  if (!in.ok())
    return RPC_E_INVALID_DATA;
  if (present == kAbsent)
    return S_OK;
  ULONG count = in.U32();
  if (!in.ok() || present != kPresent || count > kMaxContextValues)
    return RPC_E_INVALID_DATA;
  ComObject<ContextObject>* object = nullptr;
  HRESULT hr = ComObject<ContextObject>::CreateObject(&object);
  if (FAILED(hr))
    return hr;
  ComPtr<IWbemContext> made;
  // made takes over the reference, so each early return below releases the half-built context.
  // *context is set only after all values were read.
  made.Attach(object);
  for (ULONG i = 0; i < count; ++i) {
    platform::com::ComBstr name;
    name.Attach(in.Bstr());
    ComVariant value;
    hr = in.Variant(&value);
    if (FAILED(hr) || !in.ok())
      return RPC_E_INVALID_DATA;
    // Add replaces on equal names, so if a frame repeats a name the last value counts.
    object->Add(name.Utf8(), std::move(value));
  }
  *context = made.Detach();
  return S_OK;
}

HRESULT ConnectNamespace(const std::string& nameSpace, IWbemContext* context,
                         IWbemServices** services) {
  *services = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr =
      ClientClassObject(CLSID_WbemLocator, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr))
    return hr;
  ComPtr<IWbemLocator> locator;
  // The locator is made through the factory directly, because CoCreateInstance would need the
  // registration that ClientClassObject can do without.
  hr = factory->CreateInstance(nullptr, IID_PPV_ARGS(&locator));
  if (FAILED(hr))
    return hr;
  platform::com::ComBstr resource = platform::com::ComBstr::FromUtf8(nameSpace);
  // Null user and password mean the connection uses the current security context and no explicit
  // credentials.
  return locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, context, services);
}

}  // namespace platform::wmi::remote
