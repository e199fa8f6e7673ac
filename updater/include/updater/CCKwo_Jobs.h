// The jobs around the update of one file: ending a program by its file name (and starting it
// again afterwards as it was started), stopping and starting a service.
#pragma once

#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/scm.h"

namespace novrel {

class CCKwo_JobConfigFile;

// A program as it ran: its file, its arguments (argv[0] first) and its working folder.
struct ProcessImage {
  std::string path;
  std::vector<std::string> arguments;
  std::string folder;
};

// Results of KillByName.
inline constexpr int kKillEnded = 0;
inline constexpr int kKillFailed = 602;
inline constexpr int kKillNotRunning = 603;
inline constexpr int kKillOpenFailed = 604;
inline constexpr int kKillBadName = 632;

class CServiceHelper {
 public:
  explicit CServiceHelper(std::string name) : m_Name(std::move(name)) {}
  virtual ~CServiceHelper();
  CServiceHelper(const CServiceHelper&) = delete;
  CServiceHelper& operator=(const CServiceHelper&) = delete;

  // Opens the manager, gives the service a second, then opens the service with full access.
  bool Open();
  SC_HANDLE Service() const { return m_hService; }
  const std::string& Name() const { return m_Name; }

 private:
  SC_HANDLE m_hManager = nullptr;
  SC_HANDLE m_hService = nullptr;
  std::string m_Name;
};

class CCKwo_Jobs {
 public:
  // How long a program has to end after it was asked to, before it is killed, and how long a
  // service has to reach the stopped state.
  static inline unsigned s_nGraceMs = 5000;
  static inline unsigned s_nServiceStopMs = 30000;

  void Initialize(const CCKwo_JobConfigFile& job);
  // The folders of the installed programs that the process jobs may end and start again, first
  // match first; none set: the updater's folder.
  void SetProgramFolders(std::vector<std::string> folders) { m_ProgramFolders = std::move(folders); }
  // 1 success, 0 failure (the job's list stops).
  int Update();
  int KillProcess();
  int StartProcess();
  int StopService();
  int StartServices();
  int KillByName(const std::string& name);
  static bool ExecuteExternalFile(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const std::string& folder);

  const std::string& GetName() const { return m_Name; }
  const std::string& GetType() const { return m_Type; }
  const std::string& GetProcessPath() const { return m_Process.path; }
  void SetProcessPath(const std::string& path);
  const ProcessImage& GetProcessImage() const { return m_Process; }
  void SetProcessImage(const ProcessImage& image) { m_Process = image; }

 private:
  // The installed program file `stem` (a regular file, not a link) in the program folders.
  bool FindInstalledProgram(const std::string& stem, std::string& path, struct stat& info) const;
  bool IsInstalledProgram(const std::string& path) const;

  std::vector<std::string> m_ProgramFolders;
  std::string m_Name;
  std::string m_Type;
  std::string m_Condition;
  ProcessImage m_Process;
};

}  // namespace novrel
