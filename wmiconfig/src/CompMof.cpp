// MOF compilation through the MOF compiler object, with the version check of "/CF".
#include "wmiconfig/CompMof.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wmi/lang/mof_client.h"
#include "trace/CCVeskTrace.h"
#include "wmiconfig/ExitCodes.h"
#include "wmiconfig/MofParse.h"
#include "wmiconfig/RegKey.h"
#include "wmiconfig/WmiWork.h"

namespace qantel {
namespace {

using platform::com::ComPtr;

// Compiles MOF files through the MOF compiler's COM object, either one file after a version check
// or each string value of a registry key. The single-file path scans the file, compares its first
// versioned class with the installed one and creates the compiler only if the result allows a
// compile. The registry path checks no versions and goes on after a file that fails. Both enter
// the MOF file's folder first, and a keeper object puts the old directory back.
constexpr DWORD kAnyContext = 0x17;

const char* PhaseText(LONG phase) {
  switch (phase) {
    case 0:
      return "no error";
    case 1:
      return "argument error";
    case 2:
      return "parsing";
    case 3:
      return "error occurred while storing the data";
    default:
      return "<unknown>";
  }
}

// Restores the current directory when it goes, whatever the compile did.
class CurrentDirectoryKeeper {
 public:
  CurrentDirectoryKeeper() : saved_(std::filesystem::current_path(error_)) {}
  ~CurrentDirectoryKeeper() {
    // An empty path means the directory could not be read at the start, so there is nothing to go
    // back to. The error_code overload keeps the destructor from throwing.
    if (!saved_.empty())
      std::filesystem::current_path(saved_, error_);
  }
  CurrentDirectoryKeeper(const CurrentDirectoryKeeper&) = delete;
  CurrentDirectoryKeeper& operator=(const CurrentDirectoryKeeper&) = delete;

  // A relative path names a file below the directory the call started in, whatever folder an
  // earlier file entered.
  std::string Absolute(const std::string& file) const {
    std::filesystem::path path(file);
    // Started in /work, "sub/a.mof" becomes "/work/sub/a.mof"; an absolute path comes back
    // unchanged.
    return path.is_relative() && !saved_.empty() ? (saved_ / path).string() : file;
  }
  // Included files with relative paths are found beside the MOF file; a path without a folder
  // stays in the current directory.
  void EnterFolderOf(const std::string& file) {
    std::filesystem::path folder = std::filesystem::path(Absolute(file)).parent_path();
    if (!folder.empty())
      std::filesystem::current_path(folder, error_);
  }

