// The registry against a real database in each test's own machine root: result codes, buffer
// rules, names, types, enumeration, deletion and concurrent writers.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/testing.h"

namespace {

using platform::registry::Key;
using platform::registry::Root;
using platform::registry::Value;

// Closes a handle at the end of a scope.
class ScopedKey {
 public:
  ScopedKey() = default;
  explicit ScopedKey(HKEY key) : key_(key) {}
  // A copy would hold the same handle and close it a second time, and that close would fail or hit
  // whatever key had since been given the number.
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  ~ScopedKey() {
    // Null means that no key was ever opened here, as when a test ends before the call that fills
    // out().
    if (key_ != nullptr)
      RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  // Gives an open or create call the place to put its handle. A handle already held is overwritten
  // without being closed, so use it on an empty ScopedKey.
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// Copies exactly the length of the view, so the caller decides whether the ending NUL is stored:
// Bytes("abc") gives 3 bytes, while Bytes(std::string_view("hello", 6)) gives 6, the NUL among
// them.
std::vector<BYTE> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}
// Keeps the byte order of the machine, the form in which the tests also read a DWORD back; 7
// becomes 07 00 00 00 on a little-endian one.
std::vector<BYTE> DwordBytes(DWORD value) {
  std::vector<BYTE> out(4);
  std::memcpy(out.data(), &value, 4);
  return out;
}

class RegistryTest : public platform::testing::MachineRootTest {
 protected:
  // Opens key_ with full access before each test. Several tests list or count what lies directly
  // below this key, so anything added here would also turn up in their expected results.
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Test", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key_.out(), nullptr),
              ERROR_SUCCESS);
  }

  // A failed assertion here leaves this helper but not the test that called it, which goes on with
  // the value unset. For empty data the pointer may be null, with a size of 0.
  void Set(HKEY key, const char* name, DWORD type, const std::vector<BYTE>& data) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }

  // The path may have several parts, and missing keys on the way are made too. The caller owns the
  // handle returned. EXPECT is used because ASSERT cannot stand in a function that returns a
  // value.
  HKEY Create(HKEY parent, const char* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }

  // Counts the index up until the call reports the end. Any other error fails the test but also
  // ends the loop, so the names found so far are returned and it cannot spin on a failing handle.
  std::vector<std::string> SubKeys(HKEY key) {
    std::vector<std::string> names;
    char name[256];
    for (DWORD i = 0;; ++i) {
      // Set again in each round, because the call takes the capacity in it and leaves the length
      // of the name there, without the NUL. Kept from the round before, it would shrink the buffer
      // to the last name's length.
      DWORD size = sizeof(name);
      LONG rc = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) {
        EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
        return names;
      }
      names.emplace_back(name, size);
    }
  }

  // Works as SubKeys does, on the values of the key. The default value would appear here as an
  // empty name.
  std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    char name[256];
    for (DWORD i = 0;; ++i) {
      DWORD size = sizeof(name);
      LONG rc = RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) {
        EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
        return names;
      }
      names.emplace_back(name, size);
    }
  }

  ScopedKey key_;
};

