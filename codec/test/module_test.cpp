// The module Glyphor as its callers see it: registered into the test's own machine root,
// created by ProgID, given its feature context through IComponentInit, and called through its
// dual interfaces. Each test loads a copy of the module from the machine root's Bin folder, so
// that the module-wide data-file folder starts afresh beside the test's own data files.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "cclib/IComponentInit.h"
#include "glyphor/yorb.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace {

namespace fs = std::filesystem;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

// Drives the module through COM the way a client does. SetUp() starts COM, copies the module into
// the machine root, loads and registers that copy and writes the feature lists; the tests then
// create objects by ProgID and TearDown() undoes the loading. Typical data flow: GiveContext()
// names a feature, Encode() fills the encoder, CodeOf() fetches the code, Decode() feeds it to a
// decoder and XmlOf() reads the result. The data-file folder is shared by the objects of the
// module, so the order in which decoders are created and SetPathXml is called matters within a
// test. The constant is the XML of a decoder that holds no result.
constexpr std::wstring_view kNotInitialized =
    L"<XmlResult>\n\t<Exception number=\"1\" description=\"not initialized\"/>\n</XmlResult>\n";

// One call of IReturnStatementEncoding::Initialize.
struct Encoding {
  // The default asks the encoder to find the version through its feature context; a test without a
  // context sets a number here or gets version 0.
  BYTE version_of_tool = glyphor::kVersionFromFeature;
  USHORT inventory_checksum = 0;
  USHORT operating_time = 0;
  // One error, so the second error's fields below are not carried in the code, though their ranges
  // are still checked.
  USHORT errors = 1;
  const wchar_t* ecs1 = L"M01";
  BYTE location1 = 3;
  BYTE detail1 = 7;
  // Null here stands for a default-constructed ComBstr, which Encode() passes on.
  const wchar_t* ecs2 = nullptr;
  BYTE location2 = 0;
  BYTE detail2 = 0;
  const wchar_t* serial = L"CZ0815";
};

// Calls Initialize and returns its result value. The HRESULT must be S_OK even for refused
// arguments, because refusals are reported in the result value.
ULONG Encode(IReturnStatementEncoding* encoder, const Encoding& e) {
  // A null text is turned into a default-constructed string instead of being handed to the
  // constructor that takes characters.
  ComBstr ecs1(e.ecs1 != nullptr ? ComBstr(e.ecs1) : ComBstr());
  ComBstr ecs2(e.ecs2 != nullptr ? ComBstr(e.ecs2) : ComBstr());
  ComBstr serial(e.serial != nullptr ? ComBstr(e.serial) : ComBstr());
  // A value the tests never expect, so a call that returns S_OK without setting the result is
  // noticed.
  ULONG result = 12345;
  EXPECT_EQ(
      encoder->Initialize(e.version_of_tool, e.inventory_checksum, e.operating_time, e.errors, ecs1,
                          e.location1, e.detail1, ecs2, e.location2, e.detail2, serial, &result),
      S_OK);
  return result;
}

std::wstring CodeOf(IReturnStatementEncoding* encoder) {
  ComBstr code;
  EXPECT_EQ(encoder->GetYorbCode(&code), S_OK);
  // Copies the text, since the string it views is released when this function returns.
  return std::wstring(code.View());
}

// Counterpart of Encode(): S_OK is required and the outcome is the returned value. The last two
// texts are fixed here; other tests pass different ones or null and expect success as well.
ULONG Decode(IReturnStatementDecoding* decoder, std::wstring_view code,
             std::wstring_view serial = L"CZ0815") {
  ULONG result = 12345;
  EXPECT_EQ(decoder->Initialize(ComBstr(code), ComBstr(serial), ComBstr(L"ignored"), ComBstr(L"DE"),
                                &result),
            S_OK);
  return result;
}

std::wstring XmlOf(IReturnStatementDecoding* decoder) {
  ComBstr xml;
  EXPECT_EQ(decoder->GetXmlResult(&xml), S_OK);
  return std::wstring(xml.View());
}

std::wstring Wide(std::string_view text) {
  return platform::Utf8ToWide(text);
}

std::string Narrow(std::wstring_view text) {
  return platform::WideToUtf8(text);
}

