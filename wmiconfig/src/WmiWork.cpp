// WMI operations of the configuration utility.
#include "wmiconfig/WmiWork.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "cclib/CCWMIAccess.h"
#include "platform/com/runtime.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "trace/CCVeskTrace.h"

namespace qantel {
namespace {

namespace wmi = platform::wmi;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

// Carries out the WMI side of the utility: it compares class versions, lists class properties,
// builds instance paths, deletes instances, classes and namespaces, and reads or replaces class
// qualifiers. The deletions and the property listing open a connection of their own through
// ConnectToNamespace; the version check, the emptiness checks of NamespaceDelete and the qualifier
// methods go through a local CCWMIAccess. The list from PropNamesAndTypesGet is the form of input
// InstancePathCreate takes, and the resulting path suits SpecificInstanceDelete. Old qualifier
// values are handed out in the text form that QualifierSet reads.
constexpr DWORD kDynamicCloaking = 0x40;

std::string QuotedKey(const std::string& text) {
  return "\"" + EscapeKeyText(text) + "\"";
}

std::string VersionCodeText(int code) {
  switch (code) {
    case kVersionNamespaceMissing:
      return "namespace does not exist";
    case kVersionClassMissing:
      return "class definition does not exist in WMI";
    case kVersionInstalledOlder:
      return "class definition exists in WMI, but version is older";
    case kVersionSame:
      return "class definition exist and version information is identical";
    case kVersionInstalledNewer:
      return "-1, class definition exists and installed version is newer";
    case kVersionGeneralError:
      return "-2, general error";
    case kVersionQualifierMissing:
      return "-3, qualifier 'version' not found";
    default:
      return std::to_string(code) + ", unknown code";
  }
}

std::string Utf8(BSTR text) {
  return text == nullptr ? std::string() : platform::WideToUtf8(platform::com::BstrView(text));
}

std::string Trimmed(const std::string& text, char c) {
  std::size_t first = text.find_first_not_of(c);
  if (first == std::string::npos)
    return {};
  return text.substr(first, text.find_last_not_of(c) - first + 1);
}

// The reference an alias stands for, as the compiler stores it: the relative path within the
// instance's own namespace, the full local path in another one. `target` is "namespace:path".
std::string AliasReference(const std::string& target, const std::string& nameSpace) {
  // For the target root\cimv2:Foo.Id=1 an instance in \\.\ROOT\cimv2 gets Foo.Id=1, since the
  // namespaces are compared without server part and case. An instance in root\other gets
  // \\.\root\cimv2:Foo.Id=1. The split is at the first colon, so colons within key values stay in
  // the path.
  std::size_t colon = target.find(':');
  std::string targetNamespace = WithoutServerPart(target.substr(0, colon));
  std::string path = colon == std::string::npos ? target : target.substr(colon + 1);
  if (strcasecmp(targetNamespace.c_str(), WithoutServerPart(nameSpace).c_str()) == 0)
    return path;
  return "\\\\.\\" + targetNamespace + ":" + path;
}

}  // namespace

// Drops the leading dots and backslashes, so that \\.\root\cimv2 and root\cimv2 compare as equal.
// A text of nothing else gives an empty string.
std::string WithoutServerPart(const std::string& nameSpace) {
  std::size_t first = nameSpace.find_first_not_of(".\\");
  return first == std::string::npos ? std::string() : nameSpace.substr(first);
}

// Compares dotted versions number by number and returns -1, 0 or 1 when a is older than, the same
// as or newer than b. The numbers count as values, so 1.10 is newer than 1.9, and a part that is
// missing on one side counts as 0, so 1.2 equals 1.2.0.
int CompareVersions(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Reads one number, skips what follows it up to the next dot and steps over the dot, so 5b
    // counts as 5 and a part without leading digits as 0. At the end of the text it returns 0 and
    // leaves the position alone, which lets the shorter version run on beside the longer.
    auto part = [](const std::string& text, std::size_t& at) {
      unsigned long long value = 0;
      // The limit is tested before each digit: a value below ULLONG_MAX / 10 can take one more
      // digit without overflow. Digits after that are skipped like other text.
      while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) &&
             value < ULLONG_MAX / 10)
        value = value * 10 + static_cast<unsigned>(text[at++] - '0');
      while (at < text.size() && text[at] != '.')
        ++at;
      if (at < text.size())
        ++at;
      return value;
    };
    unsigned long long left = part(a, i);
    unsigned long long right = part(b, j);
    if (left != right)
      return left < right ? -1 : 1;
  }
  return 0;
}

