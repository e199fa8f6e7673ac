// The attribute map of one instance.
#include "subproviders/CInstanceClass.h"

#include "frame_trace.h"
#include "platform/com/bstr.h"
#include "trace/CCVeskTrace.h"

namespace subproviders {

using platform::com::ComVariant;

// Keeps the attributes of one instance as a map from name to VARIANT and takes in only names and
// types declared at construction. The typed Add helpers build a variant and hand it to Store,
// which passes it to AddWMIAttribute, where the checks and the insertion happen. GetNextMapElement
// and FindMapElement share the cursor position_, so a lookup moves a walk that is under way;
// Snapshot, GetLong and GetText leave the cursor alone. After construction, each access to the
// values is made under mutex_.
CInstanceClass::CInstanceClass(const AreaNames& names, std::span<const PropertyType> types)
    : names_(names) {
  std::string fn = Qualified(names_.instanceClass, names_.instanceClass);
  std::string cache(names_.cacheClass);
  detail::Line(3, fn, "Enter", ("A " + cache + " object is being constructed.").c_str(), "");
  for (const PropertyType& t : types)
    types_.emplace(t.name, t.type);
  // With the cursor at the end, a GetNextMapElement call that does not ask for a start returns
  // FALSE instead of reading an unset iterator.
  position_ = values_.end();
  detail::Line(3, fn, "Leave", ("A " + cache + " object was constructed.").c_str(), "");
}

CInstanceClass::~CInstanceClass() {
  std::string fn =
      Qualified(names_.instanceClass, (std::string("~") + names_.instanceClass).c_str());
  std::string cache(names_.cacheClass);
  detail::Line(3, fn, "Enter", ("A " + cache + " object is being destructed.").c_str(), "");
  // Emptying the map here puts the release of the values between the two trace lines, not after
  // them.
  DeleteClassMembers();
  detail::Line(3, fn, "Leave", ("A " + cache + " object was destructed.").c_str(), "");
}

// The checks run in a fixed order: unknown name (1), wrong type (2), value already held (3). A
// refusal leaves pValue untouched and still the caller's to clear; past the checks, pValue is
// cleared here.
int CInstanceClass::AddWMIAttribute(const char* szName, VARIANT* pValue) {
  std::string fn = Qualified(names_.instanceClass, "AddWMIAttribute");
  detail::Enter(fn, "AddWMIAttribute");
  std::string name = szName != nullptr ? szName : "";
  std::lock_guard lock(mutex_);
  auto type = types_.find(name);
  if (type == types_.end()) {
    detail::Failure(names_, fn, "Could not find a type map entry with the given attribute name.",
                    "Attribute Name: %s, Retval = 1", name.c_str());
    return kAttributeUnknown;
  }
  // The type must match exactly, with no conversion: a VT_I2 value for an attribute declared VT_I4
  // is refused with 2. A null pValue gets the same code.
  if (pValue == nullptr || pValue->vt != type->second) {
    detail::Failure(names_, fn,
                    "Attribute data type is different from the one we got from WBEM. Retval = 2",
                    "");
    return kAttributeWrongType;
  }
  auto held = values_.find(name);
  // Whether a second value for the same name replaces the first or is refused depends on
  // names_.replacesValues.
  if (held != values_.end() && !names_.replacesValues) {
    detail::Failure(names_, fn,
                    "We have already entered a value for this attribute - refuse to add it. "
                    "Retval = 3",
                    "");
    return kAttributeHeld;
  }
  // The copy goes into a local first, so a failed VariantCopy cannot damage a value the map
  // already holds.
  ComVariant copy;
  if (FAILED(VariantCopy(&copy, pValue))) {
    detail::Line(4, fn, "Internal",
                 "Could not copy variant - you won't see this attribute exposed in WMI.", "");
  } else if (held != values_.end()) {
    held->second = std::move(copy);
  } else {
    values_.emplace(name, std::move(copy));
  }
  VariantClear(pValue);
  detail::Leave(fn, "AddWMIAttribute", "Retval = 0");
  return kAttributeStored;
}

// The caller sets *pbStart to TRUE for the first call; it is turned to FALSE here, so passing the
// same variable again carries on. With two entries the calls return TRUE, TRUE, FALSE. The lock
// covers one call, not the walk, so FindMapElement or DeleteClassMembers in between moves the
// cursor.
BOOL CInstanceClass::GetNextMapElement(BOOL* pbStart, std::string* pName, VARIANT* pValue) {
  std::string fn = Qualified(names_.instanceClass, "GetNextMapElement");
  detail::Line(3, fn, "Enter", "Method GetNextMapElement has been entered.", "Start: %d",
               pbStart != nullptr ? *pbStart : 0);
  std::lock_guard lock(mutex_);
  if (pbStart != nullptr && *pbStart) {
    *pbStart = FALSE;
    position_ = values_.begin();
  }
  if (position_ == values_.end()) {
    if (pName != nullptr)
      pName->clear();
    detail::Leave(fn, "GetNextMapElement",
                  "No more entries in the map, clearing out parameters. Return: FALSE");
    return FALSE;
  }
  if (pName != nullptr)
    *pName = position_->first;
  // VariantCopy frees what the destination holds before it copies, so pValue must be an
  // initialised variant.
  if (pValue != nullptr && FAILED(VariantCopy(pValue, &position_->second)))
    detail::Line(1, fn, "Internal", "FAIL: Failed to copy Variant.", "");
  // The step is taken even after a failed copy, so one bad value cannot hold the walk in place.
  ++position_;
  detail::Leave(fn, "GetNextMapElement", "Return: TRUE");
  return TRUE;
}

// The cursor stays on the entry found, so a following GetNextMapElement without a start returns
// that same entry again. After a miss the cursor is at the end and such a call returns FALSE.
BOOL CInstanceClass::FindMapElement(const char* szName, VARIANT* pValue) {
  std::string fn = Qualified(names_.instanceClass, "FindMapElement");
  detail::Line(3, fn, "Enter", "Method FindMapElement has been entered.", "AttributeName: %s",
               szName != nullptr ? szName : "");
  std::lock_guard lock(mutex_);
  position_ = values_.find(szName != nullptr ? szName : "");
  if (position_ == values_.end()) {
    detail::Leave(fn, "FindMapElement",
                  "Could not find such a map entry - clearing the out parameter. Return: FALSE");
    return FALSE;
  }
  // A null pValue also gives FALSE, so this method cannot serve as a bare test for a name.
  if (pValue == nullptr || FAILED(VariantCopy(pValue, &position_->second))) {
    detail::Leave(fn, "FindMapElement", "Error copying variant. Return: FALSE");
    return FALSE;
  }
  detail::Leave(fn, "FindMapElement", "Return: TRUE");
  return TRUE;
}

void CInstanceClass::DeleteClassMembers() {
  std::lock_guard lock(mutex_);
  values_.clear();
  // clear() invalidates the iterators into the map, so the cursor must be set again before the
  // lock is released.
  position_ = values_.end();
}

// Copies all pairs under the lock, so the caller can go through them without it; later changes to
// the map do not show in the result.
std::vector<std::pair<std::string, ComVariant>> CInstanceClass::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, ComVariant>> out;
  out.reserve(values_.size());
  for (const auto& [name, value] : values_)
    out.emplace_back(name, value);
  return out;
}

