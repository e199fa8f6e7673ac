// CCAssembly with real modules: COM components created by version-independent ProgID from the
// test's HKCR with the creator's feature context reaching IComponentInit, and DLL modules
// loaded from the component root with, without and with a failing DllInitialize.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "assembly_fixture.h"
#include "cclib/CCAssembly.h"
#include "cclib_test_support.h"
#include "modules/test_interfaces.h"
#include "platform/com/ptr.h"
#include "platform/com/registration.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/xml/dom.h"

namespace {

using namespace cclib_test;
using platform::com::ComBstr;
using platform::com::ComPtr;

// Runs CCAssembly against real COM servers and shared modules. The fixtures write the standard
// feature list and initialize assembly_, which the tests use beside objects that are
// uninitialized, of another revision or set up for another feature. The name, version and context
// given to Initialize are read back from the created component or the loaded module, which shows
// that they made the whole way. Tests that load a module also release it, because its state lives
// as long as it stays loaded.
struct ContextTexts {
  std::string name;
  std::string version;
  std::string context;
};

// Uses EXPECT because a function that returns a value cannot hold a fatal ASSERT; after a failed
// call the test goes on with whatever texts were filled in.
ContextTexts ContextOf(ICCLibTestProbe* probe) {
  ComBstr name;
  ComBstr version;
  ComBstr context;
  EXPECT_EQ(probe->GetContext(&name, &version, &context), S_OK);
  return {name.Utf8(), version.Utf8(), context.Utf8()};
}

class CCAssemblyComTest : public AssemblyTest {
 protected:
  void SetUp() override {
    AssemblyTest::SetUp();
    // The list has to be on disk before Initialize, which reads it. If the ASSERT below fails,
    // googletest skips the test body.
    WriteStandardFeatureList();
    ASSERT_TRUE(assembly_.Initialize(kFeature, kVersion, kContext));
  }

