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

// Writes or copies data files into the test's own folders, loads them through an XmlFolder, and
// compares the look-ups and the texts sent to the two message streams with what is expected.
// Messages gather across loads, so a test that loads several files clears them before each new
// check. The current directory belongs to the whole process and is changed only through a scope
// guard. The last test checks the shipped descriptions against the list of errors the tools write.
class GlyphorDataFiles : public testing::GlyphorTest {};

// Restores the current directory when it goes out of scope.
class ScopedCurrentDirectory {
 public:
  // The old directory is saved in the initializer list, before the body changes it.
  explicit ScopedCurrentDirectory(const path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedCurrentDirectory() { std::filesystem::current_path(previous_); }

 private:
  path previous_;
};

// The folder is left at its initial relative "config", so the copy beside the module is reached by
// the search and not by a folder set in advance.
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
  // The expected version 0 stands for "not found", so the entries that are left out and the names
  // that were never in the file share it.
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
  // Versions 12 and 13 carry the same translation. Each number finds the name, but the name finds
  // only 12, the earlier entry.
  EXPECT_EQ(table.FindTranslation(13), "QEV.Diag_1.00");
  EXPECT_EQ(table.FindTranslation(44), "QEV.Late_2.00");
  EXPECT_EQ(table.FindTranslation(99), "");
  // No text on the output stream means that the file was both opened and parsed.
  EXPECT_EQ(out(), "");
}

// The folder, then the current directory (only one that nobody but the caller and root can
// change: a file another user could have put there is no data of ours), then the module's folder.
TEST_F(GlyphorDataFiles, FolderSearch_FolderThenATrustedCurrentDirectoryThenTheModuleFolder) {
  const path other = Folder("Other");
  const path current = Folder("Current");

  struct Case {
    const char* name;
    bool in_folder;
    bool in_current;
    mode_t current_mode;
    bool beside_module;
    int result;
    // Serves two checks: the folder setting after the search and the folder part of the returned
    // path. When nothing is found, both stay with the folder that was set.
    path expected_folder;
  };
  // Lower-ranked places often hold a copy as well, so the cases show the order and not just that a
  // file is found: the first has a copy in all three folders and must keep the one that was set.
  const Case cases[] = {
      {"in the folder", true, true, 0755, true, XmlFolder::kFolderKept, other},
      {"in the current directory", false, true, 0755, true, XmlFolder::kFolderIsCurrentDirectory,
       current},
      {"in a current directory others may write", false, true, 0777, true,
       XmlFolder::kFolderIsModuleFolder, module_folder()},
      {"beside the module only", false, false, 0755, true, XmlFolder::kFolderIsModuleFolder,
       module_folder()},
      {"only in a current directory others may write", false, true, 0777, false,
       XmlFolder::kNotFound, other},
      {"nowhere", false, false, 0755, false, XmlFolder::kNotFound, other},
  };
  // Must be in force before the first search, because Resolve asks the process for its current
  // directory each time.
  ScopedCurrentDirectory cwd(current);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies from the case before would otherwise decide the result of this one.
    for (const path& folder : {other, current, module_folder()})
      std::filesystem::remove(folder / "Versions.xml");
    if (c.in_folder)
      CopyFixture("Versions.xml", other);
    if (c.in_current)
      CopyFixture("Versions.xml", current);
    if (c.beside_module)
      CopyFixture("Versions.xml", module_folder());
    // Only the mode of the directory changes between the cases; 0777 lets every user replace files
    // in it, so the copy there must be passed over.
    ASSERT_EQ(::chmod(current.c_str(), c.current_mode), 0);

    // A new object for each case, since a successful search may have changed the folder of the
    // last one.
    XmlFolder folder(module_folder());
    folder.Set(other.string());
    XmlFolder::Resolution resolution = folder.Resolve(kVersionsFile);
    EXPECT_EQ(resolution.result, c.result);
    EXPECT_EQ(folder.Get(), c.expected_folder.string());
    EXPECT_EQ(resolution.file, c.expected_folder / "Versions.xml");

    // Load searches again, now starting from the folder that the first search left behind, and
    // must reach the same file.
    CVersionTable table;
    table.Load(folder, messages());
    // Version 12 proves that the file was really read; after a failed search the table is empty
    // and the answer is 0.
    EXPECT_EQ(table.FindVersion("QEV.Diag_1.00"), c.result == XmlFolder::kNotFound ? 0 : 12);
  }
  ASSERT_EQ(::chmod(current.c_str(), 0755), 0);
}

