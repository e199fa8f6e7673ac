/*
 * Carries out one job of an update: ending an installed program or starting it again, or stopping
 * or starting a service. Initialize takes over the job's name, type and condition, and Update
 * picks the action by the type, returning 1 for success and 0 for failure. Ending a program
 * records its path, arguments and folder in m_Process, which StartProcess reads, so the kill or
 * SetProcessPath has to come first. Processes are matched by the installed file and its owner, not
 * by the name they show.
 */
#include "updater/CCKwo_Jobs.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "trace/CCVeskTrace.h"
#include "updater/CCKwo_UpdateConfigFile.h"
#include "updater/Program.h"

namespace novrel {

namespace {

// A program that is started again as fast as it is ended would keep the job busy for ever.
constexpr int kMaxKillPasses = 64;
constexpr unsigned kKillWaitMs = 5000;

std::string Upper(std::string text) {
  // toupper is undefined for negative values, which a signed char gives for bytes above 127; hence
  // the cast.
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The description names programs as Windows does, by their file with ".exe"; ours drop it. A
// name without it names no program.
std::string ProgramStem(const std::string& job_name) {
  // "Tool.exe" and "Tool.EXE" both give "Tool"; ".exe" alone has only four characters and gives
  // nothing.
  if (job_name.size() <= 4 || Upper(job_name.substr(job_name.size() - 4)) != ".EXE")
    return {};
  return job_name.substr(0, job_name.size() - 4);
}

// Real and effective user of a process; false when its status cannot be read.
bool ProcessUsers(pid_t pid, uid_t& real, uid_t& effective) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      // The line lists the real user first and the effective one second; the ids after them are
      // not needed.
      std::istringstream fields(line.substr(4));
      unsigned long r = 0, e = 0;
      if (!(fields >> r >> e))
        return false;
      real = static_cast<uid_t>(r);
      effective = static_cast<uid_t>(e);
      return true;
    }
  }
  return false;
}

// Must run while the process is alive, because its /proc entry goes away with it. The path is the
// installed one the caller found, not the program's own first argument.
ProcessImage ReadImage(pid_t pid, const std::string& installed) {
  ProcessImage image;
  image.path = installed;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream in(base + "/cmdline", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // Arguments are separated by null bytes: "a\0\0b\0" gives "a", "" and "b", so empty arguments
  // survive. A last one without its null byte is kept too.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos)
      end = all.size();
    image.arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  char folder[4096];
  // readlink writes no terminating null, so the length comes from its result; on failure the
  // folder stays empty.
  ssize_t n = ::readlink((base + "/cwd").c_str(), folder, sizeof folder - 1);
  if (n > 0)
    image.folder.assign(folder, static_cast<std::size_t>(n));
  return image;
}

// Signals through the process descriptor rather than the id, so the signal cannot reach a later
// process that was given the same id.
bool SendSignal(const platform::Process& process, int signal) {
  return ::syscall(SYS_pidfd_send_signal, process.descriptor(), signal, nullptr, 0) == 0;
}

}  // namespace

CServiceHelper::~CServiceHelper() {
  if (m_hService != nullptr)
    CloseServiceHandle(m_hService);
  if (m_hManager != nullptr)
    CloseServiceHandle(m_hManager);
}

// When only the service cannot be opened, the manager handle stays in its member and the
// destructor closes it.
bool CServiceHelper::Open() {
  m_hManager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (m_hManager == nullptr)
    return false;
  Sleep(1000);
  m_hService = OpenServiceA(m_hManager, m_Name.c_str(), SERVICE_ALL_ACCESS);
  return m_hService != nullptr;
}

void CCKwo_Jobs::Initialize(const CCKwo_JobConfigFile& job) {
  m_Name = job.GetName();
  m_Type = job.GetType();
  m_Condition = job.GetCondition();
}

bool CCKwo_Jobs::FindInstalledProgram(const std::string& stem, std::string& path,
                                      struct stat& info) const {
  // A slash would let a job's name lead out of the program folders.
  if (stem.empty() || stem.find('/') != std::string::npos)
    return false;
  std::vector<std::string> folders = m_ProgramFolders;
  if (folders.empty())
    folders.push_back(Program().folder);
  for (const std::string& folder : folders) {
    std::string candidate = folder + "/" + stem;
    // lstat does not follow links, so a symbolic link is no installed program. The first folder
    // with a regular file of that name wins.
    if (::lstat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      path = candidate;
      return true;
    }
  }
  return false;
}

