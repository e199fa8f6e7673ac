// The `reg` program, run as a child process against the test's machine root.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/registry.h"
#include "platform/testing.h"

namespace {

using platform::registry::Key;
using platform::registry::Root;
using platform::registry::Value;
using platform::testing::ChildResult;

// Runs the reg program through its command line and checks its exit code, standard output and
// standard error. Helpers split the calls into those that must succeed silently on standard error
// and those that must fail with a single error line. Where printed text is not proof enough, the
// tests read the stored values back through the registry library, so a wrong print cannot hide a
// wrong store. The tests build their state with earlier reg calls or library calls, so the order
// of the steps within a test matters.
class RegCommandTest : public platform::testing::MachineRootTest {
 protected:
  // The vector is taken by value, so putting the program's path in front leaves the caller's list
  // as it was, and args[0] in the callers' messages is still the subcommand.
  ChildResult Reg(std::vector<std::string> args) {
    args.insert(args.begin(), WENDREL_HELPER_REG);
    return platform::testing::Run(args);
  }

  // Runs a command that must succeed.
  std::string Ok(std::vector<std::string> args) {
    ChildResult result = Reg(args);
    EXPECT_EQ(result.exit_code, 0) << args[0] << ": " << result.err;
    // A warning on standard error counts as a failure even when the exit code is 0.
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  // Runs a command that must fail with one error line.
  void Fails(std::vector<std::string> args) {
    ChildResult result = Reg(args);
    EXPECT_EQ(result.exit_code, 1) << args[0];
    EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u) << result.err;
    // Together with the prefix check, exactly one newline means that the whole error output is one
    // ERROR line, with no usage text after it.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }

  // Reads the values under HKLM through the library, not through reg; `path` is relative to that
  // root. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
  // returns a value, so a failed open is recorded and the function still returns.
  std::vector<Value> ValuesOf(const std::string& path) {
    Key root, key;
    std::vector<Value> values;
    EXPECT_EQ(Key::OpenRoot(Root::LocalMachine, root), ERROR_SUCCESS);
    EXPECT_EQ(root.Open(path, KEY_READ, key), ERROR_SUCCESS) << path;
    EXPECT_EQ(key.Values(values), ERROR_SUCCESS);
    return values;
  }

  // Only builds a path inside the test's machine root; nothing is created there.
  std::string File(const char* name) { return (machine_root() / name).string(); }
};

TEST_F(RegCommandTest, AddThenQuery_PrintsEachTypeInItsForm) {
  struct Case {
    std::vector<std::string> add;
    std::string line;
  };
  // Each row's arguments go to the same key. Decimal 10 comes back as 0xa, type names may be lower
  // case, a missing /t means REG_SZ, and /ve writes the value with the empty name, shown as
  // (Default). In the list, the two characters \0 separate the strings "a" and "bc" both on input
  // and in print.
  const Case cases[] = {
      {{"/v", "Count", "/t", "REG_DWORD", "/d", "10"}, "    Count    REG_DWORD    0xa"},
      {{"/v", "Mask", "/t", "reg_dword", "/d", "0xFF"}, "    Mask    REG_DWORD    0xff"},
      {{"/v", "Big", "/t", "REG_QWORD", "/d", "0x100000000"},
       "    Big    REG_QWORD    0x100000000"},
      {{"/v", "Name", "/d", "some text"}, "    Name    REG_SZ    some text"},
      {{"/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%\\x"},
       "    Path    REG_EXPAND_SZ    %TEMP%\\x"},
      {{"/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0bc"}, "    List    REG_MULTI_SZ    a\\0bc"},
      {{"/v", "Blob", "/t", "REG_BINARY", "/d", "01ab00"}, "    Blob    REG_BINARY    01AB00"},
      {{"/ve", "/d", "dflt"}, "    (Default)    REG_SZ    dflt"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"add", "HKLM\\SOFTWARE\\Wendrel\\Test"};
    args.insert(args.end(), c.add.begin(), c.add.end());
    Ok(args);
  }
  // The key was added in mixed case and is found in lower case. The heading repeats the path as
  // typed, with the root's short name written out.
  std::string out = Ok({"query", "HKEY_LOCAL_MACHINE\\software\\wendrel\\test"});
  EXPECT_EQ(out.rfind("HKEY_LOCAL_MACHINE\\software\\wendrel\\test\n", 0), 0u) << out;
  // The newline is part of the search, so a longer value that merely starts with the expected text
  // does not match. The order of the values is left open here.
  for (const Case& c : cases)
    EXPECT_NE(out.find(c.line + "\n"), std::string::npos) << c.line;

  // Asked for as "count", the value is printed under its stored name "Count".
  std::string one = Ok({"query", "HKLM\\SOFTWARE\\Wendrel\\Test", "/v", "count"});
  EXPECT_EQ(one, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wendrel\\Test\n    Count    REG_DWORD    0xa\n\n");
}

TEST_F(RegCommandTest, QueryRecursive_PrintsEveryKeyBelow) {
  Ok({"add", "HKCU\\Software\\Tree\\A", "/v", "x", "/t", "REG_DWORD", "/d", "1"});
  Ok({"add", "HKCU\\Software\\Tree\\A\\Deep", "/v", "y", "/d", "z"});
  Ok({"add", "HKCU\\Software\\Tree\\B"});
  std::string flat = Ok({"query", "HKCU\\Software\\Tree"});
  // Without /s the direct subkeys appear as bare paths: x below A is not shown, nor is the key
  // Deep. Tree has no values of its own, so a blank line follows its heading at once.
  EXPECT_EQ(flat,
            "HKEY_CURRENT_USER\\Software\\Tree\n\n"
            "HKEY_CURRENT_USER\\Software\\Tree\\A\n"
            "HKEY_CURRENT_USER\\Software\\Tree\\B\n\n");
  std::string deep = Ok({"query", "HKCU\\Software\\Tree", "/s"});
  // The walk goes depth first: A, then Deep below it, and only then B. B was added without a value
  // and still gets its heading.
  EXPECT_EQ(deep,
            "HKEY_CURRENT_USER\\Software\\Tree\n\n"
            "HKEY_CURRENT_USER\\Software\\Tree\\A\n    x    REG_DWORD    0x1\n\n"
            "HKEY_CURRENT_USER\\Software\\Tree\\A\\Deep\n    y    REG_SZ    z\n\n"
            "HKEY_CURRENT_USER\\Software\\Tree\\B\n\n");
}

TEST_F(RegCommandTest, BadRequests_FailWithOneErrorLine) {
  Ok({"add", "HKLM\\SOFTWARE\\Exists", "/v", "v", "/d", "1"});
  // 4294967296 is 2^32, one more than a DWORD holds; "12abc" has a numeric start but a bad tail;
  // "abc" is an odd number of hex digits and so not whole bytes.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"query", "HKLM\\SOFTWARE\\Missing"},
      {"query", "HKLM\\SOFTWARE\\Exists", "/v", "missing"},
      {"query", "NOTAROOT\\SOFTWARE"},
      {"add", "HKLM\\SOFTWARE\\Exists", "/v", "v", "/d", "2"},  // exists, no /f
      {"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"},
      {"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_DWORD", "/d", "12abc"},
      {"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_BINARY", "/d", "abc"},
      {"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_FANCY"},
      {"delete", "HKLM\\SOFTWARE\\Exists"},  // no /f
      {"delete", "HKLM", "/f"},
      {"import", "/nonexistent/file.reg"},
  };
  for (const auto& args : cases)
    Fails(args);
  // None of the failed adds made its key.
  Key root, key;
  ASSERT_EQ(Key::OpenRoot(Root::LocalMachine, root), ERROR_SUCCESS);
  EXPECT_EQ(root.Open("SOFTWARE\\X", KEY_READ, key), ERROR_FILE_NOT_FOUND);
  // The second add gave "2" without /f, so a first byte of '1' shows that the old data was kept.
  EXPECT_EQ(ValuesOf("SOFTWARE\\Exists").at(0).data[0], '1');
}

TEST_F(RegCommandTest, Delete_RemovesValuesAndTrees) {
  Ok({"add", "HKLM\\SOFTWARE\\Del\\Sub", "/v", "a", "/d", "1"});
  Ok({"add", "HKLM\\SOFTWARE\\Del", "/v", "b", "/d", "2"});
  Ok({"add", "HKLM\\SOFTWARE\\Del", "/v", "c", "/d", "3"});
  Ok({"delete", "HKLM\\SOFTWARE\\Del", "/v", "b", "/f"});
  // Only c is left; the value a belongs to Sub and is not counted here.
  EXPECT_EQ(ValuesOf("SOFTWARE\\Del").size(), 1u);
  Ok({"delete", "HKLM\\SOFTWARE\\Del", "/va", "/f"});
  // /va empties the key but keeps it: ValuesOf also expects the open to succeed.
  EXPECT_EQ(ValuesOf("SOFTWARE\\Del").size(), 0u);
  // The key still has the subkey Sub, so this delete has to take a whole tree.
  Ok({"delete", "HKLM\\SOFTWARE\\Del", "/f"});
  Fails({"query", "HKLM\\SOFTWARE\\Del"});
}

TEST_F(RegCommandTest, ExportThenImport_RestoresEveryValue) {
  Key root, key, sub;
  ASSERT_EQ(Key::OpenRoot(Root::LocalMachine, root), ERROR_SUCCESS);
  ASSERT_EQ(root.Create("SOFTWARE\\Round", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  ASSERT_EQ(key.Create("Child \"quoted\"\\Grand", KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
  auto bytes = [](std::string_view text) { return std::vector<BYTE>(text.begin(), text.end()); };
  // The explicit lengths count the closing NUL: "default" is 7 characters and 8 bytes. The rows
  // also hold what a text form could easily lose: a string without its NUL, a two-byte DWORD, a
  // value with no data, an unknown type number, and 100 bytes of binary data.
  const std::vector<Value> values = {
      {"", REG_SZ, bytes(std::string_view("default", 8))},
      {"quote\"and\\slash", REG_SZ, bytes(std::string_view("C:\\dir \"x\"", 11))},
      {"lines", REG_SZ, bytes(std::string_view("one\r\ntwo", 9))},
      {"unterminated", REG_SZ, bytes("abc")},
      {"unicode \xC3\xBC", REG_SZ, bytes(std::string_view("\xE2\x82\xAC", 4))},
      {"expand", REG_EXPAND_SZ, bytes(std::string_view("%PATH%", 7))},
      {"multi", REG_MULTI_SZ, bytes(std::string_view("a\0bc\0\0", 6))},
      {"dword", REG_DWORD, {0x0A, 0, 0, 0}},
      {"short dword", REG_DWORD, {0x0A, 0}},
      {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"binary", REG_BINARY, std::vector<BYTE>(100, 0xAB)},
      {"none", REG_NONE, {}},
      {"odd type", 0x4242, {9}},
  };
  for (const Value& v : values)
    ASSERT_EQ(key.SetValue(v.name, v.type, v.data), ERROR_SUCCESS);
  ASSERT_EQ(sub.SetDword("leaf", 5), ERROR_SUCCESS);

  std::string file = File("round.reg");
  Ok({"export", "HKLM\\SOFTWARE\\Round", file});
  Fails({"export", "HKLM\\SOFTWARE\\Round", file});  // exists, no /y
  // Without this delete the old values would still be there, and the comparison below would pass
  // even if import did nothing.
  Ok({"delete", "HKLM\\SOFTWARE\\Round", "/f"});
  Ok({"import", file});

  std::vector<Value> back = ValuesOf("SOFTWARE\\Round");
  // This has to stop the test on a mismatch, since the loop indexes both lists. Comparing by index
  // also requires that the values come back in the order they were first set.
  ASSERT_EQ(back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(back[i].name, values[i].name);
    EXPECT_EQ(back[i].type, values[i].type) << values[i].name;
    EXPECT_EQ(back[i].data, values[i].data) << values[i].name;
  }
  EXPECT_EQ(ValuesOf("SOFTWARE\\Round\\Child \"quoted\"\\Grand").at(0).name, "leaf");
}

TEST_F(RegCommandTest, Import_ReadsUtf16AndDeletions_RejectsBadFilesWhole) {
  // The text sets "Gone" and then removes it with "=-", continues a hex list over a line end, and
  // makes the key Old only to delete it again. The bytes of hex(2) and hex(7) are UTF-16 with the
  // low byte first.
  std::u16string text =
      u"\uFEFFWindows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imp]\r\n"
      u"\"Name\"=\"\u00E9t\u00E9\"\r\n"
      u"\"Count\"=dword:0000000a\r\n"
      u"\"Gone\"=\"x\"\r\n"
      u"\"Gone\"=-\r\n"
      u"@=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\r\n"
      u"\"List\"=hex(7):61,00,00,00,62,00,\\\r\n  00,00,00,00\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imp\\Old]\r\n"
      u"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Imp\\Old]\r\n";
  std::string file = File("utf16.reg");
  {
    // The block closes the stream, so the text is on disk before the child process reads the file.
    std::ofstream out(file, std::ios::binary);
    for (char16_t c : text) {
      // Low byte first makes the file UTF-16LE: the leading U+FEFF becomes FF FE.
      out.put(static_cast<char>(c & 0xFF));
      out.put(static_cast<char>(c >> 8));
    }
  }
  Ok({"import", file});
  std::vector<Value> values = ValuesOf("SOFTWARE\\Imp");
  // Name, Count, the default value and List, in the order of the file; Gone has been removed.
  ASSERT_EQ(values.size(), 4u);
  // Strings are stored as UTF-8 with a NUL: U+00E9 becomes C3 A9, so the three characters take six
  // bytes with the terminator.
  EXPECT_EQ(values[0].data, (std::vector<BYTE>{0xC3, 0xA9, 't', 0xC3, 0xA9, 0}));
  EXPECT_EQ(values[1].data, (std::vector<BYTE>{10, 0, 0, 0}));
  EXPECT_EQ(values[2].name, "");
  EXPECT_EQ(values[2].type, REG_EXPAND_SZ);
  // The 14 bytes of UTF-16 in the file become 7 stored bytes.
  EXPECT_EQ(values[2].data, (std::vector<BYTE>{'%', 'T', 'E', 'M', 'P', '%', 0}));
  EXPECT_EQ(values[3].data, (std::vector<BYTE>{'a', 0, 'b', 0, 0}));
  Fails({"query", "HKLM\\SOFTWARE\\Imp\\Old"});

  // A file with a bad line changes nothing, not even the keys before the bad line.
  std::string bad = File("bad.reg");
  {
    std::ofstream out(bad, std::ios::binary);
    out << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n"
           "\"ok\"=dword:1\n\"broken\"=dword:xyz\n";
  }
  ChildResult result = Reg({"import", bad});
  EXPECT_EQ(result.exit_code, 1);
  // The count starts at 1 and includes the blank line: heading 1, blank 2, key 3, "ok" 4, "broken"
  // 5.
  EXPECT_NE(result.err.find("line 5"), std::string::npos) << result.err;
  Fails({"query", "HKLM\\SOFTWARE\\New"});
  std::string not_reg = File("plain.txt");
  std::ofstream(not_reg) << "hello\n";
  Fails({"import", not_reg});
}

// A continued line that ends up empty: each file fails with one error line and changes nothing.
TEST_F(RegCommandTest, Import_LinesContinuedIntoNothing_AreRefused) {
  // The lone backslash joins with an empty line in the first two files, the second with CRLF line
  // ends; in the third it joins with another backslash, after which the file ends.
  const char* const files[] = {
      "REGEDIT4\n\\\n\n",
      "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Cut]\r\n\\\r\n\r\n",
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Cut]\n\\\n\\\n",
  };
  for (const char* text : files) {
    std::string file = File("cut.reg");
    // The temporary stream closes at the end of the statement, before reg runs. Binary mode keeps
    // the line ends as written, and trunc clears the previous round's text.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    Fails({"import", file});
    Fails({"query", "HKLM\\SOFTWARE\\Cut"});
  }
}

TEST_F(RegCommandTest, Switches_AreHonouredOrRefused_NeverIgnored) {
  Ok({"add", "HKLM\\SOFTWARE\\Sw", "/v", "A", "/d", "text"});
  Ok({"add", "HKLM\\SOFTWARE\\Sw", "/v", "B", "/t", "REG_DWORD", "/d", "2"});
  Ok({"add", "HKLM\\SOFTWARE\\Sw\\Sub", "/v", "C", "/t", "REG_DWORD", "/d", "3"});

  // With /t the value A is filtered out, and the subkey Sub is not listed either, unlike in a
  // plain query.
  EXPECT_EQ(Ok({"query", "HKLM\\SOFTWARE\\Sw", "/t", "REG_DWORD"}),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Sw\n    B    REG_DWORD    0x2\n\n");
  EXPECT_EQ(Ok({"query", "HKLM\\SOFTWARE\\Sw", "/t", "REG_DWORD", "/s"}),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Sw\n    B    REG_DWORD    0x2\n\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Sw\\Sub\n    C    REG_DWORD    0x3\n\n");

  // Switches a command does not take, and combinations that contradict each other.
  const std::vector<std::vector<std::string>> refused = {
      {"delete", "HKLM\\SOFTWARE\\Sw", "/v", "A", "/va", "/f"},
      {"delete", "HKLM\\SOFTWARE\\Sw", "/t", "REG_SZ", "/f"},
      {"query", "HKLM\\SOFTWARE\\Sw", "/f"},
      {"query", "HKLM\\SOFTWARE\\Sw", "/d", "x"},
      {"query", "HKLM\\SOFTWARE\\Sw", "/t", "REG_FANCY"},
      {"add", "HKLM\\SOFTWARE\\Sw", "/v", "D", "/va"},
      {"export", "HKLM\\SOFTWARE\\Sw", File("x.reg"), "/f"},
      {"import", File("x.reg"), "/y"},
  };
  for (const auto& args : refused)
    Fails(args);
  // A and B are both still there, so the refused deletes removed nothing and the refused add left
  // no D.
  EXPECT_EQ(ValuesOf("SOFTWARE\\Sw").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(File("x.reg")));
}

TEST_F(RegCommandTest, Help_ForTheToolAndEachCommand_ExitsZero) {
  EXPECT_NE(Ok({"/?"}).find("reg query KEY"), std::string::npos);
  // Each text is a piece of that command's own help. "DELETE" also shows that command names may be
  // in upper case.
  const std::pair<std::string, std::string> commands[] = {{"query", "/t TYPE"},
                                                          {"add", "/s C"},
                                                          {"DELETE", "/va"},
                                                          {"export", "/y"},
                                                          {"import", "all of it or nothing"}};
  for (const auto& [command, text] : commands) {
    std::string out = Ok({command, "/?"});
    EXPECT_NE(out.find(text), std::string::npos) << command << ": " << out;
    // Help wins over the other arguments: with a key in front, and with "-?" in place of "/?", the
    // output is the same and the command is not carried out.
    EXPECT_EQ(out, Ok({command, "HKLM\\SOFTWARE\\Anything", "-?"})) << command;
  }
}

}  // namespace
