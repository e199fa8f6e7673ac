// The path parser through COM, created by CLSID in a temporary machine root the way the
// subproviders make it: the class names, keys and key types they read, the text forms, the
// buffer rules and the errors for bad paths and bad arguments.
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/wmi/wbempath.h"

namespace platform::wmi {
namespace {

using platform::com::ComPtr;
using platform::com::ComVariant;

// A key value as "kind:text", so that tables can state type and value together.
std::wstring Show(const VARIANT& v) {
  // The prefix keeps the number 5 ("i4:5") apart from the text 5 ("s:5"). A true VARIANT_BOOL
  // shows as -1, and a double has the six decimals of to_wstring, so 1.5 gives "r8:1.500000".
  // Types without a case show their number, which makes a mismatch readable.
  switch (v.vt) {
    case VT_BSTR:
      return L"s:" + std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
    case VT_I4:
      return L"i4:" + std::to_wstring(v.lVal);
    case VT_UI4:
      return L"ui4:" + std::to_wstring(v.ulVal);
    case VT_BOOL:
      return L"bool:" + std::to_wstring(v.boolVal);
    case VT_R8:
      return L"r8:" + std::to_wstring(v.dblVal);
    default:
      return L"vt:" + std::to_wstring(v.vt);
  }
}

// Reads a text through the size probe and a buffer of exactly that size.
std::wstring ReadText(const std::function<HRESULT(ULONG*, LPWSTR)>& get) {
  // Sizes count characters with the ending zero. The buffer is filled with '#' first, so a zero in
  // its last place must have been written by the call. A size of 0 returns a marker text, because
  // size - 1 would wrap around.
  ULONG size = 0;
  EXPECT_EQ(get(&size, nullptr), S_OK);
  std::wstring text(size, L'#');
  ULONG given = size;
  EXPECT_EQ(get(&given, text.data()), S_OK);
  EXPECT_EQ(given, size);
  if (size == 0)
    return L"<no size>";
  EXPECT_EQ(text[size - 1], L'\0');
  text.resize(size - 1);
  return text;
}

// Gives each test an initialized COM library, the registered classes and one parser in path_.
// Tests that need more parsers call NewPath.
class WbemPathTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Registration has to come before NewPath, since CoCreateInstance finds the parser by its
    // CLSID.
    ASSERT_EQ(RegisterWmiClasses(), S_OK);
    path_ = NewPath();
    ASSERT_TRUE(path_);
  }
  void TearDown() override {
    // The parser is released first, because COM objects must be gone before CoUninitialize.
    path_ = nullptr;
    CoUninitialize();
  }

  // Records a failure but still returns, possibly with a null pointer, so callers that go on to
  // use the result depend on the creation having worked.
  static ComPtr<IWbemPath> NewPath() {
    ComPtr<IWbemPath> path;
    EXPECT_EQ(
        CoCreateInstance(CLSID_WbemDefPath, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&path)),
        S_OK);
    return path;
  }

  static std::wstring Text(IWbemPath* path, LONG flags) {
    return ReadText([&](ULONG* size, LPWSTR buffer) { return path->GetText(flags, size, buffer); });
  }
  static ComPtr<IWbemPathKeyList> Keys(IWbemPath* path) {
    ComPtr<IWbemPathKeyList> keys;
    EXPECT_EQ(path->GetKeyList(&keys), S_OK);
    return keys;
  }
  // Request 0 is the one GetInfo accepts here; BadArguments_GiveInvalidParameter shows 1 being
  // refused.
  static ULONGLONG Info(IWbemPath* path) {
    ULONGLONG info = 0;
    EXPECT_EQ(path->GetInfo(0, &info), S_OK);
    return info;
  }

  ComPtr<IWbemPath> path_;
};

struct Key {
  const wchar_t* name;
  const wchar_t* value;  // as Show() gives it
  ULONG cimType;
};

// One path with what must be read from it. Keys are listed in the order of the text, whereas the
// rebuilt texts sort them by name: Name="C:", Index = 2 is read as Name, Index and written as
// Index=2,Name="C:".
struct PathCase {
  const wchar_t* text;
  const wchar_t* className;
  std::vector<Key> keys;
  // Tested as a subset, so bits that are set but not listed here do not fail a case.
  ULONGLONG infoBits;  // GetInfo bits that must be set
  // Rebuilt from the parsed parts, not echoed. The lone backslash in "a\b" is kept when read and
  // written back doubled, 0x10 comes back as 16, and forward slashes turn into backslashes.
  const wchar_t* plain;
  const wchar_t* relative;
  const wchar_t* serverToo;
  const wchar_t* nameSpace;
};

