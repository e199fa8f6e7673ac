// The test suite handler with the real result code encoder: the module and Glyphor registered
// in the test's machine root, the handler given its feature context, failed results seeded in a
// real wmid, and every code it makes decoded again by Glyphor's decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "glyphor/yorb.h"
#include "handlers/SuiteRunStore.h"
#include "handlers_testing/HandlerTest.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/ToolProgram.h"
#include "zogant/ITestSuite.h"
#include "zogant_testing/ResultCode.h"

namespace {

namespace fs = std::filesystem;
using handlers::testing::HandlerTest;
using handlers::testing::SeedError;
using handlers::testing::SeedTest;
using platform::com::ComBstr;
using platform::com::ComPtr;
using zogant::testing::Has;
using zogant::testing::ResultCode;

SeedError Error(const char* ecs, LONG ext) {
  return SeedError{.error_code = 0xB07, .severity = 1, .ecs = ecs, .ecs_ext = ext};
}

// A finished run's single test with its result.
SeedTest Failed(LONG id, LONG result_id, std::vector<SeedError> errors, LONG test_result = 3) {
  SeedTest t{.id = id};
  t.state = 6;
  SeedTest::Result r;
  r.id = result_id;
  r.test_result = test_result;
  r.errors = std::move(errors);
  t.results = {r};
  return t;
}

class ZoGantTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // The machine data wmid serves comes from a folder of the test's own.
    ::setenv("WENDREL_SYSFS_ROOT", (machine_root() / "sys").c_str(), 1);
    StartWmi();
    // The encoder's data files of this test: descriptions that name every location and detail.
    const fs::path data = machine_root() / "glyphor-data";
    fs::create_directories(data);
    WriteFile(data / "Versions.xml",
              "<Versions version='1.00'><ToolVersionTranslation>"
              "<Entry version='12' translation='QEV.Diag_1.00'/>"
              "<Entry version='200' translation='QEV.Huge_1.00'/>"
              "</ToolVersionTranslation></Versions>");
    std::string ext = "<ExtEcs>";
    for (const char* code : {"M01", "B07", "C13"}) {
      ext += std::string("<Error Code='") + code + "'><Locations>";
      for (int n = 0; n < 16; ++n)
        ext +=
            "<Location Code='" + std::to_string(n) + "' Description='L" + std::to_string(n) + "'/>";
      ext += "</Locations><Details>";
      for (int n = 0; n < 16; ++n)
        ext +=
            "<Detail Code='" + std::to_string(n) + "' Description='D" + std::to_string(n) + "'/>";
      ext += "</Details></Error>";
    }
    WriteFile(data / "ExtEcs.xml", ext + "</ExtEcs>");
    ASSERT_TRUE(result_code_.Install(machine_root(),
                                     {WENDREL_HELPER_ZOGANT, WENDREL_HELPER_GLYPHOR, data},
                                     {"QEV.Diag", "QEV.Huge"}));
  }

  ComPtr<ITestSuite> Create(const wchar_t* feature = L"QEV.Diag") {
    ComPtr<ITestSuite> suite = result_code_.Create(feature);
    EXPECT_TRUE(suite);
    return suite;
  }

  std::wstring Code(ITestSuite* suite, HRESULT expected = S_OK) {
    ComBstr code;
    EXPECT_EQ(suite->GetYorbCode(&code), expected);
    return std::wstring(code.View());
  }

  // Glyphor's description of a code; empty when it does not decode with the serial number.
  static std::wstring Decode(const std::wstring& code, const wchar_t* serial) {
    return ResultCode::Decode(code, serial);
  }

  // The machine's enclosure as the system's root\cimv2 provider reads it: a DMI folder of the
  // test's own, with a serial number file unless none is given.
  void AddEnclosure(const char* serial) {
    const fs::path dmi = machine_root() / "sys" / "class" / "dmi" / "id";
    fs::create_directories(dmi);
    WriteFile(dmi / "chassis_vendor", "Norvane\n");
    if (serial != nullptr)
      WriteFile(dmi / "chassis_serial", std::string(serial) + "\n");
  }

  ResultCode result_code_;
};

