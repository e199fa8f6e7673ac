#include "ostrel/ServiceStop.h"

#include <memory>

#include "cclib/CCWMIAccess.h"
#include "ostrel/PageSupport.h"
#include "ostrel/CTestInfo.h"
#include "platform/scm.h"
#include "trace/CCVeskTrace.h"

namespace ostrel {

namespace {

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<SC_HANDLE__, ServiceHandleCloser>;

}  // namespace

ServiceStop::ServiceStop() : m_suiteRunning(&ServiceStop::SuiteRunningInWmi) {}

bool ServiceStop::OnClose(bool own_suite_running) const {
  static constexpr const char* kFn = "CWinYORBDlg::OnClose";
  // A suite this program did not start keeps its service; the service runner is asked only
  // while the service runs, so that the question starts nothing.
  if (!own_suite_running && ServiceRunning() && m_suiteRunning && m_suiteRunning()) {
    gg_trace.Trace(3, kFn, "Internal",
                   "Runwarden left running: a suite that another client started is running", "");
    return false;
  }
  // Only the rights the stop needs: a desktop user of the admin group holds these, not all.
  ServiceHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager)
    return false;
  ServiceHandle service(
      OpenService(manager.get(), "Runwarden", SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service)
    return false;
  SERVICE_STATUS status{};
  ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  return true;
}

bool ServiceStop::ServiceRunning() {
  ServiceHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager)
    return false;
  ServiceHandle service(OpenService(manager.get(), "Runwarden", SERVICE_QUERY_STATUS));
  if (!service)
    return false;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status))
    return false;
  return status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING;
}

bool ServiceStop::SuiteRunningInWmi() {
  ScopedComApartment com;
  CCWMIAccess access(CCLibRevision::kNewer);
  OutParameterMap out;
  HRESULT hr = access.ConnectToNamespace("root\\QEVV1");
  if (SUCCEEDED(hr))
    hr = access.ExecuteMethod("CKWO_TestSuiteConfig", "IsRunning", &out, 0);
  if (FAILED(hr))
    return false;
  auto found = out.find("IsRunning");
  return found != out.end() && static_cast<SHORT>(VariantToNumber(found->second)) != 0;
}

ServiceStop& RunwardenStop() {
  static ServiceStop stop;
  return stop;
}

}  // namespace ostrel
