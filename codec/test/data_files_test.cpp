// The data files: the folder search, the tool version table of "Versions.xml", the descriptions
// of "ExtEcs.xml" and the reader's errors.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "fixture.h"
#include "glyphor/ecs_descriptions.h"
#include "glyphor/version_table.h"
#include "glyphor/xml_folder.h"

namespace glyphor {
namespace {

using testing::fs::path;

class GlyphorDataFiles : public testing::GlyphorTest {};

// Restores the current directory when it goes out of scope.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedCurrentDirectory() { std::filesystem::current_path(previous_); }

 private:
  path previous_;
};

TEST_F(GlyphorDataFiles, VersionTable_FromFixture_FindsFirstEntriesExactly) {
  CopyFixture("Versions.xml", module_folder());
  XmlFolder folder(module_folder());
  CVersionTable table;
  table.Load(folder, messages());
  EXPECT_EQ(table.file_version(), "1.04");

  struct Case {
    const char* translation;
    std::uint8_t version;
  };
  const Case versions[] = {
      {"QEV.Diag_1.00", 12},          // the first of two entries
      {"QEV.Diag&Repair_<2.10>", 7},  // entities read as their characters
      {"QEV.Huge_1.00", 200},         // kept; the encoder refuses it
      {"QEV.Wrapped_1.00", 0},        // 300 does not fit 8 bits: left out
      {"QEV.Bad_1.00", 0},            // not a number: left out
      {"QEV.Ignored_1.00", 0},        // not under ToolVersionTranslation
      {"QEV.Late_2.00", 44},          // a second ToolVersionTranslation element
      {"qev.diag_1.00", 0},           // case matters
      {"", 0},
  };
  for (const Case& c : versions) {
    EXPECT_EQ(table.FindVersion(c.translation), c.version) << c.translation;
  }
  EXPECT_EQ(table.FindTranslation(12), "QEV.Diag_1.00");
  EXPECT_EQ(table.FindTranslation(13), "QEV.Diag_1.00");
  EXPECT_EQ(table.FindTranslation(44), "QEV.Late_2.00");
  EXPECT_EQ(table.FindTranslation(99), "");
  EXPECT_EQ(out(), "");
}

TEST_F(GlyphorDataFiles, FolderSearch_KeepsFolderOrMovesToModuleFolderOnly) {
  const path other = Folder("Other");
  const path current = Folder("Current");
  CopyFixture("Versions.xml", current);

  struct Case {
    const char* name;
    bool in_folder;
    bool beside_module;
    int result;
    bool moves_to_module;
  };
  const Case cases[] = {
      {"in the folder", true, true, XmlFolder::kFolderKept, false},
      {"beside the module only", false, true, XmlFolder::kFolderIsModuleFolder, true},
      {"nowhere but the current directory", false, false, XmlFolder::kNotFound, false},
  };
  ScopedCurrentDirectory cwd(current);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(other / "Versions.xml");
    std::filesystem::remove(module_folder() / "Versions.xml");
    if (c.in_folder)
      CopyFixture("Versions.xml", other);
    if (c.beside_module)
      CopyFixture("Versions.xml", module_folder());

    XmlFolder folder(module_folder());
    folder.Set(other.string());
    XmlFolder::Resolution resolution = folder.Resolve(kVersionsFile);
    EXPECT_EQ(resolution.result, c.result);
    const path expected_folder = c.moves_to_module ? module_folder() : other;
    EXPECT_EQ(folder.Get(), expected_folder.string());
    EXPECT_EQ(resolution.file, expected_folder / "Versions.xml");

    CVersionTable table;
    table.Load(folder, messages());
    EXPECT_EQ(table.FindVersion("QEV.Diag_1.00"), c.result == XmlFolder::kNotFound ? 0 : 12);
  }
}

TEST_F(GlyphorDataFiles, FolderSearch_RelativeFolderIsBelowTheModuleFolder) {
  XmlFolder folder(module_folder());
  EXPECT_EQ(folder.Get(), "config");
  EXPECT_EQ(folder.PathOf(kExtEcsFile), module_folder() / "config" / "ExtEcs.xml");
  std::filesystem::create_directories(module_folder() / "config");
  CopyFixture("Versions.xml", module_folder() / "config");
  EXPECT_EQ(folder.Resolve(kVersionsFile).result, XmlFolder::kFolderKept);
  EXPECT_EQ(folder.Get(), "config");

  // Without a known module folder a relative folder names nothing, not the current directory.
  ScopedCurrentDirectory cwd(module_folder());
  XmlFolder unknown{path()};
  EXPECT_EQ(unknown.PathOf(kVersionsFile), path());
  EXPECT_EQ(unknown.Resolve(kVersionsFile).result, XmlFolder::kNotFound);
}