// Reads one value below HKEY_CLASSES_ROOT. A key that cannot be opened and a value that cannot be
// read both give "<missing>", so one comparison covers presence before and absence after
// unregistering.
std::string ReadDefaultValue(const std::string& hkcr_path, std::string_view name = "") {
  platform::registry::Key root;
  platform::registry::Key key;
  std::string text;
  // The conditions run left to right and stop at the first failure, so neither key is used before
  // it is open.
  if (platform::registry::Key::OpenRoot(platform::registry::Root::ClassesRoot, root) !=
          ERROR_SUCCESS ||
      root.Open(hkcr_path, KEY_READ, key) != ERROR_SUCCESS ||
      key.GetString(name, text) != ERROR_SUCCESS) {
    return "<missing>";
  }
  return text;
}

// Gives each test a loaded and registered copy of the module. Interface pointers belong in the
// test body, not in the fixture: they must be released before TearDown() shuts COM down and closes
// the module.
class GlyphorModuleTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    // S_FALSE, the answer when COM is already initialised on this thread, fails here too. Each
    // test therefore depends on the previous one having balanced its initialisation.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Set right after the call succeeds, so TearDown() balances it even if a later step of SetUp()
    // fails.
    com_initialized_ = true;
    // The component assembly reads its feature lists through the document classes.
    ASSERT_EQ(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()), S_OK);

    bin_ = machine_root() / "Bin";
    fs::create_directories(bin_);
    module_path_ = bin_ / "Glyphor.so";
    // A file of its own in the test's folder lets the data files be put beside the module without
    // touching the built one.
    fs::copy_file(WENDREL_HELPER_GLYPHOR, module_path_);
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a test; RTLD_LOCAL
    // keeps the module's symbols out of global lookup, so they are reached through this handle.
    module_ = dlopen(module_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    // Writes the registry entries that creation by ProgID relies on, so it must come before any
    // Create() call.
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);

    const fs::path tables = machine_root() / "DependencyTables";
    fs::create_directories(tables);
    platform::registry::Key root;
    platform::registry::Key common;
    ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root),
              ERROR_SUCCESS);
    ASSERT_EQ(root.Create("SOFTWARE\\Norvane\\Common", KEY_ALL_ACCESS, common), ERROR_SUCCESS);
    // Tells the component assembly where the feature lists are; without it the files written below
    // would not be found.
    ASSERT_EQ(common.SetString("DependencyTables", tables.string()), ERROR_SUCCESS);
    // The features the tests give the objects; each lists the module in the context "Main".
    for (const char* feature : {"QEV.Diag_1.00", "QEV.Diag_2.00", "QEV.Huge_1.00"}) {
      std::string name(feature);
      // Taken before the name is shortened, as the resize cuts the version off: "QEV.Diag_1.00"
      // becomes name "QEV.Diag" and version "1.00".
      std::string version = name.substr(name.find('_') + 1);
      name.resize(name.find('_'));
      // The file is named after the whole feature, name and version, while the XML inside carries
      // the two separately.
      WriteFile(tables / (std::string(feature) + ".xml"),
                "<features><feature name=\"" + name + "\" version=\"" + version +
                    "\"><context name=\"Main\"><assemblyIdentity name=\"Glyphor.so\" "
                    "version=\"*\"/></context></feature></features>");
    }
  }

  // GoogleTest calls this even when SetUp() stopped at a failed assertion, so each part is undone
  // only if it was done.
  void TearDown() override {
    if (com_initialized_) {
      // COM lets go of its libraries and shuts down before the handle is closed below, so that the
      // module's code is not taken away while COM may still call it.
      CoFreeUnusedLibraries();
      CoUninitialize();
    }
    if (module_ != nullptr)
      dlclose(module_);
  }

  // Replaces the file and creates its folder when missing. A failed ASSERT in here returns from
  // this function only; the caller goes on with the failure recorded.
  static void WriteFile(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    ASSERT_TRUE(file.good()) << path;
  }

  // Puts a data file beside the loaded module.
  void CopyFixture(std::string_view name) const {
    fs::copy_file(fs::path(GLYPHOR_TEST_DATA) / name, bin_ / name,
                  fs::copy_options::overwrite_existing);
  }

  // Suits only exports without parameters that return an HRESULT. A missing export gives E_FAIL,
  // so the caller's check for S_OK fails instead of a null pointer being called.
  HRESULT CallExport(const char* name) const {
    auto entry = reinterpret_cast<HRESULT (*)()>(dlsym(module_, name));
    return entry != nullptr ? entry() : E_FAIL;
  }

  // Goes from ProgID to CLSID to object, as a client does. Failures are recorded without ending
  // the test, and the pointer may then be null, so callers assert it before use.
  template <class Interface>
  ComPtr<Interface> Create(const wchar_t* prog_id) const {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(prog_id, &clsid), S_OK) << prog_id;
    ComPtr<Interface> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)), S_OK)
        << prog_id;
    return object;
  }

  // Uses the version-independent ProgID, so these helpers also depend on that part of the
  // registration.
  ComPtr<IReturnStatementEncoding> CreateEncoder() const {
    return Create<IReturnStatementEncoding>(L"YORB.ReturnStatementEncoding");
  }
  ComPtr<IReturnStatementDecoding> CreateDecoder() const {
    return Create<IReturnStatementDecoding>(L"YORB.ReturnStatementDecoding");
  }

  // IComponentInit::Initialize as the component assembly calls it; the success flag.
  static SHORT GiveContext(IUnknown* object, const wchar_t* name, const wchar_t* version,
                           const wchar_t* context = L"Main") {
    ComPtr<IComponentInit> init;
    EXPECT_EQ(object->QueryInterface(IID_PPV_ARGS(&init)), S_OK);
    // The answer -1 differs from both real flags, 0 and 1, so a missing interface cannot pass for
    // a refused context.
    if (!init)
      return -1;
    SHORT success = -1;
    EXPECT_EQ(init->Initialize(ComBstr(name), ComBstr(version), ComBstr(context), &success), S_OK);
    return success;
  }

  const fs::path& bin() const { return bin_; }
  const fs::path& module_path() const { return module_path_; }
  void* module() const { return module_; }

 private:
  bool com_initialized_ = false;
  fs::path bin_;
  fs::path module_path_;
  // Handle from dlopen; null until loading succeeds, which is how TearDown() knows whether to
  // close it.
  void* module_ = nullptr;
};

