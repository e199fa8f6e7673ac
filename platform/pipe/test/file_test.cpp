// Plain files through CreateFile, ReadFile, WriteFile and the file pointer.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/pipe.h"
#include "platform/testing.h"

namespace {

// Drives plain files through the Win32 calls and compares the results with what the host file
// system shows. Files are made below the fixture's machine root. Besides return values the tests
// check the last error, since some successful opens report through it as well.
class FileTest : public platform::testing::MachineRootTest {
 protected:
  std::string File(const std::string& name) const { return (machine_root() / name).string(); }
};

TEST_F(FileTest, Dispositions) {
  struct Case {
    DWORD disposition;
    bool exists_before;
    bool opens;
    DWORD error;  // the last error after the call
    std::string content_after;
  } cases[] = {
      {CREATE_NEW, false, true, 0, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, 0, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
      {OPEN_EXISTING, true, true, 0, "old"},
      {OPEN_ALWAYS, false, true, 0, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
      {TRUNCATE_EXISTING, true, true, 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh name for each row, so no case sees a file left by an earlier one.
    std::string path = File("f" + std::to_string(n++));
    if (c.exists_before)
      std::ofstream(path) << "old";
    // A value no row expects; the rows with error 0 thus prove that a successful open clears the
    // last error.
    SetLastError(12345);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << c.disposition << " " << c.exists_before;
    EXPECT_EQ(GetLastError(), c.error) << c.disposition << " " << c.exists_before;
    if (file != INVALID_HANDLE_VALUE)
      CloseHandle(file);
    // A missing file also reads as empty, so the rows that must not create one check this only
    // through the failed open.
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, c.content_after) << c.disposition << " " << c.exists_before;
  }

  // The machine root is a folder, which cannot be opened as a plain file even for reading.
  EXPECT_EQ(
      CreateFileA(machine_root().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The missing write access is found before the file is looked up, so "x" need not exist.
  EXPECT_EQ(CreateFileA(File("x").c_str(), GENERIC_READ, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(
      CreateFileA("\\\\server\\share\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  // Folders written with backslashes reach the host folder.
  std::filesystem::create_directories(machine_root() / "Logfiles");
  // Mixes the host's slashes with backslashes on purpose.
  std::string windows_path = machine_root().string() + "\\Logfiles\\Error.log";
  HANDLE file = CreateFileA(windows_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(std::filesystem::exists(machine_root() / "Logfiles" / "Error.log"));

  DWORD moved = 0;
  ASSERT_TRUE(WriteFile(file, "hello world", 11, &moved, nullptr));
  EXPECT_EQ(moved, 11u);
  // Starts at 7 to show that the call really stores the zero high half.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(file, &high), 11u);
  EXPECT_EQ(high, 0u);
  // The write left the pointer at 11; from 6 the read gets the last five characters.
  EXPECT_EQ(SetFilePointer(file, 6, nullptr, FILE_BEGIN), 6u);
  char buffer[16];
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &moved, nullptr));
  EXPECT_EQ(std::string(buffer, moved), "world");
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &moved, nullptr));
  EXPECT_EQ(moved, 0u);  // at the end: success with nothing
  // 11 - 6 = 5, and SetEndOfFile then cuts the file there, leaving "hello".
  EXPECT_EQ(SetFilePointer(file, -6, nullptr, FILE_END), 5u);
  ASSERT_TRUE(SetEndOfFile(file));
  EXPECT_EQ(GetFileSize(file, nullptr), 5u);
  // Ten before the start is a negative position, which must fail.
  EXPECT_EQ(SetFilePointer(file, -10, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_TRUE(FlushFileBuffers(file));
  CloseHandle(file);

  HANDLE reader =
      CreateFileA(windows_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // FileObject refuses this from its own writable flag, before any system call.
  EXPECT_FALSE(WriteFile(reader, "x", 1, &moved, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);

  EXPECT_FALSE(ReadFile(nullptr, buffer, 1, &moved, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
