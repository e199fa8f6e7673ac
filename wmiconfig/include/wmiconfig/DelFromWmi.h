// "/DD" with an INI file: deletes the instances, classes and namespaces that the file lists,
// in every namespace it names.
#pragma once

#include <string>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/wmi/wbemcli.h"
#include "wmiconfig/IniFile.h"

namespace qantel {

class CWMIHelper {
 public:
  CWMIHelper();
  virtual ~CWMIHelper() = default;

  bool OpenIni(const char* path);
  void SetNamespace(const char* nameSpace);
  bool Connect();
  // Why the last Connect failed: S_OK after a success.
  HRESULT connectResult() const { return m_connectResult; }

 protected:
  std::string m_namespace;
  CIniFile m_ini;
  platform::com::ComPtr<IWbemServices> m_services;
  HRESULT m_connectResult = S_OK;
};

class CDelFromWmi : public CWMIHelper {
 public:
  CDelFromWmi();

  bool FirstNamespace();
  bool NextNamespace();
  bool RemoveInstancesByRef();
  bool RemoveInstances();
  bool RemoveClasses();
  bool RemoveNamespaces(bool force);

  // Deletions of things that exist which did not succeed.
  int failed() const { return m_failed; }

 private:
  // Deletes every instance of a class (and its subclasses), or the instances its property
  // `reference` names when given.
  void DeleteInstancesOf(const std::string& className, const std::string& reference);
  void Count(HRESULT hr);

  std::vector<std::string> m_namespaces;
  int m_index = -1;
  int m_failed = 0;
};

}  // namespace qantel
