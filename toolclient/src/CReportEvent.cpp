// Event log entries of a test program, through the platform's event log entry points.
#include "toolclient/CReportEvent.h"

#include <cstdio>

#include "cclib/CCRegistryKey.h"
#include "framework_trace.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "text_util.h"
#include "toolclient/ToolProgram.h"

namespace {

// Sends event log entries under a source name that the constructor settles once. The start, stop
// and end calls pass a fixed type and id to Report, which registers the source, sends one string
// and deregisters it again. The text from SetText goes with each later entry until it is replaced.
constexpr const char* kParamKey = "SOFTWARE\\Norvane\\Wendrel\\Param";

// The registered source handle, deregistered however the report ends.
class EventSource {
 public:
  explicit EventSource(const char* name) : handle_(RegisterEventSourceA(nullptr, name)) {}
  ~EventSource() {
    if (handle_ != nullptr)
      DeregisterEventSource(handle_);
  }
  // A copy would deregister the same handle a second time.
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

void ConsoleLine(const char* text) {
  std::puts(text);
  // Flushed at once, since redirected output is buffered and the line would otherwise show up
  // late.
  std::fflush(stdout);
}

}  // namespace

CReportEvent::CReportEvent() : m_szSourceName(kDefaultSourceName) {
  if (toolclient::ToolProgram::Instance().Profile().event_source_from_registry) {
    CCRegistryKey key(HKEY_LOCAL_MACHINE, kParamKey, KEY_READ);
    std::string name;
    // The default name stays if the key does not open or the value is unreadable or empty.
    if (key.IsOpen() && key.QueryString("EventSourceName", name) == ERROR_SUCCESS &&
        !name.empty()) {
      m_szSourceName = toolclient::detail::CutUtf8(name, kMaxText);
    }
  }
  toolclient::detail::Trace(4, "CReportEvent::CReportEvent", "Internal",
                            "EventSourceName is:", "%s", m_szSourceName.c_str());
}

void CReportEvent::SetText(LPCSTR text) {
  m_szText = toolclient::detail::CutUtf8(text != nullptr ? text : "", kMaxText);
}

BOOL CReportEvent::Report(WORD event_type, DWORD event_id) {
  EventSource source(m_szSourceName.c_str());
  if (source.get() == nullptr) {
    ConsoleLine("Could not register the event source.");
    return FALSE;
  }
  // Points into m_szText, which must not change until ReportEventA returns.
  LPCSTR strings[1] = {m_szText.c_str()};
  // The 1 is the number of strings and the 0 after it the size of the raw data, of which there is
  // none.
  if (!ReportEventA(source.get(), event_type, 0, event_id, nullptr, 1, 0, strings, nullptr)) {
    ConsoleLine("Could not report the event.");
    return FALSE;
  }
  return TRUE;
}

BOOL CReportEvent::ReportStart() {
  return Report(EVENTLOG_INFORMATION_TYPE, kEventStart);
}

BOOL CReportEvent::ReportStop() {
  return Report(EVENTLOG_INFORMATION_TYPE, kEventStop);
}

BOOL CReportEvent::ReportEnd() {
  return Report(EVENTLOG_INFORMATION_TYPE, kEventEnd);
}

BOOL CReportEvent::ReportEndWithErrors() {
  return Report(EVENTLOG_ERROR_TYPE, kEventEndWithErrors);
}
