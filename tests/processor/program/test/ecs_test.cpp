// The shipped extended error codes: every tool error code the workers report maps to a suite
// code beside the program, and the result code decoder has a description of it.
#include <gtest/gtest.h>

#include <filesystem>

#include "numbrel/CRezeZiroThread.h"
#include "numbrel/FloatChecks.h"
#include "numbrel_test_support.h"
#include "platform/com/runtime.h"
#include "platform/xml.h"
#include "toolclient/CEcsLookup.h"

namespace {

using numbrel::program::testing::NumbrelTest;
using testprog::testing::ReadFile;

// "ExtEcs.xml" is read through the DOM module, registered as an installation registers it.
class NumbrelEcs : public NumbrelTest {
 protected:
  void SetUp() override {
    NumbrelTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::string module = platform::xml::DocumentModulePath();
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(platform::xml::RegisterDocumentClasses(module), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    NumbrelTest::TearDown();
  }
};

TEST_F(NumbrelEcs, EveryReportedCodeMapsToADecodableSuiteCode) {
  std::filesystem::copy_file(NUMBREL_SHIPPED_TOOL_ECS, program_folder() / "ExtEcs.xml");
  const std::string descriptions = ReadFile(NUMBREL_SHIPPED_DECODER_ECS);
  const std::pair<DWORD, const char*> codes[] = {
      {numbrel::kErrorArithmetic, "N02"}, {numbrel::kErrorLogarithm, "N03"},
      {numbrel::kErrorComplex, "N04"},    {numbrel::kErrorTrigonometry, "N05"},
      {numbrel::kErrorBits, "N06"},       {numbrel::kErrorAffinity, "N0A"},
      {numbrel::kErrorPriority, "N1A"},
  };
  for (const auto& [tool_code, suite_code] : codes) {
    SCOPED_TRACE(tool_code);
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(tool_code));
    CEcsLookup lookup;
    char code[16] = {};
    EXPECT_TRUE(lookup.GetCode(CEcsLookup::kFileName, text, code, sizeof code));
    EXPECT_STREQ(code, suite_code);
    EXPECT_NE(descriptions.find(std::string("<Error Code=\"") + suite_code + "\">"),
              std::string::npos);
  }
}

}  // namespace
