// Message texts of the error-log entries from "ERRMSG.INI", the entry times and the product's
// folders.
#include <gtest/gtest.h>

#include <string>

#include "keelwatch/Wire.h"
#include "platform/environment.h"
#include "quenzo/CErrMsgFile.h"
#include "testprog/testing/ProgramTesting.h"

namespace {

using quenzo::CErrMsgFile;
using testprog::testing::WriteFile;

// Builds raw log entries and checks the texts CErrMsgFile makes of them: from templates, from the
// bytes of a text entry, or in an ERROR form when there is no template. The first two arguments
// share one word as 16-bit halves and each further one fills a word, in the order in which %1, %2
// and %3 refer to them. The last tests cover entry times and the data root.
std::string Entry(unsigned code, int level, std::vector<std::uint32_t> args) {
  keelwatch::LogEntry entry;
  entry.code = static_cast<std::uint16_t>(code);
  entry.level = static_cast<std::uint8_t>(level);
  entry.time = 0;
  if (!args.empty()) {
    std::string words(4, '\0');
    keelwatch::SipHeader::Put16(words, 0, args[0]);
    // A single argument still fills a whole word, so the entry then has a second argument of 0.
    keelwatch::SipHeader::Put16(words, 2, args.size() > 1 ? args[1] : 0);
    for (std::size_t i = 2; i < args.size(); ++i) {
      std::string word(4, '\0');
      keelwatch::SipHeader::Put32(word, 0, args[i]);
      words += word;
    }
    entry.arguments = words;
  }
  return entry.Bytes();
}

const unsigned char* Bytes(const std::string& entry) {
  // The pointer carries no length and refers to the string's own memory, so the string must be a
  // variable that lives through the call.
  return reinterpret_cast<const unsigned char*>(entry.data());
}

class MessagesTest : public testprog::testing::ProgramTest {
 protected:
  CErrMsgFile File(const std::string& text) {
    const auto path = machine_root() / "ERRMSG.INI";
    WriteFile(path, text);
    return CErrMsgFile::FromPath(path.string());
  }
};

TEST_F(MessagesTest, Templates_TableOfCases) {
  CErrMsgFile file = File(
      "[0400]\nmessage=Fan %1 at 0x%2, code %3\n"
      "[0401]\nmessage=Full %% at %1, %x and 0%1 stay\n"
      "[0402]\nmessage=Fan %1, missing %7 and %0\n"
      "[0403]\nmessage=%1%2 0X%3 %3\n");
  struct Case {
    unsigned code;
    std::vector<std::uint32_t> args;
    bool prefix;
    const char* text;
  };
  // A reference after 0x or 0X is written in hex, so 255 gives FF and 171 gives AB, while the same
  // %3 elsewhere gives 171. %% becomes one percent sign, and %1 directly after a plain 0 stays as
  // written. Code 0404 has no template, and its arguments are listed in hex.
  const Case cases[] = {
      {0x0400, {3, 255, 1024}, false, "Fan 3 at 0xFF, code 1024"},
      {0x0400, {3, 255, 1024}, true, "[0400] Fan 3 at 0xFF, code 1024"},
      {0x0401, {7, 0}, false, "Full % at 7, %x and 0%1 stay"},
      // References beyond the entry's arguments are left as written.
      {0x0402, {5, 0}, false, "Fan 5, missing %7 and %0"},
      {0x0403, {1, 2, 171}, false, "12 0XAB 171"},
      {0x0404, {1, 0, 5}, false, "ERROR 0404 (0x1, 0x0, 0x5)"},
      {0x0404, {}, true, "[0404] ERROR 0404 ()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string entry = Entry(c.code, 2, c.args);
    EXPECT_EQ(file.GetMessage(Bytes(entry), c.prefix), c.text);
  }
}

TEST_F(MessagesTest, TextEntry_EndsAtItsFirstZeroOrItsEnd) {
  CErrMsgFile file = File("");
  keelwatch::LogEntry entry;
  entry.code = 0x3F00;
  entry.level = 3;
  // Eight bytes are the seven written characters and the literal's own final zero, which makes two
  // full words.
  entry.arguments = std::string("Disk\0XY", 8);
  std::string bytes = entry.Bytes();
  EXPECT_EQ(file.GetMessage(Bytes(bytes), true), "[3F00] Disk");
  entry.arguments = "ABCDEFGH";  // no terminator: the argument bytes end the text
  // The extra bytes lie behind the entry. They would show up in the text if reading went past its
  // two argument words.
  bytes = entry.Bytes() + "ZZZZ";
  EXPECT_EQ(file.GetMessage(Bytes(bytes), false), "ABCDEFGH");
}

TEST_F(MessagesTest, MissingFile_GivesTheErrorForm) {
  CErrMsgFile file = CErrMsgFile::FromPath((machine_root() / "none.ini").string());
  EXPECT_FALSE(file.Available());
  std::string entry = Entry(0x0401, 1, {1, 0, 5});
  EXPECT_EQ(file.GetMessage(Bytes(entry), false), "ERROR 0401 (0x1, 0x0, 0x5)");
}

TEST_F(MessagesTest, EntryTime_TableOfCases) {
  EXPECT_EQ(CErrMsgFile::FormatEntryTime(0, " <no date/no time> "), " <no date/no time> ");
  // This is the first value that no longer fits a signed 32-bit time, and it is treated like a
  // missing time.
  EXPECT_EQ(CErrMsgFile::FormatEntryTime(0x80000000u, "-"), "-");
  // The expected text is the time in UTC.
  EXPECT_EQ(CErrMsgFile::FormatEntryTime(1700000000, "-"), "14.11.2023 22:13:20");
}

TEST_F(MessagesTest, DataRoot_DefaultsToTheTemporaryFolderWithoutItsSlash) {
  const std::string temp = (machine_root() / "tmp").string();
  std::filesystem::create_directories(temp);
  ::setenv("TMPDIR", (temp + "/").c_str(), 1);
  // Created after TMPDIR is set, so the folder is found whether it is looked up now or in the
  // call.
  quenzo::CKeelwatchPaths paths;
  EXPECT_EQ(paths.GetDataRoot(), temp);
  EXPECT_EQ(paths.GetProductKey(), keelwatch::kProductKey);
  // A data file that is not registered gives an empty path.
  EXPECT_EQ(paths.GetDataFile("FileErrMsg"), "");
  ::unsetenv("TMPDIR");
}

}  // namespace
