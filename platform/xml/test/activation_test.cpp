// The document classes through COM: registration of the module in the test's machine root,
// creation by ProgID, use from several threads, and the module's unload answer.
#include <dlfcn.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/com/runtime.h"
#include "xml_test_util.h"

namespace {

using namespace xml_test;

// Exercises the document classes as a COM client would, from the registry lookup to the unload of
// the module. The fixture starts and ends COM around each test. Apart from the test of the
// unregistered state, the tests first run the module's DllRegisterServer, because lookup by ProgID
// and creation by CLSID both depend on what it writes. Documents then come from CoCreateInstance
// and are used through their interfaces.
const char* const kModule = WENDREL_HELPER_XMLDOM;

// Calls an export of the module as a registration tool does.
HRESULT CallModuleExport(const char* name) {
  // dlopen counts its handles, so the dlclose below gives back this one alone and leaves a module
  // that COM has loaded in place.
  void* module = dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr)
    return E_FAIL;
  auto entry = reinterpret_cast<HRESULT (*)()>(dlsym(module, name));
  HRESULT hr = entry == nullptr ? E_FAIL : entry();
  dlclose(module);
  return hr;
}

class XmlActivationTest : public XmlTest {
 protected:
  // S_OK is required because S_FALSE would mean that COM was already initialized on this thread,
  // for instance by a test that did not balance its calls.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(XmlActivationTest, ProgIdsAreUnknownUntilRegistered) {
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(L"MSXML.DOMDocument", &clsid), CO_E_CLASSSTRING);
  ComPtr<IXMLDOMDocument> document;
  // Creation by CLSID does not go through the ProgID, so this checks separately that the class
  // itself is unregistered.
  EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                             reinterpret_cast<void**>(&document)),
            REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(document);
}

TEST_F(XmlActivationTest, CreateByProgIdAfterRegistration) {
  ASSERT_EQ(CallModuleExport("DllRegisterServer"), S_OK);
  // The CLSID is compared as well as looked up, so two ProgIDs registered the wrong way round
  // would fail even though both can create a document.
  struct Case {
    const wchar_t* prog_id;
    CLSID clsid;
  } cases[] = {{L"MSXML.DOMDocument", CLSID_DOMDocument},
               {L"MSXML2.FreeThreadedDOMDocument", CLSID_FreeThreadedDOMDocument}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.prog_id));
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(c.prog_id, &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, c.clsid));
    ComPtr<IXMLDOMDocument> document;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                               reinterpret_cast<void**>(&document)),
              S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(document->put_async(VARIANT_FALSE), S_OK);
    ASSERT_EQ(document->loadXML(B("<ECS><Details><Detail ToolErrorCode=\"0x0B07\" Code=\"M12\"/>"
                                  "</Details></ECS>"),
                                &ok),
              S_OK);
    ComPtr<IXMLDOMNode> detail =
        SelectOne(document, "//ECS/Details/Detail[@ToolErrorCode='0x0B07']");
    ASSERT_TRUE(detail);
    EXPECT_EQ(AttributeOf(detail, "Code"), "M12");
  }
  // What a registration writes can be written the same way by the layer's helper.
  EXPECT_EQ(platform::xml::UnregisterDocumentClasses(), S_OK);
  CLSID clsid{};
  // The error is the same as before any registration, which shows that unregistering removed the
  // ProgID.
  EXPECT_EQ(CLSIDFromProgID(L"MSXML.DOMDocument", &clsid), CO_E_CLASSSTRING);
  EXPECT_FALSE(platform::xml::DocumentModulePath().empty());
  // Registers again through the library's helper instead of the module's export; the lookup that
  // follows must not be able to tell the difference.
  ASSERT_EQ(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()), S_OK);
  EXPECT_EQ(CLSIDFromProgID(L"MSXML2.FreeThreadedDOMDocument", &clsid), S_OK);
}

TEST_F(XmlActivationTest, FreeThreadedDocumentServesSeveralThreads) {
  ASSERT_EQ(CallModuleExport("DllRegisterServer"), S_OK);
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(L"MSXML2.FreeThreadedDOMDocument", &clsid), S_OK);
  ComPtr<IXMLDOMDocument> document;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                             reinterpret_cast<void**>(&document)),
            S_OK);
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(document->loadXML(B("<Languages><Language lang='DEU'/></Languages>"), &ok), S_OK);
  ComPtr<IXMLDOMNode> root = SelectOne(document, "/Languages");
  ASSERT_TRUE(root);

  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  // Workers count failures instead of asserting, because an ASSERT would leave just the lambda and
  // let the test go on.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value since the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        ComPtr<IXMLDOMElement> text;
        ComPtr<IXMLDOMNode> added;
        // The ID is unique while rounds stay below 1000: thread 2 in round 7 writes 2007.
        if (document->createElement(B("Text"), &text) != S_OK ||
            text->setAttribute(B("ID"), ComVariant(LONG{t * 1000 + i})) != S_OK ||
            root->appendChild(text, &added) != S_OK) {
          ++failures;
        }
        ComPtr<IXMLDOMNodeList> list;
        LONG length = 0;
        // The thread's own element is still in the tree at this point, as no other thread removes
        // it, so a length below 1 is an error whatever the others do.
        if (document->selectNodes(B("//Text"), &list) != S_OK ||
            list->get_length(&length) != S_OK || length < 1) {
          ++failures;
        }
        if (i % 2 == 0 && root->removeChild(added, nullptr) != S_OK)
          ++failures;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  ComPtr<IXMLDOMNodeList> left;
  ASSERT_EQ(document->selectNodes(B("//Text"), &left), S_OK);
  LONG length = 0;
  EXPECT_EQ(left->get_length(&length), S_OK);
  // Even rounds remove their element and odd ones leave it: 25 from each of 4 threads, 100 in all.
  EXPECT_EQ(length, kThreads * kRounds / 2);
}

TEST_F(XmlActivationTest, ModuleCanUnloadOnceEveryObjectIsGone) {
  ASSERT_EQ(CallModuleExport("DllRegisterServer"), S_OK);
  // This handle keeps the module mapped, so `can_unload` stays callable after the last object is
  // gone and until the dlclose at the end.
  void* module = dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr);
  auto can_unload = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllCanUnloadNow"));
  ASSERT_NE(can_unload, nullptr);
  {
    ComPtr<IXMLDOMDocument> document;
    ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IXMLDOMDocument, reinterpret_cast<void**>(&document)),
              S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(document->loadXML(B("<r><x/></r>"), &ok), S_OK);
    ComPtr<IXMLDOMNode> x = SelectOne(document, "//x");
    // From here `x` is the only reference the test holds; the closing brace drops it before the
    // final check.
    document.Reset();
    // A node keeps its document, and so the module, alive.
    EXPECT_EQ(can_unload(), S_FALSE);
    EXPECT_EQ(XmlOf(x), "<x/>");
  }
  EXPECT_EQ(can_unload(), S_OK);
  dlclose(module);
}

}  // namespace
