// The test program's entries in the application event log: start, stop by the test handler,
// end without and with errors, each with the program's title as the one insertion string.
#pragma once

#include <string>

#include "platform/types.h"

class CReportEvent {
 public:
  static constexpr DWORD kEventStart = 0x40000001;
  static constexpr DWORD kEventStop = 0x40000002;
  static constexpr DWORD kEventEnd = 0x40000003;
  static constexpr DWORD kEventEndWithErrors = 0xC0000004;

  // The source the events are reported under when the registry names none.
  static constexpr const char* kDefaultSourceName = "Wendrel";
  static constexpr std::size_t kMaxText = 255;

  // The source name is the REG_SZ value EventSourceName under HKLM
  // "SOFTWARE\Norvane\Wendrel\Param" when it is set and not empty (at most 255 characters),
  // else kDefaultSourceName; the older reporter (see ToolProfile) always uses the default.
  CReportEvent();

  // The insertion string of every event (at most 255 characters), usually the program's title.
  void SetText(LPCSTR text);
  LPCSTR GetText() const { return m_szText.c_str(); }
  LPCSTR GetSourceName() const { return m_szSourceName.c_str(); }

  // Registers the source on this machine, reports one event with category 0 and the insertion
  // string, deregisters the source. FALSE, after a line on the standard output, when the
  // source cannot be registered or the event not reported.
  BOOL Report(WORD event_type, DWORD event_id);

  BOOL ReportStart();
  BOOL ReportStop();
  BOOL ReportEnd();
  BOOL ReportEndWithErrors();

 private:
  std::string m_szText;
  std::string m_szSourceName;
};