// Number keys take the narrowest type that fits, starting at 32 bits: -7 is VT_I4, 4000000000 is
// above 2147483647 and becomes VT_UI4. Wider values travel as strings, with CIM_SINT64 for
// 12345678901 and CIM_UINT64 for 18446744073709551615, which exceeds the signed range. An implied
// key has an empty name.
const PathCase kPaths[] = {
    {LR"(CKWO_TestSuiteConfig.ConfigFile="Quick.xml")",
     L"CKWO_TestSuiteConfig",
     {{L"ConfigFile", L"s:Quick.xml", CIM_STRING}},
     WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_ANON_LOCAL_MACHINE | WBEMPATH_INFO_NATIVE_PATH,
     LR"(CKWO_TestSuiteConfig.ConfigFile="Quick.xml")",
     LR"(CKWO_TestSuiteConfig.ConfigFile="Quick.xml")",
     LR"(CKWO_TestSuiteConfig.ConfigFile="Quick.xml")",
     L""},
    {LR"(\\HOST1\root\QEVV1:CKWO_TestManager.ID=5)",
     L"CKWO_TestManager",
     {{L"ID", L"i4:5", CIM_SINT32}},
     WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_HAS_MACHINE_NAME | WBEMPATH_INFO_PATH_HAD_SERVER,
     LR"(root\QEVV1:CKWO_TestManager.ID=5)",
     L"CKWO_TestManager.ID=5",
     LR"(\\HOST1\root\QEVV1:CKWO_TestManager.ID=5)",
     LR"(root\QEVV1)"},
    {LR"(Disk.Name="C:", Index = 2)",
     L"Disk",
     {{L"Name", L"s:C:", CIM_STRING}, {L"Index", L"i4:2", CIM_SINT32}},
     WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_IS_COMPOUND,
     LR"(Disk.Index=2,Name="C:")",
     LR"(Disk.Index=2,Name="C:")",
     LR"(Disk.Index=2,Name="C:")",
     L""},
    {LR"(CKWO_TestInfo.Path="C:\\Tests\"x\"",Other="a\b")",
     L"CKWO_TestInfo",
     {{L"Path", LR"(s:C:\Tests"x")", CIM_STRING}, {L"Other", LR"(s:a\b)", CIM_STRING}},
     WBEMPATH_INFO_IS_INST_REF,
     LR"(CKWO_TestInfo.Other="a\\b",Path="C:\\Tests\"x\"")",
     LR"(CKWO_TestInfo.Other="a\\b",Path="C:\\Tests\"x\"")",
     LR"(CKWO_TestInfo.Other="a\\b",Path="C:\\Tests\"x\"")",
     L""},
    {L"N.A=-7,B=4000000000,C=0x10,D=12345678901,E=TRUE,F=1.5,G=-5000000000,"
     L"H=18446744073709551615",
     L"N",
     {{L"A", L"i4:-7", CIM_SINT32},
      {L"B", L"ui4:4000000000", CIM_UINT32},
      {L"C", L"i4:16", CIM_SINT32},
      {L"D", L"s:12345678901", CIM_SINT64},
      {L"E", L"bool:-1", CIM_BOOLEAN},
      {L"F", L"r8:1.500000", CIM_REAL64},
      {L"G", L"s:-5000000000", CIM_SINT64},
      {L"H", L"s:18446744073709551615", CIM_UINT64}},
     WBEMPATH_INFO_IS_INST_REF,
     L"N.A=-7,B=4000000000,C=16,D=12345678901,E=TRUE,F=1.5,G=-5000000000,"
     L"H=18446744073709551615",
     L"N.A=-7,B=4000000000,C=16,D=12345678901,E=TRUE,F=1.5,G=-5000000000,"
     L"H=18446744073709551615",
     L"N.A=-7,B=4000000000,C=16,D=12345678901,E=TRUE,F=1.5,G=-5000000000,"
     L"H=18446744073709551615",
     L""},
    {LR"(\\.\root\QEVV1:CKWO_Settings=@)",
     L"CKWO_Settings",
     {},
     WBEMPATH_INFO_IS_SINGLETON | WBEMPATH_INFO_CONTAINS_SINGLETON | WBEMPATH_INFO_IS_INST_REF |
         WBEMPATH_INFO_ANON_LOCAL_MACHINE | WBEMPATH_INFO_PATH_HAD_SERVER,
     LR"(root\QEVV1:CKWO_Settings=@)",
     L"CKWO_Settings=@",
     LR"(\\.\root\QEVV1:CKWO_Settings=@)",
     LR"(root\QEVV1)"},
    {LR"(CKWO_TestSuite="Quick")",
     L"CKWO_TestSuite",
     {{L"", L"s:Quick", CIM_STRING}},
     WBEMPATH_INFO_HAS_IMPLIED_KEY | WBEMPATH_INFO_IS_INST_REF,
     LR"(CKWO_TestSuite="Quick")",
     LR"(CKWO_TestSuite="Quick")",
     LR"(CKWO_TestSuite="Quick")",
     L""},
    {L"CKWO_TestInfo",
     L"CKWO_TestInfo",
     {},
     WBEMPATH_INFO_IS_CLASS_REF,
     L"CKWO_TestInfo",
     L"CKWO_TestInfo",
     L"CKWO_TestInfo",
     L""},
    {L"//./root/QEVV1:Cls.K=1",
     L"Cls",
     {{L"K", L"i4:1", CIM_SINT32}},
     WBEMPATH_INFO_ANON_LOCAL_MACHINE | WBEMPATH_INFO_PATH_HAD_SERVER,
     LR"(root\QEVV1:Cls.K=1)",
     L"Cls.K=1",
     LR"(\\.\root\QEVV1:Cls.K=1)",
     LR"(root\QEVV1)"},
    {LR"(root\QEVV1:Cls.K="v")",
     L"Cls",
     {{L"K", L"s:v", CIM_STRING}},
     WBEMPATH_INFO_ANON_LOCAL_MACHINE,
     LR"(root\QEVV1:Cls.K="v")",
     LR"(Cls.K="v")",
     LR"(\\.\root\QEVV1:Cls.K="v")",
     LR"(root\QEVV1)"},
};

