// The readers of an update description: the update files with their versions and composed
// names, and the jobs of one update file.
#pragma once

#include <memory>
#include <string>

#include "updater/Authentication.h"
#include "updater/CCKwo_VariableInfo.h"
#include "updater/DescriptionDocument.h"

namespace novrel {

// The attribute of an UpdateFile that holds the SHA-256 digest (hex) of its file.
inline constexpr const char* kDigestAttribute = "Sha256";
// The attribute of an UpdateFile that gives the size of its file in bytes: the download stops
// there.
inline constexpr const char* kSizeAttribute = "Size";

// A name that may be joined to a folder: not empty, no separator, not "." or "..".
bool IsPlainFileName(const std::string& name);

class CCKwo_UpdateConfigFile {
 public:
  // 1 valid (loaded, at least one Variable and one UpdateFile), 2 invalid.
  int Initialize(const std::string& file_name);
  // The same on bytes already read (a download not yet put into place), with their signature;
  // `file_name` is the name the description will have.
  int InitializeText(const std::string& file_name, const std::string& text,
                     const std::string& signature);
  bool GetNextFile();

  std::string GetFileVersion() const;
  std::string GetName() const;
  std::string GetType() const;
  std::string GetVersion() const;
  std::string GetSize() const;
  std::string GetDigest() const;
  // The expanded paths and composed names; false (traced) when a variable cannot be resolved or
  // the entry's name is no plain file name.
  bool GetClientPath(std::string& out) const;
  bool GetServerPath(std::string& out) const;
  bool GetGlobalServerPath(std::string& out) const;
  bool GetTempPathW(std::string& out) const;
  bool GetClientFileName(std::string& out) const;
  bool GetServerFileName(std::string& out) const;
  bool GetTempFileNameW(std::string& out) const;

  // Brings the server's copy of this description (its first entry) into the download folder,
  // with its signature; the old copy stays until the new one has arrived and, with a key set,
  // its signature matches. No job runs for it.
  bool Download();
  // Whether the last Download was refused because the server's copy is older than this one.
  bool WasOlder() const { return m_bOlder; }

  const std::string& GetFilename() const { return m_Filename; }
  CCKwo_VariableInfo GetVariables() const { return m_Variables; }
  std::shared_ptr<DescriptionDocument> GetDocument() const { return m_pDOMUpdateInfo; }
  // Whether the file that was read carried a signature by the installed key.
  Trust GetTrust() const { return m_Trust; }

 private:
  int Load(const std::string& text, const std::string& signature);

  int m_nState = 0;
  bool m_bOlder = false;
  std::string m_Filename;
  std::shared_ptr<DescriptionDocument> m_pDOMUpdateInfo;
  ComPtr<IXMLDOMNodeList> m_pNodesUpdate;
  ComPtr<IXMLDOMNode> m_pNodeUpdate;
  CCKwo_VariableInfo m_Variables;
  Trust m_Trust = Trust::kNoKey;
};

class CCKwo_JobConfigFile {
 public:
  // The Job elements under `job_list_name` ("PreJobs" or "PostJobs") of the UpdateFile named
  // `update_file_name`.
  void Initialize(const std::string& file_name, const std::string& update_file_name,
                  const std::string& job_list_name);
  void Initialize(std::shared_ptr<DescriptionDocument> document,
                  const std::string& update_file_name, const std::string& job_list_name);
  bool GetNextFile();
  std::string GetName() const;
  std::string GetType() const;
  std::string GetCondition() const;

 private:
  enum class State { kNotInitialised, kNoJobs, kJobs };
  State m_State = State::kNotInitialised;
  std::shared_ptr<DescriptionDocument> m_pDocument;
  ComPtr<IXMLDOMNodeList> m_pNodesJob;
  ComPtr<IXMLDOMNode> m_pNodeJob;
};

}  // namespace novrel