// Looks the last path component up again and demands the very same path: a file outside the
// program folders fails, and so does one hidden by its namesake in an earlier folder.
bool CCKwo_Jobs::IsInstalledProgram(const std::string& path) const {
  std::size_t slash = path.rfind('/');
  std::string found;
  struct stat info {};
  return slash != std::string::npos &&
         FindInstalledProgram(path.substr(slash + 1), found, info) && found == path;
}

void CCKwo_Jobs::SetProcessPath(const std::string& path) {
  gg_trace.Trace(3, "CCKwo_Jobs::SetProcessPath", "Internal", "", "sPath: %s", path.c_str());
  // The same path keeps the arguments and folder recorded by a kill; another path drops them, as
  // they belong to a different program.
  if (path != m_Process.path)
    m_Process = ProcessImage{path, {}, {}};
}

int CCKwo_Jobs::Update() {
  static constexpr const char* kFn = "CCKwo_Jobs::Update";
  gg_trace.Trace(3, kFn, "Enter", "", "%s %s", m_Type.c_str(), m_Name.c_str());
  // A type that matches none of the names below, which are compared case-sensitively, counts as
  // done.
  int result = 1;
  if (m_Type == "KillProcess")
    result = KillProcess();
  else if (m_Type == "StartProcess")
    result = StartProcess();
  else if (m_Type == "StopService")
    result = StopService();
  else if (m_Type == "StartService")
    result = StartServices();
  gg_trace.Trace(3, kFn, "Leave", "", "%d", result);
  return result;
}

int CCKwo_Jobs::KillProcess() {
  static constexpr const char* kFn = "CCKwo_Jobs::KillProcess";
  // Just these two spellings ask the user first; with another condition the program is ended
  // without a question.
  if (m_Condition == "ask|no|force" || m_Condition == "Ask|No|Force") {
    std::string caption = "Closing " + m_Name + ".";
    std::string text = "Novrel is trying to stop the process " + m_Name +
                       ". Please save all information and \r\n\r\nClick Retry to stop the "
                       "process or \r\nCancel to stop updating";
    if (!Program().messages->AskRetry(text, caption)) {
      gg_trace.Trace(3, kFn, "Leave", "cancelled", "%d", 0);
      return 0;
    }
  }
  // Each pass lists the processes anew and ends at most one. Two running copies take three passes:
  // ended, ended, not running. If the last allowed pass still ends one, the code stays kKillEnded
  // and the job fails.
  int code = kKillEnded;
  int passes = 0;
  while (code == kKillEnded && passes++ < kMaxKillPasses)
    code = KillByName(m_Name);
  // A program that is still running would keep its files in use: the update must not go on.
  int result = code == kKillNotRunning || code == kKillBadName ? 1 : 0;
  if (result == 0)
    gg_trace.Trace(1, kFn, "Internal", "the process could not be ended", "%s: %d", m_Name.c_str(),
                   code);
  gg_trace.Trace(3, kFn, "Leave", "", "%d", result);
  return result;
}

int CCKwo_Jobs::KillByName(const std::string& name) {
  static constexpr const char* kFn = "CCKwo_Jobs::KillByName";
  if (name.empty() || name.size() > 260)
    return kKillBadName;
  // Only the installed program, as its owner runs it: a process of another user, or another
  // file that bears the same name, is none of the update's business.
  std::string installed;
  // Filled with the installed file's device, inode and owner, against which each process is
  // compared below. A program that is not installed counts as not running, so its job succeeds.
  struct stat program {};
  if (!FindInstalledProgram(ProgramStem(name), installed, program))
    return kKillNotRunning;
  for (const platform::ProcessEntry& entry : platform::ListProcesses()) {
    if (entry.pid == ::getpid())
      continue;
    std::optional<platform::Process> process = platform::Process::Open(entry.pid);
    if (!process)
      continue;
    // Read after the process was opened: its descriptor keeps the id from being reused.
    struct stat running {};
    uid_t real = 0, effective = 0;
    // stat follows this link to the file being executed, so device and inode identify the program
    // whatever name the process bears.
    std::string exe = "/proc/" + std::to_string(entry.pid) + "/exe";
    if (::stat(exe.c_str(), &running) != 0 || running.st_dev != program.st_dev ||
        running.st_ino != program.st_ino || !ProcessUsers(entry.pid, real, effective) ||
        real != program.st_uid || effective != program.st_uid) {
      continue;
    }
    // Taken before the signal: once the process has ended, its arguments and folder can no longer
    // be read.
    ProcessImage image = ReadImage(entry.pid, installed);
    // Asked first, so that it can save its work; killed when it does not end in time.
    if (!SendSignal(*process, SIGTERM))
      return kKillOpenFailed;
    if (!process->Wait(s_nGraceMs)) {
      gg_trace.Trace(2, kFn, "Internal", "the process did not end when asked", "%d",
                     static_cast<int>(entry.pid));
      // The result is not looked at, since the process may just have ended by itself; the wait
      // below decides.
      SendSignal(*process, SIGKILL);
      if (!process->Wait(kKillWaitMs))
        return kKillFailed;
    }
    // Stored only after the process has ended. With several copies, the last one ended is the one
    // StartProcess runs again.
    m_Process = std::move(image);
    gg_trace.Trace(4, kFn, "Internal", "ended", "%d %s", static_cast<int>(entry.pid),
                   m_Process.path.c_str());
    return kKillEnded;
  }
  return kKillNotRunning;
}