TEST_F(WbemPathTest, Paths_GiveClassKeysAndTexts) {
  for (const PathCase& c : kPaths) {
    SCOPED_TRACE(platform::WideToUtf8(c.text));
    ComPtr<IWbemPath> path = NewPath();
    ASSERT_EQ(path->SetText(WBEMPATH_CREATE_ACCEPT_ALL, c.text), S_OK);

    // The class name as the subproviders read it: a 512-character buffer.
    wchar_t name[512];
    // On input the room in characters, on output the length used with its ending zero: 17 for
    // CKWO_TestManager.
    ULONG size = 512;
    ASSERT_EQ(path->GetClassName(&size, name), S_OK);
    EXPECT_STREQ(name, c.className);
    EXPECT_EQ(size, std::wcslen(c.className) + 1);
    EXPECT_EQ(ReadText([&](ULONG* s, LPWSTR b) { return path->GetClassName(s, b); }), c.className);

    // The keys as FindInstance reads them: a name buffer as long as the path, plus one.
    ComPtr<IWbemPathKeyList> keys = Keys(path);
    ASSERT_TRUE(keys);
    // Starts at an impossible count so that a call that writes nothing is noticed, even for paths
    // without keys.
    ULONG count = 99;
    ASSERT_EQ(keys->GetCount(&count), S_OK);
    // Must stop the test on a mismatch, since the loop below indexes c.keys with the count that
    // was reported.
    ASSERT_EQ(count, c.keys.size());
    // A key name is part of the path, so a buffer of the path's length plus one fits any of them.
    std::vector<wchar_t> keyName(std::wcslen(c.text) + 1);
    for (ULONG i = 0; i < count; ++i) {
      // Set again for each key, because GetKey2 overwrites it with the length used. After "Path"
      // it would be 5, too small for "Other", which needs 6.
      ULONG nameSize = static_cast<ULONG>(keyName.size());
      ComVariant value;
      ULONG cimType = 0;
      ASSERT_EQ(keys->GetKey2(i, 0, &nameSize, keyName.data(), &value, &cimType), S_OK);
      EXPECT_STREQ(keyName.data(), c.keys[i].name) << "key " << i;
      EXPECT_EQ(nameSize, std::wcslen(c.keys[i].name) + 1);
      EXPECT_EQ(Show(value), c.keys[i].value) << "key " << i;
      EXPECT_EQ(cimType, c.keys[i].cimType) << "key " << i;
    }

    EXPECT_EQ(Text(path, 0), c.plain);
    EXPECT_EQ(Text(path, WBEMPATH_GET_RELATIVE_ONLY), c.relative);
    EXPECT_EQ(Text(path, WBEMPATH_GET_SERVER_TOO), c.serverToo);
    EXPECT_EQ(Text(path, WBEMPATH_GET_NAMESPACE_ONLY), c.nameSpace);
    EXPECT_EQ(Text(path, WBEMPATH_GET_ORIGINAL), c.text);
    // Masks the answer with the expected bits, so extra bits are allowed and missing ones are not.
    EXPECT_EQ(Info(path) & c.infoBits, c.infoBits);

    // What GetText gives reads back as the same path.
    ComPtr<IWbemPath> again = NewPath();
    // Feeds the fullest text form to a new parser. Getting the same text out again shows that
    // sorting and escaping are stable and lose nothing.
    ASSERT_EQ(
        again->SetText(WBEMPATH_CREATE_ACCEPT_ALL, Text(path, WBEMPATH_GET_SERVER_TOO).c_str()),
        S_OK);
    EXPECT_EQ(Text(again, WBEMPATH_GET_SERVER_TOO), c.serverToo);
  }
}