TEST_F(GlyphorDataFiles, VersionTable_MissingOrUnreadable_StaysEmptyAndSaysSo) {
  XmlFolder folder(module_folder());
  folder.Set(module_folder().string());
  CVersionTable table;
  table.Load(folder, messages());
  EXPECT_TRUE(table.entries().empty());
  const std::string file = (module_folder() / "Versions.xml").string();
  EXPECT_EQ(out(), "open of " + file + " failed\n");

  ClearMessages();
  WriteFile(module_folder() / "Versions.xml", "<Versions><ToolVersionTranslation>");
  table.Load(folder, messages());
  EXPECT_TRUE(table.entries().empty());
  EXPECT_EQ(out(), "read of " + file + " failed\n");
  EXPECT_EQ(err(), "err: 11\n");

  // A FIFO in the file's place is refused at once instead of waiting for a writer.
  ClearMessages();
  std::filesystem::remove(module_folder() / "Versions.xml");
  ASSERT_EQ(::mkfifo((module_folder() / "Versions.xml").c_str(), 0600), 0);
  table.Load(folder, messages());
  EXPECT_TRUE(table.entries().empty());
  EXPECT_EQ(out(), "open of " + file + " failed\n");
}

TEST_F(GlyphorDataFiles, Reader_MalformedFiles_GiveTheirErrorNumbers) {
  struct Case {
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {"<Versions><ToolVersionTranslation></ToolVersionTranslation>", "err: 11\n"},
      {"<Versions version=\"1\"", "err: 4\n"},
      {"<Versions version=\"1", "err: 4\n"},
      {"<Versions></Version>\n", "err: 13\n"},
      {"<Versions version=1/>", "err: 3\n"},
      {"text first <Versions/>", "err: 3\n"},
      {"", "err: 3\n"},
      {"  <!-- only a comment -->  ", "err: 3\n"},
  };
  XmlFolder folder(module_folder());
  folder.Set(module_folder().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ClearMessages();
    WriteFile(module_folder() / "Versions.xml", c.text);
    CVersionTable table;
    table.Load(folder, messages());
    EXPECT_EQ(err(), c.err);
    EXPECT_EQ(out(), "read of " + (module_folder() / "Versions.xml").string() + " failed\n");
  }
}

TEST_F(GlyphorDataFiles, Reader_AcceptsPrologCommentsAndDeclarations) {
  WriteFile(module_folder() / "Versions.xml",
            "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE Versions [ <!ENTITY x \"y\"> ]>\n"
            "<!-- note -->\n<Versions VERSION='2'><ToolVersionTranslation>"
            "<e Version='5' Translation='A_1'/>text<e version=' 6 ' translation='B&#x41;_1'/>"
            "</ToolVersionTranslation></Versions>");
  XmlFolder folder(module_folder());
  CVersionTable table;
  table.Load(folder, messages());
  EXPECT_EQ(err(), "");
  EXPECT_EQ(table.file_version(), "2");
  EXPECT_EQ(table.FindVersion("A_1"), 5);
  EXPECT_EQ(table.FindVersion("BA_1"), 6);
}

TEST_F(GlyphorDataFiles, Reader_MissingAttribute_IsReported) {
  WriteFile(module_folder() / "Versions.xml",
            "<Versions><ToolVersionTranslation><e translation='A_1'/>"
            "</ToolVersionTranslation></Versions>");
  XmlFolder folder(module_folder());
  CVersionTable table;
  table.Load(folder, messages());
  EXPECT_TRUE(table.entries().empty());
  EXPECT_EQ(err(),
            "Error reading xml-file. Attribute \"version\" expected but not found!\n"
            "Error reading xml-file. Attribute \"version\" expected but not found!\n");
}

