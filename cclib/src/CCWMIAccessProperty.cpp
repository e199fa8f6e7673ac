// CCWMIAccess: properties of the current object, the walk over them, the value map that turns a
// coded value into its display text, and qualifiers of classes, objects and properties.
#include <optional>
#include <string>

#include "CCWMIAccessSupport.h"
#include "cclib/CCWMIAccess.h"
#include "platform/text.h"

using cclib_wmi::Address;
using cclib_wmi::MethodTrace;
using cclib_wmi::Text;
using cclib_wmi::WideName;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

namespace {

// The qualifiers of the object itself (property null) or of one of its properties.
HRESULT QualifierSetOf(IWbemClassObject* object, const char* szPropertyName,
                       ComPtr<IWbemQualifierSet>& out) {
  // A null property name is a valid request for the object's own qualifiers. The functions below
  // pass the name on unchecked for that reason.
  if (szPropertyName == nullptr)
    return object->GetQualifierSet(&out);
  WideName property(szPropertyName);
  if (!property.ok())
    return WBEM_E_INVALID_PARAMETER;
  return object->GetPropertyQualifierSet(property.get(), &out);
}

// The decimal text of an integer value, as the ValueMap entries spell it; 64-bit integers
// come as text. Nothing for other types.
std::optional<std::string> DecimalText(const VARIANT& value) {
  // Each integer type is read from its own union member. The one-byte types come out as numbers
  // too: a VT_I1 of 65 gives "65", not "A".
  switch (value.vt) {
    case VT_I1:
      return std::to_string(value.cVal);
    case VT_UI1:
      return std::to_string(value.bVal);
    case VT_I2:
      return std::to_string(value.iVal);
    case VT_UI2:
      return std::to_string(value.uiVal);
    case VT_I4:
      return std::to_string(value.lVal);
    case VT_UI4:
      return std::to_string(value.ulVal);
    case VT_INT:
      return std::to_string(value.intVal);
    case VT_UINT:
      return std::to_string(value.uintVal);
    case VT_I8:
      return std::to_string(value.llVal);
    case VT_UI8:
      return std::to_string(value.ullVal);
    case VT_BSTR: {
      ComVariant number;
      // Converting to a number and back also brings the text into plain form, so "007" becomes "7"
      // and can match a ValueMap entry. The signed type is tried first because it covers negative
      // values.
      if (SUCCEEDED(VariantChangeType(&number, &value, 0, VT_I8)))
        return std::to_string(number.llVal);
      // Reached by numbers above the signed range: "18446744073709551615" does not fit VT_I8 but
      // does fit VT_UI8.
      if (SUCCEEDED(VariantChangeType(&number, &value, 0, VT_UI8)))
        return std::to_string(number.ullVal);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Guards the SAFEARRAY calls in FindEntry and GetMappedProperty, which pass a single index and
// read each element into a BSTR. An array of another element type or with more dimensions must not
// get that far.
bool IsStringArray(const VARIANT& value) {
  VARTYPE type = VT_EMPTY;
  // The order matters: parray is meaningful only when the array flag is set, and the SafeArray
  // functions need the pointer to be non-null.
  return (value.vt & VT_ARRAY) != 0 && value.parray != nullptr &&
         SUCCEEDED(SafeArrayGetVartype(value.parray, &type)) && type == VT_BSTR &&
         SafeArrayGetDim(value.parray) == 1;
}

// The index from 0 of the first entry equal to `text` without regard to case, or -1.
LONG FindEntry(SAFEARRAY* entries, const std::string& text) {
  // These start values describe an empty array, so the loop does not run if the bounds cannot be
  // read.
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(entries, 1, &lower);
  SafeArrayGetUBound(entries, 1, &upper);
  for (LONG i = lower; i <= upper; ++i) {
    ComBstr entry;
    // An unreadable entry is passed over but still counts as a position, which keeps the index in
    // step with the 'Values' array.
    if (FAILED(SafeArrayGetElement(entries, &i, &entry)))
      continue;
    // The index is taken relative to the lower bound: in an array that starts at 1, a match at
    // position 3 gives 2. With duplicate entries the first one wins.
    if (platform::EqualsNoCase(entry.Utf8(), text))
      return i - lower;
  }
  return -1;
}

bool IsNullValue(const VARIANT& value) {
  return value.vt == VT_NULL || value.vt == VT_EMPTY;
}

// Puts one property into the current object, the name kept in `name` for as long as the caller
// runs. A failure is traced and its result given back.
HRESULT PutOneProperty(MethodTrace& trace, IWbemClassObject* instance, const char* szPropertyName,
                       VARIANT* pvPropertyValue, std::optional<WideName>& name) {
  if (instance == nullptr) {
    trace.Internal("Instance pointer member invalid,");
    return WBEM_E_UNEXPECTED;
  }
  // The name is built in the caller's optional before it is tested, because ok() tells whether the
  // conversion worked.
  name.emplace(szPropertyName);
  if (!name->ok() || pvPropertyValue == nullptr) {
    trace.Internal("Invalid property name or value pointer specified");
    return WBEM_E_INVALID_PARAMETER;
  }
  // This changes the copy of the object in memory. Nothing is stored until the instance is put
  // back, as PutWMIInstanceProperty does.
  HRESULT hr = instance->Put(name->get(), 0, pvPropertyValue, 0);
  if (FAILED(hr))
    trace.Failure("Error calling Put (native)", hr);
  return hr;
}

// The start every class qualifier call makes: the checks, the class definition and its (or its
// property's) qualifier set. A failure is traced and its result given back.
HRESULT OpenClassQualifierSet(MethodTrace& trace, IWbemServices* services, LONG flags,
                              IWbemContext* context, const char* szClassName,
                              const char* szQualifierName, const VARIANT* pvQualifierValue,
                              const char* szPropertyName, std::optional<WideName>& qualifier,
                              ComPtr<IWbemClassObject>& classObject,
                              ComPtr<IWbemQualifierSet>& set) {
  if (services == nullptr) {
    trace.Internal("Namespace pointer invalid, but shouldnt be.");
    return WBEM_E_INITIALIZATION_FAILURE;
  }
  ComBstr className;
  // Filled in for the caller, which uses qualifier->get() for its own Get or Put once this
  // function has succeeded. After a failure it may be empty or hold an unusable name.
  qualifier.emplace(szQualifierName);
  if (FAILED(cclib_wmi::MakeBstr(szClassName, className)) || !qualifier->ok() ||
      pvQualifierValue == nullptr) {
    trace.Internal("Invalid class name, qualifier name or value pointer specified");
    return WBEM_E_INVALID_PARAMETER;
  }
  // The flags decide whether the amended class definition is fetched; both callers pass
  // AmendedFlag().
  HRESULT hr = services->GetObject(className, flags, context, &classObject, nullptr);
  if (FAILED(hr)) {
    trace.Failure("Error getting the class definition. ", hr);
    return hr;
  }
  // The set belongs to classObject. Both are handed out because PutClassQualifier changes the set
  // and then writes that same class object back.
  hr = QualifierSetOf(classObject.Get(), szPropertyName, set);
  if (FAILED(hr))
    trace.Failure("Error calling GetQualifierSet or GetPropertyQualifierSet (native)", hr);
  return hr;
}

// The same for the qualifiers of the current object and its properties.
HRESULT OpenInstanceQualifierSet(MethodTrace& trace, IWbemClassObject* instance,
                                 const char* szQualifierName, const VARIANT* pvQualifierValue,
                                 const char* szPropertyName, std::optional<WideName>& qualifier,
                                 ComPtr<IWbemQualifierSet>& set) {
  // No class definition is fetched here, so no connection is checked. What is missing in this case
  // is the current object, hence WBEM_E_UNEXPECTED rather than the initialization error of the
  // class variant.
  if (instance == nullptr) {
    trace.Internal("class instance pointer member invalid.");
    return WBEM_E_UNEXPECTED;
  }
  qualifier.emplace(szQualifierName);
  if (!qualifier->ok() || pvQualifierValue == nullptr) {
    trace.Internal("Invalid qualifier name or value pointer specified");
    return WBEM_E_INVALID_PARAMETER;
  }
  HRESULT hr = QualifierSetOf(instance, szPropertyName, set);
  if (FAILED(hr))
    trace.Failure("Error calling GetQualifierSet or GetPropertyQualifierSet (native)", hr);
  return hr;
}

}  // namespace

// ---- Properties of the current object.

HRESULT CCWMIAccess::GetProperty(const char* szPropertyName, VARIANT* pvPropertyValue,
                                 bool bMappedValue, LONG lMapOffset) {
  // Reads the raw value into the caller's variant and, when a mapped value is wanted, lets
  // GetMappedProperty replace it in place by its display text.
  MethodTrace trace("GetProperty");
  trace.Enter("szPropertyName: %s, pvPropertyValue: 0x%08" PRIXPTR
              ", bMappedValue: %d, lMapOffset: %d",
              Text(szPropertyName), Address(pvPropertyValue), bMappedValue ? 1 : 0,
              static_cast<int>(lMapOffset));
  if (!m_pInstance) {
    trace.Internal("Throwing exception because class instance pointer invalid.");
    return trace.Leave(WBEM_E_UNEXPECTED);
  }
  WideName name(szPropertyName);
  if (!name.ok() || pvPropertyValue == nullptr) {
    trace.Internal("Invalid property name or value pointer specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  // The display texts are localized qualifiers, which come with the amended class definition.
  // Without mbAmended the request is refused before anything is read.
  if (bMappedValue && !mbAmended) {
    trace.Internal(
        "Throwing exception because mapped value required, but localized namespace not specified "
        "(in the connect call!)");
    return trace.Leave(WBEM_E_ILLEGAL_OPERATION);
  }
  HRESULT hr = m_pInstance->Get(name.get(), 0, pvPropertyValue, nullptr, nullptr);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because Get (native) failed!", hr);
    return trace.Leave(hr);
  }
  if (bMappedValue) {
    hr = GetMappedProperty(szPropertyName, pvPropertyValue, lMapOffset);
    if (FAILED(hr)) {
      // The variant still holds the raw code at this point. It is cleared so that a caller cannot
      // take the number for the mapped text.
      VariantClear(pvPropertyValue);
      trace.Failure("Throwing exception because GetMappedProperty failed! Returning empty variant",
                    hr);
    }
  }
  return trace.Leave(hr);
}

HRESULT CCWMIAccess::GetMappedProperty(const char* szPropertyName, VARIANT* pvValue,
                                       LONG lMapOffset) {
  // Turns the coded value in pvValue into text through two parallel string arrays on the class
  // property: 'ValueMap' lists the codes, 'Values' the texts. With codes "0", "1", "5" and texts
  // "Off", "On", "Error", a value of 5 is found at index 2 and becomes "Error"; with lMapOffset -1
  // it becomes "On". On failure pvValue keeps its raw content, and the callers decide whether to
  // clear it.
  MethodTrace trace("GetMappedProperty");
  trace.Enter("szPropertyName: %s, pvValue: 0x%08" PRIXPTR ", lMapOffset: %d", Text(szPropertyName),
              Address(pvValue), static_cast<int>(lMapOffset));
  if (!m_pWbemServices) {
    trace.Internal("Throwing exception because namespace pointer member invalid!");
    return trace.Leave(WBEM_E_INITIALIZATION_FAILURE);
  }
  if (!m_pInstance) {
    trace.Internal("Throwing exception because class instance pointer invalid.");
    return trace.Leave(WBEM_E_UNEXPECTED);
  }
  if (szPropertyName == nullptr || pvValue == nullptr) {
    trace.Internal("Invalid property name or value pointer specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  ComVariant className;
  // The qualifiers are read from the class definition, not from the instance, so the class name of
  // the current object is needed first.
  HRESULT hr = m_pInstance->Get(L"__CLASS", 0, &className, nullptr, nullptr);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because Get (native) on '__CLASS' failed!", hr);
    return trace.Leave(hr);
  }
  // A successful Get can still deliver a null variant, and bstrVal must not be read from that.
  if (className.vt != VT_BSTR) {
    trace.Failure("Throwing exception because classname should be BSTR, but isn't",
                  WBEM_E_TYPE_MISMATCH);
    return trace.Leave(WBEM_E_TYPE_MISMATCH);
  }
  std::string cls = cclib_wmi::Narrow(className.bstrVal);
  ComVariant values;
  // GetClassQualifier fetches the class definition anew on each call, so one mapping costs two
  // fetches. An error such as WBEM_E_NOT_FOUND is passed through unchanged, because
  // GetNextProperty treats it as "nothing to map".
  hr = GetClassQualifier(cls.c_str(), "Values", &values, szPropertyName);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because GetClassQualifier on 'Values' failed!", hr);
    return trace.Leave(hr);
  }
  if (!IsStringArray(values)) {
    trace.Failure("Throwing exception because 'Values' is not an array, but should be!",
                  WBEM_E_TYPE_MISMATCH);
    return trace.Leave(WBEM_E_TYPE_MISMATCH);
  }
  ComVariant valueMap;
  hr = GetClassQualifier(cls.c_str(), "ValueMap", &valueMap, szPropertyName);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because GetClassQualifier on 'ValueMap' failed!", hr);
    return trace.Leave(hr);
  }
  if (!IsStringArray(valueMap)) {
    trace.Failure("Throwing exception because 'ValueMap' is not an array, but should be!",
                  WBEM_E_TYPE_MISMATCH);
    return trace.Leave(WBEM_E_TYPE_MISMATCH);
  }
  // A property without a value has no display text either.
  if (IsNullValue(*pvValue)) {
    // This stands after the qualifier checks, so a null value still fails when the property has no
    // usable 'Values' or 'ValueMap'. Otherwise pvValue stays null and the call succeeds.
    trace.Note("No value to map.");
    return trace.Leave(S_OK);
  }
  // The code is compared as text because the 'ValueMap' entries are strings. Types that
  // DecimalText does not handle, such as VT_BOOL or VT_R8, end in a type mismatch.
  std::optional<std::string> text = DecimalText(*pvValue);
  if (!text) {
    trace.Failure("Throwing exception because the value is not an integer!", WBEM_E_TYPE_MISMATCH);
    return trace.Leave(WBEM_E_TYPE_MISMATCH);
  }
  LONG found = FindEntry(valueMap.parray, *text);
  if (found < 0) {
    trace.Failure("Throwing exception because value not found in 'ValueMap'",
                  WBEM_E_VALUE_OUT_OF_RANGE);
    return trace.Leave(WBEM_E_VALUE_OUT_OF_RANGE);
  }
  // The index found counts from 0, so the bounds of 'Values' are applied separately; the two
  // arrays may differ in lower bound and in length. Should the bounds not be readable, the start
  // values make every index out of range.
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(values.parray, 1, &lower);
  SafeArrayGetUBound(values.parray, 1, &upper);
  // The sum is formed in 64 bits, since a large lMapOffset could overflow a LONG. It is narrowed
  // only after the range check: found 2 plus offset 1 gives 3, which is refused when the last
  // position is 2.
  long long index = static_cast<long long>(found) + lMapOffset;
  if (index < 0 || lower + index > upper) {
    trace.Failure("Throwing exception because index out of range", WBEM_E_VALUE_OUT_OF_RANGE);
    return trace.Leave(WBEM_E_VALUE_OUT_OF_RANGE);
  }
  LONG position = static_cast<LONG>(lower + index);
  ComBstr entry;
  hr = SafeArrayGetElement(values.parray, &position, &entry);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because SafeArrayGetElement failed!", hr);
    return trace.Leave(hr);
  }
  // The raw value is released only now that the text is in hand. Detach passes ownership of the
  // string to pvValue, so the caller frees it with VariantClear, and the trace below has to read
  // it from there.
  VariantClear(pvValue);
  pvValue->vt = VT_BSTR;
  pvValue->bstrVal = entry.Detach();
  gg_trace.Trace(6, trace.function(), "Internal", "Mapped value", "%s -> %s", text->c_str(),
                 cclib_wmi::Narrow(pvValue->bstrVal).c_str());
  return trace.Leave(S_OK);
}

// Changes the current object in memory only. Several properties can be set this way before the
// object is written back once.
HRESULT CCWMIAccess::SetProperty(const char* szPropertyName, VARIANT* pvPropertyValue) {
  MethodTrace trace("SetProperty");
  trace.Enter("szPropertyName: %s, pvPropertyValue: 0x%08" PRIXPTR, Text(szPropertyName),
              Address(pvPropertyValue));
  std::optional<WideName> name;
  return trace.Leave(
      PutOneProperty(trace, m_pInstance.Get(), szPropertyName, pvPropertyValue, name));
}

HRESULT CCWMIAccess::PutWMIInstanceProperty(const char* szPropertyname, VARIANT* pvPropertyValue) {
  MethodTrace trace("PutWMIInstanceProperty");
  trace.Enter("szPropertyname: %s, pvPropertyValue: 0x%08" PRIXPTR, Text(szPropertyname),
              Address(pvPropertyValue));
  std::optional<WideName> name;
  HRESULT hr = PutOneProperty(trace, m_pInstance.Get(), szPropertyname, pvPropertyValue, name);
  if (FAILED(hr))
    return trace.Leave(hr);
  // Writes the whole current object back, including changes made earlier through SetProperty. If
  // this fails, the new value is not taken back out of the current object here.
  return trace.Leave(PutInstance(0));
}

// Fetches the current object again by its relative path and compares the stored property with the
// expected value. It is meant to follow a put: the fetch takes the place of the current object, so
// later calls work on the fresh copy. Any difference gives WBEM_E_FAILED, traced as a warning.
HRESULT CCWMIAccess::VerifyPutWMIInstanceProperty(const char* szPropertyname,
                                                  VARIANT* pvPropertyValue) {
  MethodTrace trace("VerifyPutWMIInstanceProperty");
  trace.Enter("szPropertyname: %s, pvPropertyValue: 0x%08" PRIXPTR, Text(szPropertyname),
              Address(pvPropertyValue));
  if (szPropertyname == nullptr || pvPropertyValue == nullptr) {
    trace.Internal("Invalid property name or value pointer specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  ComVariant relPath;
  HRESULT hr = GetProperty("__RelPath", &relPath);
  // An instance whose keys are not all set has no path to read it back by.
  if (FAILED(hr) || relPath.vt != VT_BSTR) {
    // A path that was read but is not a string leaves a success code in hr, which must become an
    // error before it is returned.
    if (SUCCEEDED(hr))
      hr = WBEM_E_FAILED;
    trace.Failure("Throwing exception because GetProperty on __RelPath failed!", hr);
    return trace.Leave(hr);
  }
  // Without this fetch the comparison would read back the value just set in memory and prove
  // nothing about what was stored.
  hr = GetObject(cclib_wmi::Narrow(relPath.bstrVal).c_str());
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because GetObject on __RelPath failed!", hr);
    return trace.Leave(hr);
  }
  ComVariant stored;
  hr = GetProperty(szPropertyname, &stored);
  if (FAILED(hr)) {
    trace.Failure("Throwing exception because GetProperty failed!", hr);
    return trace.Leave(hr);
  }
  // Types must match exactly. An expected VT_I4 of 5 differs from a stored VT_UI1 of 5, and a
  // stored null differs from any expected text. From here on both variants have the same type, so
  // testing one of them is enough.
  if (stored.vt != pvPropertyValue->vt) {
    trace.Failure("Throwing exception because variants differ in type!", WBEM_E_FAILED,
                  TRACE_LEVEL_WARNING);
    return trace.Leave(WBEM_E_FAILED);
  }
  if (stored.vt == VT_BOOL) {
    // Any non-zero boolVal counts as true. VARIANT_TRUE is -1, so a caller that passes 1 still
    // matches it.
    if ((stored.boolVal != 0) != (pvPropertyValue->boolVal != 0)) {
      trace.Failure("Throwing exception because boolean variants differ!", WBEM_E_FAILED,
                    TRACE_LEVEL_WARNING);
      return trace.Leave(WBEM_E_FAILED);
    }
    return trace.Leave(S_OK);
  }
  // The comparison answers "null" rather than "equal" for two missing values.
  if (IsNullValue(stored))
    return trace.Leave(S_OK);
  // Everything but VARCMP_EQ counts as a difference, including an error code for a type that
  // VarCmp cannot compare. With no flags set, text is compared with regard to case.
  if (VarCmp(&stored, pvPropertyValue, LOCALE_USER_DEFAULT, 0) != VARCMP_EQ) {
    trace.Failure("Throwing exception because variants differ!", WBEM_E_FAILED,
                  TRACE_LEVEL_WARNING);
    return trace.Leave(WBEM_E_FAILED);
  }
  return trace.Leave(S_OK);
}

// Opens the walk that GetNextProperty continues and EndPropertyEnumeration closes. The position is
// kept inside the current object, so that object must not be replaced in between. Flags of 0
// include system properties such as __CLASS.
HRESULT CCWMIAccess::BeginPropertyEnumeration() {
  MethodTrace trace("BeginPropertyEnumeration");
  trace.Enter("");
  if (!m_pInstance) {
    trace.Internal("Class instance invalid, but shouldn't be.");
    return trace.Leave(WBEM_E_UNEXPECTED);
  }
  HRESULT hr = m_pInstance->BeginEnumeration(0);
  if (FAILED(hr))
    trace.Failure("Error calling BeginEnumeration (native)", hr);
  return trace.Leave(hr);
}

// Has to reach the same object on which the walk was begun; if another instance has become current
// since, that one receives the call instead.
HRESULT CCWMIAccess::EndPropertyEnumeration() {
  MethodTrace trace("EndPropertyEnumeration");
  trace.Enter("");
  if (!m_pInstance) {
    trace.Internal("Class instance invalid, but shouldn't be.");
    return trace.Leave(WBEM_E_UNEXPECTED);
  }
  HRESULT hr = m_pInstance->EndEnumeration();
  if (FAILED(hr))
    trace.Failure("Error calling EndEnumeration (native)", hr);
  return trace.Leave(hr);
}

// Delivers the next property of the walk, its name as UTF-8 in the caller's buffer and its value
// raw or mapped. A caller can loop for as long as the result is a success code.
HRESULT CCWMIAccess::GetNextProperty(char* szPropertyName, VARIANT* pvPropertyValue,
                                     DWORD dwBufferSizePropName, bool bMappedValue,
                                     LONG lMapOffset) {
  MethodTrace trace("GetNextProperty");
  trace.Enter("szPropertyName: 0x%08" PRIXPTR ", pvPropertyValue: 0x%08" PRIXPTR
              ", dwBufferSizePropName: %u, bMappedValue: %d, lMapOffset: %d",
              Address(szPropertyName), Address(pvPropertyValue),
              static_cast<unsigned>(dwBufferSizePropName), bMappedValue ? 1 : 0,
              static_cast<int>(lMapOffset));
  if (!m_pInstance) {
    trace.Internal("Instance pointer member invalid.");
    return trace.Leave(WBEM_E_UNEXPECTED);
  }
  if (szPropertyName == nullptr || pvPropertyValue == nullptr) {
    trace.Internal("Invalid name buffer or value pointer specified");
    return trace.Leave(WBEM_E_INVALID_PARAMETER);
  }
  ComBstr wmiName;
  HRESULT hr = m_pInstance->Next(0, &wmiName, pvPropertyValue, nullptr, nullptr);
  // The end of the walk arrives as a success code and is turned into the error
  // WBEM_E_NOT_AVAILABLE, which ends such a loop and can be told apart from a real failure.
  if (hr == WBEM_S_NO_MORE_DATA) {
    trace.Note("No data available or end of enumeration reached.");
    return trace.Leave(WBEM_E_NOT_AVAILABLE);
  }
  if (FAILED(hr)) {
    trace.Failure("Error calling Next (native)", hr);
    return trace.Leave(hr);
  }
  std::string name = wmiName.Utf8();
  // The size counts bytes including the terminating zero: "Name" needs 5, and a name with
  // characters outside ASCII needs more bytes than it has characters. The walk has already moved
  // on, so a retry with a larger buffer gets the following property, not this one.
  if (dwBufferSizePropName < name.size() + 1) {
    VariantClear(pvPropertyValue);
    trace.Failure("Supplied buffer to small, return emtpy variant!", WBEM_E_OUT_OF_MEMORY);
    return trace.Leave(WBEM_E_OUT_OF_MEMORY);
  }
  name.copy(szPropertyName, name.size());
  // std::string::copy writes no terminating zero, so it is added here; the check above has kept
  // room for it.
  szPropertyName[name.size()] = '\0';
  if (bMappedValue) {
    HRESULT mapped = GetMappedProperty(szPropertyName, pvPropertyValue, lMapOffset);
    // Two results mean that this property simply has no mapping: WBEM_E_NOT_FOUND when the
    // qualifier is absent and WBEM_E_SYSTEM_PROPERTY for names such as __CLASS, which carry no
    // qualifiers. The raw value is then kept and the call succeeds, so one walk can cover mapped
    // and plain properties alike.
    if (FAILED(mapped) && mapped != WBEM_E_NOT_FOUND && mapped != WBEM_E_SYSTEM_PROPERTY) {
      VariantClear(pvPropertyValue);
      trace.Failure("Error getting the mapped property. Return an empty variant!", mapped);
      return trace.Leave(mapped);
    }
  }
  return trace.Leave(hr);
}

// ---- Qualifiers.

HRESULT CCWMIAccess::GetClassQualifier(const char* szClassName, const char* szQualifierName,
                                       VARIANT* pvQualifierValue, const char* szPropertyName,
                                       LONG* plFlavor) {
  MethodTrace trace("GetClassQualifier");
  trace.Enter("szClassName: %s, szQualifierName: %s, pvQualifierValue: 0x%08" PRIXPTR
              ", szPropertyName: %s",
              Text(szClassName), Text(szQualifierName), Address(pvQualifierValue),
              Text(szPropertyName));
  std::optional<WideName> qualifier;
  ComPtr<IWbemClassObject> classObject;
  ComPtr<IWbemQualifierSet> set;
  // A null szPropertyName selects the qualifiers of the class itself. GetMappedProperty passes a
  // property name to reach 'Values' and 'ValueMap'.
  HRESULT hr = OpenClassQualifierSet(trace, m_pWbemServices.Get(), AmendedFlag(), m_pContext.Get(),
                                     szClassName, szQualifierName, pvQualifierValue, szPropertyName,
                                     qualifier, classObject, set);
  if (FAILED(hr))
    return trace.Leave(hr);
  hr = set->Get(qualifier->get(), 0, pvQualifierValue, plFlavor);
  if (FAILED(hr))
    trace.Failure("Error calling Get (native) on the qualifier set", hr);
  return trace.Leave(hr);
}

// Works in three steps: fetch the class definition, change the qualifier in that copy, write the
// class back. A failure before the last step leaves the stored class as it was.
HRESULT CCWMIAccess::PutClassQualifier(const char* szClassName, const char* szQualifierName,
                                       VARIANT* pvQualifierValue, LONG lFlavor,
                                       const char* szPropertyName) {
  MethodTrace trace("PutClassQualifier");
  trace.Enter("szClassName: %s, szQualifierName: %s, pvQualifierValue: 0x%08" PRIXPTR
              ", lFlavor: %d, szPropertyName: %s",
              Text(szClassName), Text(szQualifierName), Address(pvQualifierValue),
              static_cast<int>(lFlavor), Text(szPropertyName));
  std::optional<WideName> qualifier;
  ComPtr<IWbemClassObject> classObject;
  ComPtr<IWbemQualifierSet> set;
  HRESULT hr = OpenClassQualifierSet(trace, m_pWbemServices.Get(), AmendedFlag(), m_pContext.Get(),
                                     szClassName, szQualifierName, pvQualifierValue, szPropertyName,
                                     qualifier, classObject, set);
  if (FAILED(hr))
    return trace.Leave(hr);
  // On an amended connection the amended bit is added to whatever flavor the caller asks for; the
  // caller's own bits are kept.
  LONG flavor = lFlavor | (mbAmended ? platform::wmi::WBEM_FLAVOR_AMENDED : 0);
  hr = set->Put(qualifier->get(), pvQualifierValue, flavor);
  if (FAILED(hr)) {
    trace.Failure("Error calling Put (native) on the qualifier set", hr);
    return trace.Leave(hr);
  }
  // Put changed just the fetched copy, and this stores it. With WBEM_FLAG_UPDATE_ONLY the class
  // must already exist and is not created.
  hr = m_pWbemServices->PutClass(classObject.Get(), WBEM_FLAG_UPDATE_ONLY | AmendedFlag(),
                                 m_pContext.Get(), nullptr);
  if (FAILED(hr))
    trace.Failure("Error calling PutClass (native)", hr);
  return trace.Leave(hr);
}

// Reads from the current object rather than from the class definition, so an instance has to be
// current. A null szPropertyName asks for the object's own qualifiers.
HRESULT CCWMIAccess::GetQualifier(const char* szQualifierName, VARIANT* pvQualifierValue,
                                  const char* szPropertyName) {
  MethodTrace trace("GetQualifier");
  trace.Enter("szQualifierName: %s, pvQualifierValue: 0x%08" PRIXPTR ", szPropertyName: %s",
              Text(szQualifierName), Address(pvQualifierValue), Text(szPropertyName));
  std::optional<WideName> qualifier;
  ComPtr<IWbemQualifierSet> set;
  HRESULT hr = OpenInstanceQualifierSet(trace, m_pInstance.Get(), szQualifierName, pvQualifierValue,
                                        szPropertyName, qualifier, set);
  if (FAILED(hr))
    return trace.Leave(hr);
  hr = set->Get(qualifier->get(), 0, pvQualifierValue, nullptr);
  if (FAILED(hr))
    trace.Failure("Error calling Get (native) on the qualifier set", hr);
  return trace.Leave(hr);
}

// The change stays in the current object in memory; unlike PutClassQualifier, nothing is written
// back here.
HRESULT CCWMIAccess::SetQualifier(const char* szQualifierName, VARIANT* pvQualifierValue,
                                  const char* szPropertyName) {
  MethodTrace trace("SetQualifier");
  trace.Enter("szQualifierName: %s, pvQualifierValue: 0x%08" PRIXPTR ", szPropertyName: %s",
              Text(szQualifierName), Address(pvQualifierValue), Text(szPropertyName));
  std::optional<WideName> qualifier;
  ComPtr<IWbemQualifierSet> set;
  HRESULT hr = OpenInstanceQualifierSet(trace, m_pInstance.Get(), szQualifierName, pvQualifierValue,
                                        szPropertyName, qualifier, set);
  if (FAILED(hr))
    return trace.Leave(hr);
  // The caller cannot choose a flavor: it is the amended bit on an amended connection and 0
  // otherwise.
  hr = set->Put(qualifier->get(), pvQualifierValue,
                mbAmended ? platform::wmi::WBEM_FLAVOR_AMENDED : 0);
  if (FAILED(hr))
    trace.Failure("Error calling Put (native) on the qualifier set", hr);
  return trace.Leave(hr);
}