// Hands out a connected services pointer that the caller must release. It is null from the start
// and set when connection and security blanket have both succeeded, so a failing HRESULT comes
// with a null pointer.
HRESULT CWmiWork::ConnectToNamespace(const char* nameSpace, IWbemServices** services) {
  gg_trace.Trace(3, "CWmiWork::ConnectToNamespace", "Enter", "", "szNamespace='%s'", nameSpace);
  *services = nullptr;
  ComPtr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&locator));
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CWmiWork::ConnectToNamespace", "Internal",
                   "CoCreateInstance (native) failed", "hr=0x%X '%s'", static_cast<unsigned>(hr),
                   gg_trace.GetErrorText(hr));
    return hr;
  }
  ComPtr<IWbemServices> connected;
  ComBstr name = ComBstr::FromUtf8(nameSpace);
  hr = locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &connected);
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CWmiWork::ConnectToNamespace", "Exception",
                   "Throwing exception because ConnectServer (native) failed", "hr=0x%X '%s'",
                   static_cast<unsigned>(hr), gg_trace.GetErrorText(hr));
  } else {
    // The blanket lets WMI act under the caller's identity; with dynamic cloaking that is the
    // thread's identity at the time of each call. The interface stays in the ComPtr until this has
    // worked, so a failure releases it.
    hr = CoSetProxyBlanket(connected.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                           RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                           kDynamicCloaking);
    // Services of the in-process client are no proxy and carry no blanket.
    if (hr == E_NOINTERFACE)
      hr = S_OK;
    if (FAILED(hr))
      gg_trace.Trace(1, "CWmiWork::ConnectToNamespace", "Exception",
                     "Throwing exception because SetProxyBlanket failed", "hr=0x%X '%s'",
                     static_cast<unsigned>(hr), gg_trace.GetErrorText(hr));
    else
      *services = connected.Detach();
  }
  gg_trace.Trace(3, "CWmiWork::ConnectToNamespace", "Leave", "", "hRet 0x%X",
                 static_cast<unsigned>(hr));
  return hr;
}