TEST_F(WbemPathTest, NamespaceAndServerPaths_HaveNoClassPart) {
  ASSERT_EQ(path_->SetText(WBEMPATH_CREATE_ACCEPT_ALL, LR"(\\.\root\QEVV1)"), S_OK);
  ULONG size = 512;
  // Filled beforehand to show that a failing call leaves the buffer alone.
  wchar_t name[512] = L"unchanged";
  EXPECT_EQ(path_->GetClassName(&size, name), WBEM_E_INVALID_OBJECT_PATH);
  EXPECT_STREQ(name, L"unchanged");
  ComPtr<IWbemPathKeyList> keys;
  EXPECT_EQ(path_->GetKeyList(&keys), WBEM_E_INVALID_OBJECT_PATH);
  // The out pointer stays null when there is no class part to hold keys.
  EXPECT_FALSE(keys);
  EXPECT_EQ(Text(path_, WBEMPATH_GET_SERVER_AND_NAMESPACE_ONLY), LR"(\\.\root\QEVV1)");
  // An empty text is still a success with size 1 for the ending zero; size 0 would come back from
  // ReadText as its marker.
  EXPECT_EQ(Text(path_, WBEMPATH_GET_RELATIVE_ONLY), L"");
  EXPECT_NE(Info(path_) & WBEMPATH_INFO_SERVER_NAMESPACE_ONLY, 0u);
  ULONG parts = 0;
  ASSERT_EQ(path_->GetNamespaceCount(&parts), S_OK);
  // The server does not count as a part: root and QEVV1 make two, numbered from 0, so index 1
  // below is QEVV1.
  EXPECT_EQ(parts, 2u);
  EXPECT_EQ(ReadText([&](ULONG* s, LPWSTR b) { return path_->GetNamespaceAt(1, s, b); }), L"QEVV1");

  ASSERT_EQ(path_->SetText(WBEMPATH_CREATE_ACCEPT_ALL, LR"(\\HOST1)"), S_OK);
  EXPECT_EQ(ReadText([&](ULONG* s, LPWSTR b) { return path_->GetServer(s, b); }), L"HOST1");
  EXPECT_EQ(Text(path_, WBEMPATH_GET_SERVER_AND_NAMESPACE_ONLY), LR"(\\HOST1)");

  // A lone name is a class unless the caller says it is a namespace.
  ASSERT_EQ(path_->SetText(WBEMPATH_CREATE_ACCEPT_ALL | WBEMPATH_TREAT_SINGLE_IDENT_AS_NS, L"root"),
            S_OK);
  EXPECT_EQ(Text(path_, WBEMPATH_GET_NAMESPACE_ONLY), L"root");
  EXPECT_EQ(path_->GetClassName(&size, name), WBEM_E_INVALID_OBJECT_PATH);
  ASSERT_EQ(path_->SetText(WBEMPATH_CREATE_ACCEPT_ALL, L"root"), S_OK);
  EXPECT_EQ(Text(path_, WBEMPATH_GET_NAMESPACE_ONLY), L"");
  EXPECT_EQ(ReadText([&](ULONG* s, LPWSTR b) { return path_->GetClassName(s, b); }), L"root");

  // An empty text clears the object.
  ASSERT_EQ(path_->SetText(WBEMPATH_CREATE_ACCEPT_ALL, L""), S_OK);
  // The class "root" set just before must be gone: clearing drops the earlier contents and is not
  // a failed parse that keeps them.
  EXPECT_EQ(path_->GetClassName(&size, name), WBEM_E_INVALID_OBJECT_PATH);
  EXPECT_EQ(Text(path_, WBEMPATH_GET_SERVER_TOO), L"");
}

