#include "ostrel/ServiceStop.h"

#include <memory>

#include "platform/scm.h"
#include "trace/CCVeskTrace.h"

namespace ostrel {

namespace {

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<SC_HANDLE__, ServiceHandleCloser>;

}  // namespace

bool ServiceStop::OnClose() const {
  static constexpr const char* kFn = "CWinYORBDlg::OnClose";
  if (!m_bRanSuite && !m_bStartedService) {
    gg_trace.Trace(3, kFn, "Internal",
                   "Runwarden left running: this program neither ran a suite nor started it", "");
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

ServiceStop& RunwardenStop() {
  static ServiceStop stop;
  return stop;
}

}  // namespace ostrel