TEST_F(GlyphorModuleTest, Registration_ClassesProgIdsTypeLibraryAndAppId) {
  struct Case {
    const char* vi_prog_id;
    const char* prog_id;
    CLSID clsid;
    const char* description;
  };
  const Case cases[] = {
      {"YORB.ReturnStatementEncoding", "YORB.ReturnStatementEncoding.3.01",
       CLSID_ReturnStatementEncoding, "CReturnStatementEncoding Object"},
      {"YORB.ReturnStatementDecoding", "YORB.ReturnStatementDecoding.3.01",
       CLSID_ReturnStatementDecoding, "CReturnStatementDecoding Object"},
  };
  const std::string app_id = platform::com::GuidToString(APPID_YORB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vi_prog_id);
    // Both ProgIDs, with and without the version, must lead to the same class.
    for (const char* prog_id : {c.vi_prog_id, c.prog_id}) {
      CLSID clsid{};
      EXPECT_EQ(CLSIDFromProgID(Wide(prog_id).c_str(), &clsid), S_OK) << prog_id;
      EXPECT_EQ(clsid, c.clsid);
    }
    EXPECT_EQ(ReadDefaultValue(std::string(c.vi_prog_id) + "\\CurVer"), c.prog_id);
    std::optional<platform::com::ClassInfo> info = platform::com::LookupClass(c.clsid);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->prog_id, c.prog_id);
    EXPECT_EQ(info->version_independent_prog_id, c.vi_prog_id);
    // The path registered is that of the copy in this test's folder, so creation cannot pick up
    // another build of the module.
    EXPECT_EQ(info->inproc_server, module_path().string());
    EXPECT_EQ(info->threading_model, "Both");
    // The app ID is optional and is dereferenced next, so its absence has to end the test here.
    ASSERT_TRUE(info->app_id.has_value());
    EXPECT_EQ(*info->app_id, APPID_YORB);
    EXPECT_EQ(ReadDefaultValue("CLSID\\" + platform::com::GuidToString(c.clsid) + "\\TypeLib"),
              platform::com::GuidToString(LIBID_YORB));
  }
  EXPECT_EQ(ReadDefaultValue("TypeLib\\" + platform::com::GuidToString(LIBID_YORB) + "\\1.0"),
            "YORB 3.0 Typbibliothek");
  EXPECT_EQ(ReadDefaultValue("AppID\\" + app_id), "YORB");
  EXPECT_EQ(ReadDefaultValue("AppID\\YORB.DLL", "AppID"), app_id);

  // From here on the same entries are looked up again and must be gone.
  ASSERT_EQ(CallExport("DllUnregisterServer"), S_OK);
  for (const Case& c : cases) {
    CLSID clsid{};
    // The error for a ProgID that the registry does not know.
    EXPECT_EQ(CLSIDFromProgID(Wide(c.vi_prog_id).c_str(), &clsid), CO_E_CLASSSTRING);
    EXPECT_FALSE(platform::com::LookupClass(c.clsid).has_value());
  }
  EXPECT_EQ(ReadDefaultValue("TypeLib\\" + platform::com::GuidToString(LIBID_YORB) + "\\1.0"),
            "<missing>");
  EXPECT_EQ(ReadDefaultValue("AppID\\YORB.DLL", "AppID"), "<missing>");
}

