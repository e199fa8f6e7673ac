// The suite's result code of a test's records, through the real handler and encoder.
#include "zogant_testing/ResultCode.h"

#include <dlfcn.h>

#include <fstream>
#include <memory>

#include "cclib/IComponentInit.h"
#include "glyphor/yorb.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "zogant/ITestSuite.h"

namespace zogant::testing {
namespace {

namespace fs = std::filesystem;
using platform::com::ComBstr;
using platform::com::ComPtr;

// The feature's context: ZoGant and, as its dependency, the encoder by its ProgIDs.
std::string FeatureList(const std::string& feature) {
  // The name goes into the XML unescaped, so it must hold no quote, ampersand or angle bracket.
  // Version 1.00 and context Main are the values that Create passes to Initialize, and 1.00 is
  // also part of the file name that Install writes.
  return "<features><feature name='" + feature +
         "' version='1.00'><context name='Main'>"
         "<assemblyIdentity name='ZoGant.so' version='*'><dependencies>"
         "<assemblyIdentity name='Glyphor.so' version='3.01' "
         "progID='YORB.ReturnStatementEncoding.3.01' "
         "versionIndependentProgID='YORB.ReturnStatementEncoding'/>"
         "</dependencies></assemblyIdentity>"
         "<assemblyIdentity name='Glyphor.so' version='*'/>"
         "</context></feature></features>";
}

// Each step runs only when the one before it succeeded, so false tells that a step failed but not
// which one.
bool SetMachineString(const std::string& path, const std::string& name, const std::string& value) {
  platform::registry::Key root, key;
  return platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root) ==
             ERROR_SUCCESS &&
         root.Create(path, KEY_ALL_ACCESS, key) == ERROR_SUCCESS &&
         key.SetString(name, value) == ERROR_SUCCESS;
}

}  // namespace

// Objects from Create run code inside these modules, so callers must release them before this
// object goes.
ResultCode::~ResultCode() {
  for (void* handle : modules_)
    dlclose(handle);
}

::testing::AssertionResult ResultCode::Install(const fs::path& machine_root,
                                               const ResultCodeModules& modules,
                                               const std::vector<std::string>& features) {
  // The steps build on each other: the encoder and its data files are in place before it is
  // loaded, and both modules are registered before Create can find them by ProgID. The first
  // failure ends the method with a message; what was done up to then stays.
  const fs::path bin = machine_root / "Bin";
  std::error_code error;
  // The result is not tested here, because the next copy sets the error code anew; without the
  // directory that copy fails and reports it.
  fs::create_directories(bin, error);
  // A copy of the encoder of its own, so that the data files beside it are the test's.
  fs::copy_file(modules.glyphor, bin / "Glyphor.so", fs::copy_options::overwrite_existing, error);
  // A successful copy clears the error code. The check before each copy therefore keeps an earlier
  // failure from being lost.
  for (const char* name : {"Versions.xml", "ExtEcs.xml"}) {
    if (!error)
      fs::copy_file(modules.data / name, bin / name, fs::copy_options::overwrite_existing, error);
  }
  if (error)
    return ::testing::AssertionFailure() << "installing the encoder: " << error.message();
  for (const fs::path& module : {bin / "Glyphor.so", modules.zogant}) {
    // RTLD_NOW makes an unresolved symbol fail here with a dlerror text instead of at a later
    // call.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
      return ::testing::AssertionFailure() << dlerror();
    // Stored before registration, so the destructor closes the module even when registering it
    // fails.
    modules_.push_back(handle);
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(handle, "DllRegisterServer"));
    if (reg == nullptr || reg() != S_OK)
      return ::testing::AssertionFailure() << "DllRegisterServer of " << module;
  }
  const fs::path tables = machine_root / "DependencyTables";
  fs::create_directories(tables, error);
  // The registry value is written only once the directory exists.
  if (error || !SetMachineString("SOFTWARE\\Norvane\\Common", "DependencyTables", tables.string()))
    return ::testing::AssertionFailure() << "the dependency tables";
  for (const std::string& feature : features) {
    // A feature "Abc" gives the file Abc_1.00.xml; an older list of that name is emptied first.
    std::ofstream file(tables / (feature + "_1.00.xml"), std::ios::trunc);
    file << FeatureList(feature);
    // A file that could not be opened shows up here too, since writing to it leaves the stream in
    // a failed state.
    if (!file)
      return ::testing::AssertionFailure() << "the feature list of " << feature;
  }
  return ::testing::AssertionSuccess();
}

