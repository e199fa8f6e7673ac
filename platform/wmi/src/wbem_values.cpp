// VARIANT <-> Value with WMI's mapping of CIM types to automation types.
#include <cstring>

#include "platform/wmi/wbemcli.h"

namespace platform::wmi {
namespace {

VARTYPE VarTypeOf(CimType base) {
  switch (base) {
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_CHAR16:
      return VT_I2;
    case CIM_UINT8:
      return VT_UI1;
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32:
      return VT_I4;
    case CIM_REAL32:
      return VT_R4;
    case CIM_REAL64:
      return VT_R8;
    case CIM_BOOLEAN:
      return VT_BOOL;
    case CIM_OBJECT:
      return VT_UNKNOWN;
    default:
      return VT_BSTR;
  }
}

// A scalar into a VARIANT of the mapped type; the value is already of the declared type.
HRESULT ScalarToVariant(const Value& v, CimType base, VARIANT* out) {
  VariantInit(out);
  auto as_i64 = [&]() -> std::int64_t {
    switch (v.kind()) {
      case Value::Kind::kSigned:
        return v.AsSigned();
      case Value::Kind::kUnsigned:
        return static_cast<std::int64_t>(v.AsUnsigned());
      case Value::Kind::kBoolean:
        return v.AsBoolean() ? 1 : 0;
      case Value::Kind::kReal:
        return static_cast<std::int64_t>(v.AsReal());
      default:
        return 0;
    }
  };
  VARTYPE vt = VarTypeOf(base);
  // A real beyond what 64 bits hold (or NaN) is no value of an integer type: it has no number
  // to convert to.
  const bool integer = vt == VT_I2 || vt == VT_UI1 || vt == VT_I4 || vt == VT_BOOL;
  if (integer && v.kind() == Value::Kind::kReal && !(v.AsReal() >= -0x1p63 && v.AsReal() < 0x1p63))
    return WBEM_E_TYPE_MISMATCH;
  switch (vt) {
    case VT_I2:
      out->vt = VT_I2;
      out->iVal = static_cast<SHORT>(as_i64());
      return S_OK;
    case VT_UI1:
      out->vt = VT_UI1;
      out->bVal = static_cast<BYTE>(as_i64());
      return S_OK;
    case VT_I4:
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(as_i64());
      return S_OK;
    case VT_R4:
    case VT_R8: {
      double d = v.kind() == Value::Kind::kReal ? v.AsReal() : static_cast<double>(as_i64());
      if (vt == VT_R4) {
        out->vt = VT_R4;
        out->fltVal = static_cast<float>(d);
      } else {
        out->vt = VT_R8;
        out->dblVal = d;
      }
      return S_OK;
    }
    case VT_BOOL: {
      bool b = v.kind() == Value::Kind::kBoolean ? v.AsBoolean() : as_i64() != 0;
      out->vt = VT_BOOL;
      out->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case VT_UNKNOWN: {
      if (v.kind() != Value::Kind::kObject)
        return WBEM_E_TYPE_MISMATCH;
      IWbemClassObject* object = nullptr;
      const Value::Object& o = v.AsObject();
      std::shared_ptr<const ClassDef> cls = o.classDef;
      if (o.instance && !cls) {
        auto bare = std::make_shared<ClassDef>();
        bare->name = o.instance->className;
        for (const PropertyValue& pv : o.instance->values) {
          PropertyDef p;
          p.name = pv.name;
          p.type = CIM_STRING;
          bare->properties.push_back(p);
        }
        cls = bare;
      }
      HRESULT hr = MakeClassObject(cls, o.instance, "", &object);
      if (FAILED(hr))
        return hr;
      out->vt = VT_UNKNOWN;
      out->punkVal = object;
      return S_OK;
    }
    default: {
      std::string text = ValueToText(v);
      out->bstrVal = platform::com::BstrFromUtf8(text);
      if (out->bstrVal == nullptr)
        return WBEM_E_OUT_OF_MEMORY;
      out->vt = VT_BSTR;
      return S_OK;
    }
  }
}

HRESULT ScalarFromVariant(const VARIANT* in, Value* out) {
  switch (in->vt) {
    case VT_EMPTY:
    case VT_NULL:
      *out = Value();
      return S_OK;
    case VT_I1:
      *out = Value::Signed(in->cVal);
      return S_OK;
    case VT_I2:
      *out = Value::Signed(in->iVal);
      return S_OK;
    case VT_I4:
    case VT_INT:
      *out = Value::Signed(in->lVal);
      return S_OK;
    case VT_I8:
      *out = Value::Signed(in->llVal);
      return S_OK;
    case VT_UI1:
      *out = Value::Unsigned(in->bVal);
      return S_OK;
    case VT_UI2:
      *out = Value::Unsigned(in->uiVal);
      return S_OK;
    case VT_UI4:
    case VT_UINT:
      *out = Value::Unsigned(in->ulVal);
      return S_OK;
    case VT_UI8:
      *out = Value::Unsigned(in->ullVal);
      return S_OK;
    case VT_R4:
      *out = Value::Real(in->fltVal);
      return S_OK;
    case VT_R8:
      *out = Value::Real(in->dblVal);
      return S_OK;
    case VT_BOOL:
      *out = Value::Boolean(in->boolVal != VARIANT_FALSE);
      return S_OK;
    case VT_BSTR:
      *out = Value::String(platform::com::Utf8FromBstr(in->bstrVal));
      return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* unknown = in->punkVal;
      if (unknown == nullptr) {
        *out = Value();
        return S_OK;
      }
      platform::com::ComPtr<IWbemClassObject> object;
      if (FAILED(unknown->QueryInterface(IID_PPV_ARGS(&object))))
        return WBEM_E_TYPE_MISMATCH;
      auto cls = std::make_shared<ClassDef>();
      auto inst = std::make_shared<Instance>();
      bool is_instance = false;
      if (!ObjectModelOf(object.Get(), cls.get(), inst.get(), &is_instance)) {
        return WBEM_E_TYPE_MISMATCH;
      }
      *out = is_instance ? Value::EmbeddedInstance(inst) : Value::EmbeddedClass(cls);
      return S_OK;
    }
    default:
      return WBEM_E_TYPE_MISMATCH;
  }
}

}  // namespace

HRESULT ValueToVariant(const Value& value, CimType type, VARIANT* out) {
  VariantInit(out);
  if (value.IsNull()) {
    out->vt = VT_NULL;
    return S_OK;
  }
  CimType base = BaseType(type);
  if (!value.IsArray())
    return ScalarToVariant(value, base, out);
  VARTYPE vt = VarTypeOf(base);
  const Value::Array& items = value.AsArray();
  SAFEARRAY* array = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(items.size()));
  if (array == nullptr)
    return WBEM_E_OUT_OF_MEMORY;
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    VARIANT element;
    HRESULT hr = ScalarToVariant(items[i], base, &element);
    if (SUCCEEDED(hr)) {
      void* data = &element.lVal;
      if (vt == VT_BSTR)
        data = element.bstrVal;
      if (vt == VT_UNKNOWN)
        data = element.punkVal;
      hr = SafeArrayPutElement(array, &i, data);
    }
    VariantClear(&element);
    if (FAILED(hr)) {
      SafeArrayDestroy(array);
      return hr;
    }
  }
  out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  out->parray = array;
  return S_OK;
}