TEST_F(GlyphorModuleTest, Create_ByEitherProgId_AnswersItsOwnInterfaces) {
  struct Case {
    const wchar_t* prog_id;
    // The interface the class must answer; the other class's interface must be refused, so a
    // mix-up of the two classes is caught.
    IID own;
    IID other;
  };
  const Case cases[] = {
      {L"YORB.ReturnStatementEncoding", IID_IReturnStatementEncoding, IID_IReturnStatementDecoding},
      {L"YORB.ReturnStatementEncoding.3.01", IID_IReturnStatementEncoding,
       IID_IReturnStatementDecoding},
      {L"YORB.ReturnStatementDecoding", IID_IReturnStatementDecoding, IID_IReturnStatementEncoding},
      {L"YORB.ReturnStatementDecoding.3.01", IID_IReturnStatementDecoding,
       IID_IReturnStatementEncoding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.prog_id));
    ComPtr<IUnknown> object = Create<IUnknown>(c.prog_id);
    ASSERT_TRUE(object);
    for (const IID& iid : {c.own, IID_IDispatch, IID_IComponentInit}) {
      // One pointer type serves the three interfaces because a COM interface begins with the
      // methods of IUnknown.
      ComPtr<IUnknown> answer;
      EXPECT_EQ(object->QueryInterface(iid, reinterpret_cast<void**>(&answer)), S_OK);
      ComPtr<IUnknown> identity;
      ASSERT_EQ(answer.As(&identity), S_OK);
      // COM's identity rule: asking any interface of an object for IUnknown gives the same
      // pointer, and clients compare objects by it.
      EXPECT_EQ(identity.Get(), object.Get());
    }
    // Starts as a non-null value, so the null check below proves that a refused query clears the
    // pointer.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(c.other, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
  }
}