TEST_F(ZoGantTest, NoFailedResult_NoErrorFound) {
  Seed(Failed(0x101, 1, {Error("M01", 0x12)}, 1));
  Seed(Failed(0x201, 2, {Error("M01", 0x12)}, 2));
  auto suite = Create();
  EXPECT_EQ(Code(suite.Get()), zogant::kNoErrorFound);
}

TEST_F(ZoGantTest, OneFailedResult_FirstTwoErrorsAndTheCount) {
  AddEnclosure("CZ0815");
  Seed(Failed(0x101, 1, {Error("M01", 0xB2), Error("B07", 0x13), Error("C13", 0x20)}));
  auto suite = Create();
  const std::wstring code = Code(suite.Get());
  ASSERT_NE(code, zogant::kNoErrorFound);
  ASSERT_NE(code, zogant::kErrorOnEncoding);
  const std::wstring xml = Decode(code, L"CZ0815");
  EXPECT_TRUE(Has(xml, L"versionID=\"12\"")) << xml;
  EXPECT_TRUE(Has(xml, L"<ErrorCodes detected=\"3\">")) << xml;
  EXPECT_TRUE(Has(xml, L"<ErrorCode ecs=\"M01\" location=\"L11\" detail=\"D2\"/>")) << xml;
  EXPECT_TRUE(Has(xml, L"<ErrorCode ecs=\"B07\" location=\"L1\" detail=\"D3\"/>")) << xml;
  // The code belongs to this machine's serial number.
  EXPECT_EQ(Decode(code, L"OTHER"), L"");
}

TEST_F(ZoGantTest, TwoFailedResults_OneErrorEach) {
  AddEnclosure(nullptr);  // an enclosure without a serial number
  Seed(Failed(0x101, 1, {Error("M01", 0x34)}));
  Seed(Failed(0x201, 2, {Error("B07", 0x56)}));
  auto suite = Create();
  const std::wstring code = Code(suite.Get());
  EXPECT_EQ(Decode(code, L"CZ0815"), L"");
  const std::wstring xml = Decode(code, L"");
  EXPECT_TRUE(Has(xml, L"<ErrorCodes detected=\"2\">")) << xml;
  EXPECT_TRUE(Has(xml, L"<ErrorCode ecs=\"M01\" location=\"L3\" detail=\"D4\"/>")) << xml;
  EXPECT_TRUE(Has(xml, L"<ErrorCode ecs=\"B07\" location=\"L5\" detail=\"D6\"/>")) << xml;
}