HRESULT VariantToValue(const VARIANT* in, Value* out) {
  if (in == nullptr) {
    *out = Value();
    return S_OK;
  }
  if (in->vt & VT_BYREF) {
    if (in->vt == (VT_BYREF | VT_VARIANT))
      return VariantToValue(in->pvarVal, out);
    return WBEM_E_TYPE_MISMATCH;
  }
  if ((in->vt & VT_ARRAY) == 0)
    return ScalarFromVariant(in, out);
  SAFEARRAY* array = in->parray;
  if (array == nullptr) {
    *out = Value::MakeArray({});
    return S_OK;
  }
  VARTYPE vt = static_cast<VARTYPE>(in->vt & VT_TYPEMASK);
  LONG lower = 0, upper = -1;
  if (SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(array, 1, &upper))) {
    return WBEM_E_TYPE_MISMATCH;
  }
  Value::Array items;
  for (LONG i = lower; i <= upper; ++i) {
    VARIANT element;
    VariantInit(&element);
    HRESULT hr;
    if (vt == VT_VARIANT) {
      hr = SafeArrayGetElement(array, &i, &element);
    } else {
      element.vt = vt;
      void* data = &element.llVal;
      hr = SafeArrayGetElement(array, &i, data);
    }
    Value item;
    if (SUCCEEDED(hr))
      hr = ScalarFromVariant(&element, &item);
    VariantClear(&element);
    if (FAILED(hr))
      return WBEM_E_TYPE_MISMATCH;
    items.push_back(std::move(item));
  }
  *out = Value::MakeArray(std::move(items));
  return S_OK;
}

}  // namespace platform::wmi