bool CInstanceClass::GetLong(const char* szName, LONG* pValue) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(szName != nullptr ? szName : "");
  if (it == values_.end() || pValue == nullptr)
    return false;
  const VARIANT& v = it->second;
  // Narrower integers are widened: a VT_UI1 of 200 reads as 200 and a VT_I2 of -5 as -5. Other
  // types, VT_BOOL among them, return false and leave *pValue as it was.
  switch (v.vt) {
    case VT_I4:
      *pValue = v.lVal;
      return true;
    case VT_I2:
      *pValue = v.iVal;
      return true;
    case VT_UI1:
      *pValue = v.bVal;
      return true;
    default:
      return false;
  }
}

// Only VT_BSTR values are returned; a number is not turned into text. On false *pValue is
// unchanged.
bool CInstanceClass::GetText(const char* szName, std::string* pValue) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(szName != nullptr ? szName : "");
  if (it == values_.end() || pValue == nullptr || it->second.vt != VT_BSTR)
    return false;
  *pValue = platform::com::Utf8FromBstr(it->second.bstrVal);
  return true;
}

BOOL CInstanceClass::Store(const char* szProperty, VARIANT* pValue) {
  BOOL ok = AddWMIAttribute(szProperty, pValue) == kAttributeStored ? TRUE : FALSE;
  // A refused value was not cleared by AddWMIAttribute, so its string would still be held. After
  // an accepted one the variant is already VT_EMPTY and this second clear does nothing.
  VariantClear(pValue);
  return ok;
}