// A failed result holds the warnings its tool wrote beside its errors (a card without a
// gateway beside one whose ping failed, a file not created before a read error): a warning has
// no extended code, is no error of the code and never takes an error's place in it.
TEST_F(ZoGantTest, WarningsBesideErrors_AreNoErrorsOfTheCode) {
  AddEnclosure("CZ0815");
  const SeedError warning{.error_code = 0xE03, .severity = 1, .ecs = "", .ecs_ext = 0};
  const SeedError quiet_warning{.error_code = 0x50A, .severity = 0, .ecs = "", .ecs_ext = 0};
  struct Case {
    const char* what;
    std::vector<std::vector<SeedError>> results;  // the failed results' records, in order
    unsigned detected;                            // 0: no error to encode
    std::vector<std::wstring> codes;
  };
  const Case cases[] = {
      {"a warning before the error",
       {{warning, Error("M01", 0x12)}},
       1,
       {L"<ErrorCode ecs=\"M01\" location=\"L1\" detail=\"D2\"/>"}},
      {"a warning between two errors",
       {{Error("B07", 0x13), warning, Error("C13", 0x20)}},
       2,
       {L"<ErrorCode ecs=\"B07\" location=\"L1\" detail=\"D3\"/>",
        L"<ErrorCode ecs=\"C13\" location=\"L2\" detail=\"D0\"/>"}},
      {"the second result's only record a warning",
       {{Error("M01", 0x34), Error("B07", 0x56)}, {warning}},
       2,
       {L"<ErrorCode ecs=\"M01\" location=\"L3\" detail=\"D4\"/>",
        L"<ErrorCode ecs=\"B07\" location=\"L5\" detail=\"D6\"/>"}},
      {"a result of warnings before one with an error",
       {{warning, warning}, {Error("C13", 0x7F)}},
       1,
       {L"<ErrorCode ecs=\"C13\" location=\"L7\" detail=\"D15\"/>"}},
      {"a result without any record before one with errors",
       {{}, {Error("B07", 0x13), Error("M01", 0x21)}},
       2,
       {L"<ErrorCode ecs=\"B07\" location=\"L1\" detail=\"D3\"/>",
        L"<ErrorCode ecs=\"M01\" location=\"L2\" detail=\"D1\"/>"}},
      // (A warning of severity 1 alone says the tool could not test: no answer, see below.)
      {"warnings only", {{quiet_warning}}, 0, {}},
      {"a warning of severity 0 after the error",
       {{Error("B07", 0x13), quiet_warning}},
       1,
       {L"<ErrorCode ecs=\"B07\" location=\"L1\" detail=\"D3\"/>"}},
  };
  auto suite = Create();
  LONG id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LONG> seeded;
    for (const std::vector<SeedError>& records : c.results) {
      seeded.push_back(id);
      Seed(Failed(0x100 + id, id, records));
      ++id;
    }
    const std::wstring code = Code(suite.Get());
    if (c.detected == 0)
      EXPECT_EQ(code, zogant::kNoErrorFound);
    else
      EXPECT_TRUE(zogant::testing::DecodesTo(Decode(code, L"CZ0815"), c.detected, c.codes)) << code;
    for (LONG result : seeded)
      DeleteInstance("CKwo_SingleTestResult.ID=" + std::to_string(result));
  }
}

// The records as a test program writes them: an error, and then a warning of severity 0 of the
// same run (the memory test's priority or affinity warning) leaves the code as the error made it.
TEST_F(ZoGantTest, ProgramsWarningBesideItsError_LeavesTheCodeAsItIs) {
  AddEnclosure("CZ0815");
  toolclient::ToolProgram::Instance().SetTestName("ZoGantTest");
  CThreadInfo record(0x100);
  ASSERT_TRUE(record.Init(100, 1, 1));
  ASSERT_EQ(record.ReportError(2, 0x801, "a write error"), S_OK);
  auto suite = Create();
  const std::wstring with_the_error = Code(suite.Get());
  ASSERT_NE(with_the_error, zogant::kNoErrorFound);
  ASSERT_EQ(record.ReportWarning(0, 0x50A, "SetTestThreadPriority failed !!"), S_OK);
  EXPECT_EQ(Code(suite.Get()), with_the_error);
  record.Finish();
}

TEST_F(ZoGantTest, AFailedResultWithoutErrors_AddsNothingAndStopsNothing) {
  Seed(Failed(0x101, 1, {Error("M01", 0x21)}));
  Seed(Failed(0x201, 2, {}));
  auto suite = Create();
  const std::wstring xml = Decode(Code(suite.Get()), L"");
  EXPECT_TRUE(Has(xml, L"<ErrorCodes detected=\"1\">")) << xml;
  EXPECT_TRUE(Has(xml, L"<ErrorCode ecs=\"M01\" location=\"L2\" detail=\"D1\"/>")) << xml;

  // Failed results without any error give no code to make.
  Seed(Failed(0x301, 3, {}));
  DeleteInstance("CKwo_SingleTestResult.ID=1");
  EXPECT_EQ(Code(suite.Get()), zogant::kNoErrorFound);
}

