// The utility's main: the instance limits, tracing, the parse, the one job and the exit code.
#include "wmiconfig/Program.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "cclib/CCElevation.h"
#include "platform/com/runtime.h"
#include "platform/token.h"
#include "platform/module.h"
#include "platform/wmi/wbemcli.h"
#include "trace/CCVeskTrace.h"
#include "wmiconfig/CompMof.h"
#include "wmiconfig/DelFromWmi.h"
#include "wmiconfig/ExitCodes.h"
#include "wmiconfig/InstanceCells.h"
#include "wmiconfig/Jobs.h"
#include "wmiconfig/MessageHelpers.h"
#include "wmiconfig/MofParse.h"
#include "wmiconfig/TempService.h"

namespace qantel {
namespace {

// The usage text's resource.
constexpr const char* kUsageResource = "CmdOpt.txt";
constexpr const char* kUsageResourceType = "BIGTEXT";

// Stands in for an argument that is missing or null, since the result goes to a "%s" in the trace
// and a null pointer there is undefined. With argc 2, index 3 gives "null".
const char* Arg(int argc, char** argv, int i) {
  return i < argc && argv[i] != nullptr ? argv[i] : "null";
}

bool IsElevated() {
  return CCElevation().IsElevated();
}

// Parses the MOF file first, then deletes what it declares. The parsed form is shared by the
// instance and class steps, while the auto-recover list is matched by the file path.
int DeleteByMof(const WbemUtil& util) {
  CMofParse parsed;
  if (!parsed.Parse(util.mof.c_str())) {
    gg_trace.Trace(1, "DoTheJob", "Internal", "DELETING, mp.Parse failed", "file='%s'",
                   util.mof.c_str());
    return EXITCODE_ERR_MOF_PARSING_FAILED;
  }
  DeleteTally tally;
  // The steps run left to right and stop at the first that returns false, so classes are not
  // touched if the instance step gives up. When all three return true, the tally still decides
  // between done and incomplete.
  if (!DoDeleteInstances(parsed, tally) || !DoDeleteNonSystemClasses(parsed, tally) ||
      !DoDeleteFromAutoRecoverList(util.mof.c_str()))
    return EXITCODE_ERR_MOF_PARSING_FAILED;
  return tally.failed == 0 ? EXITCODE_OK : EXITCODE_ERR_DELETE_INCOMPLETE;
}

// Walks the namespaces the INI file lists, cleaning each one, and removes namespaces only after
// the walk.
int DeleteByIni(const WbemUtil& util) {
  CDelFromWmi deletion;
  if (!deletion.OpenIni(util.ini.c_str())) {
    gg_trace.Trace(2, "DoTheJob", "Internal", "oDelFromWmi.OpenIni failed", "file='%s'",
                   util.ini.c_str());
    return EXITCODE_ERR_INIFILE_NOT_FOUND;
  }
  // Must come before the loop: the do-while works on the current namespace before it asks for the
  // next.
  deletion.FirstNamespace();
  // A namespace that does not exist is passed over; one the service could not be asked about
  // means the job did not do what it names.
  bool unreachable = false;
  // One namespace that cannot be connected does not stop the others; the failure is remembered and
  // reported at the end. Classes go last because instances belong to their class.
  do {
    if (deletion.Connect()) {
      deletion.RemoveInstancesByRef();
      deletion.RemoveInstances();
      deletion.RemoveClasses();
    } else if (deletion.connectResult() != WBEM_E_INVALID_NAMESPACE) {
      unreachable = true;
      gg_trace.Trace(1, "DoTheJob", "Internal", "oDelFromWmi.Connect failed", "hr=0x%X '%s'",
                     static_cast<unsigned>(deletion.connectResult()),
                     gg_trace.GetErrorText(deletion.connectResult()));
    }
  } while (deletion.NextNamespace());
  // Runs even if some namespace was unreachable. It has to follow the loop, which still connects
  // to the namespaces it walks.
  deletion.RemoveNamespaces(util.Force);
  // A connection failure outranks failed deletions: if both happened, the caller gets
  // EXITCODE_ERR_WMI_CONNECT.
  if (unreachable)
    return EXITCODE_ERR_WMI_CONNECT;
  // A deletion that failed is not reported as done: 0 would tell a setup that what it removes
  // is gone while it is still there (a namespace kept without /FORCE, a class WMI refused).
  return deletion.failed() == 0 ? EXITCODE_OK : EXITCODE_ERR_DELETE_INCOMPLETE;
}

// The arguments the service gets: this process's own, with the MOF and INI paths made
// absolute, since the service runs in another folder.
std::vector<std::string> ServiceArguments(const WbemUtil& util, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i] != nullptr ? argv[i] : "";
    // Five characters cover "/mof=" and "/ini=". Only this head is lowercased, for the comparison;
    // the rest of the argument keeps its case, and a shorter argument gets an empty head and
    // passes through unchanged.
    std::string head = arg.size() >= 5 ? arg.substr(0, 5) : std::string();
    for (char& c : head)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The path comes from the parsed options, not from the argument. An option whose parsed path
    // is empty is passed on as it was typed.
    if (head == "/mof=" && !util.mof.empty())
      arg = "/MOF=" + util.mof;
    else if (head == "/ini=" && !util.ini.empty())
      arg = "/INI=" + util.ini;
    args.push_back(std::move(arg));
  }
  return args;
}