TEST_F(GlyphorModuleTest, Encoder_VersionFromFeatureContext_TranslatedByVersionsXml) {
  CopyFixture("Versions.xml");
  struct Case {
    const char* name;
    const wchar_t* feature_name;  // null: no component initialisation
    const wchar_t* feature_version;
    // Expected flag from GiveContext(); it is not looked at in the case without a context.
    SHORT success;
    ULONG result;
    // Version expected in the decoded XML; -1 marks the case that is refused and produces no code.
    int tool_version;
  };
  const Case cases[] = {
      {"translated", L"QEV.Diag", L"1.00", 1, glyphor::kEncodingDone, 12},
      {"no translation", L"QEV.Diag", L"2.00", 1, glyphor::kEncodingDone, 0},
      {"translated out of range", L"QEV.Huge", L"1.00", 1, glyphor::kEncodingInvalidArgument, -1},
      {"not a feature name", L"QEV/Diag", L"1.00", 0, glyphor::kEncodingDone, 0},
      {"no context", nullptr, nullptr, 0, glyphor::kEncodingDone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new encoder for each case, so neither the context nor the code of the case before can
    // carry over.
    ComPtr<IReturnStatementEncoding> encoder = CreateEncoder();
    ASSERT_TRUE(encoder);
    if (c.feature_name != nullptr) {
      EXPECT_EQ(GiveContext(encoder, c.feature_name, c.feature_version), c.success);
    }
    // The default Encoding asks for the version from the feature. A refused or absent context is
    // no error here: encoding succeeds with version 0, while a translation outside the valid range
    // is refused.
    ASSERT_EQ(Encode(encoder, {}), c.result);
    if (c.result != glyphor::kEncodingDone) {
      EXPECT_EQ(CodeOf(encoder), L"");
      continue;
    }
    ComPtr<IReturnStatementDecoding> decoder = CreateDecoder();
    // The version is packed in the code, so a decoder is used to read it back. The closing quote
    // in the search text keeps 12 from matching a longer number.
    ASSERT_EQ(Decode(decoder, CodeOf(encoder)), glyphor::kDecodingDone);
    EXPECT_NE(XmlOf(decoder).find(L"versionID=\"" + std::to_wstring(c.tool_version) + L"\""),
              std::wstring::npos);
  }
}

TEST_F(GlyphorModuleTest, RoundTrip_EncoderToDecoder_GivesTheXmlResult) {
  CopyFixture("Versions.xml");
  CopyFixture("ExtEcs.xml");
  ComPtr<IReturnStatementEncoding> encoder = CreateEncoder();
  ASSERT_TRUE(encoder);
  ASSERT_EQ(GiveContext(encoder, L"QEV.Diag", L"1.00"), 1);
  Encoding e;
  e.operating_time = 100;
  e.errors = 2;
  e.location1 = 15;
  // Lower case on purpose: the XML below must show GXX. The blanks after the serial number and its
  // lower-case form at the decoder test the same tolerance.
  e.ecs2 = L"gxx";
  e.location2 = 3;
  e.detail2 = 0;
  e.serial = L"SN1  ";
  ASSERT_EQ(Encode(encoder, e), glyphor::kEncodingDone);
  const std::wstring code = CodeOf(encoder);
  // Two errors give 18 characters and the groups add three dashes, at 4, 9 and 15.
  ASSERT_EQ(code.size(), 21u) << "18 characters in groups of 4-4-5-5";
  EXPECT_EQ(code[4], L'-');
  EXPECT_EQ(code[9], L'-');
  EXPECT_EQ(code[15], L'-');

  ComPtr<IReturnStatementDecoding> decoder = CreateDecoder();
  ASSERT_TRUE(decoder);
  EXPECT_EQ(XmlOf(decoder), kNotInitialized);
  ASSERT_EQ(Decode(decoder, code, L"sn1"), glyphor::kDecodingDone);
  // The whole text is compared, so order, tabs and line ends count. The location contains quotes
  // and angle brackets and the detail an ampersand, which must come out escaped.
  EXPECT_EQ(XmlOf(decoder),
            L"<XmlResult version=\"2.00\">\n"
            L"\t<Tool version=\"QEV.Diag_1.00\" versionID=\"12\"/>\n"
            L"\t<Inventory checksumOk=\"unknown\"/>\n"
            L"\t<SystemOperatingTime days=\"100\"/>\n"
            L"\t<ErrorCodes detected=\"2\">\n"
            L"\t\t<ErrorCode ecs=\"M01\" location=\"Socket &quot;B&quot; &lt;rear&gt;\" "
            L"detail=\"Data line stuck &amp; shorted\"/>\n"
            L"\t\t<ErrorCode ecs=\"GXX\" location=\"\" detail=\"Unknown error\"/>\n"
            L"\t</ErrorCodes>\n"
            L"</XmlResult>\n");

  // A failed decoding forgets the last one.
  struct Case {
    const char* name;
    // An owning string, because one case holds the temporary that substr returns.
    std::wstring code;
    const wchar_t* serial;
    ULONG result;
  };
  const Case failures[] = {
      // The first byte carries the tool version's low bits, which the check value sees.
      {"other serial number", code, L"TN1", glyphor::kDecodingCheckMismatch},
      {"one character short", code.substr(1), L"SN1", glyphor::kDecodingBadLength},
      {"empty", L"", L"SN1", glyphor::kDecodingBadLength},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    // A good decoding comes before each failure, so the "not initialized" answer proves that the
    // old result was dropped.
    ASSERT_EQ(Decode(decoder, code, L"SN1"), glyphor::kDecodingDone);
    // With "TN1" the first byte is off by 0x53 ^ 0x54 = 0x07: version 12 (1100b) is read as 11
    // (1011b), the sum is 1 too small and the check value does not match.
    EXPECT_EQ(Decode(decoder, c.code, c.serial), c.result);
    EXPECT_EQ(XmlOf(decoder), kNotInitialized);
  }
}

TEST_F(GlyphorModuleTest, Decoder_Construction_MovesTheModuleFolderToTheSystemDirectory) {
  CopyFixture("Versions.xml");
  std::string system_directory(MAX_PATH, '\0');
  // On success the function returns the length without the closing NUL, so this trims the buffer
  // to the path. A failure returns 0, which the next line catches.
  system_directory.resize(GetSystemDirectoryA(system_directory.data(), MAX_PATH));
  ASSERT_FALSE(system_directory.empty());
  // Both files translate version 12 but to different names, so the XML tells which file was read.
  auto versions = [](const char* translation) {
    return std::string("<V version='1'><ToolVersionTranslation><E version='12' translation='") +
           translation + "'/></ToolVersionTranslation></V>";
  };
  WriteFile(fs::path(system_directory) / "Versions.xml", versions("FromSystemDirectory"));
  const fs::path chosen = machine_root() / "Chosen";
  WriteFile(chosen / "Versions.xml", versions("FromSetPathXml"));

  // The encoder finds "Versions.xml" beside the module only: its folder "config" is missing.
  ComPtr<IReturnStatementEncoding> encoder = CreateEncoder();
  ASSERT_TRUE(encoder);
  ASSERT_EQ(GiveContext(encoder, L"QEV.Diag", L"1.00"), 1);
  ASSERT_EQ(Encode(encoder, {}), glyphor::kEncodingDone);
  const std::wstring code = CodeOf(encoder);

  ComPtr<IReturnStatementDecoding> first = CreateDecoder();
  ASSERT_TRUE(first);
  ASSERT_EQ(Decode(first, code), glyphor::kDecodingDone);
  // The file beside the module knows version 12 as well, so this name shows that the system
  // directory comes first once a decoder has been created.
  EXPECT_NE(XmlOf(first).find(L"<Tool version=\"FromSystemDirectory\" versionID=\"12\"/>"),
            std::wstring::npos);

  // The folder is the module's: set through one object, it holds for every other.
  ComPtr<IReturnStatementDecoding> second = CreateDecoder();
  ASSERT_TRUE(second);
  ULONG result = 12345;
  ASSERT_EQ(second->SetPathXml(ComBstr(chosen.wstring()), &result), S_OK);
  EXPECT_EQ(result, 0u);
  // The first decoder has not decoded again, yet its XML has the new name: the translation is
  // looked up when the XML is asked for, not kept from the decoding.
  EXPECT_NE(XmlOf(first).find(L"<Tool version=\"FromSetPathXml\" versionID=\"12\"/>"),
            std::wstring::npos);
  // The encoder reads the same folder, which has no translation of its feature.
  ASSERT_EQ(Encode(encoder, {}), glyphor::kEncodingDone);
  ASSERT_EQ(Decode(first, CodeOf(encoder)), glyphor::kDecodingDone);
  // The encoder still has its feature context, but the translation is looked up anew at each
  // Initialize. The same call that gave version 12 above now gives 0.
  EXPECT_NE(XmlOf(first).find(L"<Tool version=\"\" versionID=\"0\"/>"), std::wstring::npos);
}

TEST_F(GlyphorModuleTest, ShippedDataFiles_AreReadWithoutComplaint) {
  for (const char* name : {"Versions.xml", "ExtEcs.xml"}) {
    fs::copy_file(fs::path(GLYPHOR_SHIPPED_DATA) / name, bin() / name);
  }
  ComPtr<IReturnStatementEncoding> encoder = CreateEncoder();
  ComPtr<IReturnStatementDecoding> decoder = CreateDecoder();
  // The objects are made and checked before capturing starts, so only the calls that use the data
  // files are captured.
  ASSERT_TRUE(encoder && decoder);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Results are kept and checked after the capture has ended; an ASSERT in between would leave the
  // test with the output still redirected.
  const ULONG encoded = Encode(encoder, {});
  const ULONG decoded = Decode(decoder, CodeOf(encoder));
  const std::wstring xml = XmlOf(decoder);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(encoded, glyphor::kEncodingDone);
  ASSERT_EQ(decoded, glyphor::kDecodingDone);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // The encoder got no feature context, hence version 0.
  EXPECT_NE(xml.find(L"<Tool version=\"\" versionID=\"0\"/>"), std::wstring::npos);
  EXPECT_NE(xml.find(L"<ErrorCode ecs=\"M01\" location=\"\" detail=\"\"/>"), std::wstring::npos);
}

TEST_F(GlyphorModuleTest, Dispatch_LateBoundCalls_AnswerAsTheVtable) {
  CopyFixture("Versions.xml");
  ComPtr<IReturnStatementEncoding> encoder = CreateEncoder();
  ComPtr<IReturnStatementDecoding> decoder = CreateDecoder();
  ASSERT_TRUE(encoder && decoder);

  struct Name {
    IDispatch* object;
    const wchar_t* name;
    // The expected DISPIDs. Late-bound clients may have them compiled in, so they are part of the
    // interface; the lower-case "initialize" checks that names are matched without regard to case.
    DISPID id;
  };
  const Name names[] = {
      {encoder, L"Initialize", 1},   {encoder, L"GetYorbCode", 2}, {decoder, L"initialize", 1},
      {decoder, L"GetXmlResult", 2}, {decoder, L"SetPathXml", 3},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(Narrow(n.name));
    // A writable copy, because GetIDsOfNames takes pointers to non-const text.
    std::wstring name(n.name);
    LPOLESTR names_arg[] = {name.data()};
    DISPID id = 0;
    EXPECT_EQ(n.object->GetIDsOfNames(IID_NULL, names_arg, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, n.id);
  }

  // A script passes numbers as 32-bit integers; the arguments go last to first.
  ComVariant args[] = {
      ComVariant(L"CZ0815"), ComVariant(LONG{0}), ComVariant(LONG{0}),  ComVariant(L""),
      ComVariant(LONG{7}),   ComVariant(LONG{3}), ComVariant(L"M01"),   ComVariant(LONG{1}),
      ComVariant(LONG{0}),   ComVariant(LONG{0}), ComVariant(LONG{99}),
  };
  // Eleven arguments, none of them named. The last element, 99, is the first parameter, the tool
  // version.
  DISPPARAMS params{args, nullptr, 11, 0};
  ComVariant result;
  ASSERT_EQ(encoder->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                            nullptr, nullptr),
            S_OK);
  // The method's trailing out parameter comes back as the call's result, here as an unsigned
  // 32-bit value although the inputs were signed.
  EXPECT_EQ(result.vt, VT_UI4);
  EXPECT_EQ(result.ulVal, glyphor::kEncodingDone);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ComVariant code;
  ASSERT_EQ(encoder->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &code,
                            nullptr, nullptr),
            S_OK);
  // The type is asserted first, because the variant is a union and bstrVal means something only
  // for a string.
  ASSERT_EQ(code.vt, VT_BSTR);
  EXPECT_EQ(platform::com::BstrView(code.bstrVal), CodeOf(encoder));

  // Also last to first: the code is the final element and the serial number stands just before it.
  ComVariant decode_args[] = {ComVariant(L"EN"), ComVariant(L""), ComVariant(L"cz0815"),
                              ComVariant(platform::com::BstrView(code.bstrVal))};
  DISPPARAMS decode_params{decode_args, nullptr, 4, 0};
  ComVariant decoded;
  ASSERT_EQ(decoder->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &decode_params,
                            &decoded, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(decoded.vt, VT_UI4);
  EXPECT_EQ(decoded.ulVal, glyphor::kDecodingDone);
  ComVariant xml;
  ASSERT_EQ(decoder->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &xml, nullptr,
                            nullptr),
            S_OK);
  ASSERT_EQ(xml.vt, VT_BSTR);
  EXPECT_EQ(platform::com::BstrView(xml.bstrVal), XmlOf(decoder));
  // Version 99 arrives in the XML, which shows that the reversed arguments reached the right
  // parameters and were narrowed correctly.
  EXPECT_NE(XmlOf(decoder).find(L"<Tool version=\"\" versionID=\"99\"/>"), std::wstring::npos);
}