TEST_F(ZoGantTest, EncoderThatRefusesOrIsMissing_ErrorOnEncoding) {
  Seed(Failed(0x101, 1, {Error("M01", 0x12)}));
  // Its feature's tool version does not fit into a result code.
  EXPECT_EQ(Code(Create(L"QEV.Huge").Get()), zogant::kErrorOnEncoding);
  // Without a feature context the handler may create nothing.
  EXPECT_EQ(Code(Create(nullptr).Get()), zogant::kErrorOnEncoding);
}

TEST_F(ZoGantTest, ResultsThatCannotBeRead_AreNoAnswer) {
  Seed(Failed(0x101, 1, {Error("M01", 0x12)}));
  auto suite = Create();
  auto s = Open();
  ASSERT_EQ(s->DeleteClass("CKwo_SingleTestResult", 0), WBEM_S_NO_ERROR);
  ComBstr code;
  const HRESULT hr = suite->GetYorbCode(&code);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_EQ(code.Get(), nullptr);
}

// A run of which a test did not finish, or a result lacks its end, has no answer when it found
// no error, and above all not "No error found"; the errors it found are its answer.
TEST_F(ZoGantTest, RunThatIsNotWhole_IsNoAnswerUnlessItFoundErrors) {
  struct Case {
    const char* what;
    LONG state;
    const char* end;
    HRESULT expected;
  };
  const char* end = "20260101110000.000000+060";
  const Case cases[] = {
      {"killed: ended unexpectedly, no end time", 5, "", zogant::kRunUnfinished},
      {"killed after it finished its work", 6, "", zogant::kRunUnfinished},
      {"never started: ready, no end time", 1, "", zogant::kRunUnfinished},
      {"still running", 2, end, zogant::kRunUnfinished},
      {"still paused", 3, end, zogant::kRunUnfinished},
      {"stopped by the user", 5, end, zogant::kRunUnfinished},
      {"finished", 6, end, S_OK},
  };
  auto suite = Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeedTest test = Failed(0x101, 1, {}, 1);
    test.state = c.state;
    test.results[0].end = c.end;
    Seed(test);
    ComBstr code;
    EXPECT_EQ(suite->GetYorbCode(&code), c.expected);
    if (c.expected == S_OK)
      EXPECT_EQ(std::wstring(code.View()), zogant::kNoErrorFound);
    else
      EXPECT_EQ(code.Get(), nullptr);
  }
  // A finished test that found an error, beside the one that was stopped: the code.
  SeedTest stopped = Failed(0x101, 1, {}, 1);
  stopped.state = 5;
  Seed(stopped);
  Seed(Failed(0x201, 2, {Error("M01", 0x12)}));
  const std::wstring xml = Decode(Code(suite.Get()), L"");
  EXPECT_TRUE(Has(xml, L"<ErrorCodes detected=\"1\">")) << xml;
}

