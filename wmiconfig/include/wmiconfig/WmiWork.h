// The utility's WMI operations on the local machine: each opens its own connection, does one
// job and returns an HRESULT, a version code or a truth value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/wmi/wbemcli.h"
#include "wmiconfig/MofParse.h"

namespace qantel {

// One property of a class: its name, CIM type, class default and whether it is a key.
struct CPropNameAndType {
  std::string Name;
  CIMTYPE Type = 0;
  platform::com::ComVariant Value;
  bool IsKey = false;
};

// Codes of CWmiWork::ClassVersionCheck.
inline constexpr int kVersionNamespaceMissing = 3;
inline constexpr int kVersionClassMissing = 2;
inline constexpr int kVersionInstalledOlder = 1;
inline constexpr int kVersionSame = 0;
inline constexpr int kVersionInstalledNewer = -1;
inline constexpr int kVersionGeneralError = -2;
inline constexpr int kVersionQualifierMissing = -3;

// Compares dotted version texts part by part as whole numbers ("1.10" is newer than "1.9" and
// "1.1"; missing parts count as 0; a part reads up to its first non-digit): -1, 0 or 1.
int CompareVersions(const std::string& a, const std::string& b);

class CWmiWork {
 public:
  static HRESULT ConnectToNamespace(const char* nameSpace, IWbemServices** services);
  static int ClassVersionCheck(const char* nameSpace, const char* className, const char* version);
  static HRESULT PropNamesAndTypesGet(const char* nameSpace, const char* className,
                                      std::vector<CPropNameAndType>& properties);
  // `aliases` maps an alias to "namespace:path" of its instance (unescaped); `nameSpace` is the
  // instance's own, where a reference to the same namespace is a relative path.
  static bool InstancePathCreate(const CMofInstance& instance,
                                 const std::vector<CPropNameAndType>& properties,
                                 const std::map<std::string, std::string>& aliases,
                                 std::string& path, const std::string& nameSpace = {});
  static bool CimValue2Str(CIMTYPE type, const VARIANT& value, std::string& text);
  static HRESULT SpecificInstanceDelete(const char* nameSpace, const char* path);
  static bool InstanceDelete(const char* nameSpace, const char* key);
  static HRESULT ClassDelete(const char* nameSpace, const char* className);
  static bool NamespaceDelete(const char* nameSpacePath, bool force);
  static bool QualifierSet(const char* qualifierPath, const char* newValue, std::string* oldValue);
  // The value text QualifierSet would give as the old one, without changing anything (empty
  // for a type that QualifierSet leaves as it is).
  static bool QualifierGet(const char* qualifierPath, std::string& oldValue);
};

// A string qualifier's text between double quotes with backslash, quote and line breaks
// escaped, so that a backup line holds any value and gives it back unchanged.
std::string QuotedQualifierText(const std::string& text);
// The string a value text stands for: a quoted text unescaped, a bare one with its leading and
// trailing double quotes removed.
std::string QualifierTextValue(const std::string& text);

// A namespace with every leading "." and "\" removed.
std::string WithoutServerPart(const std::string& nameSpace);

}  // namespace qantel
