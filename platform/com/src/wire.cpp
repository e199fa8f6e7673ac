// The encoding of call frames: scalars as they are in memory (both ends are on one machine),
// texts with a null flag and a length, VARIANTs with their type, SAFEARRAYs with their bounds,
// interface pointers as object references. Only values the receiver can own and free travel: a
// VARIANT of any other type is neither written nor read.
#include <cstring>

#include "remoting.h"
#include "scalar_size.h"

namespace platform::com {
namespace {

constexpr BYTE kAbsent = 0;
constexpr BYTE kPresent = 1;

// VARIANT arrays inside VARIANT arrays deeper than any value a call carries: the reader, and the
// copies and clears of what it made, go down one call per level.
constexpr int kMaxNesting = 32;

using internal::IsArrayElementType;
using internal::IsTravellingType;

// The least of a frame that one element of an array of `vt` takes.
size_t SmallestElement(VARTYPE vt) {
  size_t size = internal::ScalarSize(vt);
  if (size != 0)
    return size;
  return vt == VT_VARIANT ? sizeof(VARTYPE) : 1;  // a VARIANT's type; a text's or a reference's tag
}

// Whether a VARIANT's type says what its array holds.
bool DescribesItsArray(const VARIANT& v) {
  if ((v.vt & VT_ARRAY) == 0 || v.parray == nullptr)
    return true;
  VARTYPE element = VT_EMPTY;
  return SUCCEEDED(SafeArrayGetVartype(v.parray, &element)) &&
         element == static_cast<VARTYPE>(v.vt & ~VT_ARRAY);
}

bool IsScalarType(VARTYPE vt, size_t* size) {
  size_t found = internal::ScalarSize(vt);
  if (found == 0)
    return false;
  *size = found;
  return true;
}

// The value of a plain (not by-reference) VARIANT whose value sits in the union.
VARIANT Plain(const VARIANT& v) {
  if ((v.vt & VT_BYREF) == 0)
    return v;
  VARIANT out;
  VariantInit(&out);
  VARTYPE base = static_cast<VARTYPE>(v.vt & ~VT_BYREF);
  if (v.byref == nullptr)
    return out;
  if (base == VT_VARIANT)
    return Plain(*v.pvarVal);
  out.vt = base;
  size_t size = 0;
  if ((base & VT_ARRAY) != 0) {
    out.parray = *v.pparray;
  } else if (IsScalarType(base, &size)) {
    std::memcpy(&out.llVal, v.byref, size);
  } else if (base == VT_BSTR) {
    out.bstrVal = *v.pbstrVal;
  } else if (base == VT_UNKNOWN || base == VT_DISPATCH) {
    out.punkVal = *v.ppunkVal;
  }
  // Any other type keeps its name, with nothing in it: the writer refuses it.
  return out;
}

}  // namespace

void CallWriter::Raw(const void* data, size_t size) {
  const BYTE* bytes = static_cast<const BYTE*>(data);
  data_.insert(data_.end(), bytes, bytes + size);
}

void CallWriter::Bytes(const void* data, size_t size) {
  U32(static_cast<ULONG>(size));
  if (size > 0)
    Raw(data, size);
}

void CallWriter::Bstr(BSTR text) {
  if (text == nullptr) {
    U8(kAbsent);
    return;
  }
  U8(kPresent);
  Bytes(text, SysStringByteLen(text));
}

void CallWriter::WideText(const wchar_t* text) {
  if (text == nullptr) {
    U8(kAbsent);
    return;
  }
  U8(kPresent);
  size_t length = std::wcslen(text);
  U32(static_cast<ULONG>(length));
  Raw(text, length * sizeof(wchar_t));
}

HRESULT CallWriter::Variant(const VARIANT& original) {
  VARIANT v = Plain(original);
  if (!IsTravellingType(v.vt) || !DescribesItsArray(v))
    return DISP_E_BADVARTYPE;
  U16(v.vt);
  size_t size = 0;
  if (v.vt == VT_EMPTY || v.vt == VT_NULL)
    return S_OK;
  if ((v.vt & VT_ARRAY) != 0)
    return SafeArray(v.parray);
  if (IsScalarType(v.vt, &size)) {
    Raw(&v.llVal, size);
    return S_OK;
  }
  switch (v.vt) {
    case VT_BSTR:
      Bstr(v.bstrVal);
      return S_OK;
    case VT_UNKNOWN:
      return Interface(v.punkVal, IID_IUnknown);
    case VT_DISPATCH:
      return Interface(v.pdispVal, IID_IDispatch);
    default:
      return DISP_E_BADVARTYPE;
  }
}

HRESULT CallWriter::SafeArray(SAFEARRAY* array) {
  if (array == nullptr) {
    U8(kAbsent);
    return S_OK;
  }
  VARTYPE vt = VT_EMPTY;
  HRESULT hr = SafeArrayGetVartype(array, &vt);
  if (FAILED(hr))
    return hr;
  U8(kPresent);
  U16(vt);
  U16(array->cDims);
  size_t count = 1;
  for (USHORT d = 0; d < array->cDims; ++d) {
    U32(array->rgsabound[d].cElements);
    I32(array->rgsabound[d].lLbound);
    count *= array->rgsabound[d].cElements;
  }
  const BYTE* data = static_cast<const BYTE*>(array->pvData);
  size_t size = 0;
  if (IsScalarType(vt, &size)) {
    if (count > 0)
      Raw(data, count * size);
    return S_OK;
  }
  for (size_t i = 0; i < count; ++i) {
    const BYTE* element = data + i * array->cbElements;
    switch (vt) {
      case VT_BSTR:
        Bstr(*reinterpret_cast<const BSTR*>(element));
        break;
      case VT_VARIANT:
        hr = Variant(*reinterpret_cast<const VARIANT*>(element));
        break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        hr = Interface(*reinterpret_cast<IUnknown* const*>(element),
                       vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch);
        break;
      default:
        return DISP_E_BADVARTYPE;
    }
    if (FAILED(hr))
      return hr;
  }
  return S_OK;
}

HRESULT CallWriter::Interface(IUnknown* object, REFIID iid) {
  using internal::RefTag;
  if (object == nullptr) {
    U8(static_cast<BYTE>(RefTag::kNull));
    return S_OK;
  }
  if (channel_ == nullptr)
    return E_UNEXPECTED;
  // The peer's own object going back to it is named by its id there.
  internal::ProxyManager* manager = internal::ProxyManagerOf(object);
  if (manager != nullptr && manager->channel()->id() == channel_->id()) {
    U8(static_cast<BYTE>(RefTag::kReceivers));
    U64(manager->oid());
    Guid(iid);
    return S_OK;
  }
  ULONGLONG oid = 0;
  HRESULT hr = internal::ExportObject(object, iid, channel_, &oid);
  if (FAILED(hr))
    return hr;
  U8(static_cast<BYTE>(RefTag::kSenders));
  U64(oid);
  Guid(iid);
  return S_OK;
}

// ---- Reading --------------------------------------------------------------------------------

void CallReader::Read(void* out, size_t size) {
  if (!ok_ || size > data_.size() - position_) {
    ok_ = false;
    std::memset(out, 0, size);
    return;
  }
  std::memcpy(out, data_.data() + position_, size);
  position_ += size;
}

std::vector<BYTE> CallReader::Bytes() {
  ULONG size = U32();
  if (!ok_ || size > data_.size() - position_) {
    ok_ = false;
    return {};
  }
  std::vector<BYTE> out(data_.begin() + static_cast<std::ptrdiff_t>(position_),
                        data_.begin() + static_cast<std::ptrdiff_t>(position_ + size));
  position_ += size;
  return out;
}

BSTR CallReader::Bstr() {
  BYTE flag = U8();
  if (!ok_ || flag == kAbsent)
    return nullptr;
  if (flag != kPresent) {
    ok_ = false;
    return nullptr;
  }
  ULONG size = U32();
  if (!ok_ || size > data_.size() - position_) {
    ok_ = false;
    return nullptr;
  }
  BSTR text = SysAllocStringByteLen(reinterpret_cast<const char*>(data_.data() + position_), size);
  if (text == nullptr)
    ok_ = false;
  position_ += size;
  return text;
}

std::wstring CallReader::WideText(bool* was_null) {
  BYTE flag = U8();
  if (was_null != nullptr)
    *was_null = (flag == kAbsent);
  if (!ok_ || flag == kAbsent)
    return {};
  if (flag != kPresent) {
    ok_ = false;
    return {};
  }
  ULONG length = U32();
  if (!ok_ || length > (data_.size() - position_) / sizeof(wchar_t)) {
    ok_ = false;
    return {};
  }
  std::wstring text(length, L'\0');
  Read(text.data(), length * sizeof(wchar_t));
  return text;
}

HRESULT CallReader::Variant(VARIANT* out) {
  VariantInit(out);
  VARTYPE vt = U16();
  if (!ok_)
    return RPC_E_INVALID_DATA;
  if (!IsTravellingType(vt)) {
    ok_ = false;
    return DISP_E_BADVARTYPE;
  }
  size_t size = 0;
  if (vt == VT_EMPTY || vt == VT_NULL) {
    out->vt = vt;
    return S_OK;
  }
  if ((vt & VT_ARRAY) != 0) {
    SAFEARRAY* array = nullptr;
    HRESULT hr = SafeArray(&array);
    if (FAILED(hr))
      return hr;
    out->vt = vt;
    out->parray = array;
    if (!DescribesItsArray(*out)) {
      SafeArrayDestroy(array);
      VariantInit(out);
      ok_ = false;
      return DISP_E_BADVARTYPE;
    }
    return S_OK;
  }
  if (IsScalarType(vt, &size)) {
    Read(&out->llVal, size);
    if (!ok_)
      return RPC_E_INVALID_DATA;
    out->vt = vt;
    return S_OK;
  }
  switch (vt) {
    case VT_BSTR:
      out->bstrVal = Bstr();
      if (!ok_)
        return RPC_E_INVALID_DATA;
      out->vt = VT_BSTR;
      return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      void* object = nullptr;
      HRESULT hr = Interface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &object);
      if (FAILED(hr))
        return hr;
      out->vt = vt;
      out->punkVal = static_cast<IUnknown*>(object);
      return S_OK;
    }
    default:
      ok_ = false;
      return DISP_E_BADVARTYPE;
  }
}