// Tells how the class installed in WMI relates to the version given. A missing namespace, class or
// qualifier has its own code, in the order in which they are looked up. The lookup runs in a
// lambda so that its early returns still pass the trace at the end.
int CWmiWork::ClassVersionCheck(const char* nameSpace, const char* className, const char* version) {
  gg_trace.Trace(3, "CWmiWork::ClassVersionCheck", "Enter", "",
                 "\nNamespace='%s', Class='%s', Version='%s'", nameSpace, className, version);
  int code = [&] {
    CCWMIAccess access;
    HRESULT hr = access.ConnectToNamespace(nameSpace);
    if (hr == WBEM_E_INVALID_NAMESPACE) {
      gg_trace.Trace(3, "CWmiWork::ClassVersionCheck", "Internal",
                     "ConnectToNamespace failed, namespace does not exist", "");
      return kVersionNamespaceMissing;
    }
    if (FAILED(hr)) {
      gg_trace.Trace(1, "CWmiWork::ClassVersionCheck", "Internal", "ConnectToNamespace failed!",
                     "hr=0x%X '%s'", static_cast<unsigned>(hr), gg_trace.GetErrorText(hr));
      return kVersionGeneralError;
    }
    // A failure of whatever kind counts as a missing class here.
    if (FAILED(access.GetObject(className))) {
      gg_trace.Trace(3, "CWmiWork::ClassVersionCheck", "Internal",
                     "GetObject failed, class might not exist!", "");
      return kVersionClassMissing;
    }
    ComVariant installed;
    if (FAILED(access.GetQualifier("version", &installed))) {
      gg_trace.Trace(1, "CWmiWork::ClassVersionCheck", "Internal", "GetQualifier failed!", "");
      return kVersionQualifierMissing;
    }
    // A version qualifier that is not text is compared by its text form.
    if (installed.vt != VT_BSTR && FAILED(installed.ChangeType(VT_BSTR)))
      return kVersionQualifierMissing;
    // The given version is on the left, so the sign speaks about it and not about WMI: with 2.0
    // given and 1.9 installed the result is 1, which means kVersionInstalledOlder.
    int order = CompareVersions(version, Utf8(installed.bstrVal));
    return order < 0 ? kVersionInstalledNewer : order == 0 ? kVersionSame : kVersionInstalledOlder;
  }();
  gg_trace.Trace(3, "CWmiWork::ClassVersionCheck", "Leave", "", "ret=%s",
                 VersionCodeText(code).c_str());
  return code;
}

// Fills the list with the non-system properties of the class, with default value, CIM type and key
// mark, as InstancePathCreate needs them. The list is cleared first, so entries from an earlier
// call do not survive even a failure.
HRESULT CWmiWork::PropNamesAndTypesGet(const char* nameSpace, const char* className,
                                       std::vector<CPropNameAndType>& properties) {
  gg_trace.Trace(3, "CWmiWork::PropNamesAndTypesGet", "Enter", "", "NS='%s', Class='%s'", nameSpace,
                 className);
  properties.clear();
  ComPtr<IWbemServices> services;
  HRESULT hr = ConnectToNamespace(nameSpace, &services);
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CWmiWork::PropNamesAndTypesGet", "Internal", "ConnectToNamespace failed",
                   "hr=0x%X '%s'", static_cast<unsigned>(hr), gg_trace.GetErrorText(hr));
    return hr;
  }
  ComPtr<IWbemClassObject> object;
  ComBstr name = ComBstr::FromUtf8(className);
  hr = services->GetObject(name, 0, nullptr, &object, nullptr);
  if (FAILED(hr)) {
    if (hr != WBEM_E_NOT_FOUND)
      gg_trace.Trace(1, "CWmiWork::PropNamesAndTypesGet", "Internal",
                     "pWbemServices->GetObject failed", "hr=0x%X '%s'", static_cast<unsigned>(hr),
                     gg_trace.GetErrorText(hr));
    return hr;
  }
  if (FAILED(object->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY)))
    return S_OK;
  for (;;) {
    ComBstr property;
    CPropNameAndType entry;
    hr = object->Next(0, &property, &entry.Value, &entry.Type, nullptr);
    // The end of the list is reported by a success code other than S_OK, so it leaves the loop
    // without the error trace.
    if (hr != S_OK) {
      if (FAILED(hr))
        gg_trace.Trace(1, "CWmiWork::PropNamesAndTypesGet", "Internal",
                       "Get next property name and type failed", "hr=0x%X '%s'",
                       static_cast<unsigned>(hr), gg_trace.GetErrorText(hr));
      break;
    }
    entry.Name = property.Utf8();
    ComPtr<IWbemQualifierSet> qualifiers;
    if (SUCCEEDED(object->GetPropertyQualifierSet(property.View().data(), &qualifiers))) {
      ComVariant key;
      // Presence alone does not make a key: the qualifier has to be a boolean with a true value.
      if (SUCCEEDED(qualifiers->Get(L"key", 0, &key, nullptr)))
        entry.IsKey = key.vt == VT_BOOL && key.boolVal != 0;
    }
    properties.push_back(std::move(entry));
  }
  hr = object->EndEnumeration();
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CWmiWork::PropNamesAndTypesGet", "Internal",
                   "pIWbemClassObject->EndEnumeration failed", "hr=0x%X",
                   static_cast<unsigned>(hr));
    return hr;
  }
  gg_trace.Trace(3, "CWmiWork::PropNamesAndTypesGet", "Leave", "", "count=%zu", properties.size());
  return S_OK;
}