 private:
  // Must stay declared before saved_: members are initialised in declaration order, and the
  // constructor hands error_ to the call that fills saved_.
  std::error_code error_;
  std::filesystem::path saved_;
};

HRESULT CreateCompiler(ComPtr<IMofCompiler>& compiler) {
  platform::wmi::lang::RegisterMofCompilerClass();
  return CoCreateInstance(CLSID_MofCompiler, nullptr, kAnyContext, IID_IMofCompiler,
                          reinterpret_cast<void**>(&compiler));
}

HRESULT Compile(IMofCompiler* compiler, const std::string& file, WBEM_COMPILE_STATUS_INFO& info) {
  // Cleared for each file, so that a call that fails before filling it does not show the phase and
  // lines of the file before.
  info = WBEM_COMPILE_STATUS_INFO{};
  std::wstring wide = platform::Utf8ToWide(file);
  return compiler->CompileFile(wide.data(), nullptr, nullptr, nullptr, nullptr, 0, 0, 0, &info);
}

// The version check's code (kVersion...) for the file's first versioned class, which stands for
// the file's version; 1 (compile) when the file has none.
int VersionDecision(const CMofParse& parsed) {
  std::string nameSpace, className, version;
  if (!parsed.ClassVersionFind(nameSpace, className, version)) {
    gg_trace.Trace(2, "CCompMof::CheckVersionAndCompile", "Internal",
                   "mp.ClassVersionFind failed, maybe version missing", "");
    // The same number as kVersionInstalledOlder, so a file without a versioned class passes both
    // checks of the caller, whatever overwriteSameVersion says.
    return 1;
  }
  // The scanner may give a name such as "\\.\root\cimv2"; the check gets "root\cimv2".
  nameSpace = WithoutServerPart(nameSpace);
  return CWmiWork::ClassVersionCheck(nameSpace.c_str(), className.c_str(), version.c_str());
}

}  // namespace

int CCompMof::CheckVersionAndCompile(const char* mof, bool overwriteSameVersion) {
  gg_trace.Trace(3, "CCompMof::CheckVersionAndCompile", "Enter", "",
                 "szMof='%s', OverwriteSameVersion=%s", mof,
                 overwriteSameVersion ? "true" : "false");
  // The lambda gives every early return one way out through the "Leave" trace, and the compiler
  // and the old directory are released and restored before that trace.
  int result = [&] {
    CMofParse parsed;
    if (!parsed.Parse(mof)) {
      gg_trace.Trace(1, "CCompMof::CheckVersionAndCompile", "Internal", "mp.Parse failed", "");
      return EXITCODE_ERR_MOF_PARSING_FAILED;
    }
    int decision = VersionDecision(parsed);
    // Only this code means that no comparison was possible. A missing namespace (3), class (2) or
    // version qualifier (-3) falls through to the compile, as does an older installed version (1).
    if (decision == kVersionGeneralError)
      return EXITCODE_ERR_WMI_CONNECT;
    // A newer installed version (-1) stops the compile even with overwriteSameVersion; an equal
    // one (0) stops it only without that flag.
    if (decision == kVersionInstalledNewer || (decision == kVersionSame && !overwriteSameVersion))
      return EXITCODE_ERR_MOF_OLD_VERSION;

    ComPtr<IMofCompiler> compiler;
    HRESULT hr = CreateCompiler(compiler);
    if (FAILED(hr)) {
      gg_trace.Trace(1, "CCompMof::CheckVersionAndCompile", "Internal",
                     "Could not launch MofCompiler!", "Error 0x%x!", static_cast<unsigned>(hr));
      return EXITCODE_ERR_MOFCOMP_CONNECT;
    }
    CurrentDirectoryKeeper directory;
    directory.EnterFolderOf(mof);
    WBEM_COMPILE_STATUS_INFO info;
    hr = Compile(compiler.Get(), mof, info);
    // A failed compile is WBEM_S_FALSE, and any failing HRESULT is a failure too.
    if (hr != S_OK) {
      std::string folder = std::filesystem::path(mof).parent_path().string();
      // WBEM_S_FALSE only says that the compile failed, and the reason is in the status block.
      // When the call itself fails, the block may still be all zero, so its own HRESULT is
      // reported.
      HRESULT reported = hr == WBEM_S_FALSE ? info.hRes : hr;
      gg_trace.Trace(1, "CCompMof::CheckVersionAndCompile", "Internal", "Could not compile MOF",
                     "\nname='%s'\nwrkdir='%s'\ncompile_status_info.lPhaseError = %x"
                     "\ncompile_status_info.hRes = %x '%s'\ncompile_status_info.ObjectNum = %x"
                     "\ncompile_status_info.FirstLine = %d\ncompile_status_info.LastLine = %d",
                     mof, folder.c_str(), static_cast<unsigned>(info.lPhaseError),
                     static_cast<unsigned>(reported), gg_trace.GetErrorText(reported),
                     static_cast<unsigned>(info.ObjectNum), static_cast<int>(info.FirstLine),
                     static_cast<int>(info.LastLine));
      return EXITCODE_ERR_COMPILE_MOF;
    }
    gg_trace.Trace(4, "CCompMof::CheckVersionAndCompile", "Internal",
                   "spMofCompiler->CompileFile succeeded", "hRes=0x%X", static_cast<unsigned>(hr));
    return EXITCODE_OK;
  }();
  gg_trace.Trace(3, "CCompMof::CheckVersionAndCompile", "Leave", "", "ret=%d", result);
  return result;
}

int CCompMof::CompileMOFsFromRegistry(const char* key) {
  gg_trace.Trace(3, "CCompMof::CompileMOFsFromRegistry", "Enter", "", "szKey='%s'", key);
  CCRegKey list(key, KEY_READ | KEY_WRITE);
  // A list key that does not open counts as a list with nothing to compile, so the result is
  // success and no compiler is created.
  if (!list.Open(KEY_READ | KEY_WRITE)) {
    gg_trace.Trace(3, "CCompMof::CompileMOFsFromRegistry", "Leave", "", "ret=%d", EXITCODE_OK);
    return EXITCODE_OK;
  }
  // Created before the values are read, so a compiler that cannot be created is reported even when
  // the key holds no values.
  ComPtr<IMofCompiler> compiler;
  HRESULT hr = CreateCompiler(compiler);
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CCompMof::CompileMOFsFromRegistry", "Internal",
                   "Could not launch MofCompiler!", "Error 0x%x! '%s'", static_cast<unsigned>(hr),
                   gg_trace.GetErrorText(hr));
    return EXITCODE_ERR_MOFCOMP_CONNECT;
  }
  std::vector<CCRegKeyValue> values;
  // The whole list is read and the key closed before the first compile, so nothing a compile does
  // to the registry can shift the indexes. The first index that yields no value ends the list.
  for (DWORD index = 0;; ++index) {
    CCRegKeyValue value;
    if (!list.ValueRecordEnum(value, index))
      break;
    values.push_back(std::move(value));
  }
  list.Close();
  int result = EXITCODE_OK;
  CurrentDirectoryKeeper directory;
  for (const CCRegKeyValue& value : values) {
    if (value.type() != REG_SZ)
      continue;
    // Registry text need not end in a zero, so the string is built from the stored size and then
    // cut at the first zero. Six bytes "a.mof" plus zero give five characters; without a zero,
    // find returns npos and substr keeps everything.
    std::string path(value.data(), value.data() + value.dataSize());
    path = path.substr(0, path.find('\0'));
    if (path.empty())
      continue;
    // Resolved before the folder changes, so the compiler gets a path that does not depend on the
    // current directory.
    path = directory.Absolute(path);
    directory.EnterFolderOf(path);
    WBEM_COMPILE_STATUS_INFO info;
    hr = Compile(compiler.Get(), path, info);
    if (hr != S_OK) {
      // The caller learns that a listed file failed; the rest are still compiled.
      result = EXITCODE_ERR_COMPILE_MOF;
      gg_trace.Trace(1, "CCompMof::CompileMOFsFromRegistry", "Internal", "Could not compile MOF",
                     "%s!", path.c_str());
      gg_trace.Trace(4, "CCompMof::CompileMOFsFromRegistry", "Internal", "",
                     "compile_status_info.lPhaseError = %x '%s'!\ncompile_status_info.hRes = %x!"
                     "\ncompile_status_info.ObjectNum = %x!\ncompile_status_info.FirstLine = %x!"
                     "\ncompile_status_info.LastLine = %x!",
                     static_cast<unsigned>(info.lPhaseError), PhaseText(info.lPhaseError),
                     static_cast<unsigned>(info.hRes), static_cast<unsigned>(info.ObjectNum),
                     static_cast<unsigned>(info.FirstLine), static_cast<unsigned>(info.LastLine));
    }
  }
  gg_trace.Trace(3, "CCompMof::CompileMOFsFromRegistry", "Leave", "", "ret=%d", result);
  return result;
}

}  // namespace qantel
