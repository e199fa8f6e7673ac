// CCAssembly of the test program itself: reading the feature list into the dependency table,
// the component root, refusal of feature names that would leave the folder or break the XPath
// expressions, and the module mutex of DllInitialize to DllUninitialize across threads.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "assembly_fixture.h"
#include "cclib/CCAssembly.h"
#include "cclib_test_support.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

namespace {

using namespace cclib_test;

// Each case writes feature-list XML into the fixture's folders, builds a CCAssembly on the stack
// and compares its maps, paths and return values with what was just written. WriteFeatureList puts
// the document where Initialize looks for it, so a list has to be written before Initialize is
// called. CCAssemblyMutexTest further down builds on this fixture and adds a second thread,
// because the module mutex lets its owning thread in again and only another thread can show that
// it is held.
class CCAssemblyTest : public AssemblyTest {
 protected:
  // The file name is used twice, as folder and as file: "A.dll" with "1.0" gives
  // components()/A.dll/1.0/A.dll.
  std::string Path(const std::string& name, const std::string& version) const {
    return (components() / name / version / name).string();
  }
};

TEST_F(CCAssemblyTest, Initialize_ReadsTheDependencyTable) {
  WriteStandardFeatureList();
  CCAssembly assembly;
  EXPECT_FALSE(assembly.IsInitialized());
  ASSERT_TRUE(assembly.Initialize(kFeature, kVersion, kContext));
  EXPECT_TRUE(assembly.IsInitialized());
  EXPECT_EQ(assembly.GetModuleFileName(), kProgramName);
  EXPECT_EQ(assembly.GetConfigFile(), assembly.GetModulePath() + ".config.xml");
  EXPECT_EQ(assembly.GetDependencyTables(), tables().string());
  EXPECT_EQ(assembly.GetComponentRoot(), components().string());
  EXPECT_EQ(assembly.GetFeatureListPath(), (tables() / "TestFeature_1.0.xml").string());

  const auto& com = assembly.GetAssemblyIdentityMapCOM();
  const auto& win32 = assembly.GetAssemblyIdentityMapWin32();
  // An entry with a version-independent progID goes to the COM map, one without to the Win32 map.
  // Both numbers depend on the list that WriteStandardFeatureList writes, so an entry added there
  // changes them.
  EXPECT_EQ(com.size(), 4u);
  EXPECT_EQ(win32.size(), 5u);
  AssemblyIdentity identity;
  // COM entries are looked up by the version-independent progID, without regard to case; the file
  // name comes back in the name field.
  ASSERT_TRUE(assembly.GetAssemblyIdentity("cclibtest.COMPONENT", &identity));
  EXPECT_EQ(identity.name, "CCLibTestServer.so");
  EXPECT_EQ(identity.version, "1.0");
  EXPECT_EQ(identity.progID, "CCLibTest.Component.1");
  EXPECT_EQ(identity.versionIndependentProgID, "CCLibTest.Component");
  EXPECT_EQ(identity.path, Path("CCLibTestServer.so", "1.0"));
  ASSERT_TRUE(assembly.GetAssemblyIdentity("CCLibTestPlain.so", &identity));
  // identity still held CCLibTest.Component.1 from the lookup before, so the empty progID also
  // shows that old content is overwritten.
  EXPECT_TRUE(identity.progID.empty());
  EXPECT_EQ(identity.path, Path("CCLibTestPlain.so", "1.0"));
  ASSERT_TRUE(assembly.GetAssemblyIdentity("CCLibTestCorrupt.so", &identity));
  // An entry with an empty version stays in the table. The field held "1.0" before this lookup, so
  // it was cleared and not just left alone.
  EXPECT_TRUE(identity.version.empty());

  // An unknown name, a null name and a null result pointer all give false. The last call uses a
  // name that exists, so only the pointer can be the cause.
  EXPECT_FALSE(assembly.GetAssemblyIdentity("Unknown.so", &identity));
  EXPECT_FALSE(assembly.GetAssemblyIdentity(nullptr, &identity));
  EXPECT_FALSE(assembly.GetAssemblyIdentity("CCLibTestPlain.so", nullptr));

  // These getters are passed no length, so the caller has to bring a buffer that is large enough
  // for the stored text and its terminating zero.
  char text[MAX_PATH];
  assembly.GetFeatureName(text);
  EXPECT_STREQ(text, kFeature);
  assembly.GetFeatureVersion(text);
  EXPECT_STREQ(text, kVersion);
  assembly.GetContextName(text);
  EXPECT_STREQ(text, kContext);
  // There is nothing to compare here: the call only has to return when it is given no buffer.
  assembly.GetContextName(nullptr);
}

TEST_F(CCAssemblyTest, Initialize_EntryRules) {
  // Names differing in case are one entry, the later; a progID without a version-independent
  // one makes a DLL module; a version of "*" or the exact file version selects the entry.
  CCAssembly probe;
  // InitializeCommon alone, without any feature, is enough to learn the file version, which the
  // "exact" case needs before its list can be written.
  ASSERT_TRUE(probe.InitializeCommon());
  const std::string file_version = probe.GetFileVersion();
  ASSERT_FALSE(file_version.empty());

  // Five dependencies that leave two entries: Foo.so and FOO.SO fall together, Half.so stays, and
  // "../Escape" and the version "../.." are dropped. This is the size of 2 expected of the Win32
  // map below.
  std::string deps = Dependency("Foo.so", "1.0") + Dependency("FOO.SO", "2.0") +
                     Dependency("Half.so", "1.0", "Half.Class.1", "") +
                     Dependency("../Escape", "1.0") + Dependency("Deep.so", "../..");
  struct Case {
    const char* name;
    std::string entry_version;
    bool found;
  };
  const Case cases[] = {
      {"star", "*", true}, {"exact", file_version, true}, {"other", "9.9.9.9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFeatureList(
        kFeature, kVersion,
        FeatureListDocument(Feature(
            kFeature, kVersion, Context(kContext, OwnEntry(kProgramName, c.entry_version, deps)))));
    CCAssembly assembly;
    // Not finding the program's own entry still initialises the object, with empty maps.
    ASSERT_TRUE(assembly.Initialize(kFeature, kVersion, kContext));
    const auto& win32 = assembly.GetAssemblyIdentityMapWin32();
    if (!c.found) {
      EXPECT_TRUE(win32.empty());
      continue;
    }
    EXPECT_TRUE(assembly.GetAssemblyIdentityMapCOM().empty());
    ASSERT_EQ(win32.size(), 2u);
    AssemblyIdentity identity;
    ASSERT_TRUE(assembly.GetAssemblyIdentity("foo.so", &identity));
    // The later entry replaces the spelling as well as the version, so a search for foo.so returns
    // FOO.SO.
    EXPECT_EQ(identity.name, "FOO.SO");
    EXPECT_EQ(identity.version, "2.0");
    ASSERT_TRUE(assembly.GetAssemblyIdentity("Half.so", &identity));
    EXPECT_EQ(identity.progID, "Half.Class.1");
    // Names and versions that would lead out of the component root are not taken.
    EXPECT_FALSE(assembly.GetAssemblyIdentity("../Escape", &identity));
    EXPECT_FALSE(assembly.GetAssemblyIdentity("Deep.so", &identity));
  }
}

TEST_F(CCAssemblyTest, Initialize_RootFolderOfTheFeature) {
  // The variable has to be set before Initialize, which expands it while it works out the
  // component root.
  platform::SetEnvironment("CCLIB_TEST_PROGRAMS", machine_root().string());
  struct Case {
    const char* root_folder;
    std::string root;
  };
  // An empty root folder falls back to the general component root. Otherwise variables are
  // expanded and a trailing separator of either kind is cut, so "%CCLIB_TEST_PROGRAMS%/Suite/"
  // becomes machine_root() plus "/Suite". Separators inside the text stay as written, which is why
  // the third case keeps its backslash.
  const Case cases[] = {
      {"", components().string()},
      {"%CCLIB_TEST_PROGRAMS%/Suite/", machine_root().string() + "/Suite"},
      {"%CCLIB_TEST_PROGRAMS%\\Suite\\", machine_root().string() + "\\Suite"},
      {"/opt/Suite", "/opt/Suite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root_folder);
    WriteFeatureList(kFeature, kVersion,
                     FeatureListDocument(Feature(
                         kFeature, kVersion,
                         Context(kContext, OwnEntry(kProgramName, "*", Dependency("A.dll", "1.0"))),
                         c.root_folder)));
    CCAssembly assembly;
    ASSERT_TRUE(assembly.Initialize(kFeature, kVersion, kContext));
    EXPECT_EQ(assembly.GetComponentRoot(), c.root);
    AssemblyIdentity identity;
    ASSERT_TRUE(assembly.GetAssemblyIdentity("A.dll", &identity));
    // The part below the root is joined with "/" whatever the root itself uses, so the third case
    // ends in "\Suite/A.dll/1.0/A.dll".
    EXPECT_EQ(identity.path, c.root + "/A.dll/1.0/A.dll");
  }
  // The variable is removed by hand, so that later tests in the same process do not see it.
  platform::SetEnvironment("CCLIB_TEST_PROGRAMS", std::nullopt);
}

TEST_F(CCAssemblyTest, SecondInitialize_AddsToTheTable) {
  WriteStandardFeatureList();
  WriteFeatureList(
      "Other", "2",
      FeatureListDocument(Feature(
          "Other", "2", Context("Side", OwnEntry(kProgramName, "*", Dependency("Side.so", "3"))))));
  CCAssembly assembly;
  ASSERT_TRUE(assembly.Initialize(kFeature, kVersion, kContext));
  // The second call replaces the context name but merges its dependencies into the maps, so
  // entries of both lists are found afterwards. A caller that wants the table of one feature alone
  // needs a new object.
  ASSERT_TRUE(assembly.Initialize("Other", "2", "Side"));
  EXPECT_EQ(assembly.ContextName(), "Side");
  AssemblyIdentity identity;
  EXPECT_TRUE(assembly.GetAssemblyIdentity("Side.so", &identity));
  EXPECT_TRUE(assembly.GetAssemblyIdentity("CCLibTestPlain.so", &identity));
}

TEST_F(CCAssemblyTest, ContextNamesWithQuotes_AreMatchedExactly) {
  // XPath 1.0 has no escape inside a string literal, so a name holding both kinds of quote cannot
  // be written as one literal. The last name, pasted between double quotes, would close the
  // literal early and select every assemblyIdentity in the document.
  const std::string contexts[] = {"plain", "with \"double\"", "with 'single'",
                                  "both \" and ' quotes", "\"] | //assemblyIdentity | x[\""};
  std::string xml;
  // Each context gets a dependency of its own, dep0.so to dep4.so, so the single entry found later
  // tells which context was matched.
  for (std::size_t i = 0; i < std::size(contexts); ++i) {
    xml += Context(contexts[i],
                   OwnEntry(kProgramName, "*", Dependency("dep" + std::to_string(i) + ".so", "1")));
  }
  WriteFeatureList(kFeature, kVersion, FeatureListDocument(Feature(kFeature, kVersion, xml)));
  for (std::size_t i = 0; i < std::size(contexts); ++i) {
    SCOPED_TRACE(contexts[i]);
    CCAssembly assembly;
    ASSERT_TRUE(assembly.Initialize(kFeature, kVersion, contexts[i].c_str()));
    const auto& win32 = assembly.GetAssemblyIdentityMapWin32();
    // This has to be an ASSERT, since the next line reads through begin(), which must not be done
    // on an empty map. A size above 1 would mean that other contexts had matched too.
    ASSERT_EQ(win32.size(), 1u);
    EXPECT_EQ(win32.begin()->second.name, "dep" + std::to_string(i) + ".so");
  }
  // A context that is in no list selects nothing, whatever it holds.
  CCAssembly assembly;
  // Put unchanged between double quotes, this name would read "" or "1"="1", which is true for
  // every context. Initialize still succeeds because the feature itself exists; only the maps stay
  // empty.
  ASSERT_TRUE(assembly.Initialize(kFeature, kVersion, "\" or \"1\"=\"1"));
  EXPECT_TRUE(assembly.GetAssemblyIdentityMapWin32().empty());
}

// Evil_1.0.xml really exists, so "../Evil" is refused for its name and not for want of a file.
// Without that file the test would pass even if names were not checked at all.
TEST_F(CCAssemblyTest, FeatureNamesThatLeaveTheFolderOrBreakXPath_AreRefused) {
  WriteStandardFeatureList();
  // A feature list outside the folder that a path through ".." would reach.
  WriteTextFile(machine_root() / "Evil_1.0.xml",
                FeatureListDocument(
                    Feature("Evil", kVersion, Context(kContext, OwnEntry(kProgramName, "*", "")))));
  struct Case {
    const char* name;
    const char* version;
  };
  // One character over the limit: 65 are refused, while 64 pass IsValidFeatureToken at the end of
  // the test. The string has to outlive the cases array, which keeps only its c_str() pointer.
  const std::string too_long(65, 'a');
  const Case cases[] = {
      {"../Evil", kVersion},
      {"..\\Evil", kVersion},
      {"/tmp/Evil", kVersion},
      {kFeature, "1.0/../../Evil_1.0"},
      {"TestFeature\"]|//feature[\"", kVersion},
      {"Test Feature", kVersion},
      {"", kVersion},
      {kFeature, ""},
      {nullptr, kVersion},
      {too_long.c_str(), kVersion},
  };
  // Each bad name is tried on two objects. This one is already initialized and has to keep its old
  // feature and version, so the check must come before anything is stored; the fresh one has to
  // stay uninitialized.
  CCAssembly assembly;
  ASSERT_TRUE(assembly.Initialize(kFeature, kVersion, kContext));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_FALSE(assembly.Initialize(c.name, c.version, kContext));
    // Nothing stored changed.
    EXPECT_EQ(assembly.FeatureName(), kFeature);
    EXPECT_EQ(assembly.FeatureVersion(), kVersion);
    CCAssembly fresh;
    EXPECT_FALSE(fresh.Initialize(c.name, c.version, kContext));
    EXPECT_FALSE(fresh.IsInitialized());
  }
  EXPECT_TRUE(CCAssembly::IsValidFeatureToken(std::string(64, 'a').c_str()));
  EXPECT_TRUE(CCAssembly::IsValidFeatureToken("Feature-1.2_x"));
  // The context name may hold quotes and spaces, as the test above shows, but its length is
  // limited: MAX_PATH characters leave no room for the terminating zero in a buffer of MAX_PATH.
  EXPECT_FALSE(assembly.Initialize(kFeature, kVersion, std::string(MAX_PATH, 'c').c_str()));
}

TEST_F(CCAssemblyTest, MissingOrBrokenFeatureList_LeavesTheObjectUninitialized) {
  struct Case {
    const char* name;
    const char* document;  // null: no file
  };
  // A file with the right name is not enough. The second document is not well formed because its
  // feature element is never closed, the third holds version 2.0 in the file for 1.0, and the
  // fourth differs in case, which matters here although module names are compared without it.
  const Case cases[] = {
      {"no file", nullptr},
      {"broken", "<features><feature name=\"TestFeature\" version=\"1.0\"></features>"},
      {"other feature", "<features><feature name=\"TestFeature\" version=\"2.0\"/></features>"},
      {"other case", "<features><feature name=\"testfeature\" version=\"1.0\"/></features>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the round before has to go first. remove returns false and does not throw when
    // there is no file, so no check is needed.
    std::filesystem::remove(tables() / "TestFeature_1.0.xml");
    if (c.document != nullptr)
      WriteFeatureList(kFeature, kVersion, c.document);
    CCAssembly assembly;
    EXPECT_FALSE(assembly.Initialize(kFeature, kVersion, kContext));
    EXPECT_FALSE(assembly.IsInitialized());
    CLSID clsid{};
    // Both names are in the standard list, so these failures come from the object's state and not
    // from unknown names.
    EXPECT_EQ(assembly.CLSIDFromProgID("CCLibTest.Component", &clsid), E_FAIL);
    EXPECT_EQ(assembly.LoadModule("CCLibTestPlain.so"), nullptr);
  }
}

TEST_F(CCAssemblyTest, MissingRegistrySettings_FailInitializeCommon) {
  WriteStandardFeatureList();
  // Deleting the key takes all the common settings with it, so both ways to initialize fail
  // although the feature list is on disk.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Common");
  CCAssembly assembly;
  EXPECT_FALSE(assembly.Initialize(kFeature, kVersion, kContext));
  EXPECT_FALSE(assembly.DllInitialize(kFeature, kVersion, kContext));
  // DependencyTables with environment variables, and ComponentRoot missing: the root stays.
  platform::SetEnvironment("CCLIB_TEST_TABLES", tables().string());
  SetCommonString("DependencyTables", "%CCLIB_TEST_TABLES%");
  // The object that failed above is used again: a failed attempt does not rule out a later one
  // once the settings are back.
  EXPECT_TRUE(assembly.Initialize(kFeature, kVersion, kContext));
  EXPECT_EQ(assembly.GetDependencyTables(), tables().string());
  // ComponentRoot is optional. Without it Initialize still returns true and the root is an empty
  // string.
  EXPECT_EQ(assembly.GetComponentRoot(), "");
  platform::SetEnvironment("CCLIB_TEST_TABLES", std::nullopt);
}

TEST_F(CCAssemblyTest, CopyConstructor_InitializesWithTheOthersContext) {
  WriteStandardFeatureList();
  CCAssembly original;
  ASSERT_TRUE(original.Initialize(kFeature, kVersion, kContext));
  CCAssembly copy(original);
  EXPECT_TRUE(copy.IsInitialized());
  EXPECT_EQ(copy.ContextName(), kContext);
  // The two sizes are compared with each other and not with a number, so this holds when the
  // standard list grows.
  EXPECT_EQ(copy.GetAssemblyIdentityMapCOM().size(), original.GetAssemblyIdentityMapCOM().size());
}

// ---- The module mutex of DllInitialize to DllUninitialize.

class CCAssemblyMutexTest : public CCAssemblyTest {
 protected:
  void SetUp() override {
    CCAssemblyTest::SetUp();
    WriteStandardFeatureList();
  }

  // DllInitialize on a thread of its own, which ends without DllUninitialize when `keep`.
  static bool DllInitializeElsewhere(CCAssembly& assembly, bool keep = false) {
    // std::launch::async forces a new thread; the default policy could run the lambda on the
    // calling thread, which may own the mutex and would get in again. get() waits for the result,
    // so the reference to assembly stays valid, and with keep the owning thread has ended before
    // the caller goes on.
    return std::async(std::launch::async,
                      [&assembly, keep] {
                        bool result = assembly.DllInitialize(kFeature, kVersion, kContext);
                        // Only a successful DllInitialize owes a DllUninitialize; after a failure
                        // this thread has no hold to give back.
                        if (result && !keep)
                          assembly.DllUninitialize();
                        return result;
                      })
        .get();
  }
};

TEST_F(CCAssemblyMutexTest, HeldFromDllInitializeToDllUninitialize) {
  CCAssembly assembly;
  // Each refusal expected below waits the full time-out, so a short one keeps the test quick.
  assembly.SetModuleMutexTimeout(200);
  ASSERT_TRUE(assembly.DllInitialize(kFeature, kVersion, kContext));
  EXPECT_TRUE(assembly.IsInitialized());
  // The name joins process id, program name and file version. "%8.8lx" pads the id with zeros to
  // eight lower-case hex digits, so process 0x1a2b gives "CCAssembly_PID_00001a2b_cclib_test_" and
  // then the version.
  EXPECT_EQ(
      assembly.GetModuleMutexName(), "CCAssembly_PID_" + [] {
        char pid[16];
        std::snprintf(pid, sizeof pid, "%8.8lx", static_cast<unsigned long>(GetCurrentProcessId()));
        return std::string(pid);
      }() + "_cclib_test_" + assembly.GetFileVersion());
  // The same thread enters again and owes one release per call.
  ASSERT_TRUE(assembly.DllInitialize(kFeature, kVersion, kContext));
  // Another thread gives up after the time-out instead of waiting for ever.
  EXPECT_FALSE(DllInitializeElsewhere(assembly));
  // Two calls made two holds, so this release leaves one and the other thread is still refused;
  // the next release frees the mutex.
  assembly.DllUninitialize();
  EXPECT_FALSE(DllInitializeElsewhere(assembly));
  EXPECT_TRUE(assembly.DllUninitialize());
  EXPECT_TRUE(DllInitializeElsewhere(assembly));
  // A second object of the same module shares the mutex.
  CCAssembly other;
  // The time-out belongs to the object, whereas the mutex is shared, so other needs a setting of
  // its own before it waits on the hold that assembly takes.
  other.SetModuleMutexTimeout(200);
  ASSERT_TRUE(assembly.DllInitialize(kFeature, kVersion, kContext));
  EXPECT_FALSE(DllInitializeElsewhere(other));
  assembly.DllUninitialize();
  EXPECT_TRUE(DllInitializeElsewhere(other));
}

TEST_F(CCAssemblyMutexTest, ThreadEndedWithoutDllUninitialize_DoesNotBlockOthers) {
  CCAssembly assembly;
  // This is only an upper bound. A Windows mutex whose owning thread has ended is handed to the
  // next waiter as abandoned, and DllInitialize has to count that as success.
  assembly.SetModuleMutexTimeout(5000);
  ASSERT_TRUE(DllInitializeElsewhere(assembly, /*keep=*/true));
  EXPECT_TRUE(assembly.DllInitialize(kFeature, kVersion, kContext));
  assembly.DllUninitialize();
}

TEST_F(CCAssemblyMutexTest, FailedInitialization_HoldsNoMutex) {
  CCAssembly assembly;
  assembly.SetModuleMutexTimeout(200);
  // The feature step fails after the mutex was taken: it is given back.
  EXPECT_FALSE(assembly.DllInitialize("Missing", kVersion, kContext));
  EXPECT_FALSE(assembly.DllInitialize("../Evil", kVersion, kContext));
  // The check needs another thread, since this one could enter again even if a failed call had
  // left it holding the mutex.
  EXPECT_TRUE(DllInitializeElsewhere(assembly));
  // The common step fails before it.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Common");
  EXPECT_FALSE(assembly.DllInitialize(kFeature, kVersion, kContext));
  SetCommonString("DependencyTables", tables().string());
  // With the settings back, another thread gets in, so the failed common step left no hold behind.
  EXPECT_TRUE(DllInitializeElsewhere(assembly));
}

}  // namespace
