// Calls between processes: hand-written proxies and stubs, one pair per interface that crosses
// a process boundary. A proxy writes a method's in parameters into a call frame and reads its
// out parameters from the reply; the stub in the server reads the frame, calls the object and
// writes the reply. Frames carry integers, reals, GUIDs, texts, BSTRs, VARIANTs, SAFEARRAYs and
// interface pointers (which become proxies on the other side).
//
// An interface is made remotable by registering its marshaller in every process that uses it:
//
//   class CalcProxy : public platform::com::InterfaceProxy<ICalc> {
//    public:
//     using InterfaceProxy::InterfaceProxy;
//     HRESULT Add(LONG a, LONG b, LONG* sum) override { return Remote<&ICalc::Add>(0, a, b, sum); }
//   };
//   const platform::com::StubMethod kCalcStub[] = {platform::com::Stub<&ICalc::Add>};
//   WENDREL_COM_MARSHALLER(ICalc, CalcProxy, kCalcStub);
//
// Remote<> and Stub<> marshal by the parameter types: values, BSTR, const wchar_t*, VARIANT,
// SAFEARRAY* and interface pointers go in; a pointer to one of those comes out. A method with
// other needs writes its frames by hand through BeginCall, CallWriter and CallReader. Out
// parameters travel only with a success result; after a failure the proxy leaves them empty.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/runtime.h"
#include "platform/com/safearray.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace platform::com {

namespace internal {
class Channel;
class ProxyManager;
}  // namespace internal

// The in parameters of a call, or the out parameters of its reply.
class CallWriter {
 public:
  explicit CallWriter(internal::Channel* channel) : channel_(channel) {}

  void U8(BYTE v) { Raw(&v, sizeof v); }
  void I16(SHORT v) { Raw(&v, sizeof v); }
  void U16(USHORT v) { Raw(&v, sizeof v); }
  void I32(LONG v) { Raw(&v, sizeof v); }
  void U32(ULONG v) { Raw(&v, sizeof v); }
  void I64(LONGLONG v) { Raw(&v, sizeof v); }
  void U64(ULONGLONG v) { Raw(&v, sizeof v); }
  void F32(FLOAT v) { Raw(&v, sizeof v); }
  void F64(DOUBLE v) { Raw(&v, sizeof v); }
  void Guid(const GUID& v) { Raw(&v, sizeof v); }
  void Bytes(const void* data, size_t size);
  // A null BSTR stays null; the byte length is kept exactly.
  void Bstr(BSTR text);
  void WideText(const wchar_t* text);  // null stays null
  // A by-reference value goes as what it refers to; DISP_E_BADVARTYPE (nothing written) for a
  // type that does not travel: one the layer does not know, or an array the type misdescribes.
  HRESULT Variant(const VARIANT& value);
  HRESULT SafeArray(SAFEARRAY* array);  // null stays null
  // An interface pointer (null allowed): the object is offered to the other process for as
  // long as the proxy made of it there lives.
  HRESULT Interface(IUnknown* object, REFIID iid);

  const std::vector<BYTE>& data() const { return data_; }
  std::vector<BYTE>& data() { return data_; }

 private:
  void Raw(const void* data, size_t size);
  internal::Channel* channel_;
  std::vector<BYTE> data_;
};