int CCKwo_Jobs::StartProcess() {
  // Nothing was ended and no path was set, so there is nothing to start and the job succeeds.
  if (m_Process.path.empty())
    return 1;
  // Only an installed program is started again, and never with more rights than its owner.
  struct stat info {};
  bool ours = IsInstalledProgram(m_Process.path) && ::lstat(m_Process.path.c_str(), &info) == 0 &&
              info.st_uid == ::geteuid();
  std::vector<std::string> arguments = m_Process.arguments;
  // A program expects its own name as first argument; a path given through SetProcessPath comes
  // without any arguments.
  if (arguments.empty())
    arguments.push_back(m_Process.path);
  if (!ours || !ExecuteExternalFile(m_Process.path, arguments, m_Process.folder)) {
    gg_trace.Trace(1, "CCKwo_Jobs::StartProcess", "Internal", "not started", "%s %s",
                   m_Process.path.c_str(), ours ? "" : "(no installed program of ours)");
    Program().messages->Inform("Unable to restart process " + m_Name, "Update Information");
    return 0;
  }
  return 1;
}

bool CCKwo_Jobs::ExecuteExternalFile(const std::string& program,
                                     const std::vector<std::string>& arguments,
                                     const std::string& folder) {
  gg_trace.Trace(3, "CCKwo_Jobs::ExecuteExternalFile", "Enter", "",
                 "csExeName: %s, csArguments: %zu", program.c_str(), arguments.size());
  platform::SpawnOptions options;
  options.program = program;
  options.argv = arguments;
  // The recorded folder may be gone or closed to us by now; the program is then started without it
  // rather than not at all.
  if (!folder.empty() && ::access(folder.c_str(), X_OK) == 0)
    options.working_directory = folder;
  // Nobody reads the program's output: a pipe that fills would stop it.
  options.std_input = platform::ChildStream::Null();
  options.std_output = platform::ChildStream::Null();
  options.std_error = platform::ChildStream::Null();
  options.new_session = true;
  // Tells only that the program was started; its end is not waited for.
  return platform::Spawn(options).has_value();
}

int CCKwo_Jobs::StopService() {
  CServiceHelper helper(m_Name);
  SERVICE_STATUS status{};
  int result = 0;
  if (helper.Open() && ControlService(helper.Service(), SERVICE_CONTROL_STOP, &status)) {
    // Its files are replaced next: it has to be stopped, not only asked to stop.
    platform::scm::ServiceStatus state;
    // Success needs the stopped state within s_nServiceStopMs; a refused stop request gives 0
    // without waiting.
    result = platform::scm::WaitForState(m_Name, SERVICE_STOPPED, s_nServiceStopMs, state) ==
                     ERROR_SUCCESS
                 ? 1
                 : 0;
  }
  gg_trace.Trace(3, "CCKwo_Jobs::StopService", "Leave", "", "%d", result);
  return result;
}

int CCKwo_Jobs::StartServices() {
  CServiceHelper helper(m_Name);
  // Done as soon as the start request is accepted; unlike StopService, this does not wait for the
  // service to reach its new state.
  int result = helper.Open() && StartServiceA(helper.Service(), 0, nullptr) ? 1 : 0;
  gg_trace.Trace(3, "CCKwo_Jobs::StartServices", "Leave", "", "%d", result);
  return result;
}

}  // namespace novrel
