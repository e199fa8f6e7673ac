// One instance of CKWO_TestSuiteConfig: one tool of one suite of one suite file, in one
// language. A second value for a property replaces the first, so that Select and Unselect can
// change a row's Selected value.
#pragma once

#include "subproviders/CInstanceClass.h"

namespace kivell {

extern const subproviders::AreaNames kNames;

class CTestSuiteConfigClass : public subproviders::CInstanceClass {
 public:
  CTestSuiteConfigClass();

  BOOL AddConfigFile(const char* szValue) { return AddText("ConfigFile", szValue); }
  BOOL AddCycles(LONG lValue) { return AddLong("Cycles", lValue); }
  // Translated texts reach the instance without a pass through 8-bit text.
  BOOL AddDescription(const wchar_t* szValue) { return AddWideText("Description", szValue); }
  BOOL AddID(LONG lValue) { return AddLong("ID", lValue); }
  BOOL AddLang(const char* szValue) { return AddText("Lang", szValue); }
  BOOL AddLevel(const char* szValue) { return AddText("Level", szValue); }
  BOOL AddRunType(const char* szValue) { return AddText("RunType", szValue); }
  BOOL AddSelected(BOOL bValue) { return AddBool("Selected", bValue); }
  BOOL AddTestArea(const wchar_t* szValue) { return AddWideText("TestArea", szValue); }
  BOOL AddTestSuite(const char* szValue) { return AddText("TestSuite", szValue); }
  BOOL AddToolName(const char* szValue) { return AddText("ToolName", szValue); }
};

}  // namespace kivell
