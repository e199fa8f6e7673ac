/*
 * Checks the lookup of error codes in an XML file of the program folder, from the attribute text
 * to the number made of it. The fixture starts COM, registers the XML document classes and writes
 * the sample file before each test, since the lookups need all three. The tests then cover
 * matches, misses, a malformed file, a small buffer and the general attribute form. The last test
 * needs no fixture: it checks how a code and a sub code are joined into one byte.
 */
#include "toolclient/CEcsLookup.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/runtime.h"
#include "platform/xml.h"
#include "toolclient_test_support.h"

namespace {

using toolclient_test::ToolClientTest;
using toolclient_test::WriteFile;

// Each entry serves one case below: 0x0B07 stands twice to show which match wins, 0x0603 has no
// Code, and 0x0700 lies outside Details. Changing an entry changes the expected values of the
// table.
constexpr const char* kExtEcs = R"(<?xml version="1.0" encoding="UTF-8"?>
<ECS>
  <Details>
    <Detail ToolErrorCode="0x0B07" Code="0x0B"/>
    <Detail ToolErrorCode="0x0600" Code="013"/>
    <Detail ToolErrorCode="0x0601" Code="11"/>
    <Detail ToolErrorCode="0x0602" Code="G12"/>
    <Detail ToolErrorCode="0x0603"/>
    <Detail ToolErrorCode="0x0B07" Code="0x0C"/>
  </Details>
  <Other ToolErrorCode="0x0700" Code="0x07"/>
</ECS>
)";

class ToolClientEcsLookup : public ToolClientTest {
 protected:
  void SetUp() override {
    ToolClientTest::SetUp();
    // COM answers S_FALSE on a thread that is already initialised, which would fail here, so each
    // set-up relies on the CoUninitialize of the TearDown before it.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::string module = platform::xml::DocumentModulePath();
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(platform::xml::RegisterDocumentClasses(module), S_OK);
    WriteFile(program_folder() / "ExtEcs.xml", kExtEcs);
  }
  void TearDown() override {
    CoUninitialize();
    ToolClientTest::TearDown();
  }
};

// The BOOL tells whether the attribute was found, not whether it is a number: "G12" gives TRUE
// with the number 0. The number follows the C prefixes, so "013" is octal and equals 11, the same
// as the text "11".
TEST_F(ToolClientEcsLookup, GetCode_FindsTheFirstMatchingDetail) {
  struct Case {
    const char* file;
    const char* code;
    BOOL found;
    const char* text;
    DWORD number;
  } const cases[] = {
      {"ExtEcs.xml", "0x0B07", TRUE, "0x0B", 0x0B},  // the first of two matches
      {"ExtEcs.xml", "0x0600", TRUE, "013", 013},    // octal
      {"ExtEcs.xml", "0x0601", TRUE, "11", 11},
      {"ExtEcs.xml", "0x0602", TRUE, "G12", 0},   // not a number
      {"ExtEcs.xml", "0x0603", FALSE, "GXX", 0},  // no Code attribute
      {"ExtEcs.xml", "0x0700", FALSE, "GXX", 0},  // not under Details
      {"ExtEcs.xml", "0x0b07", FALSE, "GXX", 0},  // the text compares exactly
      {"ExtEcs.xml", "0x0999", FALSE, "GXX", 0},
      {"ExtEcs.xml", "0x0B07' or '1'='1", FALSE, "GXX", 0},  // not a code text
      {"Missing.xml", "0x0B07", FALSE, "GXX", 0},
      {"../Tests/ExtEcs.xml", "0x0B07", FALSE, "GXX", 0},  // not a plain name
  };
  for (const Case& c : cases) {
    CEcsLookup lookup;
    // Both results start with a value that no case expects, so a miss that left them unset would
    // show: a miss must write "GXX" and 0.
    char buffer[16] = "untouched";
    EXPECT_EQ(lookup.GetCode(c.file, c.code, buffer, sizeof buffer), c.found) << c.code;
    EXPECT_STREQ(buffer, c.text) << c.code;
    DWORD number = 0xDEAD;
    EXPECT_EQ(lookup.GetCodeNumber(c.file, c.code, &number), c.found) << c.code;
    EXPECT_EQ(number, c.number) << c.code;
  }
}

TEST_F(ToolClientEcsLookup, GetCode_MalformedFileGivesTheDefault) {
  // The text ends inside the Detail tag, after the attribute that would match, so a reader that
  // accepted partial content would find it.
  WriteFile(program_folder() / "Broken.xml", "<ECS><Details><Detail ToolErrorCode=\"0x0B07\"");
  CEcsLookup lookup;
  char buffer[16] = {};
  EXPECT_FALSE(lookup.GetCode("Broken.xml", "0x0B07", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "GXX");
}

TEST_F(ToolClientEcsLookup, GetCode_CutsToTheBuffer) {
  CEcsLookup lookup;
  // Three bytes hold two characters and the terminating null, so "0x0B" becomes "0x" and the
  // lookup still counts as found.
  char buffer[3] = {};
  EXPECT_TRUE(lookup.GetCode("ExtEcs.xml", "0x0B07", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "0x");
}

TEST_F(ToolClientEcsLookup, GetAttribute_GeneralFormDefaultsToZero) {
  CEcsLookup lookup;
  char buffer[16] = {};
  EXPECT_TRUE(lookup.GetAttribute("ExtEcs.xml", "/ECS/Other", "Code", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "0x07");
  // A miss in the general form gives "0", where GetCode gives "GXX".
  EXPECT_FALSE(lookup.GetAttribute("ExtEcs.xml", "/ECS/None", "Code", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "0");
  char folder[MAX_PATH] = {};
  EXPECT_TRUE(CEcsLookup::GetModuleDir(folder, sizeof folder));
  EXPECT_EQ(std::filesystem::path(folder), program_folder());
}

// The low hex digit of the code becomes the high digit of the byte and that of the sub code the
// low one: 0x1B and 0x12 give 0xB2. The pairs 0x10, 0 and 0, 0x10 have low digits of 0 and expect
// 0xFF, which keeps them apart from the plain 0, 0; the code 0x100 expects 0.
TEST(ToolClientEcsExtension, JoinsCodeAndSubCode) {
  struct Case {
    DWORD code;
    DWORD sub;
    BYTE expected;
  } const cases[] = {
      {0x0B, 2, 0xB2},    {0x10, 0, 0xFF}, {0, 15, 0x0F}, {0, 0, 0},
      {0x1B, 0x12, 0xB2}, {0, 0x10, 0xFF}, {0x100, 0, 0}, {0x0F, 0xF, 0xFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toolclient::EcsExtension(c.code, c.sub), c.expected)
        << std::hex << c.code << " " << c.sub;
  }
}

}  // namespace
