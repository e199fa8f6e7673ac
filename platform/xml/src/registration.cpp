// The document classes as HKEY_CLASSES_ROOT knows them, and direct creation in this process.
#include <filesystem>
#include <system_error>

#include "document.h"
#include "platform/com/registration.h"
#include "platform/xml.h"

namespace platform::xml {
namespace {

// Describes two COM classes and finds the module that serves them. Registration fills one record
// per class, and the register and unregister calls pass those records to the platform's COM layer.
// DocumentModulePath yields a path meant for RegisterDocumentClasses, or an empty string, which
// that call rejects. CreateDocument needs neither the records nor the path.
platform::com::ClassRegistration Registration(const CLSID& clsid, const char* description,
                                              const char* prog_id) {
  platform::com::ClassRegistration reg;
  reg.clsid = clsid;
  reg.description = description;
  reg.prog_id = prog_id;
  reg.threading_model = "Both";
  return reg;
}

const platform::com::ClassRegistration& DocumentClass() {
  static const auto reg = Registration(CLSID_DOMDocument, "XML DOM Document", kDomDocumentProgId);
  return reg;
}

const platform::com::ClassRegistration& FreeThreadedClass() {
  static const auto reg =
      Registration(CLSID_FreeThreadedDOMDocument, "Free Threaded XML DOM Document",
                   kFreeThreadedDomDocumentProgId);
  return reg;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool IsFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

HRESULT CreateDocument(REFIID riid, void** out) {
  return Guard([&] { return platform::com::ComObject<Document>::Create(riid, out); });
}

HRESULT RegisterDocumentClasses(const std::string& module_path) {
  if (module_path.empty())
    return E_INVALIDARG;
  HRESULT hr = platform::com::RegisterInprocServer(DocumentClass(), module_path);
  if (SUCCEEDED(hr))
    hr = platform::com::RegisterInprocServer(FreeThreadedClass(), module_path);
  return hr;
}

HRESULT UnregisterDocumentClasses() {
  // Both removals run even when the first fails; the first failure is the one reported.
  HRESULT first = platform::com::UnregisterServer(DocumentClass());
  HRESULT second = platform::com::UnregisterServer(FreeThreadedClass());
  return FAILED(first) ? first : second;
}

std::string DocumentModulePath() {
  std::error_code ec;
  // On Linux this link names the running program. For /opt/app/Bin/tool, two parent steps give
  // /opt/app, so the module is looked for in /opt/app/lib.
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Programs live in Bin/, Tests/ or platform/ of an installation, the module in lib/.
    std::filesystem::path installed =
        program.parent_path().parent_path() / "lib" / kDocumentModuleName;
    if (IsFile(installed))
      return installed.lexically_normal().string();
  }
#ifdef WENDREL_XML_BUILD_MODULE
  if (IsFile(WENDREL_XML_BUILD_MODULE))
    return WENDREL_XML_BUILD_MODULE;
#endif
  return {};
}

}  // namespace platform::xml