TEST_F(GlyphorModuleTest, BadInput_GivesTheResultValuesAndKeepsTheLastCode) {
  ComPtr<IReturnStatementEncoding> encoder = CreateEncoder();
  ComPtr<IReturnStatementDecoding> decoder = CreateDecoder();
  ASSERT_TRUE(encoder && decoder);

  struct Case {
    const char* name;
    Encoding encoding;
    ULONG result;
  };
  Encoding valid;
  // An explicit version, so no feature context is needed in this test.
  valid.version_of_tool = 5;
  Encoding tool_version = valid;
  // One more than the seven bits can hold.
  tool_version.version_of_tool = 128;
  Encoding second_location = valid;
  second_location.location2 = 16;  // checked although only one error is carried
  Encoding no_texts = valid;
  no_texts.ecs1 = nullptr;
  no_texts.serial = nullptr;
  // The refused cases must stay ahead of the accepted one. An accepted call replaces the encoder's
  // code, and a refusal after it would be compared with an outdated one.
  const Case cases[] = {
      {"tool version 128", tool_version, glyphor::kEncodingInvalidArgument},
      {"second location 16", second_location, glyphor::kEncodingInvalidArgument},
      {"null texts", no_texts, glyphor::kEncodingDone},
  };
  EXPECT_EQ(CodeOf(encoder), L"");
  ASSERT_EQ(Encode(encoder, valid), glyphor::kEncodingDone);
  const std::wstring code = CodeOf(encoder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Encode(encoder, c.encoding), c.result);
    if (c.result != glyphor::kEncodingDone) {
      // A refused call keeps the previous code, unlike the decoder, which forgets its last result
      // on failure.
      EXPECT_EQ(CodeOf(encoder), code);
      continue;
    }
    ULONG decoded = 12345;
    // Calls the interface directly to pass real null strings. The code was made without a serial
    // number, so a null one has to decode it.
    ASSERT_EQ(decoder->Initialize(ComBstr(CodeOf(encoder)), nullptr, nullptr, nullptr, &decoded),
              S_OK);
    EXPECT_EQ(decoded, glyphor::kDecodingDone);
    EXPECT_NE(XmlOf(decoder).find(L"<ErrorCode ecs=\"\" location=\"\" detail=\"\"/>"),
              std::wstring::npos);
  }

  // Null out pointers are refused before anything is done.
  ComBstr empty(L"");
  // The other arguments are valid, so E_POINTER can come only from the missing out pointer.
  EXPECT_EQ(encoder->Initialize(1, 0, 0, 1, empty, 0, 0, empty, 0, 0, empty, nullptr), E_POINTER);
  EXPECT_EQ(encoder->GetYorbCode(nullptr), E_POINTER);
  EXPECT_EQ(decoder->Initialize(empty, empty, empty, empty, nullptr), E_POINTER);
  EXPECT_EQ(decoder->GetXmlResult(nullptr), E_POINTER);
  EXPECT_EQ(decoder->SetPathXml(empty, nullptr), E_POINTER);
}