// Reads what a CallWriter wrote, in the same order. A read past the end or of malformed data
// sets the reader failed (ok() false) and gives zero values; every method result then becomes
// RPC_E_INVALID_DATA. What a failed read made is freed before it returns.
class CallReader {
 public:
  CallReader(internal::Channel* channel, std::span<const BYTE> data)
      : channel_(channel), data_(data) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return position_ == data_.size(); }

  BYTE U8() { return Scalar<BYTE>(); }
  SHORT I16() { return Scalar<SHORT>(); }
  USHORT U16() { return Scalar<USHORT>(); }
  LONG I32() { return Scalar<LONG>(); }
  ULONG U32() { return Scalar<ULONG>(); }
  LONGLONG I64() { return Scalar<LONGLONG>(); }
  ULONGLONG U64() { return Scalar<ULONGLONG>(); }
  FLOAT F32() { return Scalar<FLOAT>(); }
  DOUBLE F64() { return Scalar<DOUBLE>(); }
  GUID Guid() { return Scalar<GUID>(); }
  std::vector<BYTE> Bytes();
  BSTR Bstr();  // a new BSTR the caller frees (null when null was written)
  // A text written by WideText; `*was_null` tells a null from an empty text.
  std::wstring WideText(bool* was_null = nullptr);
  // *out must be empty; the caller clears it. DISP_E_BADVARTYPE for a type CallWriter does not
  // write (a reference, a type the layer does not know, an array its type misdescribes).
  HRESULT Variant(VARIANT* out);
  HRESULT SafeArray(SAFEARRAY** out);         // the caller destroys it
  HRESULT Interface(REFIID iid, void** out);  // a proxy (or the object itself when it is ours)

  void Fail() { ok_ = false; }

 private:
  template <class T>
  T Scalar() {
    T v{};
    Read(&v, sizeof v);
    return v;
  }
  void Read(void* out, size_t size);
  internal::Channel* channel_;
  std::span<const BYTE> data_;
  size_t position_ = 0;
  bool ok_ = true;
  int nesting_ = 0;  // arrays being read inside one another
};

// One call in progress on a proxy.
class ProxyCall {
 public:
  ProxyCall(internal::ProxyManager* manager, const IID& iid, ULONG method);
  ProxyCall(ProxyCall&&) = default;
  ~ProxyCall();

  CallWriter& in() { return in_; }
  // Sends the call and waits for its reply (from a single-threaded apartment, the calls that
  // come in meanwhile are served). The method's result, or a failure of the call itself:
  // RPC_E_DISCONNECTED when the server is gone, E_ACCESSDENIED when it refused the caller,
  // RPC_E_TIMEOUT when no reply came in time, RPC_E_INVALID_DATA for a malformed reply.
  HRESULT Invoke();
  CallReader& out() { return *out_; }

 private:
  internal::ProxyManager* manager_;
  IID iid_;
  ULONG method_;
  CallWriter in_;
  std::vector<BYTE> reply_;
  std::unique_ptr<CallReader> out_;
};

// What an interface proxy is made with: the object's proxy manager, the identity of the proxy.
class ProxyContext {
 public:
  explicit ProxyContext(internal::ProxyManager* manager) : manager_(manager) {}
  IUnknown* Identity() const;
  ProxyCall BeginCall(const IID& iid, ULONG method) const {
    return ProxyCall(manager_, iid, method);
  }

 private:
  internal::ProxyManager* manager_;
};

// The common base of interface proxies, owned by their proxy manager.
class InterfaceProxyBase {
 public:
  virtual ~InterfaceProxyBase() = default;
  virtual void* InterfacePointer() = 0;
};

// Base of a hand-written proxy for `Interface`: IUnknown goes to the object's identity (the
// proxy manager); each method writes its call.
template <class Interface>
class InterfaceProxy : public Interface, public InterfaceProxyBase {
 public:
  explicit InterfaceProxy(ProxyContext context) : context_(context) {}

  HRESULT QueryInterface(REFIID riid, void** out) override {
    return context_.Identity()->QueryInterface(riid, out);
  }
  ULONG AddRef() override { return context_.Identity()->AddRef(); }
  ULONG Release() override { return context_.Identity()->Release(); }
  void* InterfacePointer() override { return static_cast<Interface*>(this); }

 protected:
  ProxyCall BeginCall(ULONG method) const { return context_.BeginCall(IidOf<Interface>(), method); }

  // Marshals the call by the types of `Method`'s parameters (see the top of this file).
  template <auto Method, class... Args>
  HRESULT Remote(ULONG method, Args&&... args) const;

 private:
  ProxyContext context_;
};

// A stub method: reads the in parameters, calls the object, writes the out parameters.
using StubMethod = HRESULT (*)(IUnknown* object, CallReader& in, CallWriter& out);

struct InterfaceMarshaller {
  const IID* iid;
  InterfaceProxyBase* (*create_proxy)(ProxyContext context);
  std::span<const StubMethod> stub;  // indexed by the method number the proxy sends
};

// Registers a marshaller in this process (a later one for the same IID replaces it). The
// registry keeps the pointers it is given: register from a program or a library that stays
// loaded, not from a module that CoFreeUnusedLibraries may unload.
void RegisterMarshaller(const InterfaceMarshaller& marshaller);
const InterfaceMarshaller* FindMarshaller(REFIID iid);

