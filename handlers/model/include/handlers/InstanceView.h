// Read-only views of the single-test instances that the test programs write into "root\QEVV1":
// an instance is opened only when a query finds it, and is never created or written, so that a
// reader cannot bring back an instance that was deleted meanwhile.
#pragma once

#include <optional>
#include <string>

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

 private:
  platform::com::ComPtr<IWbemClassObject> m_pInstance;
};

// Reads the ID of the current instance of `access`; nothing when it has none.
std::optional<LONG> CurrentInstanceId(CCWMIAccess& access);

// A CIM datetime text ("yyyymmddHHMMSS.mmmmmm+ooo", the offset in minutes) as seconds since 1970
// UTC; nothing when the text is not one.
std::optional<long long> CimDateTimeToUtc(const std::string& text);
// The CIM datetime text of a moment in local time with the UTC offset local time had then, with
// its sign and at least three digits ("yyyymmddHHMMSS.000000+ooo"); all zeros when the moment
// cannot be told in local time.
std::string CimDateTimeText(long long utc);
