// The handler bridge's common part and the method call it works with.
#include "subproviders/CHandlerProvider.h"

#include "frame_trace.h"
#include "platform/text.h"

namespace subproviders {

using platform::com::ComVariant;

// Both pInParams and pCtx may be null: In then reports an invalid parameter, and ContextText finds
// nothing.
MethodCall::MethodCall(const AreaNames& names, const char* method, IWbemClassObject* pInParams,
                       std::shared_ptr<CInstanceClass> instance, IWbemContext* pCtx)
    : names_(names),
      method_(method),
      in_(pInParams),
      instance_(std::move(instance)),
      context_(pCtx) {}

// Reads a text from the call's context. False covers a missing context, a missing name and a value
// that is not text; *pValue is then untouched and nothing is traced, so the caller can keep a
// default in it.
bool MethodCall::ContextText(const char* szName, std::string* pValue) const {
  if (!context_)
    return false;
  std::wstring name = platform::Utf8ToWide(szName);
  ComVariant value;
  if (FAILED(context_->GetValue(name.c_str(), 0, &value)) || value.vt != VT_BSTR)
    return false;
  *pValue = platform::com::Utf8FromBstr(value.bstrVal);
  return true;
}

// Fetches one in-parameter in the wanted type. S_OK comes with a value of that type, S_FALSE with
// an emptied value for an optional parameter left null, and a failure with an emptied value. On
// failure it also writes the method's Leave line, so the calling method should return without
// tracing its own.
HRESULT MethodCall::In(const char* szName, VARTYPE type, bool bOptional, ComVariant* pValue) {
  std::string fn = Qualified(names_.objectClass, method_.c_str());
  std::string failure =
      std::string("Failed to get parameter ") + szName + (names_.plainFailureLines ? "" : ".");
  // This result stands when the call has no in-parameter object, even for an optional parameter:
  // bOptional excuses only a null or empty value.
  HRESULT hr = WBEM_E_INVALID_PARAMETER;
  if (in_) {
    std::wstring name = platform::Utf8ToWide(szName);
    hr = in_->Get(name.c_str(), 0, pValue, nullptr, nullptr);
  }
  if (SUCCEEDED(hr) && (pValue->vt == VT_NULL || pValue->vt == VT_EMPTY)) {
    pValue->Clear();
    if (bOptional)
      return S_FALSE;
    // WMI hands an in-parameter the caller left out as a null value of the signature.
    hr = WBEM_E_INVALID_PARAMETER;
  }
  // A value that already has the wanted type is left alone. A failed conversion is reported as a
  // type mismatch, whatever code ChangeType gave.
  if (SUCCEEDED(hr) && pValue->vt != type && FAILED(pValue->ChangeType(type)))
    hr = WBEM_E_TYPE_MISMATCH;
  if (FAILED(hr)) {
    pValue->Clear();
    detail::Failure(names_, fn, failure.c_str(), "");
    detail::Line(3, fn, "Leave", "Method has been left.", "hr = 0x%X", static_cast<unsigned>(hr));
  }
  return hr;
}

HRESULT MethodCall::InText(const char* szName, std::string* pValue) {
  ComVariant value;
  HRESULT hr = In(szName, VT_BSTR, false, &value);
  if (SUCCEEDED(hr))
    *pValue = platform::com::Utf8FromBstr(value.bstrVal);
  return hr;
}

HRESULT MethodCall::InShort(const char* szName, SHORT* pValue, bool bOptional) {
  ComVariant value;
  HRESULT hr = In(szName, VT_I4, bOptional, &value);
  // S_FALSE counts as success for SUCCEEDED, so it has to be caught first; otherwise the number
  // would be read from an emptied variant.
  if (hr == S_FALSE) {
    *pValue = 0;
    return S_OK;
  }
  // WMI hands 16-bit unsigned numbers over as VT_I4, hence the request for that type. The low 16
  // bits are kept as they are: 40000 becomes -25536, and a receiver that reads the SHORT as
  // unsigned gets 40000 again.
  if (SUCCEEDED(hr))
    *pValue = static_cast<SHORT>(value.lVal & 0xFFFF);
  return hr;
}

HRESULT MethodCall::InLong(const char* szName, LONG* pValue, bool bOptional) {
  ComVariant value;
  HRESULT hr = In(szName, VT_I4, bOptional, &value);
  if (hr == S_FALSE) {
    *pValue = 0;
    return S_OK;
  }
  if (SUCCEEDED(hr))
    *pValue = value.lVal;
  return hr;
}

// Outputs are collected in the order given; a name given twice is held twice.
void MethodCall::OutBool(const char* szName, bool bValue) {
  outputs_.emplace_back(szName, ComVariant(bValue));
}

void MethodCall::OutLong(const char* szName, LONG lValue) {
  outputs_.emplace_back(szName, ComVariant(lValue));
}

CHandlerProvider::CHandlerProvider(const AreaNames& names) : names_(names) {}

CHandlerProvider::~CHandlerProvider() = default;

// The answer of an area whose class has no methods; a bridge with methods overrides it.
HRESULT CHandlerProvider::RunMethod(std::size_t, MethodCall&) {
  return WBEM_E_NOT_SUPPORTED;
}

}  // namespace subproviders