// Renders a property value in the form an object path takes: strings quoted and escaped, numbers
// in decimal, booleans as TRUE or FALSE. False means that the type or the conversion is refused,
// and text is then left as it was.
bool CWmiWork::CimValue2Str(CIMTYPE type, const VARIANT& value, std::string& text) {
  auto refuse = [](const char* why) {
    gg_trace.Trace(1, "CWmiWork::CimValue2Str", "Internal", why, "");
    return false;
  };
  if (type & wmi::CIM_FLAG_ARRAY)
    return refuse("CIM_FLAG_ARRAY not supported");
  char buffer[64];
  ComVariant copy(value);
  // Converts the copy in place, so the caller's variant stays as it is. The union member read
  // afterwards must be the one that belongs to the requested type.
  auto as = [&](VARTYPE vt) { return SUCCEEDED(copy.ChangeType(vt)); };
  switch (type) {
    case wmi::CIM_SINT8:
    case wmi::CIM_SINT16:
    case wmi::CIM_SINT32:
      if (!as(VT_I4))
        return false;
      std::snprintf(buffer, sizeof buffer, "%ld", static_cast<long>(copy.lVal));
      break;
    case wmi::CIM_UINT8:
    case wmi::CIM_UINT16:
    case wmi::CIM_UINT32:
    case wmi::CIM_CHAR16:
      // A char16 key is its full 16-bit code in an object path, never cut to 8 bits.
      if (!as(VT_UI4))
        return false;
      std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(copy.ulVal));
      break;
    case wmi::CIM_SINT64:
    case wmi::CIM_UINT64:
    case wmi::CIM_STRING:
      // WMI carries 64-bit integers as text, so they take the string conversion too. They differ
      // from CIM_STRING in going into the path without quotes: 42 and not "42".
      if (!as(VT_BSTR))
        return false;
      text = type == wmi::CIM_STRING ? QuotedKey(Utf8(copy.bstrVal)) : Utf8(copy.bstrVal);
      return true;
    case wmi::CIM_REAL32:
    case wmi::CIM_REAL64:
      if (!as(VT_R8))
        return false;
      std::snprintf(buffer, sizeof buffer, "%f", copy.dblVal);
      break;
    case wmi::CIM_BOOLEAN:
      text = value.vt == VT_BOOL && value.boolVal != 0 ? "TRUE" : "FALSE";
      return true;
    case wmi::CIM_EMPTY:
      return refuse("CIM_EMPTY not supported");
    case wmi::CIM_OBJECT:
      return refuse("CIM_OBJECT not supported");
    case wmi::CIM_DATETIME:
      return refuse("CIM_DATETIME not supported");
    case wmi::CIM_REFERENCE:
      return refuse("CIM_REFERENCE not supported");
    case wmi::CIM_ILLEGAL:
      return refuse("CIM_ILLEGAL not supported");
    default:
      gg_trace.Trace(1, "CWmiWork::CimValue2Str", "Internal", "Type not supported", "code=0x%8.8lx",
                     static_cast<unsigned long>(type));
      return false;
  }
  text = buffer;
  return true;
}