// The setup fixes the indexes used below: the key gets two values and one direct sub-key, since
// Child belongs to Parent. Index 2 is therefore the first past the values, and index 1 the first
// past the sub-keys.
TEST_F(RegistryTest, ResultCodes_MatchTheWin32Results) {
  Set(key_.get(), "Number", REG_DWORD, DwordBytes(7));
  Set(key_.get(), "Text", REG_SZ, Bytes(std::string_view("hello", 6)));
  ScopedKey parent(Create(key_.get(), "Parent\\Child"));
  // A second handle to the same key as key_, with fewer rights. The access cases below show that
  // rights go with the handle: what this one is refused, key_ may do.
  ScopedKey read_only;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Test", 0, KEY_READ, read_only.out()),
            ERROR_SUCCESS);
  HKEY k = key_.get();

  struct Case {
    const char* what;
    std::function<LONG()> call;
    LONG expected;
  };
  // The calls run later, in the loop at the end, and capture by reference, so the handles above
  // must live until then. Each case expects an error and so should leave the key as it was, which
  // keeps the indexes valid for the cases after it.
  const Case cases[] = {
      {"open a missing key",
       [&] {
         HKEY out = nullptr;
         return RegOpenKeyExA(k, "Missing", 0, KEY_READ, &out);
       },
       ERROR_FILE_NOT_FOUND},
      {"query a missing value",
       [&] { return RegQueryValueExA(k, "Missing", nullptr, nullptr, nullptr, nullptr); },
       ERROR_FILE_NOT_FOUND},
      {"DWORD into a 2-byte buffer",
       [&] {
         // Two bytes cannot hold a DWORD, so the call fails but still puts the size needed, 4,
         // into the size argument, from which a caller can make a larger buffer.
         BYTE buffer[2];
         DWORD size = sizeof(buffer);
         LONG rc = RegQueryValueExA(k, "Number", nullptr, nullptr, buffer, &size);
         EXPECT_EQ(size, 4u);
         return rc;
       },
       ERROR_MORE_DATA},
      {"sub-key past the end",
       [&] {
         char name[32];
         DWORD size = sizeof(name);
         return RegEnumKeyExA(k, 1, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_NO_MORE_ITEMS},
      {"value past the end",
       [&] {
         char name[32];
         DWORD size = sizeof(name);
         return RegEnumValueA(k, 2, name, &size, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_NO_MORE_ITEMS},
      {"sub-key name into a small buffer",
       [&] {
         // "Parent" takes 7 bytes with its NUL. The size comes back as 6, the length without it,
         // so a caller that tries again has to add one.
         char name[3];
         DWORD size = sizeof(name);
         LONG rc = RegEnumKeyExA(k, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
         EXPECT_EQ(size, 6u);  // "Parent"
         return rc;
       },
       ERROR_MORE_DATA},
      {"a handle never handed out (the table gives multiples of 4)",
       [&] {
         return RegQueryValueExA(reinterpret_cast<HKEY>(0x1001), "Number", nullptr, nullptr,
                                 nullptr, nullptr);
       },
       ERROR_INVALID_HANDLE},
      {"the all-bits handle of a closed key",
       [&] {
         return RegQueryValueExA(reinterpret_cast<HKEY>(~ULONG_PTR{0}), "Number", nullptr, nullptr,
                                 nullptr, nullptr);
       },
       ERROR_INVALID_HANDLE},
      {"performance data key",
       [&] {
         HKEY out = nullptr;
         return RegOpenKeyExA(HKEY_PERFORMANCE_DATA, "", 0, KEY_READ, &out);
       },
       ERROR_INVALID_HANDLE},
      {"delete a key with sub-keys", [&] { return RegDeleteKeyA(k, "Parent"); },
       ERROR_ACCESS_DENIED},
      {"write through a read-only handle",
       [&] {
         DWORD v = 1;
         return RegSetValueExA(read_only.get(), "New", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v),
                               4);
       },
       ERROR_ACCESS_DENIED},
      {"create below a read-only handle",
       [&] {
         HKEY out = nullptr;
         return RegCreateKeyExA(read_only.get(), "New", 0, nullptr, 0, KEY_READ, nullptr, &out,
                                nullptr);
       },
       ERROR_ACCESS_DENIED},
      {"delete a value through a read-only handle",
       [&] { return RegDeleteValueA(read_only.get(), "Number"); }, ERROR_ACCESS_DENIED},
      {"RegGetValue of a string as DWORD",
       [&] {
         DWORD v = 0, size = sizeof(v);
         return RegGetValueA(k, nullptr, "Text", RRF_RT_REG_DWORD, nullptr, &v, &size);
       },
       ERROR_INVALID_DATA},
      {"a key name part of 256 characters",
       [&] {
         HKEY out = nullptr;
         // The longest name part allowed is 255 characters. The limit is for one part and not for
         // the path: the deep tree in the DeleteTree test uses a path of more than 2000
         // characters.
         return RegCreateKeyExA(k, std::string(256, 'x').c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &out, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"data buffer without a size",
       [&] {
         BYTE buffer[4];
         // Without a size the call cannot know how much the buffer holds, so it must refuse.
         // Leaving out both, as the missing-value case does, is a valid way to ask whether a value
         // exists.
         return RegQueryValueExA(k, "Number", nullptr, nullptr, buffer, nullptr);
       },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.call(), c.expected) << c.what;
}

TEST_F(RegistryTest, KeyDeletedUnderAnOpenHandle_Returns1018) {
  // A plain handle and not a ScopedKey, because the test closes it by hand and checks both
  // results; a destructor would add a third close.
  HKEY doomed = Create(key_.get(), "Doomed");
  Set(doomed, "v", REG_DWORD, DwordBytes(1));
  ASSERT_EQ(RegDeleteTreeA(key_.get(), "Doomed"), ERROR_SUCCESS);
  char name[32];
  DWORD size = sizeof(name);
  DWORD v = 2;
  HKEY out = nullptr;
  EXPECT_EQ(RegQueryValueExA(doomed, "v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExA(doomed, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValueA(doomed, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegCreateKeyExA(doomed, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr),
            ERROR_KEY_DELETED);
  // A key made again under the same name is a new key: the old handle stays dead.
  ScopedKey again(Create(key_.get(), "Doomed"));
  // Were the key found again by its path, this would reach the new "Doomed" and give
  // ERROR_FILE_NOT_FOUND, as that key has no value "v".
  EXPECT_EQ(RegQueryValueExA(doomed, "v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  // The handle outlives its key and still has to be closed, which succeeds once. Nothing is opened
  // between the two closes, since a new handle might take the freed number and be closed in its
  // place.
  EXPECT_EQ(RegCloseKey(doomed), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(doomed), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, Names_CompareWithoutCase_KeepTheirFirstSpelling) {
  ScopedKey created(Create(key_.get(), "MixedCase"));
  ScopedKey opened;
  EXPECT_EQ(
      RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\test\\mixedCASE", 0, KEY_READ, opened.out()),
      ERROR_SUCCESS);
  DWORD disposition = 0;
  ScopedKey again;
  // The name differs from the stored one in case alone, so create must open the existing key. The
  // disposition tells the two outcomes apart, as the return code is ERROR_SUCCESS for both.
  ASSERT_EQ(RegCreateKeyExA(key_.get(), "MIXEDCASE", 0, nullptr, 0, KEY_READ, nullptr, again.out(),
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(SubKeys(key_.get()), std::vector<std::string>{"MixedCase"});

  Set(key_.get(), "Name", REG_DWORD, DwordBytes(1));
  // Writes to the value made one line above: its data becomes 2, while the name stays "Name". The
  // list must therefore hold one entry, and the query by "name" must give 2.
  Set(key_.get(), "NAME", REG_DWORD, DwordBytes(2));
  EXPECT_EQ(ValueNames(key_.get()), std::vector<std::string>{"Name"});
  DWORD v = 0, size = 4;
  EXPECT_EQ(
      RegQueryValueExA(key_.get(), "name", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);

  // Only ASCII letters fold.
  ScopedKey upper(Create(key_.get(), "\xC3\x84"));  // U+00C4
  // The two letters are C3 84 and C3 A4 in UTF-8, and their last bytes differ by 0x20, just as "A"
  // and "a" do. A fold that set this bit without checking for a letter would merge them. With
  // "MixedCase" that makes three sub-keys.
  ScopedKey lower(Create(key_.get(), "\xC3\xA4"));  // U+00E4
  EXPECT_EQ(SubKeys(key_.get()).size(), 3u);
}

TEST_F(RegistryTest, EveryType_RoundTripsByteForByte) {
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  std::vector<BYTE> qword(8);
  ULONGLONG big = 0x0123456789ABCDEFull;
  std::memcpy(qword.data(), &big, 8);
  // Each length given counts the bytes to be stored, the NUL included where there is one: "text "
  // is 5, the two-byte letter makes 7 and the NUL 8. The cases also cover no data at all, a string
  // with no NUL, NULs inside the data and a type number without a name here.
  const Case cases[] = {
      {"none", REG_NONE, {}},
      {"sz", REG_SZ, Bytes(std::string_view("text \xC3\xBC", 8))},
      {"sz without NUL", REG_SZ, Bytes("raw")},
      {"expand", REG_EXPAND_SZ, Bytes(std::string_view("%HOME%\\x", 9))},
      {"binary", REG_BINARY, {0x00, 0xFF, 0x00, 0x10}},
      {"dword", REG_DWORD, DwordBytes(0xDEADBEEF)},
      {"multi", REG_MULTI_SZ, Bytes(std::string_view("a\0bc\0\0", 6))},
      {"qword", REG_QWORD, qword},
      {"other type", 0x1234, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    Set(key_.get(), c.name, c.type, c.data);
    DWORD type = 0, size = 0;
    // With no buffer the call reports type and size and still succeeds. The size is needed for the
    // exact buffer of the second query.
    ASSERT_EQ(RegQueryValueExA(key_.get(), c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS)
        << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    ASSERT_EQ(size, c.data.size()) << c.name;
    // One byte more than the data, filled with a marker. For "sz without NUL" the capacity passed
    // is 3, so there is no room to add a NUL, and the fourth byte must still be 0xAA afterwards.
    std::vector<BYTE> back(size + 1, 0xAA);
    DWORD capacity = size;  // exactly the size: nothing may be written past it
    ASSERT_EQ(RegQueryValueExA(key_.get(), c.name, nullptr, &type, back.data(), &capacity),
              ERROR_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(back.begin(), back.begin() + size), c.data) << c.name;
    EXPECT_EQ(back[size], 0xAA) << c.name;
  }
}

TEST_F(RegistryTest, UnterminatedString_GetsANulWhenThereIsRoom) {
  Set(key_.get(), "raw", REG_SZ, Bytes("abc"));
  char buffer[8];
  // Filled with a letter so that the NUL after "abc" can only come from the call; in a zeroed
  // buffer the string would end there anyway.
  std::memset(buffer, 'x', sizeof(buffer));
  DWORD size = sizeof(buffer);
  ASSERT_EQ(
      RegQueryValueExA(key_.get(), "raw", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
      ERROR_SUCCESS);
  // The size stays that of the stored data, 3, although a fourth byte was written. The added NUL
  // is a help to the reader and not part of the value.
  EXPECT_EQ(size, 3u);
  EXPECT_STREQ(buffer, "abc");
}

// The same value is written wide, read narrow and read wide again. The text has 6 characters and a
// NUL: 8 bytes in UTF-8, since the last letter takes two, but 7 times sizeof(wchar_t) in the wide
// form, which is 28 where wchar_t has 4 bytes.
TEST_F(RegistryTest, WideForms_ConvertTextAndCountWideBytes) {
  const wchar_t text[] = L"wide \u00FC";
  ASSERT_EQ(RegSetValueExW(key_.get(), L"W\u00E9", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                           sizeof(text)),
            ERROR_SUCCESS);
  // Stored as UTF-8.
  char narrow[32];
  DWORD size = sizeof(narrow);
  ASSERT_EQ(RegQueryValueExA(key_.get(), "W\xC3\xA9", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(narrow), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(narrow, size), std::string("wide \xC3\xBC", 8));
  // Read back wide, sizes in bytes of wchar_t text.
  DWORD wide_size = 0;
  ASSERT_EQ(RegQueryValueExW(key_.get(), L"W\u00E9", nullptr, nullptr, nullptr, &wide_size),
            ERROR_SUCCESS);
  EXPECT_EQ(wide_size, sizeof(text));
  wchar_t back[16];
  wide_size = sizeof(back);
  ASSERT_EQ(RegQueryValueExW(key_.get(), L"W\u00E9", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(back), &wide_size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(back), std::wstring(text));
  wchar_t name[8];
  // Counted in characters, unlike the data sizes above, which are in bytes. It goes in as the 8
  // the array holds and comes out as 2, without the NUL.
  DWORD name_size = 8;
  ASSERT_EQ(RegEnumValueW(key_.get(), 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(name_size, 2u);
  EXPECT_EQ(std::wstring(name), L"W\u00E9");
}

// The names are chosen so that sorting would show: "b" is made before "a", and "z" before "y" and
// "x". Deleting one from the middle closes the gap and leaves the others in their order.
TEST_F(RegistryTest, Enumeration_FollowsCreationOrder) {
  for (const char* name : {"b", "a", "C", "aa"})
    ScopedKey sub(Create(key_.get(), name));
  for (const char* name : {"z", "y", "x"})
    Set(key_.get(), name, REG_DWORD, DwordBytes(1));
  Set(key_.get(), "z", REG_SZ, Bytes("again"));  // a rewrite keeps the place
  EXPECT_EQ(SubKeys(key_.get()), (std::vector<std::string>{"b", "a", "C", "aa"}));
  EXPECT_EQ(ValueNames(key_.get()), (std::vector<std::string>{"z", "y", "x"}));
  ASSERT_EQ(RegDeleteKeyA(key_.get(), "a"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueA(key_.get(), "y"), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(key_.get()), (std::vector<std::string>{"b", "C", "aa"}));
  EXPECT_EQ(ValueNames(key_.get()), (std::vector<std::string>{"z", "x"}));
}

TEST_F(RegistryTest, DeleteTree_RemovesEverythingBelow) {
  // Three sub-keys, each with sub-keys and values, some deep.
  for (const char* path : {"T\\A\\A1", "T\\A\\A2\\deep\\deeper", "T\\B\\B1", "T\\C\\C1"}) {
    // Creating the last key of the path makes those above it, so "v" is set at the bottom of each
    // branch and the keys between stay without values.
    ScopedKey sub(Create(key_.get(), path));
    Set(sub.get(), "v", REG_DWORD, DwordBytes(1));
  }
  {
    // The inner scope closes this handle before "T" itself is deleted further down. Until then it
    // shows that the key survives being emptied and can still be listed.
    ScopedKey tree(Create(key_.get(), "T"));
    Set(tree.get(), "top", REG_SZ, Bytes("x"));
    // An empty name empties the key and keeps it.
    ASSERT_EQ(RegDeleteTreeA(tree.get(), nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(tree.get()).empty());
    EXPECT_TRUE(ValueNames(tree.get()).empty());
  }
  // Fills the emptied tree once more, so that the delete by name has levels to remove. The handle
  // stays open on a key that is then gone, and closing it at the end of the test is still valid.
  ScopedKey again(Create(key_.get(), "T\\A\\A1"));
  ASSERT_EQ(RegDeleteTreeA(key_.get(), "T"), ERROR_SUCCESS);
  EXPECT_TRUE(SubKeys(key_.get()).empty());
  EXPECT_EQ(RegDeleteTreeA(key_.get(), "T"), ERROR_FILE_NOT_FOUND);
  // Deeper than any recursion limit of the database.
  std::string deep = "Deep";
  // Adds 1100 levels of one letter each, which gives a path of 4 + 2 * 1100 = 2204 characters. The
  // create has to cope with this depth as well as the delete.
  for (int i = 0; i < 1100; ++i)
    deep += "\\k";
  ScopedKey bottom(Create(key_.get(), deep.c_str()));
  Set(bottom.get(), "v", REG_DWORD, DwordBytes(1));
  EXPECT_EQ(RegDeleteTreeA(key_.get(), "Deep"), ERROR_SUCCESS);
  EXPECT_TRUE(SubKeys(key_.get()).empty());
  // Hive roots cannot be deleted or emptied.
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, nullptr), ERROR_ACCESS_DENIED);
  // An empty name means the key of the handle itself, here a root.
  EXPECT_EQ(RegDeleteKeyA(HKEY_USERS, ""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, GetValue_RestrictsTypesExpandsAndTerminates) {
  setenv("WENDREL_REG_TEST", "value", 1);
  // The 20 bytes are the "a", the 16 letters of the variable's name between two percent signs, and
  // the NUL.
  Set(key_.get(), "expand", REG_EXPAND_SZ, Bytes(std::string_view("a%WENDREL_REG_TEST%", 20)));
  Set(key_.get(), "raw", REG_SZ, Bytes("abc"));
  Set(key_.get(), "bin4", REG_BINARY, {1, 0, 0, 0});
  Set(key_.get(), "bin3", REG_BINARY, {1, 0, 0});
  Set(key_.get(), "multi", REG_MULTI_SZ, Bytes(std::string_view("a\0", 2)));

  char text[32];
  DWORD size = sizeof(text), type = 0;
  // Asking for REG_SZ accepts the REG_EXPAND_SZ value because the call expands it first, and the
  // type reported is that of the result. "avalue" and its NUL make the 7 bytes expected below.
  ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, "Software\\Test", "expand", RRF_RT_REG_SZ, &type, text,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::string(text), "avalue");
  EXPECT_EQ(size, 7u);
  // The call before left 7 here, too little for the 20 bytes of the unexpanded text.
  size = sizeof(text);
  EXPECT_EQ(RegGetValueA(key_.get(), nullptr, "expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type,
                         text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(text), "a%WENDREL_REG_TEST%");

  DWORD probe = 0;
  ASSERT_EQ(RegGetValueA(key_.get(), nullptr, "raw", RRF_RT_REG_SZ, nullptr, nullptr, &probe),
            ERROR_SUCCESS);
  EXPECT_EQ(probe, 4u);  // the NUL it lacks is counted
  probe = 0;
  // The stored data is "a" and one NUL, which ends the string but not the list. The size counts
  // the second NUL that the call would add, so 2 bytes become 3.
  ASSERT_EQ(
      RegGetValueA(key_.get(), nullptr, "multi", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &probe),
      ERROR_SUCCESS);
  EXPECT_EQ(probe, 3u);

  DWORD number = 0xFFFF;
  size = sizeof(number);
  // RRF_RT_DWORD takes REG_DWORD and also REG_BINARY, the latter if it has exactly 4 bytes. The
  // bytes 01 00 00 00 read as 1 on a little-endian machine.
  EXPECT_EQ(RegGetValueA(key_.get(), nullptr, "bin4", RRF_RT_DWORD, nullptr, &number, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(number, 1u);
  size = sizeof(number);
  // Three bytes do not make a DWORD, so the call fails. The variable still holds 1 from the call
  // before, and the 0 found afterwards shows that RRF_ZEROONFAILURE cleared the buffer.
  EXPECT_EQ(RegGetValueA(key_.get(), nullptr, "bin3", RRF_RT_DWORD | RRF_ZEROONFAILURE, nullptr,
                         &number, &size),
            ERROR_INVALID_DATA);
  EXPECT_EQ(number, 0u);
  unsetenv("WENDREL_REG_TEST");
}

// The lengths leave out the NUL: "LongerName" is 10, "MyClass" 7 and "value" 5. The shorter "ab"
// and "v" are made last, so a result that kept the latest length instead of the longest would
// fail.
TEST_F(RegistryTest, QueryInfoKey_CountsAndLongestNames) {
  ScopedKey cls;
  ASSERT_EQ(RegCreateKeyExA(key_.get(), "LongerName", 0, "MyClass", 0, KEY_ALL_ACCESS, nullptr,
                            cls.out(), nullptr),
            ERROR_SUCCESS);
  ScopedKey other(Create(key_.get(), "ab"));
  Set(key_.get(), "value", REG_BINARY, std::vector<BYTE>(300, 1));
  Set(key_.get(), "v", REG_DWORD, DwordBytes(1));
  DWORD sub_keys = 0, max_sub = 0, max_class = 0, values = 0, max_name = 0, max_data = 0;
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyA(key_.get(), nullptr, nullptr, nullptr, &sub_keys, &max_sub, &max_class,
                             &values, &max_name, &max_data, nullptr, &written),
            ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 2u);
  EXPECT_EQ(max_sub, 10u);
  EXPECT_EQ(max_class, 7u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(max_name, 5u);
  EXPECT_EQ(max_data, 300u);
  // The exact time cannot be foreseen, so the test asks for one later than the Unix epoch, which a
  // time left at zero would not be.
  EXPECT_GT(platform::FileTimeToTicks(written), platform::kFileTimeUnixEpoch);

  char class_name[4];
  // Four bytes are too few for "MyClass" and its NUL. As with enumerated names, the size comes
  // back as the length without the NUL, 7.
  DWORD class_size = sizeof(class_name);
  EXPECT_EQ(RegQueryInfoKeyA(cls.get(), class_name, &class_size, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  EXPECT_EQ(class_size, 7u);
}

TEST_F(RegistryTest, PredefinedAliases_NameTheirTargets) {
  ScopedKey classes(Create(HKEY_CLASSES_ROOT, ".txt"));
  // The empty name is the key's default value. It is written through HKEY_CLASSES_ROOT and read
  // through HKEY_LOCAL_MACHINE, so the 8 bytes, "txtfile" and its NUL, are found only if both lead
  // to the same key.
  Set(classes.get(), "", REG_SZ, Bytes(std::string_view("txtfile", 8)));
  DWORD size = 0;
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.txt", "", RRF_RT_REG_SZ, nullptr,
                         nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  // The current user's keys lie below HKEY_USERS under the effective user id, so this path names
  // the key that SetUp made through HKEY_CURRENT_USER.
  std::string users_path = std::to_string(geteuid()) + "\\Software\\Test";
  ScopedKey via_users;
  EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, users_path.c_str(), 0, KEY_READ, via_users.out()),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // a predefined key stays usable
  EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "nothing", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DuplicatedHandle_OutlivesTheOriginal) {
  HKEY original = Create(key_.get(), "Dup");
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandleInProcess(static_cast<HANDLE>(original), &copy));
  // Closed before the copy is used, so the write below works only if the copy holds the key open
  // by itself. It also needs the copy to have kept the right to write.
  EXPECT_EQ(RegCloseKey(original), ERROR_SUCCESS);
  HKEY second = static_cast<HKEY>(copy);
  Set(second, "v", REG_DWORD, DwordBytes(3));
  EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
}

TEST_F(RegistryTest, CppInterface_TypedGettersCheckTheType) {
  Key root, key;
  ASSERT_EQ(Key::OpenRoot(Root::CurrentUser, root), ERROR_SUCCESS);
  ASSERT_EQ(root.Create("Software\\Cpp", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  EXPECT_EQ(key.SetDword("n", 42), ERROR_SUCCESS);
  EXPECT_EQ(key.SetString("s", "text"), ERROR_SUCCESS);
  DWORD n = 0;
  std::string s;
  EXPECT_EQ(key.GetDword("n", n), ERROR_SUCCESS);
  EXPECT_EQ(n, 42u);
  EXPECT_EQ(key.GetString("s", s), ERROR_SUCCESS);
  EXPECT_EQ(s, "text");
  EXPECT_EQ(key.GetDword("s", n), ERROR_INVALID_DATA);
  EXPECT_EQ(key.GetString("n", s), ERROR_INVALID_DATA);
  // A Key that was never opened reports an invalid handle instead of crashing. The Value is there
  // because the call needs one to fill, and it lives until the end of this statement.
  EXPECT_EQ(Key().QueryValue("n", *std::make_unique<Value>()), ERROR_INVALID_HANDLE);
  // The path names the real place under HKEY_USERS, although the key was opened from the
  // CurrentUser root.
  EXPECT_EQ(key.path(), "HKEY_USERS\\" + std::to_string(geteuid()) + "\\Software\\Cpp");
}

// The bounds of what other users keep: each setting taken within its range; outside it, of
// another type or missing, its default holds, and the other settings are read as they are.
TEST_F(RegistryTest, UserStoreBounds_TakeEachSettingInItsRangeOnly) {
  Key machine, key;
  ASSERT_EQ(Key::OpenRoot(Root::LocalMachine, machine), ERROR_SUCCESS);
  const platform::registry::UserStoreBounds defaults;
  // Read before the settings key exists: a missing key gives the defaults and is not an error.
  EXPECT_EQ(platform::registry::ReadUserStoreBounds(machine).hiveBytes, defaults.hiveBytes);
  ASSERT_EQ(machine.Create(platform::registry::kUserStoreKey, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  struct Case {
    DWORD repository;  // RepositoryLimitMB, 1 to 65536
    DWORD hive;        // HiveLimitMB, 1 to 4096
    std::uint64_t repository_bytes;
    std::uint64_t hive_bytes;
  };
  // The first two rows take both ends of each range, the last two the values just outside and the
  // largest DWORD. Megabytes become bytes by a shift of 20, and 4096 << 20 is already 2^32, so the
  // shift needs a 64-bit operand.
  const Case cases[] = {
      {1, 4096, 1u << 20, std::uint64_t{4096} << 20},
      {65536, 1, std::uint64_t{65536} << 20, 1u << 20},
      {0, 4097, defaults.repositoryBytes, defaults.hiveBytes},
      {65537, 0xFFFFFFFF, defaults.repositoryBytes, defaults.hiveBytes},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(key.SetDword("RepositoryLimitMB", c.repository), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("HiveLimitMB", c.hive), ERROR_SUCCESS);
    const platform::registry::UserStoreBounds read =
        platform::registry::ReadUserStoreBounds(machine);
    EXPECT_EQ(read.repositoryBytes, c.repository_bytes) << c.repository;
    EXPECT_EQ(read.hiveBytes, c.hive_bytes) << c.hive;
    EXPECT_EQ(read.rootReserveBytes, defaults.rootReserveBytes);
  }
  // A string is not taken as a number even if it reads like one, so the reserve keeps its default.
  // The valid 5 set next to it must still count, as 5 << 20 = 5242880 bytes.
  ASSERT_EQ(key.SetString("RootReserveMB", "100"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("HiveLimitMB", 5), ERROR_SUCCESS);
  const platform::registry::UserStoreBounds read = platform::registry::ReadUserStoreBounds(machine);
  EXPECT_EQ(read.rootReserveBytes, defaults.rootReserveBytes);
  EXPECT_EQ(read.hiveBytes, std::uint64_t{5} << 20);
}

TEST_F(RegistryTest, OtherUsers_WriteOnlyTheirOwnKeys) {
  if (geteuid() != 0)
    GTEST_SKIP() << "starting a process as another user needs root";
  // Made by root beforehand, so that the probe's attempts to open and delete it meet an existing
  // key. Otherwise they could end with ERROR_FILE_NOT_FOUND and say nothing about access.
  ScopedKey probe(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe"));
  // The other user passes through the test's machine root; the registry's own modes do the rest.
  std::filesystem::permissions(machine_root(), std::filesystem::perms(0711));
  platform::testing::ChildResult result =
      platform::testing::Run({WENDREL_HELPER_REGISTRY_ACCESS_PROBE});
  // 3: the user could not be changed; 127: it cannot reach the build tree.
  if (result.exit_code == 3 || result.exit_code == 127)
    GTEST_SKIP() << "cannot run as nobody";
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // 0 is ERROR_SUCCESS and 5 is ERROR_ACCESS_DENIED. The text is compared whole, so a line added
  // or moved in the probe's main needs the same change here.
  EXPECT_EQ(result.out,
            "hklm-open-read 0\n"
            "hklm-open-write 5\n"
            "hklm-create 5\n"
            "hklm-set 5\n"
            "hklm-delete 5\n"
            "hkcr-create 5\n"
            "hku-other-create 5\n"
            "hku-own-create 0\n"
            "hkcu-create 0\n"
            "hkcu-set 0\n");
}

TEST_F(RegistryTest, ConcurrentWriterProcesses_LoseNoWrite) {
  constexpr int kCount = 150;
  const char* kWriters[] = {"first", "second", "third"};
  std::vector<std::unique_ptr<platform::testing::Child>> children;
  for (const char* prefix : kWriters) {
    // The processes are started in one loop and waited for in the next, so that their writes
    // overlap; waiting here would run them one after another. Each has its own prefix, which keeps
    // the names of one writer apart from the others'.
    children.push_back(std::make_unique<platform::testing::Child>(std::vector<std::string>{
        WENDREL_HELPER_REGISTRY_WRITER, "Software\\Test\\Shared", prefix, std::to_string(kCount)}));
    ASSERT_TRUE(children.back()->started());
  }
  for (auto& child : children) {
    platform::testing::ChildResult result = child->Wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  ScopedKey shared;
  ASSERT_EQ(RegOpenKeyExA(key_.get(), "Shared", 0, KEY_READ, shared.out()), ERROR_SUCCESS);
  DWORD sub_keys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(shared.get(), nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr,
                             &values, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // Three writers with 150 each make 450 sub-keys and 450 values. A write that was lost although
  // its process ended with 0 shows up here as a lower count.
  EXPECT_EQ(sub_keys, 3u * kCount);
  EXPECT_EQ(values, 3u * kCount);
}

}  // namespace
