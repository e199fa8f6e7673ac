// Deletion by INI file.
#include "wmiconfig/DelFromWmi.h"

#include "platform/com/runtime.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "trace/CCVeskTrace.h"
#include "wmiconfig/WmiWork.h"

namespace qantel {
namespace {

using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

// Deletes the WMI instances, classes and namespaces that an INI file names. CWMIHelper supplies
// the INI file, the namespace name and the connection; CDelFromWmi walks the listed namespaces and
// runs the removal passes. OpenIni comes first, and each namespace chosen by FirstNamespace or
// NextNamespace needs a successful Connect before instances or classes are removed, since those
// passes use m_services unchecked. RemoveNamespaces needs no such connection. The passes return
// true whatever happens; failed deletions are counted in m_failed.
constexpr LONG kUseAmendedQualifiers = 0x20000;
// Compared with the length in UTF-8 bytes: a name of 259 still goes to the locator, one of 260 is
// refused.
constexpr std::size_t kNamespaceLimit = 259;
// Every wait on the WMI service is bounded.
constexpr LONG kEnumTimeoutMs = 30000;

// A namespace that is gone needs no deleting: a run after a successful one succeeds too.
bool NamespaceExists(const std::string& nameSpace) {
  ComPtr<IWbemServices> services;
  // Any other result, access denied for example, counts as existing, so a failed deletion is not
  // taken for a namespace already gone.
  return CWmiWork::ConnectToNamespace(nameSpace.c_str(), &services) != WBEM_E_INVALID_NAMESPACE;
}

}  // namespace

// COM fixes a process's security settings once and refuses later calls, so the result is not
// looked at.
CWMIHelper::CWMIHelper() {
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
}

bool CWMIHelper::OpenIni(const char* path) {
  return m_ini.OpenIni(path, true);
}

// Changes the name only; an open connection stays on the earlier namespace until Connect runs.
void CWMIHelper::SetNamespace(const char* nameSpace) {
  m_namespace = nameSpace;
}

bool CWMIHelper::Connect() {
  // Dropped first, so that a failed Connect cannot leave later deletions running in the previous
  // namespace.
  m_services.Reset();
  // A namespace longer than the limit names nothing that can exist; it is not cut to another.
  if (m_namespace.size() > kNamespaceLimit) {
    m_connectResult = WBEM_E_INVALID_NAMESPACE;
    return false;
  }
  ComPtr<IWbemLocator> locator;
  m_connectResult = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IWbemLocator, reinterpret_cast<void**>(&locator));
  if (m_connectResult != S_OK) {
    // A success code other than S_OK is replaced, so that this false return comes with a failing
    // code.
    if (SUCCEEDED(m_connectResult))
      m_connectResult = E_UNEXPECTED;
    return false;
  }
  m_connectResult = locator->ConnectServer(ComBstr::FromUtf8(m_namespace), nullptr, nullptr,
                                           nullptr, 0, nullptr, nullptr, &m_services);
  if (FAILED(m_connectResult))
    return false;
  // The constructor's process default is only the identify level; WMI needs to impersonate the
  // caller to act with the caller's rights, so the level is raised on this proxy.
  CoSetProxyBlanket(m_services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  return static_cast<bool>(m_services);
}

CDelFromWmi::CDelFromWmi() {
  SetNamespace("root\\Kovo_Eventing");
}

// Collects the non-empty values of "Namespaces" and selects the first. With none, the index is -1
// and the namespace set earlier stays, at first the constructor's, so the caller can still make
// one pass.
bool CDelFromWmi::FirstNamespace() {
  m_namespaces.clear();
  for (const std::string& key : m_ini.Keys("Namespaces")) {
    std::string value = m_ini.GetValue("Namespaces", key.c_str());
    if (!value.empty())
      m_namespaces.push_back(value);
  }
  m_index = m_namespaces.empty() ? -1 : 0;
  if (m_index == 0)
    SetNamespace(m_namespaces.front().c_str());
  return true;
}

bool CDelFromWmi::NextNamespace() {
  if (m_index == -1)
    return false;
  // With two names the index goes from 0 to 1 (true), then to 2, which becomes -1 (false). Further
  // calls stay false until FirstNamespace starts again.
  if (++m_index < static_cast<int>(m_namespaces.size()))
    SetNamespace(m_namespaces[static_cast<std::size_t>(m_index)].c_str());
  else
    m_index = -1;
  return m_index != -1;
}

void CDelFromWmi::Count(HRESULT hr) {
  // An object that is already gone is the wanted state, so it does not count as a failure.
  if (FAILED(hr) && hr != WBEM_E_NOT_FOUND)
    ++m_failed;
}

void CDelFromWmi::DeleteInstancesOf(const std::string& className, const std::string& reference) {
  ComPtr<IEnumWbemClassObject> instances;
  if (FAILED(m_services->CreateInstanceEnum(ComBstr::FromUtf8(className), kUseAmendedQualifiers,
                                            nullptr, &instances)))
    return;
  // Without a reference, each instance's own relative path is deleted. With one, the named
  // property holds the path of another object, and that object is deleted instead of the instance
  // read.
  std::wstring property = platform::Utf8ToWide(reference.empty() ? "__RELPATH" : reference);
  for (;;) {
    ComPtr<IWbemClassObject> object;
    ULONG returned = 0;
    // Compared with S_OK because the end of the enumeration and a time-out are success codes too,
    // which SUCCEEDED would let through.
    if (instances->Next(kEnumTimeoutMs, 1, &object, &returned) != S_OK || returned == 0)
      break;
    ComVariant path;
    // A property without a value or of another type holds no string, and bstrVal must not be read
    // from it.
    if (SUCCEEDED(object->Get(property.c_str(), 0, &path, nullptr, nullptr)) && path.vt == VT_BSTR)
      Count(m_services->DeleteInstance(path.bstrVal, 0, nullptr, nullptr));
  }
}

bool CDelFromWmi::RemoveInstancesByRef() {
  gg_trace.Trace(3, "CDelFromWmi::RemoveInstancesByRef", "Enter", "", "ns='%s'",
                 m_namespace.c_str());
  for (const std::string& key : m_ini.Keys("DeleteInstancesByRef")) {
    // Here the INI key is the class to enumerate and the value its reference property; in the
    // other sections the key only serves to find the value.
    std::string reference = m_ini.GetValue("DeleteInstancesByRef", key.c_str());
    if (!reference.empty())
      DeleteInstancesOf(key, reference);
  }
  gg_trace.Trace(3, "CDelFromWmi::RemoveInstancesByRef", "Leave", "", "");
  return true;
}

bool CDelFromWmi::RemoveInstances() {
  gg_trace.Trace(3, "CDelFromWmi::RemoveInstances", "Enter", "", "ns='%s'", m_namespace.c_str());
  for (const std::string& key : m_ini.Keys("DeleteInstances")) {
    std::string value = m_ini.GetValue("DeleteInstances", key.c_str());
    if (value.empty())
      continue;
    // An object path has a "." or "=", as in "Foo.Id=1" or the singleton form "Foo=@"; a plain
    // "Foo" is a class whose instances all go.
    if (value.find_first_of("=.") != std::string::npos) {
      gg_trace.Trace(3, "CDelFromWmi::RemoveInstances", "Internal", "",
                     "Deleting instancename='%s'", value.c_str());
      HRESULT hr = m_services->DeleteInstance(ComBstr::FromUtf8(value), 0, nullptr, nullptr);
      Count(hr);
      gg_trace.Trace(3, "CDelFromWmi::RemoveInstances", "Internal", "",
                     "Finished deleting instancename='%s'. HRes: 0x%x", value.c_str(),
                     static_cast<unsigned>(hr));
    } else {
      gg_trace.Trace(3, "CDelFromWmi::RemoveInstances", "Internal", "",
                     "Deleting instances form classname='%s'", value.c_str());
      DeleteInstancesOf(value, {});
      gg_trace.Trace(3, "CDelFromWmi::RemoveInstances", "Internal", "",
                     "Finished deleting instances from classname='%s'", value.c_str());
    }
  }
  gg_trace.Trace(3, "CDelFromWmi::RemoveInstances", "Leave", "", "");
  return true;
}

bool CDelFromWmi::RemoveClasses() {
  gg_trace.Trace(3, "CDelFromWmi::RemoveClasses", "Enter", "", "ns='%s'", m_namespace.c_str());
  for (const std::string& key : m_ini.Keys("DeleteClasses")) {
    std::string value = m_ini.GetValue("DeleteClasses", key.c_str());
    if (value.empty())
      continue;
    gg_trace.Trace(3, "CDelFromWmi::RemoveClasses", "Internal", "Deleting class", "name= '%s'",
                   value.c_str());
    HRESULT hr = m_services->DeleteClass(ComBstr::FromUtf8(value), 0, nullptr, nullptr);
    Count(hr);
    gg_trace.Trace(3, "CDelFromWmi::RemoveClasses", "Internal", "Finished deleting class",
                   "name='%s'. HRes: 0x%x", value.c_str(), static_cast<unsigned>(hr));
  }
  gg_trace.Trace(3, "CDelFromWmi::RemoveClasses", "Leave", "", "");
  return true;
}

bool CDelFromWmi::RemoveNamespaces(bool force) {
  gg_trace.Trace(3, "CDelFromWmi::RemoveNamespaces", "Enter", "", "force=%s",
                 force ? "true" : "false");
  for (const std::string& key : m_ini.Keys("DeleteNamespace")) {
    // Gives a full path such as "root\x", not one relative to the connected namespace; a value of
    // only dots and backslashes becomes empty and is skipped.
    std::string value = WithoutServerPart(m_ini.GetValue("DeleteNamespace", key.c_str()));
    if (value.empty())
      continue;
    // NamespaceDelete gives no HRESULT for Count to judge, so a second connection, made only after
    // a failure, tells a missing namespace from one that could not be deleted.
    if (!CWmiWork::NamespaceDelete(value.c_str(), force) && NamespaceExists(value)) {
      ++m_failed;
      gg_trace.Trace(2, "CDelFromWmi::RemoveNamespaces", "Internal",
                     "CWmiWork::NamespaceDelete failed", "ns='%s'", value.c_str());
    }
  }
  gg_trace.Trace(3, "CDelFromWmi::RemoveNamespaces", "Leave", "", "");
  return true;
}

}  // namespace qantel
