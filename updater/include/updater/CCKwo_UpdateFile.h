// One entry of an update description carried through its update: the download into the
// private download folder (checked against the signed description), the pre-jobs, the action
// of its type and the post-jobs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/owned_fd.h"
#include "updater/Authentication.h"
#include "updater/CCKwo_Jobs.h"
#include "updater/CCKwo_UpdateStatus.h"

namespace novrel {

class CCKwo_UpdateConfigFile;

// Whether a download follows a redirect from `from` to `to`: to an https address, or on the
// very server it came from; never from https down to http, nor from a (trusted) http server to
// another one.
bool IsAllowedRedirect(const std::string& from, const std::string& to);

class CCKwo_UpdateFile {
 public:
  // How long a registration or import program may run.
  static inline unsigned s_nProgramTimeoutMs = 60000;

  CCKwo_UpdateFile();
  ~CCKwo_UpdateFile();
  CCKwo_UpdateFile(const CCKwo_UpdateFile&) = delete;
  CCKwo_UpdateFile& operator=(const CCKwo_UpdateFile&) = delete;

  // From the first entry of the description `sConfigfile`.
  bool Initialize(const std::string& sConfigfile);
  // From the reader's current entry.
  bool Initialize(const CCKwo_UpdateConfigFile& reader);

  bool Update(bool par_Force);
  bool Download();
  bool Copy();
  bool RegSvr32();
  bool RegUpdate();
  bool DoPreJobs();
  bool DoPostJobs();
  // Runs a program without a window, its output into the trace; true when it ends with exit
  // code 0 within s_nProgramTimeoutMs.
  static bool ExecuteExternalFile(const std::string& csExeName,
                                  const std::vector<std::string>& csArguments);

  const std::string& GetClientFileName() const { return m_ClientFileName; }
  const std::string& GetTempFileNameW() const { return m_TempFileName; }
  const std::string& GetServerFileName() const { return m_ServerFileName; }
  std::shared_ptr<CCKwo_UpdateStatus> GetStatus() const { return m_pStatus; }
  // Whether the last Download of a description was refused as older than the installed one.
  bool RefusedAsOlder() const { return m_bOlder; }

 private:
  bool MayInstall() const;
  bool CheckEntry() const;
  bool InstalledClientFolder(std::string& folder, platform::OwnedFd& opened,
                             std::string& error) const;
  bool DownloadSignature(const std::string& description, const platform::http::Options& options,
                         std::string& signature);
  bool CheckDescription(const std::string& bytes, const std::string& signature);

  std::string m_Name;
  std::string m_Type;
  std::string m_Version;
  std::string m_DescriptionVersion;
  std::string m_Size;
  bool m_bOlder = false;
  std::string m_Digest;
  std::string m_ClientFileName;
  bool m_bClientFileName = false;
  std::string m_ServerFileName;
  std::string m_TempFileName;
  Trust m_Trust = Trust::kNoKey;
  ProcessImage m_Process;
  std::shared_ptr<CCKwo_UpdateStatus> m_pStatus;
  std::vector<std::unique_ptr<CCKwo_Jobs>> m_PreJobs;
  std::vector<std::unique_ptr<CCKwo_Jobs>> m_PostJobs;
};

}  // namespace novrel