TEST_F(GlyphorDataFiles, Descriptions_FromFixture_ByCodeKindAndNumber) {
  CopyFixture("ExtEcs.xml", module_folder());
  XmlFolder folder(module_folder());
  folder.Set(module_folder().string());
  EcsDescriptions descriptions;
  descriptions.Load(folder, messages());

  struct Case {
    const char* ecs;
    DescriptionKind kind;
    unsigned number;
    const char* description;
  };
  const Case cases[] = {
      {"M01", DescriptionKind::kLocations, 3, "Memory bank 3"},
      {"m01", DescriptionKind::kLocations, 15, "Socket \"B\" <rear>"},
      {"M01", DescriptionKind::kDetails, 7, "Data line stuck & shorted"},
      {"M01", DescriptionKind::kDetails, 3, ""},
      {"M01", DescriptionKind::kLocations, 7, ""},
      {"GXX", DescriptionKind::kDetails, 0, "Unknown error"},
      {"GXX", DescriptionKind::kLocations, 0, ""},
      {"ZZZ", DescriptionKind::kDetails, 0, ""},
      {"", DescriptionKind::kDetails, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(descriptions.Lookup(c.ecs, c.kind, c.number), c.description)
        << c.ecs << " " << c.number;
  }
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "");
}

TEST_F(GlyphorDataFiles, Descriptions_ReadFromTheFolderAsItIs_NoSearch) {
  CopyFixture("ExtEcs.xml", module_folder());
  XmlFolder folder(module_folder());
  EcsDescriptions descriptions;
  descriptions.Load(folder, messages());
  EXPECT_EQ(descriptions.Lookup("M01", DescriptionKind::kLocations, 3), "");
  EXPECT_EQ(out(), "open of " + (module_folder() / "config" / "ExtEcs.xml").string() + " failed\n");
}

}  // namespace
// Every extended code a tool can write (the tools' shared "ExtEcs.xml") decodes with the
// shipped descriptions to a text that names that tool's finding, and no code is claimed by
// two tools for different findings.
TEST_F(GlyphorDataFiles, ShippedCodes_EveryToolsCodeDecodesToItsOwnText) {
  const struct {
    const char* test_name;
    const char* text;  // how the description begins
  } tools[] = {
      {"CpuTest", "Processor"},
      {"MemTest", "Processor or memory test"},
      {"Cablor", "Network adapter test"},
      {"CdTest", "Optical drive"},
      {"HdTest", "Hard disk test"},
      {"Vostra", "Recovery media check"},
      {"Lumbro", "Graphics test"},
      {"Quenzo", "Server management"},
  };
  std::ifstream in(GLYPHOR_TOOL_CODES);
  const std::string codes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(codes.empty());
  std::filesystem::copy_file(std::string(GLYPHOR_SHIPPED_DATA) + "/ExtEcs.xml",
                             module_folder() / "ExtEcs.xml");
  XmlFolder folder(module_folder());
  folder.Set(module_folder().string());
  EcsDescriptions descriptions;
  descriptions.Load(folder, messages());

  const std::regex detail("<Detail ([^>]*)/>");
  const std::regex attribute("(\\w+)=\"([^\"]*)\"");
  std::map<std::pair<std::string, std::string>, std::string> seen;  // (tool, tool code) -> code
  std::map<std::string, std::string> owner;                            // code -> description
  for (std::sregex_iterator it(codes.begin(), codes.end(), detail), end; it != end; ++it) {
    std::map<std::string, std::string> values;
    const std::string attributes = (*it)[1];
    for (std::sregex_iterator a(attributes.begin(), attributes.end(), attribute); a != end; ++a)
      values[(*a)[1]] = (*a)[2];
    const std::string& tool = values["TestName"];
    const std::string& code = values["Code"];
    SCOPED_TRACE(tool + " " + values["ToolErrorCode"] + " " + code);
    const auto known = std::find_if(std::begin(tools), std::end(tools),
                                    [&](const auto& t) { return tool == t.test_name; });
    ASSERT_NE(known, std::end(tools)) << "every code names its tool";
    EXPECT_TRUE(seen.emplace(std::make_pair(tool, values["ToolErrorCode"]), code).second)
        << "one code per tool code";
    std::string text = descriptions.Lookup(code, DescriptionKind::kDetails, 0);
    if (text.empty())
      text = descriptions.Lookup(code, DescriptionKind::kLocations, 0);
    EXPECT_EQ(text.rfind(known->text, 0), 0u) << "decodes to: " << text;
    auto [first, fresh] = owner.emplace(code, text);
    EXPECT_TRUE(fresh || first->second == text);
  }
  EXPECT_GE(seen.size(), 40u);
  EXPECT_EQ(descriptions.Lookup("GXX", DescriptionKind::kDetails, 0), "Unknown error");
}

}  // namespace glyphor