TEST_F(GlyphorModuleTest, DllCanUnloadNow_OnlyAfterTheLastRelease) {
  // Called directly for its answer; nothing is unloaded, and the fixture keeps its own handle on
  // the module.
  auto can_unload = reinterpret_cast<HRESULT (*)()>(dlsym(module(), "DllCanUnloadNow"));
  ASSERT_NE(can_unload, nullptr);
  // A loaded and registered module without objects does not count as in use.
  EXPECT_EQ(can_unload(), S_OK);
  {
    ComPtr<IReturnStatementEncoding> encoder = CreateEncoder();
    ComPtr<IReturnStatementDecoding> decoder = CreateDecoder();
    ASSERT_TRUE(encoder && decoder);
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(encoder.As(&dispatch), S_OK);
    encoder = nullptr;
    // Two objects are alive at this point, the decoder and the encoder held through IDispatch.
    EXPECT_EQ(can_unload(), S_FALSE);
    decoder = nullptr;
    EXPECT_EQ(can_unload(), S_FALSE) << "the encoder is still held through IDispatch";
  }
  // The end of the block released the IDispatch pointer, the last reference to the encoder.
  EXPECT_EQ(can_unload(), S_OK);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_ReturnStatementDecoding, CLSCTX_INPROC_SERVER, nullptr,
                             IID_PPV_ARGS(&factory)),
            S_OK);
  // A class factory held by a client keeps the module in use, just as an object does.
  EXPECT_EQ(can_unload(), S_FALSE);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  factory = nullptr;
  // With the factory gone, the lock alone keeps the module loaded.
  EXPECT_EQ(can_unload(), S_FALSE);
  ASSERT_EQ(CoGetClassObject(CLSID_ReturnStatementDecoding, CLSCTX_INPROC_SERVER, nullptr,
                             IID_PPV_ARGS(&factory)),
            S_OK);
  // The lock belongs to the module and not to the factory that set it, so a newly fetched factory
  // can take it back. The count reaches zero only when that factory is released as well.
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  factory = nullptr;
  EXPECT_EQ(can_unload(), S_OK);
}