// Builds the path from the class's key properties in their listed order: a class Foo with the keys
// Name and Id gives Foo.Name="a",Id=3. A value comes from the instance or, if the instance does
// not name the key, from the class default; a key with neither makes the call fail. On false the
// path may hold the keys handled before the failure and must not be used.
bool CWmiWork::InstancePathCreate(const CMofInstance& instance,
                                  const std::vector<CPropNameAndType>& properties,
                                  const std::map<std::string, std::string>& aliases,
                                  std::string& path, const std::string& nameSpace) {
  gg_trace.Trace(3, "CWmiWork::InstancePathCreate", "Enter", "", "class='%s'",
                 instance.className.c_str());
  path.clear();
  for (const CPropNameAndType& property : properties) {
    if (!property.IsKey)
      continue;
    const CMofProperty* given = nullptr;
    for (const CMofProperty& candidate : instance.properties)
      if (strcasecmp(candidate.name.c_str(), property.Name.c_str()) == 0)
        given = &candidate;
    std::string value;
    if (given != nullptr) {
      // Goes in as it was given, without quoting; a default value is brought into path form by
      // CimValue2Str.
      value = given->value;
    } else if (property.Value.vt == VT_NULL || property.Value.vt == VT_EMPTY) {
      gg_trace.Trace(1, "CWmiWork::InstancePathCreate", "Internal",
                     "Key property not found and no default value set", "name='%s'",
                     property.Name.c_str());
      return false;
    } else if (!CimValue2Str(property.Type, property.Value, value)) {
      gg_trace.Trace(1, "CWmiWork::InstancePathCreate", "Internal", "CWmiWork::CimValue2Str failed",
                     "name='%s'", property.Name.c_str());
      return false;
    }
    if (value.empty())
      continue;
    // A value that is the name of an alias is replaced by the path of the instance behind it. As a
    // key value that path is itself a string, so it is escaped and put in quotes.
    if (auto alias = aliases.find(value); alias != aliases.end())
      value = "\"" + EscapeKeyText(AliasReference(alias->second, nameSpace)) + "\"";
    path += path.empty() ? instance.className + "." : ",";
    path += property.Name + "=" + value;
  }
  // A class without key properties has one instance, the singleton.
  bool keyed = false;
  // An empty path does not prove that there are no keys, because a key with an empty value is
  // passed over above; so the key marks are looked at again.
  for (const CPropNameAndType& property : properties)
    keyed = keyed || property.IsKey;
  if (!keyed)
    path = instance.className + "=@";
  gg_trace.Trace(3, "CWmiWork::InstancePathCreate", "Leave", "", "ret='true', path='%s'",
                 path.c_str());
  return true;
}

// The path is relative to nameSpace. The result of DeleteInstance is returned as it is, so an
// instance that was not there reaches the caller as a failure.
HRESULT CWmiWork::SpecificInstanceDelete(const char* nameSpace, const char* path) {
  gg_trace.Trace(3, "CWmiWork::SpecificInstanceDelete", "Enter", "", "NS='%s', relpath='%s'",
                 nameSpace, path);
  ComPtr<IWbemServices> services;
  HRESULT hr = ConnectToNamespace(nameSpace, &services);
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CWmiWork::SpecificInstanceDelete", "Internal", "ConnectToNamespace failed",
                   "hr=0x%X '%s'", static_cast<unsigned>(hr), gg_trace.GetErrorText(hr));
    return hr;
  }
  hr = services->DeleteInstance(ComBstr::FromUtf8(path), 0, nullptr, nullptr);
  gg_trace.Trace(3, "CWmiWork::SpecificInstanceDelete", "Leave", "", "ret=0x%X",
                 static_cast<unsigned>(hr));
  return hr;
}