template <class Proxy>
InterfaceProxyBase* MakeProxy(ProxyContext context) {
  return new (std::nothrow) Proxy(context);
}

// Registers the marshaller of an interface when the program or library starts.
#define WENDREL_COM_MARSHALLER(Interface, Proxy, stub_table)                                     \
  namespace {                                                                                    \
  [[maybe_unused]] const bool wendrel_marshaller_##Proxy = [] {                                  \
    ::platform::com::RegisterMarshaller(                                                         \
        {&::platform::com::IidOf<Interface>(), &::platform::com::MakeProxy<Proxy>, stub_table}); \
    return true;                                                                                 \
  }();                                                                                           \
  }

// ---- Marshalling by parameter types --------------------------------------------------------

namespace remote_detail {

template <class T>
struct IsInterfacePointer : std::false_type {};
template <class I>
requires std::is_base_of_v<IUnknown, I>
struct IsInterfacePointer<I*> : std::true_type {
};

template <class T>
constexpr bool kIsScalar = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// A type that travels by value (an in parameter).
template <class T>
constexpr bool kIsValue =
    kIsScalar<T> || std::is_same_v<T, BSTR> || std::is_same_v<T, const wchar_t*> ||
    std::is_same_v<T, VARIANT> || std::is_same_v<T, SAFEARRAY*> || IsInterfacePointer<T>::value ||
    std::is_same_v<T, GUID> || std::is_same_v<T, const GUID&> || std::is_same_v<T, const VARIANT*>;

template <class T>
constexpr bool kIsOut =
    !kIsValue<T> && std::is_pointer_v<T> && kIsValue<std::remove_pointer_t<T>> &&
    !std::is_same_v<std::remove_pointer_t<T>, const wchar_t*>;

template <class T>
HRESULT WriteValue(CallWriter& w, const T& v) {
  if constexpr (kIsScalar<T>) {
    if constexpr (sizeof(T) == 1) {
      w.U8(static_cast<BYTE>(v));
    } else if constexpr (sizeof(T) == 2) {
      w.U16(static_cast<USHORT>(v));
    } else if constexpr (std::is_floating_point_v<T> && sizeof(T) == 4) {
      w.F32(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      w.F64(v);
    } else if constexpr (sizeof(T) == 4) {
      w.U32(static_cast<ULONG>(v));
    } else {
      w.U64(static_cast<ULONGLONG>(v));
    }
    return S_OK;
  } else if constexpr (std::is_same_v<T, BSTR>) {
    w.Bstr(v);
    return S_OK;
  } else if constexpr (std::is_same_v<T, const wchar_t*>) {
    w.WideText(v);
    return S_OK;
  } else if constexpr (std::is_same_v<T, VARIANT>) {
    return w.Variant(v);
  } else if constexpr (std::is_same_v<T, const VARIANT*>) {
    VARIANT empty;
    VariantInit(&empty);
    return w.Variant(v == nullptr ? empty : *v);
  } else if constexpr (std::is_same_v<T, SAFEARRAY*>) {
    return w.SafeArray(v);
  } else if constexpr (std::is_same_v<std::remove_cvref_t<T>, GUID>) {
    w.Guid(v);
    return S_OK;
  } else {
    return w.Interface(v, IidOf<std::remove_pointer_t<T>>());
  }
}

// A value read back, owned by the holder until Take() hands it over.
template <class T>
struct Holder {
  using Stored = std::conditional_t<
      std::is_same_v<T, const wchar_t*>, std::wstring,
      std::conditional_t<std::is_same_v<T, const VARIANT*>, VARIANT,
                         std::conditional_t<std::is_same_v<T, const GUID&>, GUID, T>>>;
  Stored value{};
  bool is_null = false;

  Holder() {
    if constexpr (std::is_same_v<Stored, VARIANT>)
      VariantInit(&value);
  }
  ~Holder() { Free(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void Free() {
    if constexpr (std::is_same_v<Stored, BSTR>) {
      SysFreeString(value);
      value = nullptr;
    } else if constexpr (std::is_same_v<Stored, VARIANT>) {
      VariantClear(&value);
    } else if constexpr (std::is_same_v<Stored, SAFEARRAY*>) {
      SafeArrayDestroy(value);
      value = nullptr;
    } else if constexpr (IsInterfacePointer<Stored>::value) {
      if (value != nullptr)
        value->Release();
      value = nullptr;
    }
  }

  HRESULT Read(CallReader& r) {
    if constexpr (kIsScalar<Stored>) {
      if constexpr (sizeof(Stored) == 1) {
        value = static_cast<Stored>(r.U8());
      } else if constexpr (sizeof(Stored) == 2) {
        value = static_cast<Stored>(r.U16());
      } else if constexpr (std::is_floating_point_v<Stored> && sizeof(Stored) == 4) {
        value = r.F32();
      } else if constexpr (std::is_floating_point_v<Stored>) {
        value = r.F64();
      } else if constexpr (sizeof(Stored) == 4) {
        value = static_cast<Stored>(r.U32());
      } else {
        value = static_cast<Stored>(r.U64());
      }
      return r.ok() ? S_OK : RPC_E_INVALID_DATA;
    } else if constexpr (std::is_same_v<Stored, BSTR>) {
      value = r.Bstr();
      return r.ok() ? S_OK : RPC_E_INVALID_DATA;
    } else if constexpr (std::is_same_v<Stored, std::wstring>) {
      value = r.WideText(&is_null);
      return r.ok() ? S_OK : RPC_E_INVALID_DATA;
    } else if constexpr (std::is_same_v<Stored, VARIANT>) {
      return r.Variant(&value);
    } else if constexpr (std::is_same_v<Stored, SAFEARRAY*>) {
      return r.SafeArray(&value);
    } else if constexpr (std::is_same_v<Stored, GUID>) {
      value = r.Guid();
      return r.ok() ? S_OK : RPC_E_INVALID_DATA;
    } else {
      return r.Interface(IidOf<std::remove_pointer_t<Stored>>(), reinterpret_cast<void**>(&value));
    }
  }

  // The value as the parameter type, for the call.
  T Get() {
    if constexpr (std::is_same_v<T, const wchar_t*>) {
      return is_null ? nullptr : value.c_str();
    } else if constexpr (std::is_same_v<T, const VARIANT*>) {
      return &value;
    } else {
      return value;
    }
  }
  // Hands the value over to the caller's out parameter.
  Stored Take() {
    Stored v = value;
    if constexpr (std::is_same_v<Stored, VARIANT>) {
      VariantInit(&value);
    } else {
      value = Stored{};
    }
    return v;
  }
};

template <class M>
struct MethodTraits;
template <class C, class... A>
struct MethodTraits<HRESULT (C::*)(A...)> {
  using Class = C;
  using Args = std::tuple<A...>;
  static constexpr size_t kCount = sizeof...(A);
};

template <class T>
void ClearOut(T out) {
  using V = std::remove_pointer_t<T>;
  if (out == nullptr)
    return;
  if constexpr (std::is_same_v<V, VARIANT>) {
    VariantInit(out);
  } else {
    *out = V{};
  }
}

template <auto Method, size_t... I, class... Values>
HRESULT ProxyInvoke(ProxyCall& call, std::index_sequence<I...>, Values&&... args) {
  using Traits = MethodTraits<decltype(Method)>;
  using Params = typename Traits::Args;
  auto tuple = std::forward_as_tuple(args...);
  HRESULT hr = S_OK;
  auto write = [&](auto index) {
    constexpr size_t i = decltype(index)::value;
    using P = std::tuple_element_t<i, Params>;
    if constexpr (kIsValue<P>) {
      if (SUCCEEDED(hr))
        hr = WriteValue<P>(call.in(), std::get<i>(tuple));
    } else {
      static_assert(kIsOut<P>, "a parameter type that Remote<> cannot marshal");
      ClearOut<P>(std::get<i>(tuple));
    }
  };
  (write(std::integral_constant<size_t, I>()), ...);
  if (FAILED(hr))
    return hr;
  hr = call.Invoke();
  if (FAILED(hr))
    return hr;
  HRESULT read_hr = S_OK;
  auto read = [&](auto index) {
    constexpr size_t i = decltype(index)::value;
    using P = std::tuple_element_t<i, Params>;
    if constexpr (kIsOut<P>) {
      Holder<std::remove_pointer_t<P>> holder;
      HRESULT r = holder.Read(call.out());
      if (FAILED(r)) {
        if (SUCCEEDED(read_hr))
          read_hr = r;
        return;
      }
      if (std::get<i>(tuple) != nullptr)
        *std::get<i>(tuple) = holder.Take();
    }
  };
  (read(std::integral_constant<size_t, I>()), ...);
  if (FAILED(read_hr)) {
    // A reply that does not read back: give nothing out rather than half of it.
    auto clear = [&](auto index) {
      constexpr size_t i = decltype(index)::value;
      using P = std::tuple_element_t<i, Params>;
      if constexpr (kIsOut<P>) {
        if (std::get<i>(tuple) != nullptr) {
          Holder<std::remove_pointer_t<P>> drop;
          drop.value = *std::get<i>(tuple);
          ClearOut<P>(std::get<i>(tuple));
        }
      }
    };
    (clear(std::integral_constant<size_t, I>()), ...);
    return read_hr;
  }
  return hr;
}

template <auto Method, size_t... I>
HRESULT StubInvoke(IUnknown* object, CallReader& in, CallWriter& out, std::index_sequence<I...>) {
  using Traits = MethodTraits<decltype(Method)>;
  using Params = typename Traits::Args;
  // In parameters are read into holders; out parameters get an empty holder to point at.
  std::tuple<Holder<std::conditional_t<kIsOut<std::tuple_element_t<I, Params>>,
                                       std::remove_pointer_t<std::tuple_element_t<I, Params>>,
                                       std::tuple_element_t<I, Params>>>...>
      holders;
  HRESULT hr = S_OK;
  auto read = [&](auto index) {
    constexpr size_t i = decltype(index)::value;
    using P = std::tuple_element_t<i, Params>;
    if constexpr (kIsValue<P>) {
      if (SUCCEEDED(hr))
        hr = std::get<i>(holders).Read(in);
    }
  };
  (read(std::integral_constant<size_t, I>()), ...);
  if (FAILED(hr) || !in.ok())
    return RPC_E_INVALID_DATA;
  auto arg = [&](auto index) -> std::tuple_element_t<decltype(index)::value, Params> {
    constexpr size_t i = decltype(index)::value;
    using P = std::tuple_element_t<i, Params>;
    if constexpr (kIsValue<P>) {
      return std::get<i>(holders).Get();
    } else {
      return &std::get<i>(holders).value;
    }
  };
  auto* typed = static_cast<typename Traits::Class*>(object);
  hr = (typed->*Method)(arg(std::integral_constant<size_t, I>())...);
  if (FAILED(hr))
    return hr;
  HRESULT write_hr = S_OK;
  auto write = [&](auto index) {
    constexpr size_t i = decltype(index)::value;
    using P = std::tuple_element_t<i, Params>;
    if constexpr (kIsOut<P>) {
      using V = std::remove_pointer_t<P>;
      if (SUCCEEDED(write_hr))
        write_hr = WriteValue<V>(out, std::get<i>(holders).value);
    }
  };
  (write(std::integral_constant<size_t, I>()), ...);
  return FAILED(write_hr) ? write_hr : hr;
}

}  // namespace remote_detail

template <class Interface>
template <auto Method, class... Args>
HRESULT InterfaceProxy<Interface>::Remote(ULONG method, Args&&... args) const {
  using Traits = remote_detail::MethodTraits<decltype(Method)>;
  static_assert(sizeof...(Args) == Traits::kCount, "wrong number of arguments");
  ProxyCall call = BeginCall(method);
  return remote_detail::ProxyInvoke<Method>(call, std::make_index_sequence<Traits::kCount>(),
                                            std::forward<Args>(args)...);
}

// The stub side of a method marshalled by its parameter types. The object is the interface
// pointer the call was made on.
template <auto Method>
HRESULT Stub(IUnknown* object, CallReader& in, CallWriter& out) {
  using Traits = remote_detail::MethodTraits<decltype(Method)>;
  return remote_detail::StubInvoke<Method>(object, in, out,
                                           std::make_index_sequence<Traits::kCount>());
}

// How long a call waits for its reply (600 s unless changed); the wait also ends when the
// server's connection closes.
void SetCallTimeout(DWORD milliseconds);

// Objects of this process that other processes hold (class objects included), and calls from
// other processes being served now.
size_t ExportedObjectCount();
size_t IncomingCallCount();

}  // namespace platform::com