// Any failure gives an empty pointer, so callers test the pointer and learn no reason. With a null
// feature the suite is handed out without Initialize having been called.
ComPtr<ITestSuite> ResultCode::Create(const wchar_t* feature) const {
  CLSID clsid{};
  ComPtr<ITestSuite> suite;
  if (FAILED(CLSIDFromProgID(L"ZoGant.TestSuite", &clsid)) ||
      FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&suite))) ||
      !suite)
    return {};
  if (feature != nullptr) {
    ComPtr<IComponentInit> init;
    // Initialize reports twice, by its HRESULT and by this flag. Starting from 0, a flag left
    // unwritten counts as a failure.
    SHORT ok = 0;
    if (FAILED(suite.As(&init)) ||
        FAILED(init->Initialize(ComBstr(feature), ComBstr(L"1.00"), ComBstr(L"Main"), &ok)) ||
        ok != 1)
      return {};
  }
  return suite;
}

HRESULT ResultCode::Code(std::wstring* code, const wchar_t* feature) const {
  // Cleared first, so no text of an earlier call survives a failure.
  code->clear();
  ComPtr<ITestSuite> suite = Create(feature);
  if (!suite)
    return E_FAIL;
  ComBstr text;
  const HRESULT hr = suite->GetYorbCode(&text);
  // The text is handed over whatever hr says, so a test can look at both; a null BSTR leaves the
  // code empty.
  if (text.Get() != nullptr)
    *code = std::wstring(text.View());
  return hr;
}

std::wstring ResultCode::Decode(const std::wstring& code, const std::wstring& serial) {
  ComPtr<IReturnStatementDecoding> decoder;
  if (FAILED(CoCreateInstance(CLSID_ReturnStatementDecoding, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&decoder))))
    return {};
  ULONG result = 99;
  // Both the HRESULT and the decoder's own result must report success. The comparison is with S_OK
  // itself, so another success code such as S_FALSE also ends in an empty string.
  if (decoder->Initialize(ComBstr(code), ComBstr(serial), ComBstr(L""), ComBstr(L"EN"), &result) !=
          S_OK ||
      result != glyphor::kDecodingDone)
    return {};
  ComBstr xml;
  if (decoder->GetXmlResult(&xml) != S_OK)
    return {};
  return std::wstring(xml.View());
}

std::wstring ResultCode::SerialNumber() {
  std::unique_ptr<platform::wmi::Session> cimv2;
  std::vector<platform::wmi::Object> enclosures;
  // The checks run from left to right, so the first enclosure is touched only when the list has
  // one and it carries an instance. Further enclosures are ignored.
  if (platform::wmi::Session::Open("root\\cimv2", {}, &cimv2) != WBEM_S_NO_ERROR ||
      cimv2->EnumInstances("Win32_SystemEnclosure", 0, &enclosures) != WBEM_S_NO_ERROR ||
      enclosures.empty() || !enclosures[0].instance)
    return {};
  const platform::wmi::Value* serial = enclosures[0].instance->Find("SerialNumber");
  return serial != nullptr ? platform::Utf8ToWide(platform::wmi::ValueToText(*serial))
                           : std::wstring();
}

// An empty string stands for a failure in Code as well as in Decode. A missing serial number does
// not stop the call: Decode then gets an empty one.
std::wstring ResultCode::Decoded() const {
  std::wstring code;
  if (Code(&code) != S_OK)
    return {};
  return Decode(code, SerialNumber());
}

::testing::AssertionResult DecodesTo(const std::wstring& xml, unsigned detected,
                                     const std::vector<std::wstring>& errors) {
  const std::string text = platform::WideToUtf8(xml);
  // The count is matched together with its quotes, so for 2 the text sought is detected="2", which
  // a count of 25 does not contain.
  if (!Has(xml, L"<ErrorCodes detected=\"" + std::to_wstring(detected) + L"\">"))
    return ::testing::AssertionFailure() << "not " << detected << " errors:\n" << text;
  // Each text is looked up on its own, so neither the order of the errors nor additional text in
  // the XML matters.
  for (const std::wstring& error : errors) {
    if (!Has(xml, error))
      return ::testing::AssertionFailure() << "without " << platform::WideToUtf8(error) << ":\n"
                                           << text;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zogant::testing
