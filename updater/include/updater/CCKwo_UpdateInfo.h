// The two questions of the updater's command line: is the installation current, and where is
// the complete installation package.
#pragma once

#include <memory>
#include <string>

#include "updater/CCKwo_UpdateConfigFile.h"

namespace novrel {

class CCKwo_UpdateInfo {
 public:
  CCKwo_UpdateInfo();
  ~CCKwo_UpdateInfo();

  bool Initialize(const std::string& par_LocalConfigXmlFileName);
  // 1 current, 0 a newer version is on the update server, 2 error.
  int IsUpToDate();
  // The package named by the server's copy that the last check left, when that copy is signed
  // by the installed key and the location is an https address or a file in the download
  // folder; empty otherwise.
  std::string GetEntireDownloadPath();

 private:
  bool OpenServerCopy();

  std::unique_ptr<CCKwo_UpdateConfigFile> m_LocalUpdateFile;
  std::unique_ptr<CCKwo_UpdateConfigFile> m_ServerUpdateFile;
  std::string m_LocalConfigXmlFileName;
};

// Whether a package location may be opened: an https address, or a regular file inside the
// download folder.
bool IsAllowedPackageLocation(const std::string& location, const std::string& download_folder);

}  // namespace novrel
