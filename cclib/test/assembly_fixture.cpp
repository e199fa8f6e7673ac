// The component assembly's test machine.
#include "assembly_fixture.h"

#include "cclib_test_support.h"
#include "modules/test_interfaces.h"
#include "platform/com/runtime.h"
#include "platform/module.h"
#include "platform/xml.h"

namespace cclib_test {

// Builds feature list XML from the inside out and prepares the machine root that the assembly
// tests run on. Dependency elements are joined and passed to OwnEntry, whose result goes through
// Context and Feature to FeatureListDocument. Names, versions and ids are escaped here, while the
// nested fragments are already markup and go in as they are. SetUp registers the classes, sets the
// registry values and copies the modules; it must run before the list writers, which use the
// folders it stores.
std::string XmlAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Dependency(const std::string& name, const std::string& version,
                       const std::string& prog_id, const std::string& vi_prog_id) {
  std::string xml = "<assemblyIdentity name=\"" + XmlAttribute(name) + "\" version=\"" +
                    XmlAttribute(version) + "\"";
  // An empty id leaves its attribute out, whereas the version is written even when empty.
  // Dependency("CCLibTestCorrupt.so", "") gives <assemblyIdentity name="CCLibTestCorrupt.so"
  // version=""/>.
  if (!prog_id.empty())
    xml += " progID=\"" + XmlAttribute(prog_id) + "\"";
  if (!vi_prog_id.empty())
    xml += " versionIndependentProgID=\"" + XmlAttribute(vi_prog_id) + "\"";
  return xml + "/>\n";
}

std::string OwnEntry(const std::string& name, const std::string& version,
                     const std::string& dependencies) {
  // Escaping dependencies here would turn its elements into plain text, so only name and version
  // pass through XmlAttribute.
  return "<assemblyIdentity name=\"" + XmlAttribute(name) + "\" version=\"" +
         XmlAttribute(version) + "\">\n<dependencies>\n" + dependencies +
         "</dependencies>\n</assemblyIdentity>\n";
}

std::string Context(const std::string& name, const std::string& entries) {
  return "<context name=\"" + XmlAttribute(name) + "\">\n" + entries + "</context>\n";
}

std::string Feature(const std::string& name, const std::string& version,
                    const std::string& contexts, const std::string& root_folder) {
  std::string xml =
      "<feature name=\"" + XmlAttribute(name) + "\" version=\"" + XmlAttribute(version) + "\"";
  if (!root_folder.empty())
    xml += " rootFolder=\"" + XmlAttribute(root_folder) + "\"";
  return xml + ">\n" + contexts + "</feature>\n";
}

std::string FeatureListDocument(const std::string& features) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<features>\n" + features + "</features>\n";
}

namespace {

// Runs an export that takes no arguments and returns an HRESULT. A module that does not load and a
// missing export both give E_FAIL, so the caller needs only one check.
HRESULT CallRegistrationExport(const char* module_path, const char* name) {
  HMODULE module = LoadLibraryA(module_path);
  if (module == nullptr)
    return E_FAIL;
  auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, name));
  HRESULT hr = entry != nullptr ? entry() : E_FAIL;
  // The module may be released only after entry() has returned, as its code lives in the module.
  FreeLibrary(module);
  return hr;
}

}  // namespace

void AssemblyTest::SetUp() {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // Set at once, because a later ASSERT leaves SetUp early and TearDown still runs and has to
  // balance CoInitializeEx.
  com_initialized_ = true;
  std::string xml_module = platform::xml::DocumentModulePath();
  ASSERT_FALSE(xml_module.empty());
  ASSERT_EQ(platform::xml::RegisterDocumentClasses(xml_module), S_OK);
  ASSERT_EQ(CallRegistrationExport(WENDREL_HELPER_CCLIBTESTSERVER, "DllRegisterServer"), S_OK);

  tables_ = machine_root() / "DependencyTables";
  components_ = machine_root() / "Components";
  std::filesystem::create_directories(tables_);
  // The two registry values must name the same folders that WriteFeatureList and ComponentPath
  // use, or the files written there would not match the configured paths.
  SetCommonString("DependencyTables", tables_.string());
  SetCommonString("ComponentRoot", components_.string());
  // Copies, not links: a module loaded from the component root is a module of its own, apart
  // from the one the COM layer loads from the build tree.
  const std::pair<const char*, const char*> modules[] = {
      {"CCLibTestServer.so", WENDREL_HELPER_CCLIBTESTSERVER},
      {"CCLibTestPlain.so", WENDREL_HELPER_CCLIBTESTPLAIN},
      {"CCLibTestFailing.so", WENDREL_HELPER_CCLIBTESTFAILING},
  };
  for (const auto& [name, built] : modules) {
    std::filesystem::path target = ComponentPath(name);
    std::filesystem::create_directories(target.parent_path());
    // copy_file without options throws when the target exists, so each test needs a component root
    // that does not hold these modules yet.
    std::filesystem::copy_file(built, target);
  }
}

void AssemblyTest::TearDown() {
  if (com_initialized_)
    CoUninitialize();
}

std::filesystem::path AssemblyTest::ComponentPath(const std::string& name) const {
  // The name serves as both folder and file, with kVersion fixed between them, so a module of
  // another version needs its own path.
  return components_ / name / kVersion / name;
}

void AssemblyTest::WriteFeatureList(const std::string& name, const std::string& version,
                                    const std::string& document) {
  // The file name joins name and version: "TestFeature" and "1.0" give TestFeature_1.0.xml. An
  // existing file is replaced, so a test can write a changed list under the same name.
  WriteTextFile(tables_ / (name + "_" + version + ".xml"), document);
}

void AssemblyTest::WriteStandardFeatureList() {
  // The entries with ids all point at the same server module and differ only in the class.
  // CCLibTest.Unregistered is not among the classes that module registers, and CCLibTestMissing.so
  // is not among the modules SetUp copies; the failure cases depend on both staying so.
  std::string program_dependencies =
      Dependency("CCLibTestServer.so", kVersion, "CCLibTest.Component.1", kTestComponentProgId) +
      Dependency("CCLibTestServer.so", kVersion, "CCLibTest.NoInit.1", kTestNoInitProgId) +
      Dependency("CCLibTestServer.so", kVersion, "CCLibTest.Refusing.1", kTestRefusingProgId) +
      Dependency("CCLibTestServer.so", kVersion, "CCLibTest.Unregistered.1",
                 "CCLibTest.Unregistered") +
      Dependency("CCLibTestServer.so", kVersion) + Dependency("CCLibTestPlain.so", kVersion) +
      Dependency("CCLibTestFailing.so", kVersion) + Dependency("CCLibTestMissing.so", kVersion) +
      Dependency("CCLibTestCorrupt.so", "");
  // The server gets an entry of its own with a shorter list, so its dependencies differ from the
  // program's: only the component class is listed.
  std::string server_dependencies =
      Dependency("CCLibTestServer.so", kVersion, "CCLibTest.Component.1", kTestComponentProgId);
  WriteFeatureList(
      kFeature, kVersion,
      FeatureListDocument(Feature(
          kFeature, kVersion,
          Context(kContext, OwnEntry(kProgramName, "*", program_dependencies) +
                                OwnEntry("CCLibTestServer.so", "*", server_dependencies)))));
}

}  // namespace cclib_test