// Deletes a child namespace of nameSpace: the class is fixed to __NAMESPACE, and key selects the
// child, for example Name="App". Deleting such an instance removes the namespace together with its
// contents.
bool CWmiWork::InstanceDelete(const char* nameSpace, const char* key) {
  std::string path = std::string("__NAMESPACE.") + key;
  HRESULT hr = SpecificInstanceDelete(nameSpace, path.c_str());
  if (FAILED(hr))
    gg_trace.Trace(1, "CWmiWork::InstanceDelete", "Internal", "SpecificInstanceDelete failed",
                   "szNamespace='%s', csObjPath='%s', hr=0x%X '%s'", nameSpace, path.c_str(),
                   static_cast<unsigned>(hr), gg_trace.GetErrorText(hr));
  gg_trace.Trace(3, "CWmiWork::InstanceDelete", "Leave", "", "ret=%s",
                 SUCCEEDED(hr) ? "true" : "false");
  return SUCCEEDED(hr);
}

// A missing class is still returned as WBEM_E_NOT_FOUND, though it is traced as information and
// not as an error, so the caller decides whether it matters. Success codes are folded into S_OK.
HRESULT CWmiWork::ClassDelete(const char* nameSpace, const char* className) {
  ComPtr<IWbemServices> services;
  HRESULT hr = ConnectToNamespace(nameSpace, &services);
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CWmiWork::ClassDelete", "Internal", "ConnectToNamespace failed",
                   "NS='%s' hr=0x%X '%s'", nameSpace, static_cast<unsigned>(hr),
                   gg_trace.GetErrorText(hr));
    return hr;
  }
  hr = services->DeleteClass(ComBstr::FromUtf8(className), 0, nullptr, nullptr);
  if (hr == WBEM_E_NOT_FOUND)
    gg_trace.Trace(3, "CWmiWork::ClassDelete", "Internal",
                   "pWbemServices->DeleteClass returned WBEM_E_NOT_FOUND", "");
  else if (FAILED(hr))
    gg_trace.Trace(1, "CWmiWork::ClassDelete", "Internal", "pWbemServices->DeleteClass failed",
                   "hr=0x%X '%s'", static_cast<unsigned>(hr), gg_trace.GetErrorText(hr));
  return FAILED(hr) ? hr : S_OK;
}

// Deletes the namespace through its parent, where it is an instance of __NAMESPACE. Without force
// it must hold neither child namespaces nor classes other than system ones, and a check that fails
// also stops the deletion. With force these checks are skipped and the contents go with it.
bool CWmiWork::NamespaceDelete(const char* nameSpacePath, bool force) {
  gg_trace.Trace(3, "CWmiWork::NamespaceDelete", "Enter", "", "ns='%s', force=%s", nameSpacePath,
                 force ? "true" : "false");
  bool deleted = [&] {
    if (!force) {
      CCWMIAccess access;
      if (FAILED(access.ConnectToNamespace(nameSpacePath))) {
        gg_trace.Trace(1, "CWmiWork::NamespaceDelete", "Internal", "ConnectToNamespace failed!",
                       "");
        return false;
      }
      HRESULT hr = access.GetClassInstances("__NAMESPACE");
      // WBEM_E_NOT_AVAILABLE is read as nothing found, the one answer that lets the deletion go
      // on. Success means that a child exists, another error that the question stays open.
      if (hr != WBEM_E_NOT_AVAILABLE) {
        gg_trace.Trace(SUCCEEDED(hr) ? 2 : 1, "CWmiWork::NamespaceDelete", "Internal",
                       SUCCEEDED(hr) ? "There are child namespaces available"
                                     : "oAcc.GetClassInstances failed!",
                       "");
        return false;
      }
      // Class names compare without case: the lower-case bound keeps every name that does not
      // start with "__" above it.
      hr = access.ExecuteQuery("SELECT * FROM meta_class WHERE __CLASS > \"__zzzzzzzzzzz\"");
      if (hr != WBEM_E_NOT_AVAILABLE) {
        gg_trace.Trace(
            SUCCEEDED(hr) ? 3 : 1, "CWmiWork::NamespaceDelete", "Internal",
            SUCCEEDED(hr) ? "There are non system classes available, skipping deletion of namespace"
                          : "oAcc.ExecuteQuery failed!",
            "");
        return false;
      }
    }
    std::string path = nameSpacePath;
    // The last backslash separates the name from its parent: \\.\root\cimv2\App gives the parent
    // root\cimv2 and the key Name="App". A plain root has no parent to be deleted from and is
    // refused.
    std::size_t split = path.rfind('\\');
    if (split == std::string::npos) {
      gg_trace.Trace(1, "CWmiWork::NamespaceDelete", "Internal",
                     "Namespace has no parent namespace", "ns='%s'", nameSpacePath);
      return false;
    }
    std::string parent = WithoutServerPart(path.substr(0, split));
    std::string key = "Name=\"" + path.substr(split + 1) + "\"";
    return InstanceDelete(parent.c_str(), key.c_str());
  }();
  gg_trace.Trace(3, "CWmiWork::NamespaceDelete", "Leave", "", "ret='%s'",
                 deleted ? "true" : "false");
  return deleted;
}

