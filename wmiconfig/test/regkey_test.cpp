// The utility's registry key class against a real registry in the test's machine root.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/registry.h"
#include "platform/testing.h"
#include "wmiconfig/RegKey.h"

namespace {

using qantel::CCRegKey;

// Each test starts with kBase already present. Exists looks a path up through a separate CCRegKey,
// so its answer doesn't depend on the state of the object under test.
class RegKeyTest : public platform::testing::MachineRootTest {
 protected:
  // A fresh key below HKLM\SOFTWARE\QRegTest, given as a full path.
  static constexpr const char* kBase = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QRegTest";
  void SetUp() override {
    CCRegKey base(kBase, CCRegKey::kDefaultRights);
    // A fatal failure here makes gtest skip the test body, so no test runs without its base key.
    ASSERT_TRUE(base.Create(nullptr, nullptr, 0, CCRegKey::kDefaultRights, nullptr));
  }
  // False means only that the key couldn't be opened for reading. A missing key is one cause,
  // denied access another.
  static bool Exists(const std::string& path) {
    CCRegKey key(path.c_str(), KEY_READ);
    return key.Open(KEY_READ);
  }
};

TEST_F(RegKeyTest, PathSplit_FindsTheRootWithoutCase) {
  CCRegKey key("hkey_local_machine\\Software\\X", KEY_READ);
  EXPECT_EQ(key.parent(), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(key.name(), "Software\\X");
  CCRegKey bare("HKEY_USERS", KEY_READ);
  EXPECT_EQ(bare.parent(), HKEY_USERS);
  EXPECT_EQ(bare.name(), "");
  // The root must match the whole first path component. HKEY_USERSX merely begins with a root
  // name, so parent() stays null and Open fails.
  CCRegKey longer("HKEY_USERSX\\Y", KEY_READ);
  EXPECT_EQ(longer.parent(), nullptr);
  EXPECT_FALSE(longer.Open(KEY_READ));
}

TEST_F(RegKeyTest, TypedValues_CheckTypeAndForm) {
  CCRegKey key(kBase, CCRegKey::kDefaultRights);
  // Not opened: each operation opens on demand and closes again.
  ASSERT_TRUE(key.ValueSet("dword", REG_DWORD, reinterpret_cast<const BYTE*>("\x05\0\0\0"), 4));
  EXPECT_EQ(key.handle(), nullptr);
  // The literal's implicit terminator is the list's closing null: a, 0, b, c, 0, 0 makes the 6
  // bytes checked below.
  ASSERT_TRUE(key.ValueSetMultiString("multi", "a\0bc\0"));
  // Three bytes are a, b and one null, so the list terminator is missing. The raw setter accepts
  // this, and the typed read below must reject it.
  ASSERT_TRUE(key.ValueSet("single", REG_MULTI_SZ, reinterpret_cast<const BYTE*>("ab"), 3));
  ASSERT_TRUE(key.ValueSetString("text", "hello"));
  GUID guid{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_TRUE(key.ValueSetGuid("guid", guid));

  DWORD number = 0;
  EXPECT_TRUE(key.ValueGetDword("dword", number));
  EXPECT_EQ(number, 5u);
  char buffer[64];
  DWORD size = sizeof buffer;
  EXPECT_FALSE(key.ValueGetString("dword", buffer, &size));
  EXPECT_EQ(key.lastError(), ERROR_INVALID_DATA);
  // The size is both input capacity and output length, so it is reset before each read.
  size = sizeof buffer;
  ASSERT_TRUE(key.ValueGetMultiString("multi", buffer, &size));
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::memcmp(buffer, "a\0bc\0\0", 6), 0);
  size = sizeof buffer;
  EXPECT_FALSE(key.ValueGetMultiString("single", buffer, &size));
  EXPECT_EQ(key.lastError(), ERROR_INVALID_DATA);
  size = 1;
  EXPECT_FALSE(key.ValueGetMultiString("multi", buffer, &size));
  EXPECT_EQ(key.lastError(), ERROR_INSUFFICIENT_BUFFER);
  GUID back{};
  ASSERT_TRUE(key.ValueGetGuid("guid", back));
  EXPECT_EQ(std::memcmp(&back, &guid, sizeof guid), 0);
  EXPECT_FALSE(key.ValueGetGuid("text", back));

  qantel::CCRegKeyValue record;
  ASSERT_TRUE(key.ValueRecordGet(record, "text"));
  EXPECT_STREQ(record.GetString(), "hello");
  EXPECT_EQ(record.GetDword(), static_cast<DWORD>(-1));
  std::vector<std::string> names;
  for (DWORD i = 0; key.ValueRecordEnum(record, i); ++i)
    names.push_back(record.name());
  // dword, multi, single, text and guid: the failed reads above added or removed nothing.
  EXPECT_EQ(names.size(), 5u);
  EXPECT_TRUE(key.ValueDelete("text"));
  EXPECT_FALSE(key.ValueRecordGet(record, "text"));
  EXPECT_EQ(key.lastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegKeyTest, Rights_AnOpenKeyIsNotWidened) {
  CCRegKey key(kBase, CCRegKey::kDefaultRights);
  ASSERT_TRUE(key.Open(KEY_READ));
  // The constructor rights would allow writing, but the handle already open has KEY_READ only. The
  // write must fail on that handle, not reopen the key with more rights.
  EXPECT_FALSE(key.ValueSetString("x", "y"));
  EXPECT_NE(key.handle(), nullptr);  // still open
  CCRegKey narrow(kBase, KEY_READ);
  EXPECT_FALSE(narrow.ValueSetString("x", "y"));
  // The key opened on demand must not stay open when the write fails.
  EXPECT_EQ(narrow.handle(), nullptr);
}

TEST_F(RegKeyTest, SubKeys_CreateCountAndDeleteTrees) {
  CCRegKey base(kBase, CCRegKey::kDefaultRights);
  for (const char* top : {"A", "B", "C"}) {
    CCRegKey* child =
        base.SubKeyCreate(top, nullptr, 0, CCRegKey::kDefaultRights, nullptr, nullptr);
    // Checked before child is dereferenced in the inner loop.
    ASSERT_EQ(base.lastError(), 0) << top;
    for (const char* sub : {"x", "y"}) {
      child->SubKeyCreate(sub, nullptr, 0, CCRegKey::kDefaultRights, nullptr, nullptr);
      ASSERT_EQ(child->lastError(), 0);
    }
  }
  DWORD count = 0;
  ASSERT_TRUE(base.SubKeyCountGet(count));
  // Only direct children count: A, B and C, not the six keys below them.
  EXPECT_EQ(count, 3u);
  // A key named below a duplicated parent handle opens again and again.
  ASSERT_TRUE(base.Open(CCRegKey::kDefaultRights));
  CCRegKey below(base.handle(), "A");
  EXPECT_TRUE(below.Open(KEY_READ));
  EXPECT_TRUE(below.Close());
  EXPECT_TRUE(below.Open(KEY_READ));
  below.Close();

  // A still holds x and y, so the delete has to take the subkeys too, while its sibling B keeps
  // its own.
  EXPECT_TRUE(base.SubKeyTreeDelete("A"));
  EXPECT_FALSE(Exists(std::string(kBase) + "\\A"));
  EXPECT_TRUE(Exists(std::string(kBase) + "\\B\\x"));
  base.Close();
  CCRegKey whole(kBase, CCRegKey::kDefaultRights);
  EXPECT_TRUE(whole.KeyTreeDelete());
  EXPECT_FALSE(Exists(kBase));
}

}  // namespace