TEST_F(WbemPathTest, SmallBuffers_GiveBufferTooSmallAndTheSizeNeeded) {
  ASSERT_EQ(path_->SetText(WBEMPATH_CREATE_ACCEPT_ALL, L"CKWO_TestInfo.TestName=\"Memory\""), S_OK);

  wchar_t buffer[8];
  std::wmemset(buffer, L'#', 8);
  ULONG size = 8;
  EXPECT_EQ(path_->GetClassName(&size, buffer), WBEM_E_BUFFER_TOO_SMALL);
  // CKWO_TestInfo has 13 characters, and the ending zero makes 14. The size needed is reported
  // although the call fails, so the caller can retry with a larger buffer.
  EXPECT_EQ(size, 14u);
  // Compared by length, since the untouched buffer has no ending zero.
  EXPECT_EQ(std::wstring(buffer, 8), L"########");
  EXPECT_EQ(path_->GetClassName(nullptr, buffer), WBEM_E_INVALID_PARAMETER);

  std::wstring exact(14, L'#');
  // Exactly the size reported above must be enough; one character less is already too small.
  size = 14;
  ASSERT_EQ(path_->GetClassName(&size, exact.data()), S_OK);
  EXPECT_STREQ(exact.c_str(), L"CKWO_TestInfo");

  size = 8;
  EXPECT_EQ(path_->GetText(0, &size, buffer), WBEM_E_BUFFER_TOO_SMALL);
  // 13 for the class, 1 for the dot, 8 for TestName, 1 for the equals sign, 8 for the quoted value
  // and 1 for the ending zero.
  EXPECT_EQ(size, 32u);

  // A key name that does not fit leaves the value alone.
  ComPtr<IWbemPathKeyList> keys = Keys(path_);
  // Value and type are given known contents so that a partial write by the failing call would
  // show.
  ComVariant value(static_cast<LONG>(99));
  ULONG cimType = 0;
  size = 4;
  EXPECT_EQ(keys->GetKey2(0, 0, &size, buffer, &value, &cimType), WBEM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(Show(value), L"i4:99");
  EXPECT_EQ(cimType, 0u);

  // Without a name buffer the size comes back with the value.
  size = 0;
  // A null name buffer is a request for the size, so the given 0 is no error and the value is
  // delivered as well.
  ASSERT_EQ(keys->GetKey2(0, 0, &size, nullptr, &value, &cimType), S_OK);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(Show(value), L"s:Memory");
  EXPECT_EQ(cimType, static_cast<ULONG>(CIM_STRING));
}

TEST_F(WbemPathTest, SetText_RejectsBadPathsAndModes_AndKeepsThePath) {
  constexpr ULONG kAll = WBEMPATH_CREATE_ACCEPT_ALL;
  struct Case {
    ULONG mode;
    const wchar_t* text;
    HRESULT expected;
  };
  // The first rows are faults in the text, such as K and k being the same key twice. Mode 0 and
  // the unknown bit 0x100 are faults in the argument. Relative mode refuses an empty text and a
  // bare server but accepts a full path that has a class, while absolute mode refuses the bare
  // Cls.K=1.
  const Case cases[] = {
      {kAll, L"Cls.", WBEM_E_INVALID_OBJECT_PATH},
      {kAll, L"Cls.K=", WBEM_E_INVALID_OBJECT_PATH},
      {kAll, LR"(Cls.K="open)", WBEM_E_INVALID_OBJECT_PATH},
      {kAll, L"Cls.K=1,k=2", WBEM_E_INVALID_OBJECT_PATH},
      {kAll, L"Cls.K=abc", WBEM_E_INVALID_OBJECT_PATH},
      {kAll, L"Cls.K=1 extra", WBEM_E_INVALID_OBJECT_PATH},
      {kAll, L"1Cls", WBEM_E_INVALID_OBJECT_PATH},
      {kAll, LR"(root\QEVV1:)", WBEM_E_INVALID_OBJECT_PATH},
      {kAll, LR"(root\QE VV1:Cls)", WBEM_E_INVALID_OBJECT_PATH},
      {kAll, LR"(\\HOST1\:Cls)", WBEM_E_INVALID_OBJECT_PATH},
      {kAll, L"Cls=@,K=1", WBEM_E_INVALID_OBJECT_PATH},
      {0, L"Cls", WBEM_E_INVALID_PARAMETER},
      {kAll | 0x100, L"Cls", WBEM_E_INVALID_PARAMETER},
      {WBEMPATH_CREATE_ACCEPT_RELATIVE, L"", WBEM_E_INVALID_PARAMETER},
      {WBEMPATH_CREATE_ACCEPT_RELATIVE, LR"(\\HOST1)", WBEM_E_INVALID_OBJECT_PATH},
      {WBEMPATH_CREATE_ACCEPT_ABSOLUTE, L"Cls.K=1", WBEM_E_INVALID_OBJECT_PATH},
      {WBEMPATH_CREATE_ACCEPT_ABSOLUTE, LR"(\\.\root:Cls.K=1)", S_OK},
      {WBEMPATH_CREATE_ACCEPT_RELATIVE, L"Cls.K=1", S_OK},
      {WBEMPATH_CREATE_ACCEPT_RELATIVE, LR"(\\HOST1\root:Cls.K=1)", S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.text) + " mode " + std::to_string(c.mode));
    // Set anew for each case, because an accepted case replaces the path and would spoil the check
    // after the next one.
    ASSERT_EQ(path_->SetText(kAll, L"Kept.ID=1"), S_OK);
    EXPECT_EQ(path_->SetText(c.mode, c.text), c.expected);
    if (FAILED(c.expected)) {
      // Both the stored original text and the parts rebuilt into text must survive, so a rejected
      // path may not be applied halfway.
      EXPECT_EQ(Text(path_, WBEMPATH_GET_ORIGINAL), L"Kept.ID=1");
      EXPECT_EQ(Text(path_, 0), L"Kept.ID=1");
    }
  }
  // Kept out of the table because the trace message there converts c.text, which cannot be done
  // with a null pointer.
  EXPECT_EQ(path_->SetText(kAll, nullptr), WBEM_E_INVALID_PARAMETER);
}

