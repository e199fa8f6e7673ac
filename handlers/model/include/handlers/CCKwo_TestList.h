// The test list: every single test that the test programs published in WMI, with its result and
// errors, grouped by test name; each group combines its records into the values of one row.
#pragma once

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "handlers/CCKwo_ToolInfo.h"
#include "handlers/InstanceView.h"
#include "platform/types.h"

class CCWMIAccess;

// One single test: its CKwo_SingleTest instance, the last result found for it and the errors of
// every result found, in the order found.
class CCKwo_TestRecord {
 public:
  // Reads the record of the ID; false when the single test no longer exists or has no result.
  bool Read(LONG id);

  void ResetErrors();
  // The error at the error position becomes current; false at the end.
  bool NextError();

  const CCKwo_InstanceView& SingleTest() const { return m_SingleTest; }
  const CCKwo_InstanceView& Result() const { return m_Result; }
  // The current error; an unopened view (0 and empty values) when there is none.
  const CCKwo_InstanceView& CurrentError() const;
  std::size_t ErrorCount() const { return m_Errors.size(); }

  // The single test's values.
  LONG GetID() const { return m_SingleTest.GetInt("ID"); }
  std::string GetTestName() const { return m_SingleTest.GetText("TestName"); }
  LONG GetMaxProgress() const { return m_SingleTest.GetInt("MaxProgress"); }
  LONG GetMaxSubTests() const { return m_SingleTest.GetInt("MaxSubTests"); }
  LONG GetMaxRounds() const { return m_SingleTest.GetInt("MaxRounds"); }
  LONG GetCurrentRound() const { return m_SingleTest.GetInt("CurrentRound"); }
  LONG GetCurrentProgress() const { return m_SingleTest.GetInt("CurrentProgress"); }
  LONG GetCurrentSubTest() const { return m_SingleTest.GetInt("CurrentSubTest"); }
  LONG GetState() const { return m_SingleTest.GetInt("State"); }
  std::string GetCurrentAction() const { return m_SingleTest.GetText("CurrentAction"); }

 private:
  CCKwo_InstanceView m_SingleTest;
  CCKwo_InstanceView m_Result;
  std::vector<CCKwo_InstanceView> m_Errors;
  std::size_t m_errorPosition = 0;
  std::size_t m_currentError = kNoError;
  static constexpr std::size_t kNoError = static_cast<std::size_t>(-1);
};

// The records of one test name, in the order the ID query gave them.
class CCKwo_TestGroup {
 public:
  // Reads the records of the name; false when none could be read.
  bool Read(const std::string& test_name);

  // Every record's errors from the start; the first record current, the walk at the second.
  void ResetRecords();
  bool NextRecord();
  // The first record (from the start) with an error becomes current, with that error current.
  bool FindError();

  const CCKwo_TestRecord* CurrentRecord() const;
  CCKwo_TestRecord* CurrentRecord();
  std::size_t RecordCount() const { return m_Records.size(); }

  // Combined values of the records.
  LONG GetID() const;
  std::string GetTestName() const;
  LONG GetMaxProgress() const;
  LONG GetMaxRounds() const;
  LONG GetMaxSubTests() const;
  LONG GetCurrentProgress() const;
  LONG GetCurrentRound() const;
  LONG GetCurrentSubTest() const;
  LONG GetState() const;
  // The action of a running record (one at random, drawn anew each call, when several run).
  std::string GetAction();
  std::string GetStartTime() const;
  std::string GetEndTime() const;
  LONG GetResult() const;

 private:
  template <class Getter>
  LONG Smallest(Getter getter) const;
  std::string TimeOf(const char* property, bool latest) const;

  std::vector<std::unique_ptr<CCKwo_TestRecord>> m_Records;
  std::size_t m_recordPosition = 0;
  std::size_t m_currentRecord = 0;
  std::mt19937 m_random{std::random_device{}()};
};

class CCKwo_TestList {
 public:
  // Test names longer than this are not listed.
  static constexpr std::size_t kMaxTestName = 49;

  CCKwo_TestList() = default;
  virtual ~CCKwo_TestList() = default;
  CCKwo_TestList(const CCKwo_TestList&) = delete;
  CCKwo_TestList& operator=(const CCKwo_TestList&) = delete;

  // Reads everything anew; true when a group was read.
  bool LoadTests();
  void ResetGroupWalk();
  bool NextGroup();

  CCKwo_TestGroup* CurrentGroup();
  std::size_t GroupCount() const { return m_Groups.size(); }
  const std::vector<std::string>& Names() const { return m_Names; }

  // The tool name that "ToolInfo.xml" gives the current group's test name; for a record the
  // suite runner wrote of a tool the file does not describe, the suite's name of the tool;
  // otherwise empty.
  std::string GetToolName();

 private:
  std::vector<std::unique_ptr<CCKwo_TestGroup>> m_Groups;
  std::vector<std::string> m_Names;
  std::size_t m_groupPosition = 0;
  CCKwo_TestGroup* m_pCurrentGroup = nullptr;
  CCKwo_ToolInfo m_ListToolInfo;
};