// Builds an argv-style array over the strings in args. The array owns nothing, so args has to stay
// alive and unchanged until RunAsService returns.
int RunJobAsService(const WbemUtil& util, int argc, char** argv) {
  std::vector<std::string> args = ServiceArguments(util, argc, argv);
  std::vector<char*> pointers;
  // Pointers are taken only once args is complete; while it grows, its strings may move and
  // earlier pointers would dangle.
  for (std::string& arg : args)
    pointers.push_back(arg.data());
  return CCTempService::RunAsService(static_cast<int>(pointers.size()), pointers.data());
}

}  // namespace

// The entry QantelMain hands to the service dispatcher. It parses its own arguments and goes
// straight to DoTheJob, so the /SYSTEM decision in QantelMain is not taken again here.
int TempServiceProc(int argc, char** argv) {
  gg_trace.Trace(3, "TempServiceProc", "Enter", "",
                 "\nargc=%d\nargv[0]='%s'\nargv[1]='%s'\nargv[2]='%s'", argc,
                 argc > 0 && argv[0] ? argv[0] : "<null>", argc > 1 && argv[1] ? argv[1] : "<null>",
                 argc > 2 && argv[2] ? argv[2] : "<null>");
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The code that stands if the parse fails; otherwise DoTheJob overwrites it. The block below
  // destroys the options before COM is closed.
  int code = EXITCODE_ERR_CMDLINE;
  {
    WbemUtil util;
    if (ParseCmdLine(util, argc, argv))
      code = DoTheJob(util);
    else
      gg_trace.Trace(1, "TempServiceProc", "Exception", "ParseCmdLine returned error", "");
  }
  // S_FALSE means COM was already initialized on this thread, and that call needs its
  // CoUninitialize too. A failed call, such as one for a different threading model, must not be
  // balanced.
  if (com == S_OK || com == S_FALSE)
    CoUninitialize();
  gg_trace.Trace(3, "TempServiceProc", "Leave", "", "gg_nSvcExitcode=%d", code);
  return code;
}

// Puts a heading from the program's version information before the text resource. Without version
// information the text is the resource alone; without the resource it is empty.
void GetUsageText(std::string& text) {
  text.clear();
  std::string program_file = platform::ModuleFilePath(nullptr);
  CFileVersionInfo version;
  if (ReadFileVersionInfo(program_file.c_str(), version)) {
    // Drops the extension: "Tool.exe" gives "Tool". With no dot, rfind returns npos and substr
    // keeps the whole name.
    std::string name = version.OriginalFilename.substr(0, version.OriginalFilename.rfind('.'));
    char title[300];
    // The high word is the major and the low word the minor version, padded to two digits:
    // 0x00050003 prints as "5.03". An overlong name is cut to fit title.
    std::snprintf(title, sizeof title, "%s Version %1.1d.%2.2d", name.c_str(),
                  static_cast<int>(version.fixed.dwFileVersionMS >> 16),
                  static_cast<int>(version.fixed.dwFileVersionMS & 0xFFFF));
    text = std::string("\n") + title + "\n" + version.LegalCopyright + "\n\n" +
           version.FileDescription + "\n\n";
  }
  std::unique_ptr<BYTE[]> body;
  DWORD size = LoadResourceCopy(
      nullptr, FindResourceA(nullptr, kUsageResource, kUsageResourceType), body);
  if (size == 0) {
    text.clear();  // without its body there is no usage text to show
    return;
  }
  // Appends by size, so the resource needs no terminating zero.
  text.append(reinterpret_cast<const char*>(body.get()), size);
}

// Runs one action and returns its exit code. The branches are tried in order, so when several
// options are set the first match wins: delete before compile, compile before the registry list,
// qualifiers last. If none is set, EXITCODE_ERR_NOTHING_DONE stands.
int DoTheJob(WbemUtil& util) {
  gg_trace.Trace(3, "DoTheJob", "Enter", "", "");
  int code = EXITCODE_ERR_NOTHING_DONE;
  // Help comes before the elevation test, so the usage text can be shown by a process that is not
  // elevated.
  if (util.Help) {
    std::string usage;
    GetUsageText(usage);
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
    code = EXITCODE_OK;
  } else if (!IsElevated()) {
    gg_trace.Trace(1, "DoTheJob", "Exception",
                   "Current process is not elevated, cannot do anything...", "");
    code = EXITCODE_ERR_OPERATION_REQUIRES_ELEVATION;
  } else if (util.Delete) {
    // A MOF path takes precedence over an INI path when both were given.
    code = !util.mof.empty() ? DeleteByMof(util) : DeleteByIni(util);
  } else if (util.Compile) {
    code = CCompMof::CheckVersionAndCompile(util.mof.c_str(), util.Force);
  } else if (util.CompileFromReg) {
    code = CCompMof::CompileMOFsFromRegistry(util.reg.c_str());
  } else if (util.SetQualifiers) {
    // Kept in a local because the call below gets a pointer into it; a null pointer there means no
    // backup was asked for.
    std::string backup = BackupPathOf(util.ini);
    code = SetQualifiers(util.ini.c_str(), util.Backup ? backup.c_str() : nullptr);
  }
  gg_trace.Trace(3, "DoTheJob", "Leave", "", "nReturn=%d '%s'", code, GetExitCodeName(code));
  return code;
}