TEST_F(WbemPathTest, BadArguments_GiveInvalidParameter) {
  ASSERT_EQ(path_->SetText(WBEMPATH_CREATE_ACCEPT_ALL, L"Cls.K=1"), S_OK);
  ComPtr<IWbemPathKeyList> keys = Keys(path_);
  wchar_t buffer[64];
  ULONG size = 64;
  ULONGLONG info = 0;
  ComVariant value;
  struct Case {
    const char* call;
    std::function<HRESULT()> run;
    HRESULT expected;
  };
  // The path has one key and neither server nor namespace, so index 1 is the first one past the
  // end. A missing server is "not available", but a namespace index out of range is a bad
  // argument. WBEMPATH_COMPRESSED may accompany one text form; two forms together are refused.
  const Case cases[] = {
      {"GetText unknown flag", [&] { return path_->GetText(0x40, &size, buffer); },
       WBEM_E_INVALID_PARAMETER},
      {"GetText two forms",
       [&] {
         return path_->GetText(WBEMPATH_GET_RELATIVE_ONLY | WBEMPATH_GET_NAMESPACE_ONLY, &size,
                               buffer);
       },
       WBEM_E_INVALID_PARAMETER},
      {"GetText compressed form",
       [&] {
         return path_->GetText(WBEMPATH_COMPRESSED | WBEMPATH_GET_RELATIVE_ONLY, &size, buffer);
       },
       S_OK},
      {"GetText no size", [&] { return path_->GetText(0, nullptr, buffer); },
       WBEM_E_INVALID_PARAMETER},
      {"GetInfo request", [&] { return path_->GetInfo(1, &info); }, WBEM_E_INVALID_PARAMETER},
      {"GetInfo no out", [&] { return path_->GetInfo(0, nullptr); }, WBEM_E_INVALID_PARAMETER},
      {"GetKeyList no out", [&] { return path_->GetKeyList(nullptr); }, WBEM_E_INVALID_PARAMETER},
      {"GetServer none", [&] { return path_->GetServer(&size, buffer); }, WBEM_E_NOT_AVAILABLE},
      {"GetNamespaceAt none", [&] { return path_->GetNamespaceAt(0, &size, buffer); },
       WBEM_E_INVALID_PARAMETER},
      {"GetKey2 past the end", [&] { return keys->GetKey2(1, 0, &size, buffer, &value, nullptr); },
       WBEM_E_INVALID_PARAMETER},
      {"GetKey2 flags", [&] { return keys->GetKey2(0, 1, &size, buffer, &value, nullptr); },
       WBEM_E_INVALID_PARAMETER},
      {"GetKey2 buffer without size",
       [&] { return keys->GetKey2(0, 0, nullptr, buffer, &value, nullptr); },
       WBEM_E_INVALID_PARAMETER},
      {"GetKey flags", [&] { return keys->GetKey(0, 4, &size, buffer, nullptr, nullptr, nullptr); },
       WBEM_E_INVALID_PARAMETER},
      {"GetCount no out", [&] { return keys->GetCount(nullptr); }, WBEM_E_INVALID_PARAMETER},
      {"key list GetText flags", [&] { return keys->GetText(1, &size, buffer); },
       WBEM_E_INVALID_PARAMETER},
      {"SetScope", [&] { return path_->SetScope(0, buffer); }, WBEM_E_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    // The cases share size by reference, and the calls write to it, so each one has to start again
    // from the true length of the buffer.
    size = 64;
    EXPECT_EQ(c.run(), c.expected) << c.call;
  }
}

TEST_F(WbemPathTest, GetKey_GivesBinaryTextAndQuotedForms) {
  ASSERT_EQ(path_->SetText(WBEMPATH_CREATE_ACCEPT_ALL, LR"(Cls.Name="a\"b",ID=7)"), S_OK);
  ComPtr<IWbemPathKeyList> keys = Keys(path_);
  wchar_t name[16];
  ULONG nameSize = 16;
  ULONG cimType = 0;

  // The sizes alone.
  ULONG valueSize = 0;
  ULONG probeName = 0;
  // Null buffers ask for sizes. The name counts characters with its ending zero, so ID gives 3,
  // while the binary value counts bytes, 4 for a 32-bit integer.
  ASSERT_EQ(keys->GetKey(1, 0, &probeName, nullptr, &valueSize, nullptr, &cimType), S_OK);
  EXPECT_EQ(probeName, 3u);
  EXPECT_EQ(valueSize, 4u);
  EXPECT_EQ(cimType, static_cast<ULONG>(CIM_SINT32));

  std::int32_t number = 0;
  // For a binary value the caller states its room in bytes, not in characters.
  valueSize = sizeof number;
  ASSERT_EQ(keys->GetKey(1, 0, &nameSize, name, &valueSize, &number, &cimType), S_OK);
  EXPECT_STREQ(name, L"ID");
  EXPECT_EQ(number, 7);

  struct Case {
    ULONG key;
    ULONG flags;
    std::wstring value;
  };
  // Key 0 holds a"b and key 1 holds 7. The quoted form puts quotes around strings and escapes
  // those inside, but leaves numbers bare.
  const Case cases[] = {
      {0, 0, L"a\"b"},
      {0, WBEMPATH_TEXT, L"a\"b"},
      {0, WBEMPATH_QUOTEDTEXT, LR"("a\"b")"},
      {1, WBEMPATH_TEXT, L"7"},
      {1, WBEMPATH_QUOTEDTEXT, L"7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    wchar_t text[16];
    // With flags 0 the size is in bytes, with the text forms in characters. For a"b, that is 4
    // characters with the ending zero, or 4 times sizeof(wchar_t) bytes.
    ULONG units = 16 * (c.flags == 0 ? sizeof(wchar_t) : 1);
    nameSize = 16;
    ASSERT_EQ(keys->GetKey(c.key, c.flags, &nameSize, name, &units, text, &cimType), S_OK);
    EXPECT_EQ(std::wstring(text), c.value);
    EXPECT_EQ(units, (c.value.size() + 1) * (c.flags == 0 ? sizeof(wchar_t) : 1));
  }

  // Too small for the value: neither buffer is written.
  wchar_t small[2] = {L'#', L'#'};
  ULONG smallSize = 2;
  nameSize = 16;
  name[0] = L'#';
  // The name would fit into its 16 characters, but the value needs 4 and has room for 2. Both
  // sizes must therefore be checked before either buffer is written.
  EXPECT_EQ(keys->GetKey(0, WBEMPATH_TEXT, &nameSize, name, &smallSize, small, &cimType),
            WBEM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(smallSize, 4u);
  EXPECT_EQ(name[0], L'#');
  EXPECT_EQ(small[0], L'#');
}

TEST_F(WbemPathTest, KeyList_IsALiveViewThatEditsThePath) {
  ASSERT_EQ(path_->SetText(WBEMPATH_CREATE_ACCEPT_ALL, L"Cls.ID=1"), S_OK);
  ComPtr<IWbemPathKeyList> keys = Keys(path_);

  ComVariant text(L"x");
  ASSERT_EQ(keys->SetKey2(L"Name", 0, CIM_STRING, &text), S_OK);
  ComVariant number(L"42");
  ASSERT_EQ(keys->SetKey2(L"id", 0, CIM_UINT32, &number), S_OK);  // replaces ID, from text
  // The key set as "id" keeps its first spelling, ID, and the text "42" has become a number, since
  // it is written without quotes.
  EXPECT_EQ(Text(path_, 0), LR"(Cls.ID=42,Name="x")");

  SHORT small = -3;
  // SetKey takes a pointer to the raw value, whose C type must match the CIM type: a SHORT for
  // CIM_SINT16.
  ASSERT_EQ(keys->SetKey(L"Count", 0, CIM_SINT16, &small), S_OK);
  ASSERT_EQ(keys->RemoveKey(L"NAME", 0), S_OK);
  EXPECT_EQ(keys->RemoveKey(L"Missing", 0), WBEM_E_NOT_FOUND);
  // Count goes in front of ID although it was added later, because the text sorts keys by name.
  // Name is gone, removed under another spelling.
  EXPECT_EQ(ReadText([&](ULONG* s, LPWSTR b) { return keys->GetText(0, s, b); }),
            L"Count=-3,ID=42");

  ComVariant many(L"many");
  // "many" cannot be converted to a number, which is a type mismatch. The next three are bad
  // arguments: an empty name next to named keys, a name with a space, and a type that cannot be a
  // key.
  EXPECT_EQ(keys->SetKey2(L"N", 0, CIM_UINT8, &many), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(keys->SetKey2(L"", 0, CIM_STRING, &text), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(keys->SetKey2(L"bad name", 0, CIM_STRING, &text), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(keys->SetKey2(L"Obj", 0, CIM_OBJECT, &text), WBEM_E_INVALID_PARAMETER);

  // Becoming a singleton drops the keys: the count below is 0 and the text has just =@.
  ASSERT_EQ(keys->MakeSingleton(TRUE), S_OK);
  EXPECT_EQ(Text(path_, 0), L"Cls=@");
  EXPECT_NE(Info(path_) & WBEMPATH_INFO_IS_SINGLETON, 0u);
  ULONG count = 9;
  ASSERT_EQ(keys->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0u);

  // A new text shows through the list handed out before; the list outlives its path object.
  ASSERT_EQ(path_->SetText(WBEMPATH_CREATE_ACCEPT_ALL, LR"(Other.A="v",B=2)"), S_OK);
  // Releases the last reference the test has to the path object; the list must hold on to the
  // shared data by itself.
  path_ = nullptr;
  ASSERT_EQ(keys->GetCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(keys->RemoveAllKeys(0), S_OK);
  // An empty name stands for the implied key. It was refused above beside other keys and is
  // accepted now that the list is empty.
  ASSERT_EQ(keys->SetKey2(L"", 0, CIM_STRING, &text), S_OK);
  EXPECT_EQ(ReadText([&](ULONG* s, LPWSTR b) { return keys->GetText(0, s, b); }), L"\"x\"");
  ULONGLONG info = 0;
  ASSERT_EQ(keys->GetInfo(0, &info), S_OK);
  EXPECT_NE(info & WBEMPATH_INFO_HAS_IMPLIED_KEY, 0u);
}

TEST_F(WbemPathTest, Setters_BuildAPathPartByPart) {
  ASSERT_EQ(path_->SetServer(L"HOST1"), S_OK);
  ASSERT_EQ(path_->SetNamespaceAt(0, L"QEVV1"), S_OK);
  // Index 0 again inserts in front and does not replace: QEVV1 moves to index 1, which gives
  // root\QEVV1.
  ASSERT_EQ(path_->SetNamespaceAt(0, L"root"), S_OK);
  ASSERT_EQ(path_->SetClassName(L"CKWO_TestManager"), S_OK);
  ComPtr<IWbemPathKeyList> keys = Keys(path_);
  ComVariant id(static_cast<LONG>(5));
  ASSERT_EQ(keys->SetKey2(L"ID", 0, CIM_SINT32, &id), S_OK);
  EXPECT_EQ(Text(path_, WBEMPATH_GET_SERVER_TOO), LR"(\\HOST1\root\QEVV1:CKWO_TestManager.ID=5)");
  EXPECT_NE(Info(path_) & WBEMPATH_INFO_HAS_MACHINE_NAME, 0u);
  EXPECT_EQ(Info(path_) & WBEMPATH_INFO_NATIVE_PATH, 0u);

  // Index 5 is beyond the two parts there are. The following calls are refused because a backslash
  // separates parts, and a class name may not begin with a digit or be null.
  EXPECT_EQ(path_->SetNamespaceAt(5, L"x"), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(path_->SetNamespaceAt(0, L"a\\b"), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(path_->SetServer(L"a\\b"), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(path_->SetClassName(L"1x"), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(path_->SetClassName(nullptr), WBEM_E_INVALID_PARAMETER);

  // Takes away QEVV1 and then the class with its key, so that server and root remain.
  ASSERT_EQ(path_->RemoveNamespaceAt(1), S_OK);
  ASSERT_EQ(path_->DeleteClassPart(0), S_OK);
  EXPECT_EQ(Text(path_, WBEMPATH_GET_SERVER_TOO), LR"(\\HOST1\root)");
  // Null is a valid argument here and removes the server, unlike the null class name refused
  // above.
  ASSERT_EQ(path_->SetServer(nullptr), S_OK);
  ASSERT_EQ(path_->RemoveAllNamespaces(), S_OK);
  ASSERT_EQ(path_->CreateClassPart(0, L"Fresh"), S_OK);
  EXPECT_EQ(Text(path_, WBEMPATH_GET_SERVER_TOO), L"Fresh");
}

TEST_F(WbemPathTest, Predicates_CompareMachineNamespaceAndClass) {
  // Held in modifiable strings because IsRelative and IsRelativeOrChild take writable text
  // pointers, which data() gives.
  std::wstring qevv = LR"(root\QEVV1)", slashed = L"ROOT/qevv1", root = L"root",
               cimv2 = LR"(root\cimv2)", host = L"host1";
  struct Case {
    const wchar_t* path;
    std::function<BOOL(IWbemPath*)> test;
    BOOL expected;
    const char* what;
  };
  // A null machine argument means the local machine. IsRelative wants the same namespace, so a
  // parent fails there but passes IsRelativeOrChild. Case and slash direction do not matter, and a
  // path without a namespace is relative to whichever one is asked about.
  const Case cases[] = {
      {LR"(\\.\root\QEVV1:Cls.K=1)",
       [&](IWbemPath* p) { return p->IsRelative(nullptr, qevv.data()); }, TRUE, "same namespace"},
      {LR"(\\.\root\QEVV1:Cls.K=1)",
       [&](IWbemPath* p) { return p->IsRelative(nullptr, slashed.data()); }, TRUE,
       "namespace in another spelling"},
      {LR"(\\.\root\QEVV1:Cls.K=1)",
       [&](IWbemPath* p) { return p->IsRelative(nullptr, root.data()); }, FALSE,
       "parent namespace"},
      {LR"(\\.\root\QEVV1:Cls.K=1)",
       [&](IWbemPath* p) { return p->IsRelativeOrChild(nullptr, root.data(), 0); }, TRUE,
       "child of the namespace"},
      {LR"(\\.\root\QEVV1:Cls.K=1)",
       [&](IWbemPath* p) { return p->IsRelativeOrChild(nullptr, cimv2.data(), 0); }, FALSE,
       "child of another namespace"},
      {LR"(\\.\root\QEVV1:Cls.K=1)", [&](IWbemPath* p) { return p->IsLocal(nullptr); }, TRUE,
       "dot is local"},
      {LR"(\\NOSUCHHOST-7F3A\root:Cls.K=1)", [&](IWbemPath* p) { return p->IsLocal(nullptr); },
       FALSE, "another machine"},
      {LR"(\\HOST1\root\QEVV1:Cls.K=1)", [&](IWbemPath* p) { return p->IsLocal(host.c_str()); },
       TRUE, "the named machine"},
      {LR"(\\NOSUCHHOST-7F3A\root\QEVV1:Cls.K=1)",
       [&](IWbemPath* p) { return p->IsRelative(nullptr, qevv.data()); }, FALSE,
       "namespace on another machine"},
      {L"Cls.K=1", [&](IWbemPath* p) { return p->IsRelative(nullptr, cimv2.data()); }, TRUE,
       "relative path"},
      {L"Cls.K=1", [&](IWbemPath* p) { return p->IsSameClassName(L"CLS"); }, TRUE,
       "class without case"},
      {L"Cls.K=1", [&](IWbemPath* p) { return p->IsSameClassName(L"Other"); }, FALSE,
       "another class"},
  };
  for (const Case& c : cases) {
    // Stops on a failure, since the test would otherwise judge the path of the case before it.
    ASSERT_EQ(path_->SetText(WBEMPATH_CREATE_ACCEPT_ALL, c.path), S_OK) << c.what;
    EXPECT_EQ(c.test(path_), c.expected) << c.what;
  }
}

TEST_F(WbemPathTest, ClassFactory_MakesIndependentParsersOnManyThreads) {
  // A single factory shared by the threads below; it is a local, so it is released before TearDown
  // closes COM.
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_WbemDefPath, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed; the counts are read after the
  // joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ComPtr<IWbemPath> path;
        if (FAILED(
                factory->CreateInstance(nullptr, IID_IWbemPath, reinterpret_cast<void**>(&path)))) {
          ++failures[t];
          continue;
        }
        // The number is unique over threads and rounds, for example 3007 for t = 3 and i = 7. A
        // parser that shared state with another would give back a foreign number.
        const std::wstring text = L"CKWO_TestManager.ID=" + std::to_wstring(t * 1000 + i);
        ComPtr<IWbemPathKeyList> keys;
        ComVariant value;
        ULONG size = 8;
        wchar_t name[8];
        // The order matters: || stops at the first failure, so keys is used just when GetKeyList
        // has filled it, and lVal is read just when the type is VT_I4. The largest number, 7049,
        // fits that type.
        if (FAILED(path->SetText(WBEMPATH_CREATE_ACCEPT_ALL, text.c_str())) ||
            FAILED(path->GetKeyList(&keys)) ||
            FAILED(keys->GetKey2(0, 0, &size, name, &value, nullptr)) || value.vt != VT_I4 ||
            value.lVal != t * 1000 + i) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace platform::wmi
