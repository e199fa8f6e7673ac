// One instance of CKWO_TestManager: one test that the test handler service manages.
#pragma once

#include "subproviders/CInstanceClass.h"

namespace kiborq {

// Declares the row that CTestManagerProvider::GetData fills for each test: typed setters that tie
// a property name to the text, 16-bit or 32-bit storage of CInstanceClass.
extern const subproviders::AreaNames kNames;

class CTestManagerClass : public subproviders::CInstanceClass {
 public:
  CTestManagerClass();

  BOOL AddCommandLine(const char* szValue) { return AddText("CommandLine", szValue); }
  // VT_I2 is signed, so the unsigned value is stored with the same bits: 40000 goes in as -25536
  // and has to be cast back when it is read.
  BOOL AddDay(USHORT usValue) { return AddShort("Day", static_cast<SHORT>(usValue)); }
  BOOL AddEndTime(const char* szValue) { return AddText("EndTime", szValue); }
  BOOL AddID(DWORD dwValue) { return AddLong("ID", static_cast<LONG>(dwValue)); }
  BOOL AddMode(USHORT usValue) { return AddShort("Mode", static_cast<SHORT>(usValue)); }
  BOOL AddStartTime(const char* szValue) { return AddText("StartTime", szValue); }
  BOOL AddTestName(const char* szValue) { return AddText("TestName", szValue); }
  BOOL AddTime(DWORD dwValue) { return AddLong("Time", static_cast<LONG>(dwValue)); }
};

}  // namespace kiborq