TEST_F(GlyphorModuleTest, Exports_EntryPointsAndAssemblyOnly_NoTraceObject) {
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                           "DllUnregisterServer", "DllInitialize", "DllUninitialize"}) {
    EXPECT_NE(dlsym(module(), name), nullptr) << name;
  }
  // A lookup through the handle also searches the libraries the module depends on, so the name
  // must be missing there too.
  EXPECT_EQ(dlsym(module(), "gg_ptrc"), nullptr);

  using Initialize = bool (*)(const char*, const char*, const char*);
  using Uninitialize = bool (*)();
  auto initialize = reinterpret_cast<Initialize>(dlsym(module(), "DllInitialize"));
  auto uninitialize = reinterpret_cast<Uninitialize>(dlsym(module(), "DllUninitialize"));
  ASSERT_TRUE(initialize != nullptr && uninitialize != nullptr);
  // The feature and context are those SetUp() listed for this module, so the assembly accepts
  // them; the matching uninitialise follows before the next attempt.
  EXPECT_TRUE(initialize("QEV.Diag", "1.00", "Main"));
  EXPECT_TRUE(uninitialize());
  // No feature list was written for this name, so the call must report failure.
  EXPECT_FALSE(initialize("QEV.Unlisted", "1.00", "Main"));
}

}  // namespace