// A null szValue is stored as an empty string, not skipped. szProperty must not be null, since it
// is joined into the trace name.
BOOL CInstanceClass::AddText(const char* szProperty, const char* szValue) {
  std::string fn = Qualified(names_.instanceClass, (std::string("Add") + szProperty).c_str());
  const char* text = szValue != nullptr ? szValue : "";
  detail::Line(3, fn, "Enter", "", "%s: %s", szProperty, text);
  ComVariant value;
  value.vt = VT_BSTR;
  value.bstrVal = platform::com::BstrFromUtf8(text);
  if (value.bstrVal == nullptr) {
    detail::Line(1, fn, "Leave", "FAIL: Out of Memory.", "bRet: %d", FALSE);
    return FALSE;
  }
  BOOL ok = Store(szProperty, &value);
  detail::Line(3, fn, "Leave", "", "bRet: %d", ok);
  return ok;
}

BOOL CInstanceClass::AddWideText(const char* szProperty, const wchar_t* szValue) {
  std::string fn = Qualified(names_.instanceClass, (std::string("Add") + szProperty).c_str());
  // SysAllocString returns null for null input, which the check below would report as out of
  // memory; the empty string keeps the two cases apart.
  const wchar_t* text = szValue != nullptr ? szValue : L"";
  detail::Line(3, fn, "Enter", "", "%s: %ls", szProperty, text);
  ComVariant value;
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(text);
  if (value.bstrVal == nullptr) {
    detail::Line(1, fn, "Leave", "FAIL: Out of Memory.", "bRet: %d", FALSE);
    return FALSE;
  }
  BOOL ok = Store(szProperty, &value);
  detail::Line(3, fn, "Leave", "", "bRet: %d", ok);
  return ok;
}

BOOL CInstanceClass::AddLong(const char* szProperty, LONG lValue) {
  std::string fn = Qualified(names_.instanceClass, (std::string("Add") + szProperty).c_str());
  detail::Line(3, fn, "Enter", "", "%s: %d", szProperty, static_cast<int>(lValue));
  ComVariant value(lValue);
  BOOL ok = Store(szProperty, &value);
  detail::Line(3, fn, "Leave", "", "bRet: %d", ok);
  return ok;
}

BOOL CInstanceClass::AddShort(const char* szProperty, SHORT sValue) {
  std::string fn = Qualified(names_.instanceClass, (std::string("Add") + szProperty).c_str());
  detail::Line(3, fn, "Enter", "", "%s: %d", szProperty, static_cast<int>(sValue));
  ComVariant value;
  // The type is set to VT_I2 by hand, so the property must be declared VT_I2 or AddWMIAttribute
  // refuses it. GetLong can still read it back.
  value.vt = VT_I2;
  value.iVal = sValue;
  BOOL ok = Store(szProperty, &value);
  detail::Line(3, fn, "Leave", "", "bRet: %d", ok);
  return ok;
}

BOOL CInstanceClass::AddBool(const char* szProperty, BOOL bValue) {
  std::string fn = Qualified(names_.instanceClass, (std::string("Add") + szProperty).c_str());
  detail::Line(3, fn, "Enter", "", "%s: %d", szProperty, bValue);
  // The comparison turns any non-zero BOOL, such as 5, into true before the variant is built; the
  // trace line above shows the raw number.
  ComVariant value(bValue != FALSE);
  BOOL ok = Store(szProperty, &value);
  detail::Line(3, fn, "Leave", "", "bRet: %d", ok);
  return ok;
}

}  // namespace subproviders
