// CCRegistryKey and the free registry functions against the real registry of a temporary machine
// root: result codes, buffer rules, value types and the held key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cclib/CCRegistryKey.h"
#include "platform/registry.h"
#include "platform/testing.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Norvane\\CCRegistryKeyTest";
// An array rather than a pointer, so that sizeof takes in the terminator and one memcpy restores
// the complete string before each case.
constexpr char kUntouched[] = "untouched-buffer";

class CCRegistryKeyTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    Set(key, "Sz", REG_SZ, "hello", 6);
    Set(key, "Expand", REG_EXPAND_SZ, "%TEMP%", 7);
    // The four letters are stored without a terminator. Code that reads this value has to add one
    // itself, and so needs 5 bytes of room for 4 bytes of data.
    Set(key, "Unterminated", REG_SZ, "abcd", 4);
    DWORD dword = 42;
    Set(key, "Dword", REG_DWORD, &dword, sizeof dword);
    ULONGLONG qword = 7;
    Set(key, "Qword", REG_QWORD, &qword, sizeof qword);
    // 2 bytes are fewer than a DWORD holds, 4 bytes are just as many. A refusal of Binary4
    // therefore comes from its type and not from its size.
    Set(key, "Binary2", REG_BINARY, "\x01\x02", 2);
    Set(key, "Binary4", REG_BINARY, "\x01\x02\x03\x04", 4);
    RegCloseKey(key);
  }

  // An ASSERT in a helper leaves just the helper, not SetUp. After a failed write the remaining
  // values are still written, and googletest then skips the test body.
  static void Set(HKEY key, const char* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }
};

TEST_F(CCRegistryKeyTest, QueryString_Buffer_ResultsAndContents) {
  struct Case {
    const char* name;
    DWORD size;
    LONG result;
    const char* text;  // null: the buffer is left as it was
  };
  // The size is in bytes and must cover the terminator: "hello" fits into 6 and gives
  // ERROR_MORE_DATA at 5. For "Unterminated" the added terminator raises the need from 4 to 5. A
  // result of 1 stands for a value whose type is not REG_SZ; REG_EXPAND_SZ is refused in the same
  // way as a number.
  const Case cases[] = {
      {"Sz", 64, ERROR_SUCCESS, "hello"},
      {"Sz", 6, ERROR_SUCCESS, "hello"},
      {"Sz", 5, ERROR_MORE_DATA, nullptr},
      {"Expand", 64, 1, nullptr},
      {"Dword", 64, 1, nullptr},
      {"Missing", 64, ERROR_FILE_NOT_FOUND, nullptr},
      {"Unterminated", 5, ERROR_SUCCESS, "abcd"},
      {"Unterminated", 4, ERROR_MORE_DATA, nullptr},
  };
  CCRegistryKey key(HKEY_LOCAL_MACHINE, kKey, KEY_READ);
  ASSERT_TRUE(key.IsOpen());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.size));
    char buffer[sizeof kUntouched];
    std::memcpy(buffer, kUntouched, sizeof kUntouched);
    EXPECT_EQ(key.QueryString(c.name, buffer, c.size), c.result);
    EXPECT_STREQ(buffer, c.text != nullptr ? c.text : kUntouched);
  }
}

TEST_F(CCRegistryKeyTest, QueryString_Object_ResultsAndContents) {
  struct Case {
    const char* name;
    LONG result;
    const char* text;
  };
  const Case cases[] = {
      {"Sz", ERROR_SUCCESS, "hello"},
      {"Unterminated", ERROR_SUCCESS, "abcd"},
      {"Expand", 1, ""},
      {"Missing", ERROR_FILE_NOT_FOUND, ""},
  };
  CCRegistryKey key(HKEY_LOCAL_MACHINE, kKey, KEY_READ);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with text so that a failure is seen to empty the string. The buffer form differs: it
    // leaves its target as it was.
    std::string value = "old";
    EXPECT_EQ(key.QueryString(c.name, value), c.result);
    EXPECT_EQ(value, c.text);
  }
}