int QantelMain(int argc, char** argv) {
  WbemUtil util;
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The WMI locator and the MOF compiler are classes of this process.
  platform::wmi::RegisterWmiClasses();
  bool local_system = CCTempService::IsLocalSystem();
  // Read once, before this process takes a slot of its own. The same answer picks the trace key
  // and the service path below, so the two agree.
  bool normal_running = InstanceSlot::IsHeld(InstanceKind::kNormal);
  gg_trace.Enable_By_RegKey(local_system && normal_running ? "QantelSvc.exe\\%ModuleVersion%"
                                                           : "Qantel.exe\\%ModuleVersion%",
                            TRACE_FLAG_NO_EFFECT | TRACE_FLAG_SKIP_KEY,
                            "Software\\Norvane\\Common\\Tracing\\");
  gg_trace.TraceBuildInfo(3, "main", "Internal");
  gg_trace.Trace(3, "main", "Enter", "Qantel called",
                 "bLocalSystem='%s'\nargv[0]='%s'\nargv[1]='%s'\nargv[2]='%s'\nargv[3]='%s'\n"
                 "gg_nInst=%d, gg_nSystemInst=%d",
                 local_system ? "true" : "false", Arg(argc, argv, 0), Arg(argc, argv, 1),
                 Arg(argc, argv, 2), Arg(argc, argv, 3),
                 InstanceSlot::Holders(InstanceKind::kNormal),
                 InstanceSlot::Holders(InstanceKind::kLocalSystem));

  // Each early return inside the lambda still reaches the COM cleanup and the closing trace. The
  // instance slot is local to it and so is held for the whole job.
  int code = [&] {
    InstanceSlot slot;
    if (!slot.Acquire(local_system ? InstanceKind::kLocalSystem : InstanceKind::kNormal)) {
      // The count with this instance: the one that holds the slot, and this one.
      InstanceKind kind = local_system ? InstanceKind::kLocalSystem : InstanceKind::kNormal;
      gg_trace.Trace(1, "main", "Exception",
                     local_system ? "Too many localsystem instances" : "Too many normal instances",
                     "%s=%d", local_system ? "gg_nSystemInst" : "gg_nInst",
                     InstanceSlot::Holders(kind) + 1);
      return EXITCODE_ERR_GENERAL_ERROR;
    }
    if (local_system && normal_running) {
      // The temporary service of a running normal instance.
      DWORD rc = CCTempService::RegisterDispatcher(&TempServiceProc);
      // The dispatcher has run the service to its end. The job's own code is what TempServiceProc
      // returned, not this value.
      if (rc == ERROR_SUCCESS)
        return EXITCODE_OK;
      // That one error means the process was not started by the service control manager, so it
      // carries on as an ordinary command line run. Other errors end it.
      if (rc != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        return EXITCODE_ERR_GENERAL_ERROR;
    }
    if (!ParseCmdLine(util, argc, argv)) {
      gg_trace.Trace(1, "main", "Exception", "ParseCmdLine returned error", "");
      return EXITCODE_ERR_CMDLINE;
    }
    int result = EXITCODE_OK;
    // "/SYSTEM" asks for the service whatever the action, the usage text included.
    if (local_system || !util.System) {
      result = DoTheJob(util);
    } else if (!IsElevated()) {
      gg_trace.Trace(1, "main", "Exception",
                     "Current process is not elevated, cannot do anything...", "");
      result = EXITCODE_ERR_ACCESS_DENIED;
    } else if (!CCTempService::IsAdmin()) {
      gg_trace.Trace(1, "main", "Exception", "Administrator privileges required to use /system",
                     "");
      result = EXITCODE_ERR_ADMIN_PERMISSIONS_REQUIRED;
    } else {
      result = RunJobAsService(util, argc, argv);
    }
    // An older MOF version counts as success for the caller. The test sits after the branches, so
    // it covers a job run here and a code brought back from the service.
    if (result == EXITCODE_ERR_MOF_OLD_VERSION) {
      gg_trace.Trace(4, "main", "Internal", "Changing EXITCODE_ERR_MOF_OLD_VERSION to EXITCODE_OK",
                     "");
      result = EXITCODE_OK;
    }
    return result;
  }();
  if (com == S_OK || com == S_FALSE)
    CoUninitialize();
  gg_trace.Trace(3, "main", "Leave", "", "nReturn=%d '%s'", code, GetExitCodeName(code));
  return code;
}

}  // namespace qantel