TEST_F(GlyphorDataFiles, FolderSearch_RelativeFolderIsBelowTheModuleFolder) {
  XmlFolder folder(module_folder());
  EXPECT_EQ(folder.Get(), "config");
  // PathOf only joins names and looks at no file, so it gives a path even though "config" does not
  // exist yet.
  EXPECT_EQ(folder.PathOf(kExtEcsFile), module_folder() / "config" / "ExtEcs.xml");
  std::filesystem::create_directories(module_folder() / "config");
  CopyFixture("Versions.xml", module_folder() / "config");
  EXPECT_EQ(folder.Resolve(kVersionsFile).result, XmlFolder::kFolderKept);
  // When the file is found in the folder itself, the setting keeps its relative text and is not
  // replaced by the full path.
  EXPECT_EQ(folder.Get(), "config");

  // Without a known module folder a relative folder names nothing, not the current directory.
  ScopedCurrentDirectory cwd(module_folder());
  // The braces matter: with parentheses around path() this line would declare a function.
  XmlFolder unknown{path()};
  EXPECT_EQ(unknown.PathOf(kVersionsFile), path());
  // The current directory does hold config/Versions.xml here, so a search that opened the relative
  // path as it stands would find it and fail this check.
  EXPECT_EQ(unknown.Resolve(kVersionsFile).result, XmlFolder::kNotFound);
}

TEST_F(GlyphorDataFiles, VersionTable_MissingOrUnreadable_StaysEmptyAndSaysSo) {
  XmlFolder folder(module_folder());
  // With the folder set to an absolute path, the messages below name the file in the module folder
  // and not one below "config".
  folder.Set(module_folder().string());
  CVersionTable table;
  table.Load(folder, messages());
  EXPECT_TRUE(table.entries().empty());
  const std::string file = (module_folder() / "Versions.xml").string();
  EXPECT_EQ(out(), "open of " + file + " failed\n");

  ClearMessages();
  // Both elements are still open when the text ends, which the reader reports as 11 and not as a
  // mismatched tag.
  WriteFile(module_folder() / "Versions.xml", "<Versions><ToolVersionTranslation>");
  table.Load(folder, messages());
  EXPECT_TRUE(table.entries().empty());
  EXPECT_EQ(out(), "read of " + file + " failed\n");
  EXPECT_EQ(err(), "err: 11\n");

  // A FIFO in the file's place is refused at once instead of waiting for a writer.
  ClearMessages();
  // The name must be free first, because mkfifo fails on an existing file.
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
  // The line end in the "</Version>" case matters: text remains after the wrong end tag, so the
  // result is 13 and not 11. The cases with leading text, no text or only a comment have no usable
  // root element and give 3.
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
    // A new table for each text, so that nothing can carry over from the one before.
    CVersionTable table;
    table.Load(folder, messages());
    EXPECT_EQ(err(), c.err);
    // The file opens in all these cases, so the message is about the read, not the open.
    EXPECT_EQ(out(), "read of " + (module_folder() / "Versions.xml").string() + " failed\n");
  }
}