  CCAssembly assembly_;
};

TEST_F(CCAssemblyComTest, CoCreateInstance_ComponentGetsTheCreatorsContext) {
  // The second spelling differs in case alone, so the lookup by ProgID must ignore case.
  for (const char* prog_id : {"CCLibTest.Component", "cclibtest.component"}) {
    SCOPED_TRACE(prog_id);
    ComPtr<ICCLibTestProbe> probe;
    ASSERT_EQ(assembly_.CoCreateInstance(prog_id, &probe, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    ASSERT_TRUE(probe);
    ContextTexts texts = ContextOf(probe.Get());
    EXPECT_EQ(texts.name, kFeature);
    EXPECT_EQ(texts.version, kVersion);
    EXPECT_EQ(texts.context, kContext);
    SHORT initialized = 0;
    EXPECT_EQ(probe->IsAssemblyInitialized(&initialized), S_OK);
    EXPECT_EQ(initialized, 1);

    // The component creates its own children through its own table, with its own context.
    ComPtr<ICCLibTestProbe> child;
    EXPECT_EQ(probe->CreateChild(ComBstr(L"CCLibTest.Component"), &child), S_OK);
    ASSERT_TRUE(child);
    EXPECT_EQ(ContextOf(child.Get()).context, kContext);
    // Its table has only its own entry's dependencies.
    EXPECT_EQ(probe->CreateChild(ComBstr(L"CCLibTest.NoInit"), &child), CLASS_E_CLASSNOTAVAILABLE);
    // child held the first component before this call, so null here also shows that the old
    // pointer did not survive the failure.
    EXPECT_FALSE(child);
  }
}

TEST_F(CCAssemblyComTest, CoCreateInstance_Failures) {
  // A component without the context is still handed out, with the failure; a failure before
  // the object exists, or of the query for the interface, hands out nothing.
  ASSERT_EQ(platform::com::RegisterInprocServer(
                [] {
                  // The class is registered with the path of a module that does not exist:
                  // registration succeeds, and the failure comes later, when the server has to be
                  // loaded.
                  platform::com::ClassRegistration reg;
                  reg.clsid = {
                      0x5B0E7C2A, 0x91D4, 0x4C3E, {0x8A, 0x6F, 0x2D, 0x7B, 0x1E, 0x9C, 0x4A, 0x20}};
                  reg.prog_id = "CCLibTest.Broken.1";
                  reg.version_independent_prog_id = "CCLibTest.Broken";
                  reg.threading_model = "Both";
                  return reg;
                }(),
                (machine_root() / "NoSuchModule.so").string()),
            S_OK);
  // The list names the broken component as a dependency, so the table lookup passes and the
  // failure has to come from creating the object.
  WriteFeatureList(
      "Broken", kVersion,
      FeatureListDocument(Feature(
          "Broken", kVersion,
          Context(kContext,
                  OwnEntry(kProgramName, "*",
                           Dependency("NoSuchModule.so", "1.0", "CCLibTest.Broken.1",
                                      "CCLibTest.Broken") +
                               Dependency("CCLibTestServer.so", "1.0", "CCLibTest.Component.1",
                                          "CCLibTest.Component"))))));
  CCAssembly broken;
  ASSERT_TRUE(broken.Initialize("Broken", kVersion, kContext));

  struct Case {
    const char* name;
    const CCAssembly* assembly;
    const char* prog_id;
    const IID* iid;
    // The exact result expected, except that S_OK stands for any failure code, for the row where
    // the precise code does not matter.
    HRESULT hr;
    bool object;
  };
  // The codes tell the lookups apart: CLASS_E_CLASSNOTAVAILABLE is for a name the table lacks,
  // CO_E_CLASSSTRING for one that passes the table but has no registration.
  const Case cases[] = {
      {"no IComponentInit", &assembly_, kTestNoInitProgId, &IID_ICCLibTestProbe, E_NOINTERFACE,
       true},
      {"refused with S_OK", &assembly_, kTestRefusingProgId, &IID_ICCLibTestProbe, E_UNEXPECTED,
       true},
      {"not in the table", &assembly_, "CCLibTest.Other", &IID_ICCLibTestProbe,
       CLASS_E_CLASSNOTAVAILABLE, false},
      {"versioned ProgID is no key", &assembly_, "CCLibTest.Component.1", &IID_ICCLibTestProbe,
       CLASS_E_CLASSNOTAVAILABLE, false},
      {"not registered", &assembly_, "CCLibTest.Unregistered", &IID_ICCLibTestProbe,
       CO_E_CLASSSTRING, false},
      {"interface not offered", &assembly_, kTestComponentProgId, &IID_IXMLDOMDocument,
       E_NOINTERFACE, false},
      {"server module missing", &broken, "CCLibTest.Broken", &IID_ICCLibTestProbe, S_OK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null value so that a call that fails without clearing the out pointer is
    // caught by the check on object below.
    void* object = reinterpret_cast<void*>(0x1);
    HRESULT hr =
        c.assembly->CoCreateInstance(c.prog_id, &object, nullptr, CLSCTX_INPROC_SERVER, *c.iid);
    if (c.hr == S_OK) {
      EXPECT_TRUE(FAILED(hr));
    } else {
      EXPECT_EQ(hr, c.hr);
    }
    EXPECT_EQ(object != nullptr, c.object);
    if (object != nullptr) {
      // A usable object without a context.
      auto* probe = static_cast<ICCLibTestProbe*>(object);
      EXPECT_EQ(ContextOf(probe).name, "");
      // The object came through a raw pointer, so its reference has to be given back by hand. The
      // cast above holds because both rows that expect an object ask for IID_ICCLibTestProbe.
      probe->Release();
    }
  }

  CCAssembly uninitialized;
  ComPtr<ICCLibTestProbe> probe;
  EXPECT_EQ(uninitialized.CoCreateInstance(kTestComponentProgId, &probe, nullptr, CLSCTX_ALL),
            E_FAIL);
  EXPECT_FALSE(probe);
  EXPECT_EQ(assembly_.CoCreateInstance(kTestComponentProgId, nullptr, nullptr, CLSCTX_ALL,
                                       IID_ICCLibTestProbe),
            E_POINTER);
  // This object initializes successfully, so E_NOTIMPL comes from its revision and not from
  // missing setup.
  CCAssembly encoder(CCLibRevision::kEncoder);
  ASSERT_TRUE(encoder.Initialize(kFeature, kVersion, kContext));
  EXPECT_EQ(encoder.CoCreateInstance(kTestComponentProgId, &probe, nullptr, CLSCTX_ALL), E_NOTIMPL);
  EXPECT_FALSE(probe);
}

TEST_F(CCAssemblyComTest, CLSIDFromProgID_OnlyThroughTheTable) {
  CLSID clsid{};
  EXPECT_EQ(assembly_.CLSIDFromProgID(kTestComponentProgId, &clsid), S_OK);
  EXPECT_TRUE(IsEqualGUID(clsid, CLSID_CCLibTestComponent));
  EXPECT_EQ(assembly_.CLSIDFromProgID("CCLibTest.Other", &clsid), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(assembly_.CLSIDFromProgID("CCLibTest.Unregistered", &clsid), CO_E_CLASSSTRING);
  // A null name gets the same answer as a name that is not in the table.
  EXPECT_EQ(assembly_.CLSIDFromProgID(nullptr, &clsid), CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(CCAssemblyComTest, NewerRevision_UsesTheFreeThreadedDocument) {
  CCAssembly newer(CCLibRevision::kNewer);
  ASSERT_TRUE(newer.Initialize(kFeature, kVersion, kContext));
  ComPtr<ICCLibTestProbe> probe;
  EXPECT_EQ(newer.CoCreateInstance(kTestComponentProgId, &probe, nullptr, CLSCTX_INPROC_SERVER),
            S_OK);
  // Without that class registered the newer revision cannot read its feature list.
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "MSXML2.FreeThreadedDOMDocument"), ERROR_SUCCESS);
  // Creation with the newer revision succeeded above, so the registration just deleted is the one
  // thing that changed.
  CCAssembly without(CCLibRevision::kNewer);
  EXPECT_FALSE(without.Initialize(kFeature, kVersion, kContext));
  // The standard object reads the same list through the other document class, so the failure above
  // is not the fault of the file.
  CCAssembly standard;
  EXPECT_TRUE(standard.Initialize(kFeature, kVersion, kContext));
}

// ---- Modules.

class CCAssemblyModuleTest : public CCAssemblyComTest {
 protected:
  // RTLD_NOLOAD yields a handle only when the module is already in the process. Success adds a
  // reference, which dlclose drops again so that the question does not keep the module loaded.
  static bool Loaded(const std::filesystem::path& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
      return false;
    dlclose(handle);
    return true;
  }
};

TEST_F(CCAssemblyModuleTest, LoadModule_WithDllInitialize_ModuleGetsTheContext) {
  // The case of this name differs from that of the file. The comparison with keep further down
  // shows that the right file was loaded all the same.
  HMODULE module = assembly_.LoadModule("ccLibTestServer.SO");
  ASSERT_NE(module, nullptr);
  auto context_of = reinterpret_cast<void (*)(char*, char*, char*)>(
      GetProcAddress(module, "CCLibTest_ModuleContext"));
  ASSERT_NE(context_of, nullptr);
  char name[MAX_PATH] = {};
  char version[MAX_PATH] = {};
  char context[MAX_PATH] = {};
  context_of(name, version, context);
  EXPECT_STREQ(name, kFeature);
  EXPECT_STREQ(version, kVersion);
  EXPECT_STREQ(context, kContext);

  // The module holds its mutex on this thread until UnloadModule calls DllUninitialize.
  HMODULE keep = LoadLibraryA(ComponentPath("CCLibTestServer.so").c_str());
  ASSERT_EQ(keep, module);
  // The timeout of 200 bounds the wait of the attempt on the other thread while this thread holds
  // the mutex.
  reinterpret_cast<void (*)(DWORD)>(GetProcAddress(module, "CCLibTest_SetModuleMutexTimeout"))(200);
  auto initialize = reinterpret_cast<PFN_DLLINITIALIZE>(GetProcAddress(module, "DllInitialize"));
  auto uninitialize =
      reinterpret_cast<PFN_DLLUNINITIALIZE>(GetProcAddress(module, "DllUninitialize"));
  ASSERT_NE(initialize, nullptr);
  ASSERT_NE(uninitialize, nullptr);
  // The attempt needs a thread of its own, because the thread that owns a mutex can take it again
  // without waiting. get() waits for the result, so the captured references outlive their use.
  auto elsewhere = [&] {
    return std::async(std::launch::async,
                      [&] {
                        bool result = initialize(kFeature, kVersion, kContext);
                        // A successful call leaves the mutex with this short-lived thread, and
                        // only the owner can release it, so it is undone here before the thread
                        // ends.
                        if (result)
                          uninitialize();
                        return result;
                      })
        .get();
  };
  // False before UnloadModule and true after it: the pair shows that unloading released the mutex,
  // since nothing else changed in between.
  EXPECT_FALSE(elsewhere());
  EXPECT_TRUE(CCAssembly::UnloadModule(module));
  EXPECT_TRUE(elsewhere());
  EXPECT_TRUE(FreeLibrary(keep));
}

TEST_F(CCAssemblyModuleTest, LoadModule_WithoutDllInitialize_IsLoadedWithoutContext) {
  HMODULE module = assembly_.LoadModule("CCLibTestPlain.so");
  ASSERT_NE(module, nullptr);
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "CCLibTestPlain_Answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_TRUE(CCAssembly::UnloadModule(module));
  // A null handle is reported as a failure, not passed over as success.
  EXPECT_FALSE(CCAssembly::UnloadModule(nullptr));
}

TEST_F(CCAssemblyModuleTest, LoadModule_FailingDllInitialize_IsFreedAgain) {
  EXPECT_EQ(assembly_.LoadModule("CCLibTestFailing.so"), nullptr);
  // The text in this file has the form name|version|context. It is the evidence that DllInitialize
  // was reached with the right values before it failed, and that the null result does not come
  // from an earlier step.
  std::ifstream marker(machine_root() / "failing_module.txt");
  std::stringstream text;
  text << marker.rdbuf();
  EXPECT_EQ(text.str(), "TestFeature|1.0|Main");
  // A null result alone could hide a module left in memory, so the process itself is asked.
  EXPECT_FALSE(Loaded(ComponentPath("CCLibTestFailing.so")));
}

TEST_F(CCAssemblyModuleTest, LoadModule_Refusals) {
  struct Case {
    const char* name;
    const CCAssembly* assembly;
    const char* module;
  };
  CCAssembly uninitialized;
  CCAssembly encoder(CCLibRevision::kEncoder);
  // Initialization succeeds here, so the null in the last row is owed to the revision.
  ASSERT_TRUE(encoder.Initialize(kFeature, kVersion, kContext));
  // The last two rows ask for a module that assembly_ loads in another test, so the refusal must
  // come from the object and not from the name.
  const Case cases[] = {
      {"not in the table", &assembly_, "Other.so"},
      {"a COM component's name only", &assembly_, kTestComponentProgId},
      {"corrupt entry", &assembly_, "CCLibTestCorrupt.so"},
      {"not on disk", &assembly_, "CCLibTestMissing.so"},
      {"null name", &assembly_, nullptr},
      {"uninitialized", &uninitialized, "CCLibTestPlain.so"},
      {"encoder revision", &encoder, "CCLibTestPlain.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.assembly->LoadModule(c.module), nullptr);
  }
}

TEST_F(CCAssemblyModuleTest, InitializeFromConfigurationFile) {
  const std::filesystem::path module_path = ComponentPath("CCLibTestServer.so");
  // The settings file lies beside the module, with the suffix added to the full file name:
  // CCLibTestServer.so.config.xml.
  const std::filesystem::path config = module_path.string() + ".config.xml";
  // An unrelated key comes first, so a reader that went by position instead of by key would pick
  // up the wrong value.
  auto settings = [](const char* name, const char* version, const char* context) {
    return std::string("<?xml version=\"1.0\"?>\n<configuration><appSettings>") +
           "<add key=\"Other\" value=\"x\"/>" + "<add key=\"FeatureName\" value=\"" + name +
           "\"/><add key=\"FeatureVersion\" value=\"" + version +
           "\"/><add key=\"ContextName\" value=\"" + context +
           "\"/></appSettings></configuration>\n";
  };
  struct Case {
    const char* name;
    std::string document;  // empty: no file
    bool result;
  };
  const Case cases[] = {
      {"settings", settings(kFeature, kVersion, kContext), true},
      {"no file", "", false},
      {"broken", "<configuration><appSettings>", false},
      {"unknown feature", settings("Unknown", kVersion, kContext), false},
      {"no settings", "<configuration/>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the round before; otherwise the "no file" row would find the good
    // settings of the first row and succeed.
    std::filesystem::remove(config);
    if (!c.document.empty())
      WriteTextFile(config, c.document);
    // The module is loaded and freed in each round so that the context set by the first row does
    // not linger into the rows that must fail.
    HMODULE module = LoadLibraryA(module_path.c_str());
    ASSERT_NE(module, nullptr);
    auto initialize =
        reinterpret_cast<bool (*)()>(GetProcAddress(module, "CCLibTest_InitializeFromConfig"));
    ASSERT_NE(initialize, nullptr);
    EXPECT_EQ(initialize(), c.result);
    // The context is read back for the successful row alone; a failed initialization has none to
    // compare.
    if (c.result) {
      auto context_of = reinterpret_cast<void (*)(char*, char*, char*)>(
          GetProcAddress(module, "CCLibTest_ModuleContext"));
      char name[MAX_PATH] = {};
      char version[MAX_PATH] = {};
      char context[MAX_PATH] = {};
      context_of(name, version, context);
      EXPECT_STREQ(name, kFeature);
      EXPECT_STREQ(context, kContext);
    }
    FreeLibrary(module);
  }
}

// Reads a UTF-16 little-endian file as UTF-8. A missing or empty file gives an empty text, so the
// searches of the caller fail with their expected line shown.
std::string ReadTraceFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string units;
  // Starts behind the two bytes of the byte order mark; an odd byte at the end is dropped. The low
  // byte comes first, so 41 00 gives 0x0041, and the unsigned casts stop bytes from 0x80 up from
  // spreading their sign into the high half.
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return platform::Utf16ToUtf8(units);
}

// The module's own trace object, switched on in a module loaded for this test alone.
TEST_F(CCAssemblyModuleTest, TraceLines_OfTheModuleAssembly) {
  const std::filesystem::path module_path = ComponentPath("CCLibTestServer.so");
  const std::filesystem::path trace = machine_root() / "module.trc";
  HMODULE module = LoadLibraryA(module_path.c_str());
  ASSERT_NE(module, nullptr);
  auto enable =
      reinterpret_cast<bool (*)(const char*)>(GetProcAddress(module, "CCLibTest_EnableTrace"));
  auto from_config =
      reinterpret_cast<bool (*)()>(GetProcAddress(module, "CCLibTest_InitializeFromConfig"));
  auto initialize = reinterpret_cast<PFN_DLLINITIALIZE>(GetProcAddress(module, "DllInitialize"));
  ASSERT_TRUE(enable != nullptr && from_config != nullptr && initialize != nullptr);
  // Tracing has to be on before the two calls below, whose lines are the ones looked for.
  ASSERT_TRUE(enable(trace.c_str()));
  // No settings file has been written in this test, so this call fails at loading the document and
  // leaves the line with the path.
  EXPECT_FALSE(from_config());
  // The slash is outside the characters a feature name may have, so the name is refused, while the
  // Enter line still shows it as given.
  EXPECT_FALSE(initialize("../Evil", kVersion, kContext));
  FreeLibrary(module);

  std::string text = ReadTraceFile(trace);
  const std::string config = module_path.string() + ".config.xml";
  // Each piece is searched for on its own, so neither the order of the lines nor their other
  // columns matter. The load error stops at "Line=" to leave the position the parser reports open.
  for (const std::string& expected : {
           std::string("\tInfoCC\tCCAssembly\tInitializeFileNames\tEnter\tMethod "
                       "InitializeFileName has been called\t"),
           "\tError\tCCAssembly\tInitialize\tInternal\txmlDoc->load failed\tpath='" + config +
               "', Line=",
           std::string("\tDllInitialize\tEnter\tMethod DllInitialize has been called\t"
                       "szFeatureName: ../Evil szFeatureVersion: 1.0 szContextName: Main\r\n"),
           std::string("\tError\tCCAssembly\tInitializeFeature\tInternal\tInvalid feature "
                       "name or version\t"),
           std::string("\tDllInitialize\tLeave\tMethod DllInitialize has been called\t"
                       "bReturn: 0\r\n"),
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
