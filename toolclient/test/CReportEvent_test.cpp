/*
 * Checks the events that a tool reports by reading them back from the Application log. Each test
 * builds a reporter, lets it report, and compares the stored records or the source name it chose.
 * The name depends on a registry value and on the tool profile of the program; since both are
 * shared state, the tests set them before they construct the reporter concerned.
 */
#include "toolclient/CReportEvent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "toolclient/ToolProgram.h"
#include "toolclient_test_support.h"

namespace {

using platform::eventlog::EventRecord;
using toolclient_test::SetParamString;
using toolclient_test::ToolClientTest;

// A log that cannot be opened gives an empty list and no failure of its own, so the callers check
// the number of records before they use one.
std::vector<EventRecord> ApplicationEvents() {
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<platform::eventlog::LogStore> store =
      platform::eventlog::LogStore::OpenLog("Application", error);
  std::vector<EventRecord> records;
  if (!store)
    return records;
  ULONGLONG generation = 0;
  store->Scan(1, true, generation, [&records](const EventRecord& record) {
    records.push_back(record);
    return true;
  });
  return records;
}

using ToolClientReportEvent = ToolClientTest;

TEST_F(ToolClientReportEvent, Reports_GiveTheirIdsAndTypes) {
  CReportEvent report;
  report.SetText("Memory Test");
  struct Case {
    BOOL (CReportEvent::*report)();
    // The top two bits of an event id hold its severity: 0x4 at the front is informational and 0xC
    // an error, in step with the type beside it.
    DWORD id;
    WORD type;
  } const cases[] = {
      {&CReportEvent::ReportStart, 0x40000001, EVENTLOG_INFORMATION_TYPE},
      {&CReportEvent::ReportStop, 0x40000002, EVENTLOG_INFORMATION_TYPE},
      {&CReportEvent::ReportEnd, 0x40000003, EVENTLOG_INFORMATION_TYPE},
      {&CReportEvent::ReportEndWithErrors, 0xC0000004, EVENTLOG_ERROR_TYPE},
  };
  for (const Case& c : cases)
    EXPECT_TRUE((report.*c.report)());
  std::vector<EventRecord> records = ApplicationEvents();
  // This must end the test on a mismatch, because the loop uses one index for both the records and
  // the cases. It also relies on the records coming back in the order of the reports.
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].event_id, cases[i].id);
    EXPECT_EQ(records[i].type, cases[i].type);
    EXPECT_EQ(records[i].category, 0);
    EXPECT_EQ(records[i].source, CReportEvent::kDefaultSourceName);
    EXPECT_EQ(records[i].strings, std::vector<std::string>{"Memory Test"});
    EXPECT_TRUE(records[i].data.empty());
  }
}

TEST_F(ToolClientReportEvent, SourceName_ComesFromTheRegistryUnlessEmptyOrOlderReporter) {
  SetParamString("EventSourceName", "");
  // The temporary reporter lives until the comparison is done, so the pointer it hands out is
  // still valid there.
  EXPECT_STREQ(CReportEvent().GetSourceName(), CReportEvent::kDefaultSourceName);

  SetParamString("EventSourceName", "Site Diagnostics");
  CReportEvent report;
  EXPECT_STREQ(report.GetSourceName(), "Site Diagnostics");
  // The text is limited to 255 characters, as is a source name from the registry.
  report.SetText(std::string(300, 'T').c_str());
  EXPECT_EQ(std::string(report.GetText()), std::string(255, 'T'));
  EXPECT_TRUE(report.ReportStart());
  std::vector<EventRecord> records = ApplicationEvents();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, "Site Diagnostics");

  // The registry still holds "Site Diagnostics", so getting the default name shows that this
  // profile keeps the value from being used.
  toolclient::ToolProfile older;
  older.event_source_from_registry = false;
  toolclient::ToolProgram::Instance().SetProfile(older);
  EXPECT_STREQ(CReportEvent().GetSourceName(), CReportEvent::kDefaultSourceName);
}

TEST_F(ToolClientReportEvent, SourceName_LongRegistryValueIsCut) {
  SetParamString("EventSourceName", std::string(400, 'n'));
  EXPECT_EQ(std::string(CReportEvent().GetSourceName()), std::string(255, 'n'));
}

}  // namespace
