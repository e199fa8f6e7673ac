// One row of a suite run in the diagnostics program: filled first from the suite configuration
// class (which tools run, their test area and description), then from the live test information
// class (progress, action, state, result). Every setter that changes a value clears the row's
// synced mark, so that a page redraws only the rows that changed.
#pragma once

#include <QString>

#include <cstdint>
#include <ctime>

#include "platform/types.h"

class CCWMIAccess;
struct VARIANT;

namespace ostrel {

// State of a single test.
inline constexpr int kStateWaiting = 1;
inline constexpr int kStateRunning = 2;
inline constexpr int kStatePaused = 3;
inline constexpr int kStateResumed = 4;
inline constexpr int kStateSkipped = 5;
inline constexpr int kStateFinished = 6;

// Result of a single test.
inline constexpr int kResultFine = 1;
inline constexpr int kResultNotTestable = 2;
inline constexpr int kResultProblem = 3;

inline constexpr const char* kClassTestSuiteConfig = "CKWO_TestSuiteConfig";
inline constexpr const char* kClassTestInfo = "CKWO_TestInfo";

// "%02d:%02d:%02d" of a running time; the hours are whole hours, not taken modulo a day.
QString FormatElapsed(std::int64_t seconds);

// A property value as text (a string; anything else is the empty text) and as a number (any
// integer or boolean kind, or a decimal string; 0 without a value).
QString VariantToText(const VARIANT& value);
LONG VariantToNumber(const VARIANT& value);

class CTestInfo {
 public:
  CTestInfo();

  // Every number and flag 0, the texts "waiting for start ..." (area and device ids empty).
  void Empty();
  // Empty, the list number, then the properties of the access object's current instance.
  HRESULT Init(int index, const char* par_WMIClass, CCWMIAccess& access);
  // The properties of the current instance, without emptying first.
  HRESULT Update(const char* par_WMIClass, CCWMIAccess& access);
  // Copies the properties of the class's instance in their order; the first failing read ends
  // the copy and is returned. Another class name reads nothing and gives 0.
  HRESULT SetMembersFromWMIObject(const char* par_WMIClass, CCWMIAccess& access);

  void SetTestSuiteConfigID(LONG par_TestSuiteConfigID, bool par_SetSynced = true);
  void SetTestInfoID(LONG par_TestInfoID, bool par_SetSynced = true);
  void SetToolName(const QString& par_ToolName, bool par_SetSynced = true);
  void SetTestName(const QString& par_TestName, bool par_SetSynced = true);
  void SetTestArea(const QString& par_TestArea, bool par_SetSynced = true);
  void SetDescription(const QString& par_Description, bool par_SetSynced = true);
  void SetProgress(LONG par_Progress, bool par_SetSynced = true);
  void SetAction(const QString& par_Action, bool par_SetSynced = true);
  void SetCycle(const QString& par_Cycle, bool par_SetSynced = true);
  void SetSubTest(const QString& par_SubTest, bool par_SetSynced = true);
  void SetStartTime(std::int64_t par_StartTime, bool par_SetSynced = true);
  void SetEndTime(std::int64_t par_EndTime, bool par_SetSynced = true);
  void SetResult(int par_Result, bool par_SetSynced = true);
  // A change also ends a pending request of the user.
  void SetState(int par_State, bool par_SetSynced = true);
  void SetErrorCode(LONG par_ErrorCode, bool par_SetSynced = true);
  void SetKLNClassGUID(const QString& par_KLNClassGUID, bool par_SetSynced = true);
  void SetKLNDeviceGUID(const QString& par_KLNDeviceGUID, bool par_SetSynced = true);
  void SetSynced(bool par_Synced) { m_Synced = par_Synced; }
  void SetAsyncStateChange(bool par_AsyncStateChange) { m_AsyncStateChange = par_AsyncStateChange; }

  // The running time of the test: time is added only while the row is running at a sample.
  QString GetElapsedTime();
  QString GetElapsedTime(std::time_t now);

  int ListIndex() const { return m_ListIndex; }
  LONG TestSuiteConfigID() const { return m_TestSuiteConfigID; }
  LONG TestInfoID() const { return m_TestInfoID; }
  QString GetToolName() const { return m_ToolName; }
  QString GetTestName() const { return m_TestName; }
  QString GetTestArea() const { return m_TestArea; }
  // The row's name on the pages: its test area, or for a tool that has none (one the
  // installation's ToolInfo.xml does not describe) the tool's name as its row carries it.
  QString GetShownName() const { return m_TestArea.isEmpty() ? m_ToolName : m_TestArea; }
  QString GetDescription() const { return m_Description; }
  LONG Progress() const { return m_Progress; }
  QString GetAction() const { return m_Action; }
  QString GetCycle() const { return m_Cycle; }
  QString GetSubTest() const { return m_SubTest; }
  std::int64_t StartTime() const { return m_StartTime; }
  std::int64_t EndTime() const { return m_EndTime; }
  int Result() const { return m_Result; }
  int State() const { return m_State; }
  LONG ErrorCode() const { return m_ErrorCode; }
  QString GetKLNClassGUID() const { return m_KLNClassGUID; }
  QString GetKLNDeviceGUID() const { return m_KLNDeviceGUID; }
  bool Synced() const { return m_Synced; }
  std::int64_t ElapsedSeconds() const { return m_ElapsedSeconds; }
  bool AsyncStateChange() const { return m_AsyncStateChange; }

 private:
  HRESULT ReadSuiteConfig(CCWMIAccess& access);
  HRESULT ReadTestInfo(CCWMIAccess& access);

  int m_ListIndex = 0;
  LONG m_TestSuiteConfigID = 0;
  LONG m_TestInfoID = 0;
  QString m_ToolName;
  QString m_TestName;
  QString m_TestArea;
  QString m_Description;
  LONG m_Progress = 0;
  QString m_Action;
  QString m_Cycle;
  QString m_SubTest;
  std::int64_t m_StartTime = 0;
  std::int64_t m_EndTime = 0;
  int m_Result = 0;
  int m_State = 0;
  LONG m_ErrorCode = 0;
  QString m_KLNClassGUID;
  QString m_KLNDeviceGUID;
  bool m_Synced = false;
  std::int64_t m_ElapsedSeconds = 0;
  std::int64_t m_LastSampleTime = 0;
  bool m_AsyncStateChange = false;
};

}  // namespace ostrel
