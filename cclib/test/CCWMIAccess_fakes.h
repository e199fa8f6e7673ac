// Stand-ins for what a test of the WMI client cannot provoke with the real service: services
// that forward to the real ones with a proxy blanket that can fail, enumerators that stall, a
// method answered in place of a missing provider and a record of the context of every call;
// and locators in the process's class table that record how they were asked to connect.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/wmi/wbemcli.h"

namespace cclib_wmi_test {

using ContextValues = std::vector<std::pair<std::string, std::string>>;

// The string values of a call context, in its order; empty for no context.
ContextValues ReadContext(IWbemContext* context);

// An answer to ExecMethod in place of a provider: the out-parameters object in *out.
using MethodHandler = std::function<HRESULT(const std::string& path, const std::string& method,
                                            IWbemClassObject* in, IWbemClassObject** out)>;

// What the fake services do, and what they saw. Shared between the test and the objects.
struct ServicesScript {
  std::mutex mutex;
  HRESULT blanket = S_OK;          // answer of IClientSecurity::SetBlanket
  int stalled_nexts = 0;           // enumerator Next calls that time out before the data comes
  MethodHandler method;            // null: ExecMethod goes to the real service
  bool never_complete = false;     // semi-synchronous method calls that never finish
  DWORD blanket_capabilities = 0;  // as SetBlanket was given them
  DWORD blanket_imp_level = 0;
  std::vector<std::pair<std::string, ContextValues>> calls;  // operation name, its context
  std::vector<LONG> put_flags;                               // of every PutInstance
};

// IWbemServices over real services, following the script.
HRESULT MakeFakeServices(IWbemServices* real, std::shared_ptr<ServicesScript> script,
                         IWbemServices** out);

// An out-parameters object of the given properties (names and values).
HRESULT MakeOutParameters(const std::vector<std::pair<std::string, platform::wmi::Value>>& values,
                          IWbemClassObject** out);

// One ConnectServer as a recording locator saw it.
struct ConnectRecord {
  bool administrative = false;
  std::string nameSpace;
  std::string user;
  bool password_given = false;
  std::string locale;
  LONG flags = 0;
  ContextValues context;
};

// Replaces the ordinary and the administrative locator in this process's class table while it
// lives. Each connects through the real locator and hands out fake services with `script`.
class LocatorRecorder {
 public:
  explicit LocatorRecorder(std::shared_ptr<ServicesScript> script);
  ~LocatorRecorder();
  LocatorRecorder(const LocatorRecorder&) = delete;
  LocatorRecorder& operator=(const LocatorRecorder&) = delete;

  HRESULT status() const { return status_; }
  std::vector<ConnectRecord> records() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  DWORD cookies_[2] = {0, 0};
  HRESULT status_ = E_FAIL;
};

}  // namespace cclib_wmi_test
