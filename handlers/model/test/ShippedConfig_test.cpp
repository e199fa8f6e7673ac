// The tool information, languages and suites that an installation carries, read as the handlers
// read them: every suite tool is known, runs with a command line and a start mode, and names a
// program the installation has.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "handlers/CCKwo_LangInfo.h"
#include "handlers/CCKwo_TestSuite.h"
#include "handlers/CCKwo_ToolInfo.h"
#include "handlers_testing/FakeTestManager.h"
#include "handlers_testing/HandlerTest.h"

namespace {

namespace fs = std::filesystem;

// The test programs the repository builds so far.
const std::set<std::string> kPrograms = {"Dravik",  "Cablor", "Numbrel", "Rotavo", "Platvo",
                                         "Krellin", "Vostra", "Chronel", "Lumbro", "Quenzo"};
// Tools that a machine without their hardware hides (no optical drive here).
const std::set<std::string> kNeedHardware = {"OpticalDriveTest"};

// Each test gets its own copy of the shipped configuration, laid over the folder the handlers
// read. The copy must be recursive to bring the suites in their subfolder, and overwrite_existing
// lets shipped files replace those already there, where fs::copy would otherwise throw.
class ShippedConfigTest : public handlers::testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    fs::copy(HANDLERS_TEST_DATA_CONFIG, config_folder(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
};

TEST_F(ShippedConfigTest, EverySuiteToolRunsWithACommandLineAndAProgram) {
  auto state = std::make_shared<handlers::testing::FakeTestManagerState>();
  // RunSuite is not called in this test: the runner serves for its file list and its suite reader,
  // and the fake manager stands where the real one would be.
  CCKwo_TestSuite runner(std::make_unique<handlers::testing::FakeTestManager>(state), 20);
  const std::vector<std::string> files = runner.GetConfigFiles();
  // The list is compared whole and in order, so a suite added to the installation has to be added
  // here too.
  EXPECT_EQ(files, (std::vector<std::string>{"WinYORB_Level1.xml", "WinYORB_Level2.xml"}));
  CCKwo_ToolInfo tools;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::string type;
    // GetSelectedTools answers for the suite read last, so the read comes first and must succeed
    // before the loop below means anything.
    ASSERT_TRUE(
        runner.ReadSuite((fs::path(runner.GetConfigRoot()) / file).string(), "WinYORB", &type));
    EXPECT_TRUE(type == "SERIAL" || type == "PARALLEL") << type;
    for (const CCKwo_ToolRecord& record : runner.GetSelectedTools()) {
      SCOPED_TRACE(record.Toolname);
      std::string line, mode, exe;
      tools.GetCommandLine(record.Toolname.c_str(), record.Level.c_str(), &line, &mode);
      EXPECT_FALSE(line.empty());
      EXPECT_EQ(mode, "0");
      // GetExe returns false for a tool without a program name of its own; the tool name is then
      // the program name.
      const std::string program =
          tools.GetExe(record.Toolname.c_str(), &exe) ? exe : record.Toolname;
      // A suite tool whose program is not in kPrograms fails here, so a new program needs its
      // entry there.
      EXPECT_EQ(kPrograms.count(program), 1u) << program;
      // Whether such a tool is hidden depends on the machine running the test, so its restriction
      // is left unchecked; its command line and program are still checked above.
      if (kNeedHardware.count(record.Toolname) == 0) {
        EXPECT_FALSE(tools.IsEnvironmentRestricted(record.Toolname.c_str()));
      }
    }
  }
  std::string quick, extended, mode;
  tools.GetCommandLine("MemoryTest", "Quick", &quick, &mode);
  tools.GetCommandLine("MemoryTest", "Extended", &extended, &mode);
  // The comparison covers the whole string, so the order and spacing of the arguments count. Both
  // levels share -MAXMEM=100 and differ in -DURATION and -SUBTESTS.
  EXPECT_EQ(quick, "-MAXMEM=100 -DURATION=300 -SUBTESTS=0X00000007");
  EXPECT_EQ(extended, "-MAXMEM=100 -DURATION=1800 -SUBTESTS=0X0000007F");
  // The lookup by test name also makes the found tool the current one, which GetToolname then
  // reports; hence the assertion before it.
  ASSERT_TRUE(tools.GetToolWithTestName("MemTest"));
  EXPECT_EQ(tools.GetToolname(), "MemoryTest");
  tools.GetCommandLine("ProcessorTest", "Quick", &quick, &mode);
  tools.GetCommandLine("ProcessorTest", "Extended", &extended, &mode);
  EXPECT_EQ(quick, "-ACTION=3000 -PAUSE=3000 -DURATION=60");
  EXPECT_EQ(extended, "-ACTION=3000 -PAUSE=3000 -DURATION=1800");
  ASSERT_TRUE(tools.GetToolWithTestName("CpuTest"));
  EXPECT_EQ(tools.GetToolname(), "ProcessorTest");
  tools.GetCommandLine("OpticalDriveTest", "Quick", &quick, &mode);
  tools.GetCommandLine("OpticalDriveTest", "Extended", &extended, &mode);
  // Unlike the tools above, both levels have the same duration and cycles here, and only -SUBTESTS
  // tells them apart.
  EXPECT_EQ(quick, "-PRIORITY=-1 -DURATION=0 -CYCLES=2 -SUBTESTS=0X00000001");
  EXPECT_EQ(extended, "-PRIORITY=-1 -DURATION=0 -CYCLES=2 -SUBTESTS=0X00000003");
  ASSERT_TRUE(tools.GetToolWithTestName("CdTest"));
  EXPECT_EQ(tools.GetToolname(), "OpticalDriveTest");
  tools.GetCommandLine("GraphicsTest", "Quick", &quick, &mode);
  EXPECT_EQ(quick, "-DX -ALL -DEFDURATION=20");
  // This tool's test name is also one of the names in kPrograms, while the lookups above use names
  // that are not.
  ASSERT_TRUE(tools.GetToolWithTestName("Lumbro"));
  EXPECT_EQ(tools.GetToolname(), "GraphicsTest");
}

TEST_F(ShippedConfigTest, EveryTextHasItsTranslations) {
  for (const char* tool : {"MemoryTest", "ProcessorTest"}) {
    SCOPED_TRACE(tool);
    CCKwo_ToolInfo tools;
    ASSERT_TRUE(tools.GetTool(tool));
    const std::string area = tools.GetTestAreaTransID();
    const std::string description = tools.GetDescriptionTransID();
    CCKwo_LangInfo languages;
    // Reset puts the walk before the first language; each GetNextLang then selects the language
    // that GetLang and Translate answer for.
    languages.Reset();
    std::vector<std::string> codes;
    while (languages.GetNextLang()) {
      codes.push_back(languages.GetLang());
      // An ID that comes back unchanged counts as a missing translation; the language code in the
      // message shows which one lacks it.
      EXPECT_NE(languages.Translate(area.c_str()), area) << codes.back();
      EXPECT_NE(languages.Translate(description.c_str()), description) << codes.back();
    }
    // This also keeps the loop from passing without a check: with no languages found, codes would
    // be empty and the comparison would fail.
    EXPECT_EQ(codes, (std::vector<std::string>{"DEU", "FRA"}));
  }
}

}  // namespace