TEST_F(CCRegistryKeyTest, QueryDword_ResultsAndValue) {
  struct Case {
    const char* name;
    LONG result;
    DWORD value;  // 99: left as it was
  };
  // Size is judged before type: the 8 bytes of "Qword" and the 6 of "Sz" exceed the 4 of a DWORD
  // and give ERROR_MORE_DATA. The binary values fit, so their type decides and the result is 1.
  const Case cases[] = {
      {"Dword", ERROR_SUCCESS, 42}, {"Qword", ERROR_MORE_DATA, 99},
      {"Sz", ERROR_MORE_DATA, 99},  {"Binary2", 1, 99},
      {"Binary4", 1, 99},           {"Missing", ERROR_FILE_NOT_FOUND, 99},
  };
  CCRegistryKey key(HKEY_LOCAL_MACHINE, kKey, KEY_READ);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD value = 99;
    EXPECT_EQ(key.QueryDword(c.name, &value), c.result);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(CCRegistryKeyTest, OpenAndClose_HeldKeyRules) {
  // -1 is not an expected code, so the check fails if the constructor stores no result.
  LONG result = -1;
  CCRegistryKey missing(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Nothing", KEY_READ, &result);
  EXPECT_EQ(result, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(missing.GetHandle(), CC_NO_KEY);

  CCRegistryKey no_parent(CC_NO_KEY, kKey, KEY_READ, &result);
  EXPECT_EQ(result, ERROR_INVALID_HANDLE);
  EXPECT_FALSE(no_parent.IsOpen());

  CCRegistryKey key;
  EXPECT_FALSE(key.IsOpen());
  EXPECT_EQ(key.Close(), ERROR_SUCCESS);  // nothing held: nothing done
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ), ERROR_SUCCESS);
  EXPECT_TRUE(key.IsOpen());
  // A parent of "no key" releases the key held before and leaves the object closed.
  EXPECT_EQ(key.Open(CC_NO_KEY, kKey, KEY_READ), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(key.IsOpen());
  // Open reports this missing key as ERROR_INVALID_HANDLE, while the constructor above reported
  // the same path as ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Nothing", KEY_READ),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(key.Close(), ERROR_SUCCESS);
  EXPECT_FALSE(key.IsOpen());
  char buffer[8];
  DWORD value = 0;
  EXPECT_EQ(key.QueryString("Sz", buffer, sizeof buffer), ERROR_INVALID_HANDLE);
  EXPECT_EQ(key.QueryDword("Dword", &value), ERROR_INVALID_HANDLE);
}

// Callers let a key go without Close (a key read once in a function, one replaced by another):
// without the holder's own release each would stay open in the process for good.
TEST_F(CCRegistryKeyTest, HeldKeyLetGoWithoutClose_IsReleased) {
  DWORD value = 0;
  HKEY dropped = nullptr;
  {
    CCRegistryKey key(HKEY_LOCAL_MACHINE, kKey, KEY_READ);
    ASSERT_TRUE(key.IsOpen());
    dropped = key.GetHandle();
    // The read has to work while the key is held. Otherwise the ERROR_INVALID_HANDLE after the
    // scope could come from a handle that was bad from the start.
    ASSERT_EQ(RegKeyQueryDword(dropped, "Dword", &value), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegKeyQueryDword(dropped, "Dword", &value), ERROR_INVALID_HANDLE);

  CCRegistryKey key(HKEY_LOCAL_MACHINE, kKey, KEY_READ);
  const HKEY replaced = key.GetHandle();
  // The right side opens its key while the old one is still held, so the two handles must differ.
  // The assignment has to close the old key and take over the new one; the last query would fail
  // if the temporary's destructor closed the key it had handed on.
  key = CCRegistryKey(HKEY_LOCAL_MACHINE, kKey, KEY_READ);
  ASSERT_TRUE(key.IsOpen());
  EXPECT_NE(key.GetHandle(), replaced);
  EXPECT_EQ(RegKeyQueryDword(replaced, "Dword", &value), ERROR_INVALID_HANDLE);
  EXPECT_EQ(key.QueryDword("Dword", &value), ERROR_SUCCESS);
}

TEST_F(CCRegistryKeyTest, FreeFunctions_WriteReadAndDelete) {
  EXPECT_EQ(RegKeyOpen(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Nothing", KEY_READ), CC_NO_KEY);
  EXPECT_EQ(RegKeyOpen(CC_NO_KEY, kKey, KEY_READ), CC_NO_KEY);
  EXPECT_EQ(RegKeyClose(CC_NO_KEY), ERROR_INVALID_HANDLE);

  HKEY key = RegKeyOpen(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS);
  ASSERT_NE(key, CC_NO_KEY);
  EXPECT_EQ(RegKeySetExpandString(key, "Path", "%WINDIR%\\x"), ERROR_SUCCESS);
  EXPECT_EQ(RegKeySetDword(key, "Count", 17), ERROR_SUCCESS);

  // Read back through the system call, so that the stored type and size are checked apart from the
  // library's own readers. With a null data pointer the call delivers just these two.
  DWORD type = 0;
  DWORD size = 0;
  ASSERT_EQ(RegQueryValueExA(key, "Path", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(size, std::strlen("%WINDIR%\\x") + 1);
  ASSERT_EQ(RegQueryValueExA(key, "Count", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);

  struct StringCase {
    const char* name;
    DWORD size;
    LONG result;
    const char* text;
  };
  // Unlike QueryString of the class, the free function accepts REG_EXPAND_SZ and returns the text
  // unexpanded. The rule for room is the same: "abcd" without a stored terminator needs 5 bytes.
  const StringCase strings[] = {
      {"Path", 64, ERROR_SUCCESS, "%WINDIR%\\x"},  // whatever the type
      {"Unterminated", 5, ERROR_SUCCESS, "abcd"},
      {"Unterminated", 4, ERROR_MORE_DATA, nullptr},
      {"Sz", 3, ERROR_MORE_DATA, nullptr},
  };
  for (const StringCase& c : strings) {
    SCOPED_TRACE(c.name);
    char buffer[64] = {};
    DWORD in_out = c.size;
    EXPECT_EQ(RegKeyQueryString(key, c.name, buffer, &in_out), c.result);
    if (c.text != nullptr) {
      EXPECT_STREQ(buffer, c.text);
    }
  }

  struct DwordCase {
    const char* name;
    LONG result;
    DWORD value;
  };
  // The size alone decides here: the bytes 01 02 03 04 are read lowest first and give 0x04030201,
  // while the 8 bytes of "Qword" do not fit and leave 99 in place.
  const DwordCase dwords[] = {
      {"Count", ERROR_SUCCESS, 17},
      {"Binary4", ERROR_SUCCESS, 0x04030201},  // whatever the type
      {"Qword", ERROR_MORE_DATA, 99},
      {"Missing", ERROR_FILE_NOT_FOUND, 99},
  };
  for (const DwordCase& c : dwords) {
    SCOPED_TRACE(c.name);
    DWORD value = 99;
    EXPECT_EQ(RegKeyQueryDword(key, c.name, &value), c.result);
    EXPECT_EQ(value, c.value);
  }

  EXPECT_EQ(RegKeyDeleteValue(key, "Count"), ERROR_SUCCESS);
  DWORD value = 0;
  EXPECT_EQ(RegKeyQueryDword(key, "Count", &value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegKeyClose(key), ERROR_SUCCESS);

  // What was written is there for a new key.
  CCRegistryKey again(HKEY_LOCAL_MACHINE, kKey, KEY_READ);
  char buffer[64];
  EXPECT_EQ(again.QueryString("Path", buffer, sizeof buffer), 1);  // REG_EXPAND_SZ
}

}  // namespace