namespace {

// A qualifier path split into namespace, class and qualifier name.
struct QualifierTarget {
  std::string nameSpace;
  std::string className;
  std::string qualifier;
};

// Takes root\cimv2:Foo.version apart into root\cimv2, Foo and version. It fails without a colon or
// without a dot after it, or when nothing stands before one of them; target may then be partly
// filled. fn is the calling method's name for the trace.
bool SplitQualifierPath(const char* fn, const std::string& path, QualifierTarget& target) {
  std::size_t colon = path.find(':');
  if (colon == std::string::npos || colon == 0) {
    gg_trace.Trace(1, fn, "Internal", "Namespace separator not found in path", "");
    return false;
  }
  target.nameSpace = Trimmed(path.substr(0, colon), '\\');
  std::string rest = path.substr(colon + 1);
  std::size_t dot = rest.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    gg_trace.Trace(1, fn, "Internal", "Qualifier separator not found in path", "");
    return false;
  }
  target.className = rest.substr(0, dot);
  target.qualifier = rest.substr(dot + 1);
  return true;
}

// Connects and reads the class qualifier with its flavor.
bool ReadQualifier(const char* fn, const QualifierTarget& target, CCWMIAccess& access,
                   ComVariant& value, LONG& flavor) {
  // QualifierSet goes on to write through the same access object, so the connection made here
  // serves both the read and the write.
  HRESULT hr = access.ConnectToNamespace(target.nameSpace.c_str());
  if (FAILED(hr)) {
    gg_trace.Trace(1, fn, "Internal", "Could not connect to namespaceh", "ns=%s, hr=0x%8.8lx, %s",
                   target.nameSpace.c_str(), static_cast<unsigned long>(static_cast<DWORD>(hr)),
                   gg_trace.GetErrorText(hr));
    return false;
  }
  flavor = 0;
  if (FAILED(access.GetClassQualifier(target.className.c_str(), target.qualifier.c_str(), &value,
                                      nullptr, &flavor))) {
    gg_trace.Trace(1, fn, "Internal", "oAcc.GetQualifier failed!", "");
    return false;
  }
  return true;
}

// The old value as the backup holds it; false for a type that is written back unchanged.
bool OldValueText(const ComVariant& value, std::string& text) {
  char number[32];
  // Strings are quoted and escaped, so a value with line breaks still fits on one line; the two
  // integer types are written as plain decimals.
  if (value.vt == VT_BSTR) {
    text = QuotedQualifierText(Utf8(value.bstrVal));
  } else if (value.vt == VT_I4) {
    std::snprintf(number, sizeof number, "%ld", static_cast<long>(value.lVal));
    text = number;
  } else if (value.vt == VT_UI4) {
    std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(value.ulVal));
    text = number;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Writes the text so that QualifierTextValue gives it back unchanged. The backslash has to be
// escaped along with the other characters: C:\new becomes "C:\\new", while an unescaped \n would
// be read back as a line break.
std::string QuotedQualifierText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        quoted.push_back(c);
    }
  }
  return quoted + "\"";
}