HRESULT CallReader::SafeArray(SAFEARRAY** out) {
  *out = nullptr;
  BYTE flag = U8();
  if (!ok_)
    return RPC_E_INVALID_DATA;
  if (flag == kAbsent)
    return S_OK;
  VARTYPE vt = U16();
  USHORT dims = U16();
  if (!ok_ || flag != kPresent || dims == 0 || dims > 64 || nesting_ >= kMaxNesting) {
    ok_ = false;
    return RPC_E_INVALID_DATA;
  }
  if (!IsArrayElementType(vt)) {
    ok_ = false;
    return DISP_E_BADVARTYPE;
  }
  // Stored order on the wire; SafeArrayCreate takes the leftmost dimension first.
  std::vector<SAFEARRAYBOUND> bounds(dims);
  bool empty = false;
  for (USHORT d = 0; d < dims; ++d) {
    SAFEARRAYBOUND& b = bounds[dims - 1 - d];
    b.cElements = U32();
    b.lLbound = I32();
    empty = empty || b.cElements == 0;
  }
  if (!ok_) {
    ok_ = false;
    return RPC_E_INVALID_DATA;
  }
  // A count beyond what is left of the frame, at the least each element takes, is malformed;
  // an array with an empty dimension has no elements, however large the others are.
  size_t count = empty ? 0 : 1;
  const size_t room = (data_.size() - position_) / SmallestElement(vt);
  for (USHORT d = 0; d < dims && !empty; ++d) {
    count *= bounds[d].cElements;
    if (count > room) {
      ok_ = false;
      return RPC_E_INVALID_DATA;
    }
  }
  SAFEARRAY* array = SafeArrayCreate(vt, dims, bounds.data());
  if (array == nullptr) {
    ok_ = false;
    return RPC_E_INVALID_DATA;
  }
  BYTE* data = static_cast<BYTE*>(array->pvData);
  size_t size = 0;
  HRESULT hr = S_OK;
  ++nesting_;
  if (IsScalarType(vt, &size)) {
    if (count > 0)
      Read(data, count * size);
    if (!ok_)
      hr = RPC_E_INVALID_DATA;
  } else {
    for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) {
      BYTE* element = data + i * array->cbElements;
      switch (vt) {
        case VT_BSTR:
          *reinterpret_cast<BSTR*>(element) = Bstr();
          if (!ok_)
            hr = RPC_E_INVALID_DATA;
          break;
        case VT_VARIANT:
          hr = Variant(reinterpret_cast<VARIANT*>(element));
          break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
          hr = Interface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch,
                         reinterpret_cast<void**>(element));
          break;
        default:
          hr = RPC_E_INVALID_DATA;
      }
    }
  }
  --nesting_;
  if (FAILED(hr)) {
    SafeArrayDestroy(array);
    ok_ = false;
    return hr;
  }
  *out = array;
  return S_OK;
}

HRESULT CallReader::Interface(REFIID iid, void** out) {
  using internal::RefTag;
  *out = nullptr;
  BYTE tag = U8();
  if (!ok_)
    return RPC_E_INVALID_DATA;
  if (tag == static_cast<BYTE>(RefTag::kNull))
    return S_OK;
  ULONGLONG oid = U64();
  GUID known = Guid();
  if (!ok_ || channel_ == nullptr) {
    ok_ = false;
    return RPC_E_INVALID_DATA;
  }
  if (tag == static_cast<BYTE>(RefTag::kReceivers)) {
    // One of our own objects coming back: the object itself, not a proxy of a proxy.
    ComPtr<IUnknown> object;
    HRESULT hr = internal::FindExport(oid, iid, std::addressof(object), nullptr);
    if (FAILED(hr))
      return hr;
    *out = object.Detach();
    return S_OK;
  }
  if (tag != static_cast<BYTE>(RefTag::kSenders)) {
    ok_ = false;
    return RPC_E_INVALID_DATA;
  }
  return internal::ImportObject(channel_->shared_from_this(), oid, known, iid, out);
}

}  // namespace platform::com