TEST_F(GlyphorDataFiles, Reader_AcceptsPrologCommentsAndDeclarations) {
  // One file joins several allowances: a byte order mark, a declaration and a document type before
  // the root, attribute names in differing case, text between the entries, blanks around the 6,
  // and &#x41;, which is read as "A" and makes the second name "BA_1".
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

// A missing attribute does not fail the load. It reads as empty text, which is no version, so the
// entry is left out.
TEST_F(GlyphorDataFiles, Reader_MissingAttribute_IsReported) {
  WriteFile(module_folder() / "Versions.xml",
            "<Versions><ToolVersionTranslation><e translation='A_1'/>"
            "</ToolVersionTranslation></Versions>");
  XmlFolder folder(module_folder());
  CVersionTable table;
  table.Load(folder, messages());
  EXPECT_TRUE(table.entries().empty());
  // Two reports for two elements: the root lacks the attribute as well as the entry.
  EXPECT_EQ(err(),
            "Error reading xml-file. Attribute \"version\" expected but not found!\n"
            "Error reading xml-file. Attribute \"version\" expected but not found!\n");
}

TEST_F(GlyphorDataFiles, Descriptions_FromFixture_ByCodeKindAndNumber) {
  CopyFixture("ExtEcs.xml", module_folder());
  XmlFolder folder(module_folder());
  // Needed here because descriptions are read only from the folder that is set, without the search
  // that the version table uses.
  folder.Set(module_folder().string());
  EcsDescriptions descriptions;
  descriptions.Load(folder, messages());

  struct Case {
    const char* ecs;
    DescriptionKind kind;
    unsigned number;
    const char* description;
  };
  // Locations and details are numbered apart: 3 is known as a location of M01 but not as a detail,
  // and 7 the other way round. "m01" shows that the case of the code does not matter.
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

// The file lies beside the module while the folder is still "config", so the load must fail, and
// the message must name the path below "config".
TEST_F(GlyphorDataFiles, Descriptions_ReadFromTheFolderAsItIs_NoSearch) {
  CopyFixture("ExtEcs.xml", module_folder());
  XmlFolder folder(module_folder());
  EcsDescriptions descriptions;
  descriptions.Load(folder, messages());
  EXPECT_EQ(descriptions.Lookup("M01", DescriptionKind::kLocations, 3), "");
  EXPECT_EQ(out(), "open of " + (module_folder() / "config" / "ExtEcs.xml").string() + " failed\n");
}

// The errors each tool writes (its TestName, tool error code, the sub codes it gives beside it)
// find their extended code in the tools' shared "ExtEcs.xml" as the tools look it up (the
// tool's entry for the code, else its entry for every code, else an entry for every tool), and
// the shipped descriptions of the decoder describe what was found (the location the code gives,
// 0 for all of them) and every sub code the tool writes (the detail). Every entry of the tools'
// file is one of these errors.
TEST_F(GlyphorDataFiles, ShippedCodes_EveryErrorOfEveryToolIsDescribed) {
  struct ToolError {
    const char* test_name;
    const char* tool_code;  // "*": a code of the tool without an entry of its own
    // Both ends are included: 1, 15 checks fifteen details, and 0, 0 checks detail 0 alone.
    unsigned first_sub, last_sub;
    const char* ecs;
    const char* finding;  // how the location's description begins
  };
  const ToolError errors[] = {
      {"CpuTest", "0x0902", 1, 15, "N02", "Processor stress test: "},
      {"CpuTest", "0x0903", 1, 15, "N03", "Processor stress test: "},
      {"CpuTest", "0x0904", 1, 15, "N04", "Processor stress test: "},
      {"CpuTest", "0x0905", 1, 15, "N05", "Processor stress test: "},
      {"CpuTest", "0x0906", 1, 15, "N06", "Processor stress test: "},
      {"CpuTest", "0x060A", 1, 15, "N0A", "Processor or memory test: "},
      {"CpuTest", "0x050A", 1, 15, "N1A", "Processor or memory test: "},
      {"MemTest", "0x060A", 0, 0, "N0A", "Processor or memory test: "},
      {"MemTest", "0x050A", 0, 0, "N1A", "Processor or memory test: "},
      {"MemTest", "0x0800", 0, 0, "M00", "Memory test: "},
      {"MemTest", "0x0801", 0, 0, "M01", "Memory test: "},
      {"MemTest", "0x0802", 0, 0, "M02", "Memory test: "},
      {"Cablor", "0x0E01", 1, 15, "L01", "Network adapter test: "},
      {"Cablor", "0x0E02", 1, 15, "L02", "Network adapter test: "},
      {"CdTest", "0x0C04", 0, 0, "O04", "Optical drive: "},
      {"CdTest", "0x0C06", 0, 0, "O06", "Optical drive: "},
      {"CdTest", "0x0C07", 0, 0, "O07", "Optical drive: "},
      {"HdTest", "0x0B04", 0, 15, "H04", "Hard disk test: "},
      {"HdTest", "0x0B05", 0, 15, "H05", "Hard disk test: "},
      {"HdTest", "0x0B06", 0, 15, "H06", "Hard disk test: "},
      {"HdTest", "0x0B07", 0, 15, "H07", "Hard disk test: "},
      {"HdTest", "0x0B08", 0, 15, "H08", "Hard disk test: "},
      {"HdTest", "0x0B09", 0, 0, "H09", "Hard disk test: "},
      {"Vostra", "0x0954", 0, 0, "R04", "Recovery media check: "},
      {"Vostra", "0x0955", 0, 0, "R05", "Recovery media check: "},
      {"Chronel", "0x10057", 0, 0, "E02", "Event log check: "},
      {"Chronel", "*", 0, 0, "E01", "Event log check: "},
      {"Quenzo", "0x10200", 0, 0, "S20", "Server management: "},
      {"Quenzo", "0x10203", 0, 0, "S23", "Server management: "},
      {"Quenzo", "0x10400", 0, 0, "S40", "Server management: "},
      {"Quenzo", "0x10402", 0, 0, "S42", "Server management: "},
      {"Quenzo", "0x10403", 0, 0, "S43", "Server management: "},
      {"Quenzo", "0x10500", 0, 0, "S50", "Server management: "},
      {"Quenzo", "0x10502", 0, 0, "S52", "Server management: "},
      {"Quenzo", "0x10702", 0, 0, "S72", "Server management: "},
      {"Quenzo", "0x11000", 0, 0, "S10", "Server management: "},
      {"Quenzo", "0x13300", 0, 0, "S33", "Server management: "},
      {"Quenzo", "0x13F00", 0, 0, "S3F", "Server management: "},
      {"Quenzo", "*", 0, 0, "SXX", "Server management: "},
      {"Quenzo", "0x0500", 0, 0, "S00", "Server management: "},
      {"Quenzo", "0x0501", 0, 0, "S01", "Server management: "},
      {"Quenzo", "0x0502", 0, 0, "S02", "Server management: "},
      {"Quenzo", "0x0503", 0, 0, "S03", "Server management: "},
      {"Quenzo", "0x0504", 0, 0, "S04", "Server management: "},
      {"Quenzo", "0x0505", 0, 0, "S05", "Server management: "},
      {"Quenzo", "0x0506", 0, 0, "S06", "Server management test: "},
      {"Quenzo", "0x0508", 0, 0, "S08", "Server management test: "},
      {"Quenzo", "0x0509", 0, 0, "S09", "Server management: "},
      {"Quenzo", "0x050C", 0, 0, "S0C", "Server management test: "},
      {"Quenzo", "0x050D", 0, 0, "S0D", "Server management: "},
  };

  // The tools' file: (tool, tool code) -> Code, "*" for a tool's entry without a code.
  std::ifstream in(GLYPHOR_TOOL_CODES);
  const std::string codes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened also gives an empty string, so the test stops here instead of
  // failing for each tool in turn.
  ASSERT_FALSE(codes.empty());
  // Sees only elements that close themselves and have no ">" inside an attribute; an entry written
  // in another way is passed over.
  const std::regex detail("<Detail ([^>]*)/>");
  const std::regex attribute("(\\w+)=\"([^\"]*)\"");
  std::map<std::pair<std::string, std::string>, std::string> mapped;
  for (std::sregex_iterator it(codes.begin(), codes.end(), detail), end; it != end; ++it) {
    std::map<std::string, std::string> values;
    // A named string is needed, because the inner iterator and its matches point into it while the
    // loop runs.
    const std::string attributes = (*it)[1];
    for (std::sregex_iterator a(attributes.begin(), attributes.end(), attribute); a != end; ++a)
      values[(*a)[1]] = (*a)[2];
    ASSERT_TRUE(values.count("TestName")) << attributes << ": every entry names its tool";
    // An entry without a code gets the same "*" that the table above uses, so both sides build
    // equal keys.
    const std::string code = values.count("ToolErrorCode") ? values["ToolErrorCode"] : "*";
    // emplace keeps the earlier entry and returns false for a repeated key, which makes a
    // duplicate in the file fail here.
    EXPECT_TRUE(mapped.emplace(std::make_pair(values["TestName"], code), values["Code"]).second)
        << attributes << ": one entry per tool and code";
  }

  std::filesystem::copy_file(std::string(GLYPHOR_SHIPPED_DATA) + "/ExtEcs.xml",
                             module_folder() / "ExtEcs.xml");
  XmlFolder folder(module_folder());
  folder.Set(module_folder().string());
  EcsDescriptions descriptions;
  descriptions.Load(folder, messages());
  // Counts the rows found in the file, for the comparison with the number of entries after the
  // loop.
  std::size_t claimed = 0;
  for (const ToolError& e : errors) {
    SCOPED_TRACE(std::string(e.test_name) + " " + e.tool_code);
    auto own = mapped.find({e.test_name, e.tool_code});
    // Ends the test when the entry is missing, since the next line reads through the iterator.
    ASSERT_NE(own, mapped.end()) << "the tool's code has no extended code";
    EXPECT_EQ(own->second, e.ecs);
    ++claimed;
    const std::string finding = descriptions.Lookup(e.ecs, DescriptionKind::kLocations, 0);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(finding.rfind(e.finding, 0), 0u) << finding;
    // The prefix alone is not enough; some text must follow it.
    EXPECT_GT(finding.size(), std::string_view(e.finding).size());
    for (unsigned sub = e.first_sub; sub <= e.last_sub; ++sub)
      EXPECT_NE(descriptions.Lookup(e.ecs, DescriptionKind::kDetails, sub), "") << "detail " << sub;
  }
  // The file's keys are unique and each row has found one, so with no row repeated, equal counts
  // mean that no entry is left over.
  EXPECT_EQ(claimed, mapped.size()) << "an entry of the tools' file that no tool writes";
  // An error without an extended code of its own, and its sub codes.
  EXPECT_NE(descriptions.Lookup("GXX", DescriptionKind::kLocations, 0), "");
  for (unsigned sub = 0; sub <= 15; ++sub)
    EXPECT_NE(descriptions.Lookup("GXX", DescriptionKind::kDetails, sub), "") << sub;
  EXPECT_EQ(out(), "");

  // The decoder's result holds descriptions of at most 99 characters.
  std::ifstream shipped(std::string(GLYPHOR_SHIPPED_DATA) + "/ExtEcs.xml");
  // The raw text is measured, not the parsed values, so an entity such as "&amp;" counts as five
  // characters and a multi-byte character as several. The check can therefore be stricter than the
  // limit, but not looser.
  const std::string text((std::istreambuf_iterator<char>(shipped)),
                         std::istreambuf_iterator<char>());
  const std::regex description("Description=\"([^\"]*)\"");
  std::size_t count = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), description), end; it != end;
       ++it, ++count)
    EXPECT_LE((*it)[1].length(), 99u) << (*it)[1];
  // Guards against a pattern that matches little or nothing, with which the loop would pass
  // without checking much.
  EXPECT_GT(count, 100u);
}

}  // namespace
}  // namespace glyphor