// Reverses QuotedQualifierText. Text that does not both begin and end with a quote is taken as it
// stands, less outer quotes, and its backslashes are not read as escapes.
std::string QualifierTextValue(const std::string& text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"')
    return Trimmed(text, '"');
  std::string value;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    // The closing quote is kept out of the look ahead: in "a\" the backslash is the last inner
    // character, so next is zero and the backslash stays. A pair outside the four known ones, such
    // as \t, also keeps both characters.
    char next = i + 2 < text.size() ? text[i + 1] : '\0';
    if (c == '\\' && (next == '\\' || next == '"' || next == 'n' || next == 'r')) {
      value.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
      ++i;
    } else {
      value.push_back(c);
    }
  }
  return value;
}

// True with an empty oldValue means that the qualifier was read but has a type OldValueText does
// not cover. An empty string qualifier gives a pair of quotes, so the two can be told apart. On
// false oldValue is left untouched.
bool CWmiWork::QualifierGet(const char* qualifierPath, std::string& oldValue) {
  static constexpr const char* kFn = "CWmiWork::QualifierGet";
  gg_trace.Trace(3, kFn, "Enter", "", "QualifierPath: %s", qualifierPath);
  QualifierTarget target;
  CCWMIAccess access;
  ComVariant value;
  LONG flavor = 0;
  bool read = SplitQualifierPath(kFn, qualifierPath, target) &&
              ReadQualifier(kFn, target, access, value, flavor);
  if (read && !OldValueText(value, oldValue))
    oldValue.clear();
  gg_trace.Trace(3, kFn, "Leave", "", "ret='%s'", read ? "true" : "false");
  return read;
}

// Replaces the value of an existing class qualifier; it creates none, because value, type and
// flavor are read first and a failed read ends the call. oldValue may be null. It is set before
// the write, so it can be filled although the call returns false, and it is left alone for a type
// that OldValueText does not cover.
bool CWmiWork::QualifierSet(const char* qualifierPath, const char* newValue,
                            std::string* oldValue) {
  static constexpr const char* kFn = "CWmiWork::QualifierSet";
  gg_trace.Trace(3, kFn, "Enter", "", "QualifierPath: %s", qualifierPath);
  bool set = [&] {
    QualifierTarget target;
    CCWMIAccess access;
    ComVariant value;
    LONG flavor = 0;
    if (!SplitQualifierPath(kFn, qualifierPath, target) ||
        !ReadQualifier(kFn, target, access, value, flavor))
      return false;
    std::string old_text;
    if (OldValueText(value, old_text) && oldValue != nullptr)
      *oldValue = old_text;
    // The type found in the repository decides how newValue is read, and it is kept. For a type
    // other than these the variant goes back with the value that was read.
    if (value.vt == VT_BSTR) {
      value = ComVariant(platform::Utf8ToWide(QualifierTextValue(newValue)));
    } else if (value.vt == VT_I4 || value.vt == VT_UI4) {
      long parsed = std::strtol(newValue, nullptr, 10);
      parsed = parsed > INT32_MAX ? INT32_MAX : parsed < INT32_MIN ? INT32_MIN : parsed;
      value.lVal = static_cast<LONG>(parsed);
    }
    // The qualifier keeps how it propagates and whether it may be overridden; where it came
    // from is the repository's to say.
    LONG keep = flavor & (wmi::WBEM_FLAVOR_MASK_PROPAGATION | wmi::WBEM_FLAVOR_MASK_PERMISSIONS);
    if (FAILED(access.PutClassQualifier(target.className.c_str(), target.qualifier.c_str(), &value,
                                        keep))) {
      gg_trace.Trace(1, kFn, "Internal", "oAcc.SetQualifier failed!", "");
      return false;
    }
    return true;
  }();
  gg_trace.Trace(3, kFn, "Leave", "", "ret='%s'", set ? "true" : "false");
  return set;
}

}  // namespace qantel
