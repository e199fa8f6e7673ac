// IDispatch for dual interfaces: late-bound calls by name or DISPID with VARIANT arguments. A
// dual interface implements it with DispatchImpl over a table that maps its names to DISPIDs
// and to the methods of its vtable; arguments are converted to the parameter types.
#pragma once

#include <cstddef>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com/safearray.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

using DISPID = LONG;
using MEMBERID = DISPID;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_NEWENUM = -4;
inline constexpr DISPID DISPID_EVALUATE = -5;

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

// Arguments in reverse order: rgvarg[0] is the last parameter.
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

// {00020400-0000-0000-C000-000000000046}
inline constexpr IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00020401-0000-0000-C000-000000000046}
inline constexpr IID IID_ITypeInfo = {
    0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {B196B283-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IProvideClassInfo = {
    0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// Type information is not offered: no object of the layer hands one out.
struct ITypeInfo : IUnknown {};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                         DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                         UINT* puArgErr) = 0;
};
using LPDISPATCH = IDispatch*;

struct IProvideClassInfo : IUnknown {
  virtual HRESULT GetClassInfo(ITypeInfo** ppTI) = 0;
};

WENDREL_COM_IID(IDispatch, IID_IDispatch)
WENDREL_COM_IID(ITypeInfo, IID_ITypeInfo)
WENDREL_COM_IID(IProvideClassInfo, IID_IProvideClassInfo)

namespace platform::com {

// One member of a dispatch table. The invokers are made by DispMethod and DispProperty.
struct DispatchEntry {
  using Invoker = HRESULT (*)(IDispatch* self, DISPPARAMS* params, VARIANT* result, UINT* arg_error,
                              VARTYPE result_type);
  const wchar_t* name;
  DISPID id;
  Invoker method;
  Invoker get;
  Invoker put;
  VARTYPE result_type;  // VT_EMPTY: the type of the out parameter
};

// Name lookup without case; unknown names give DISP_E_UNKNOWNNAME and DISPID_UNKNOWN.
HRESULT DispatchGetIDsOfNames(std::span<const DispatchEntry> table, LPOLESTR* names, UINT count,
                              DISPID* ids);
// Runs the member: DISP_E_MEMBERNOTFOUND for an unknown DISPID or a kind it does not have,
// DISP_E_BADPARAMCOUNT for a wrong argument count, DISP_E_TYPEMISMATCH (with *arg_error) for
// an argument that does not convert, DISP_E_NONAMEDARGS for named arguments (a property put
// takes the one named DISPID_PROPERTYPUT); otherwise the member's own result.
HRESULT DispatchInvoke(std::span<const DispatchEntry> table, IDispatch* self, DISPID id, WORD flags,
                       DISPPARAMS* params, VARIANT* result, UINT* arg_error);

namespace dispatch_detail {

// The automation type of a parameter type passed by value.
template <class T>
struct ValueType {
  static constexpr bool kSupported = false;
};
#define WENDREL_DISP_VALUE_TYPE(Type, vt_value, member) \
  template <>                                           \
  struct ValueType<Type> {                              \
    static constexpr bool kSupported = true;            \
    static constexpr VARTYPE kVt = vt_value;            \
    static Type* Slot(VARIANT& v) { return &v.member; } \
  };
WENDREL_DISP_VALUE_TYPE(BSTR, VT_BSTR, bstrVal)
WENDREL_DISP_VALUE_TYPE(CHAR, VT_I1, cVal)
WENDREL_DISP_VALUE_TYPE(BYTE, VT_UI1, bVal)
WENDREL_DISP_VALUE_TYPE(SHORT, VT_I2, iVal)
WENDREL_DISP_VALUE_TYPE(USHORT, VT_UI2, uiVal)
WENDREL_DISP_VALUE_TYPE(LONG, VT_I4, lVal)
WENDREL_DISP_VALUE_TYPE(ULONG, VT_UI4, ulVal)
WENDREL_DISP_VALUE_TYPE(LONGLONG, VT_I8, llVal)
WENDREL_DISP_VALUE_TYPE(ULONGLONG, VT_UI8, ullVal)
WENDREL_DISP_VALUE_TYPE(FLOAT, VT_R4, fltVal)
WENDREL_DISP_VALUE_TYPE(DOUBLE, VT_R8, dblVal)
WENDREL_DISP_VALUE_TYPE(IUnknown*, VT_UNKNOWN, punkVal)
WENDREL_DISP_VALUE_TYPE(IDispatch*, VT_DISPATCH, pdispVal)
#undef WENDREL_DISP_VALUE_TYPE
template <>
struct ValueType<const wchar_t*> {
  static constexpr bool kSupported = true;
  static constexpr VARTYPE kVt = VT_BSTR;
};
template <>
struct ValueType<VARIANT> {
  static constexpr bool kSupported = true;
  static constexpr VARTYPE kVt = VT_VARIANT;
  static VARIANT* Slot(VARIANT& v) { return &v; }
};
template <>
struct ValueType<SAFEARRAY*> {
  static constexpr bool kSupported = true;
  static constexpr VARTYPE kVt = VT_ARRAY;
  static SAFEARRAY** Slot(VARIANT& v) { return &v.parray; }
};

template <class T>
constexpr bool kIsIn = ValueType<T>::kSupported;
template <class T>
constexpr bool kIsOut =
    !kIsIn<T> && std::is_pointer_v<T> && ValueType<std::remove_pointer_t<T>>::kSupported &&
    !std::is_same_v<T, const wchar_t*>;

HRESULT ConvertIn(VARIANT* arg, VARIANT* holder, VARTYPE vt);

// An argument taken by value: converted into a holder that lives for the call.
template <class T>
struct InParam {
  VARIANT holder{};
  InParam() { VariantInit(&holder); }
  ~InParam() { VariantClear(&holder); }
  HRESULT Prepare(VARIANT* arg) {
    if constexpr (std::is_same_v<T, VARIANT>) {
      return VariantCopyInd(&holder, arg);
    } else if constexpr (std::is_same_v<T, SAFEARRAY*>) {
      VARIANT* v = arg->vt == (VT_BYREF | VT_VARIANT) ? arg->pvarVal : arg;
      if ((v->vt & VT_ARRAY) == 0)
        return DISP_E_TYPEMISMATCH;
      return VariantCopyInd(&holder, v);
    } else {
      return ConvertIn(arg, &holder, ValueType<T>::kVt);
    }
  }
  T Get() {
    if constexpr (std::is_same_v<T, const wchar_t*>) {
      return holder.bstrVal;
    } else if constexpr (std::is_same_v<T, VARIANT>) {
      return holder;
    } else {
      return *ValueType<T>::Slot(holder);
    }
  }
};

// A pointer parameter: the caller's by-reference argument, or the result as [out, retval].
template <class T>
struct OutParam {
  using Value = std::remove_pointer_t<T>;
  VARIANT local{};
  T pointer = nullptr;
  bool retval = false;
  OutParam() { VariantInit(&local); }
  ~OutParam() { VariantClear(&local); }
  HRESULT Prepare(VARIANT* arg) {
    if (arg == nullptr) {
      retval = true;
      if constexpr (!std::is_same_v<Value, VARIANT>)
        local.vt = ValueType<Value>::kVt;
      pointer = ValueType<Value>::Slot(local);
      return S_OK;
    }
    constexpr VARTYPE vt = ValueType<Value>::kVt;
    if constexpr (std::is_same_v<Value, SAFEARRAY*>) {
      if ((arg->vt & VT_BYREF) == 0 || (arg->vt & VT_ARRAY) == 0)
        return DISP_E_TYPEMISMATCH;
    } else {
      if (arg->vt != (VT_BYREF | vt))
        return DISP_E_TYPEMISMATCH;
    }
    pointer = static_cast<T>(arg->byref);
    // The parameter is [out]: what the reference held is given up first, as the method will
    // overwrite it without looking.
    if constexpr (std::is_same_v<Value, BSTR>) {
      SysFreeString(*pointer);
      *pointer = nullptr;
    } else if constexpr (std::is_same_v<Value, VARIANT>) {
      VariantClear(pointer);
    } else if constexpr (std::is_same_v<Value, SAFEARRAY*>) {
      SafeArrayDestroy(*pointer);
      *pointer = nullptr;
    } else if constexpr (std::is_same_v<Value, IUnknown*> || std::is_same_v<Value, IDispatch*>) {
      if (*pointer != nullptr)
        (*pointer)->Release();
      *pointer = nullptr;
    }
    return S_OK;
  }
  T Get() { return pointer; }
  void Finish(VARIANT* result, VARTYPE result_type) {
    if (!retval || result == nullptr)
      return;
    if constexpr (std::is_same_v<Value, SAFEARRAY*>) {
      VARTYPE element = VT_EMPTY;
      if (local.parray == nullptr || FAILED(SafeArrayGetVartype(local.parray, &element))) {
        element = VT_VARIANT;
      }
      local.vt = static_cast<VARTYPE>(VT_ARRAY | element);
    }
    if (result_type != VT_EMPTY)
      local.vt = result_type;
    *result = local;
    VariantInit(&local);
  }
};

template <class T>
using Param = std::conditional_t<kIsIn<T>, InParam<T>, OutParam<T>>;

template <class M>
struct MethodTraits;
template <class C, class... A>
struct MethodTraits<HRESULT (C::*)(A...)> {
  using Class = C;
  using Args = std::tuple<A...>;
  static constexpr size_t kCount = sizeof...(A);
  static constexpr bool kAllSupported = ((kIsIn<A> || kIsOut<A>)&&...);
  static constexpr bool kLastIsOut = [] {
    if constexpr (sizeof...(A) == 0) {
      return false;
    } else {
      return kIsOut<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>;
    }
  }();
};

template <auto Method, size_t... I>
HRESULT InvokeWith(IDispatch* self, DISPPARAMS* params, VARIANT* result, UINT* arg_error,
                   VARTYPE result_type, std::index_sequence<I...>) {
  using Traits = MethodTraits<decltype(Method)>;
  using Args = typename Traits::Args;
  constexpr size_t count = Traits::kCount;
  const UINT given = params == nullptr ? 0 : params->cArgs;
  bool retval = false;
  if (given != count) {
    if (!(Traits::kLastIsOut && given + 1 == count))
      return DISP_E_BADPARAMCOUNT;
    retval = true;
  }
  std::tuple<Param<std::tuple_element_t<I, Args>>...> slots;
  HRESULT hr = S_OK;
  // Parameter i is rgvarg[count - 1 - i]; the [out, retval] parameter has no argument.
  auto prepare = [&](auto& slot, size_t index) {
    if (FAILED(hr))
      return;
    VARIANT* arg = (retval && index == count - 1) ? nullptr : &params->rgvarg[given - 1 - index];
    hr = slot.Prepare(arg);
    if (FAILED(hr) && arg_error != nullptr)
      *arg_error = static_cast<UINT>(given - 1 - index);
  };
  (void)prepare;
  (prepare(std::get<I>(slots), I), ...);
  if (FAILED(hr))
    return hr;
  auto* object = static_cast<typename Traits::Class*>(self);
  hr = (object->*Method)(std::get<I>(slots).Get()...);
  if constexpr (count > 0) {
    using Last = std::tuple_element_t<count - 1, Args>;
    if constexpr (kIsOut<Last>) {
      if (SUCCEEDED(hr))
        std::get<count - 1>(slots).Finish(result, result_type);
    }
  }
  return hr;
}

template <auto Method>
HRESULT Invoke(IDispatch* self, DISPPARAMS* params, VARIANT* result, UINT* arg_error,
               VARTYPE result_type) {
  using Traits = MethodTraits<decltype(Method)>;
  static_assert(Traits::kAllSupported, "a parameter type has no automation form");
  return InvokeWith<Method>(self, params, result, arg_error, result_type,
                            std::make_index_sequence<Traits::kCount>());
}

}  // namespace dispatch_detail

// A method: HRESULT (I::*)(in..., [out, retval]). `result_type` relabels the out value's type
// where the C++ type is ambiguous (VT_BOOL for a VARIANT_BOOL, VT_DATE for a DATE).
template <auto Method>
constexpr DispatchEntry DispMethod(const wchar_t* name, DISPID id, VARTYPE result_type = VT_EMPTY) {
  return {name, id, &dispatch_detail::Invoke<Method>, nullptr, nullptr, result_type};
}

// A property with a get method (one out parameter) and optionally a put method (one in).
template <auto Get, auto Put = nullptr>
constexpr DispatchEntry DispProperty(const wchar_t* name, DISPID id,
                                     VARTYPE result_type = VT_EMPTY) {
  DispatchEntry entry{name, id, nullptr, &dispatch_detail::Invoke<Get>, nullptr, result_type};
  if constexpr (!std::is_same_v<decltype(Put), std::nullptr_t>) {
    entry.put = &dispatch_detail::Invoke<Put>;
  }
  return entry;
}

// IDispatch of a dual interface. `Derived` provides
//   static std::span<const platform::com::DispatchEntry> DispatchTable();
template <class Derived, class Interface>
class DispatchImpl : public Interface {
 public:
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count == nullptr)
      return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr)
      *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return DispatchGetIDsOfNames(Derived::DispatchTable(), names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT* arg_error) override {
    return DispatchInvoke(Derived::DispatchTable(), static_cast<IDispatch*>(this), id, flags,
                          params, result, arg_error);
  }
};

}  // namespace platform::com
