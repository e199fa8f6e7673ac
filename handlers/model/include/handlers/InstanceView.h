// Read-only views of the single-test instances that the test programs write into "root\QEVV1":
// an instance is opened only when a query finds it, and is never created or written, so that a
// reader cannot bring back an instance that was deleted meanwhile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/types.h"
#include "platform/wmi/wbemcli.h"

class CCWMIAccess;

class CCKwo_InstanceView {
 public:
  // Finds the instance of the class whose key ID is `id` through `access` (which must be
  // connected; its enumerator is used). False, with nothing opened, when there is none.
  bool Open(CCWMIAccess& access, const char* szClassName, LONG id);
  // The current instance of `access` (such as one an association query found); false when it
  // has none.
  bool OpenCurrent(CCWMIAccess& access);
  bool IsOpen() const { return static_cast<bool>(m_pInstance); }

  // 0 or the empty text when the value cannot be read.
  LONG GetInt(const char* szName) const;
  std::string GetText(const char* szName) const;
  // Whether the system itself stored the instance: the test handler service, its programs or
  // the handlers, all of which run as root (or as the machine's owner where that is not root).
  // What another user stored, also under the ids of a run, is no record of the system's.
  bool StoredByTheSystem() const;

 private:
  platform::com::ComPtr<IWbemClassObject> m_pInstance;
};

// Reads the ID of the current instance of `access`; nothing when it has none.
std::optional<LONG> CurrentInstanceId(CCWMIAccess& access);
// Whether the system itself stored the current instance of `access` (as above).
bool CurrentStoredByTheSystem(CCWMIAccess& access);

// The instances that the associations of `assoc_class` link `source_path` to, in the order the
// associations are found: `source_path` is their `from_role` ("Antecedent" or "Dependent"),
// what they link it to their other reference. Only the system's own links to the system's own
// instances count: a link another user stored, to whatever it names, links nothing. Through
// `access` (connected). WBEM_E_NOT_AVAILABLE when there is none; the failing step's result when
// they could not be read.
HRESULT OpenLinked(CCWMIAccess& access, const std::string& source_path, const char* assoc_class,
                   const char* from_role, std::vector<CCKwo_InstanceView>* linked);

// A CIM datetime text ("yyyymmddHHMMSS.mmmmmm+ooo", the offset in minutes) as seconds since 1970
// UTC; nothing when the text is not one.
std::optional<long long> CimDateTimeToUtc(const std::string& text);
// The CIM datetime text of a moment in local time with the UTC offset local time had then, with
// its sign and at least three digits ("yyyymmddHHMMSS.000000+ooo"); all zeros when the moment
// cannot be told in local time.
std::string CimDateTimeText(long long utc);
