// The attribute map of one instance of an area's WMI class before it becomes a WMI object: the
// values by property name, checked against the area's fixed list of property names and VARIANT
// types. Each area derives its instance class with one typed setter per property.
//
// An instance is shared between the cache and the method calls that found it, so every access
// goes through the instance's own lock.
#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/com/variant.h"
#include "platform/types.h"
#include "subproviders/AreaNames.h"

namespace subproviders {

// One entry of an area's type map.
struct PropertyType {
  const char* name;
  VARTYPE type;
};

// Results of AddWMIAttribute.
inline constexpr int kAttributeStored = 0;
inline constexpr int kAttributeUnknown = 1;
inline constexpr int kAttributeWrongType = 2;
inline constexpr int kAttributeHeld = 3;

class CInstanceClass {
 public:
  CInstanceClass(const AreaNames& names, std::span<const PropertyType> types);
  virtual ~CInstanceClass();
  CInstanceClass(const CInstanceClass&) = delete;
  CInstanceClass& operator=(const CInstanceClass&) = delete;

  // Stores a copy of the value under the name and clears `pValue` (result 0); 1 when the class
  // has no such property, 2 when the value's type is not the property's, 3 when a value is held
  // already in an area that does not replace values (the given value is then left as it is).
  int AddWMIAttribute(const char* szName, VARIANT* pValue);

  // Walks the stored values in the byte order of their names: *pbStart set starts afresh (and
  // is cleared). FALSE, with the name cleared, at the end.
  BOOL GetNextMapElement(BOOL* pbStart, std::string* pName, VARIANT* pValue);
  // A copy of the named value; FALSE (and *pValue untouched) when it is not stored.
  BOOL FindMapElement(const char* szName, VARIANT* pValue);
  // Clears every stored value.
  void DeleteClassMembers();

  // Copies of the stored values in name order, for building a WMI object while other threads
  // may change the instance.
  std::vector<std::pair<std::string, platform::com::ComVariant>> Snapshot() const;
  // The stored value as a 32-bit number (VT_I4, VT_I2 sign-extended, VT_UI1) or a text.
  bool GetLong(const char* szName, LONG* pValue) const;
  bool GetText(const char* szName, std::string* pValue) const;

  const AreaNames& names() const { return names_; }

 protected:
  // The typed setters' shapes: each traces "<Property>: <value>" and stores with
  // AddWMIAttribute; TRUE exactly when that stored it.
  BOOL AddText(const char* szProperty, const char* szValue);
  BOOL AddWideText(const char* szProperty, const wchar_t* szValue);
  BOOL AddLong(const char* szProperty, LONG lValue);
  BOOL AddShort(const char* szProperty, SHORT sValue);
  BOOL AddBool(const char* szProperty, BOOL bValue);

 private:
  BOOL Store(const char* szProperty, VARIANT* pValue);

  const AreaNames& names_;
  mutable std::mutex mutex_;
  std::map<std::string, VARTYPE> types_;
  std::map<std::string, platform::com::ComVariant> values_;
  std::map<std::string, platform::com::ComVariant>::iterator position_;
};

}  // namespace subproviders