// A tool's warning of severity 1 says it could not test what it was to test (the memory test
// that ended before any subtest ran, no drive, card or medium to test): its run is not whole and
// has no answer, unless errors were found, which stay the answer with the code they make. The
// other warnings are findings of a test that ran (a device switched off, 0; a device with a
// problem, 2), and an error of severity 1 (an information entry of the event log) is an error.
// The records as the test programs write them, each case a run of its own.
TEST_F(ZoGantTest, ToolThatCouldNotTest_IsNoAnswerUnlessItFoundErrors) {
  AddEnclosure("CZ0815");
  toolclient::ToolProgram::Instance().SetTestName("ZoGantTest");
  struct Finding {
    bool error;
    SHORT severity;
    DWORD code;
    const char* text;
  };
  const Finding nothing_tested{false, 1, 0x600,
                               "MemTest ended before any subtest was run - no memorytest done"};
  const Finding no_drive{false, 1, 0xB09, "no hardisks to test found"};
  const Finding disabled_device{false, 0, 0xF16, "Device disabled"};
  const Finding device_problem{false, 2, 0xF1C, "Device failed to start"};
  const Finding write_error{true, 2, 0x801, "a write error"};
  const Finding information{true, 1, 0x1234, "The service entered the running state."};
  struct Case {
    const char* what;
    // One record per entry, each with its findings in order.
    std::vector<std::vector<Finding>> records;
    HRESULT expected;
    bool code;  // the errors' code; else "No error found" (or no answer)
  };
  const Case cases[] = {
      {"the memory test tested nothing", {{nothing_tested}}, zogant::kRunUnfinished, false},
      {"one worker tested, one did not", {{}, {nothing_tested}}, zogant::kRunUnfinished, false},
      {"no drive to test", {{no_drive}}, zogant::kRunUnfinished, false},
      {"a device switched off", {{disabled_device}}, S_OK, false},
      {"a device with a problem", {{device_problem}}, S_OK, false},
      {"every finding of a test that ran", {{}, {disabled_device, device_problem}}, S_OK, false},
      {"tested nothing beside another tool's error",
       {{nothing_tested}, {write_error}},
       S_OK,
       true},
      {"an information entry of the event log", {{information}}, S_OK, true},
  };
  auto suite = Create();
  auto session = Open();
  DWORD id = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::vector<Finding>& findings : c.records) {
      CThreadInfo record(id++);
      ASSERT_TRUE(record.Init(100, 1, 1));
      for (const Finding& f : findings) {
        if (f.error)
          ASSERT_EQ(record.ReportError(f.severity, f.code, "%s", f.text), S_OK);
        else
          ASSERT_EQ(record.ReportWarning(f.severity, f.code, "%s", f.text), S_OK);
      }
      ASSERT_EQ(record.SetState(6), S_OK);
      record.Finish();
    }
    ComBstr code;
    EXPECT_EQ(suite->GetYorbCode(&code), c.expected);
    if (c.expected != S_OK) {
      EXPECT_EQ(code.Get(), nullptr);
    } else if (!c.code) {
      EXPECT_EQ(std::wstring(code.View()), zogant::kNoErrorFound);
    } else {
      EXPECT_NE(std::wstring(code.View()), zogant::kNoErrorFound);
      EXPECT_NE(std::wstring(code.View()), L"");
    }
    // The next case is a run of its own.
    for (const char* cls : {"CKwo_SingleTest", "CKwo_SingleTestResult", "CKwo_SingleTestError",
                            "CKWO_ManagedSingleTestResult", "CKwo_ManagedSingleTestError"}) {
      std::vector<platform::wmi::Object> objects;
      ASSERT_EQ(session->EnumInstances(cls, 0, &objects), WBEM_S_NO_ERROR);
      for (const platform::wmi::Object& object : objects)
        session->DeleteInstance(platform::wmi::RelativePath(*object.classDef, object.instance.get()),
                                0);
    }
  }
}

// A suite whose last start started nothing has no result to give, whatever an earlier run left.
TEST_F(ZoGantTest, LastStartStartedNothing_IsNoAnswerNeverNoErrorFound) {
  auto suite = Create();
  ComBstr code;
  ASSERT_TRUE(handlers::RecordSuiteStart(false));
  EXPECT_EQ(suite->GetYorbCode(&code), zogant::kRunNotStarted);
  EXPECT_EQ(code.Get(), nullptr);
  ASSERT_TRUE(handlers::RecordSuiteStart(true));
  EXPECT_EQ(suite->GetYorbCode(&code), S_OK);
  EXPECT_EQ(std::wstring(code.View()), zogant::kNoErrorFound);
}

TEST_F(ZoGantTest, LateBound_GetYorbCode) {
  auto suite = Create();
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(suite.As(&dispatch), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  platform::com::ComVariant result;
  ASSERT_EQ(dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(platform::com::BstrView(result.bstrVal), zogant::kNoErrorFound);
}

}  // namespace
