/*
 * Carries one entry of an update description from the server to the installation. Initialize
 * copies what the entry says into members and reads its two job lists, so it has to come before
 * Update or Download. Update runs the checks, the download, the jobs before, the action for the
 * entry's type and the jobs after, and stops at the first that fails. Download writes to a staged
 * file that is committed only after its checks, and reports progress through a status object. Copy
 * and RegSvr32 work on the client path, RegUpdate on the downloaded file.
 */
#include "updater/CCKwo_UpdateFile.h"

#include <poll.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/checked_dir.h"
#include "platform/host_path.h"
#include "platform/http.h"
#include "platform/process.h"
#include "trace/CCVeskTrace.h"
#include "updater/CCKwo_UpdateConfigFile.h"
#include "updater/Program.h"
#include "updater/StagedFile.h"
#include "updater/TransferLimits.h"
#include "updater/signature.h"
#include "updater/version.h"

namespace novrel {

namespace {

constexpr const char* kCaption = "Update Information";
// 16 times 1,048,576 is 16,777,216 bytes. Download does not use a Size for a description and also
// holds its text in memory, so a fixed limit is needed.
constexpr std::size_t kMaxDescriptionBytes = 16u << 20;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// char outside ASCII can have.
std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Appends to `into` without clearing it, which the caller has to do. An entry without the list
// adds nothing.
void ReadJobs(const CCKwo_UpdateConfigFile& reader, const std::string& name, const char* list,
              const std::vector<std::string>& program_folders,
              std::vector<std::unique_ptr<CCKwo_Jobs>>& into) {
  CCKwo_JobConfigFile jobs;
  jobs.Initialize(reader.GetDocument(), name, list);
  while (jobs.GetNextFile()) {
    auto job = std::make_unique<CCKwo_Jobs>();
    job->Initialize(jobs);
    job->SetProgramFolders(program_folders);
    into.push_back(std::move(job));
  }
}

// The installation: the folder above the updater's own.
std::string InstallationRoot() {
  return Program().folder + "/..";
}

// The Version of the entry `name` in the installed description; empty when it has none.
std::string InstalledVersion(const std::string& name) {
  std::string text;
  std::shared_ptr<DescriptionDocument> local;
  if (ReadWholeFile(LocateDescription("Novrel.xml"), text))
    local = DescriptionDocument::Parse(text);
  return local ? local->SelectText("//UpdateFiles/UpdateFile[@Name=" + XPathLiteral(name) +
                                   "]/@Version")
               : std::string();
}

// A Size attribute: decimal bytes below the format's limit of 2 GiB.
bool ParseSize(const std::string& text, std::uint64_t& size) {
  // Ten digits are enough for 2 GiB, which is 2,147,483,648. At most 9,999,999,999 reaches stoull,
  // which fits 64 bits, so the conversion cannot throw. The digit test refuses signs, blanks and
  // fractions.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  size = std::stoull(text);
  return size <= kMaxFileBytes;
}

}  // namespace

// Allows a redirect to any https address, or to the same origin as before. The origin is the
// lower-cased text up to the first slash, question mark or hash after the scheme, so a port counts
// as part of it: host and host:8080 differ. Going from https to http on the same host is refused,
// because the scheme is compared too. A target without a scheme has an empty origin and is
// refused.
bool IsAllowedRedirect(const std::string& from, const std::string& to) {
  auto origin = [](const std::string& url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
      return std::string();
    std::size_t end = url.find_first_of("/?#", scheme + 3);
    return Lower(url.substr(0, end));
  };
  std::string target = origin(to);
  return target.rfind("https://", 0) == 0 || (!target.empty() && target == origin(from));
}

CCKwo_UpdateFile::CCKwo_UpdateFile() : m_pStatus(std::make_shared<CCKwo_UpdateStatus>()) {}

CCKwo_UpdateFile::~CCKwo_UpdateFile() = default;

// Takes the first entry of the description, which is all that CCKwo_UpdateConfigFile::Download
// needs. Other entries come in through the overload that is given a reader already standing on
// one.
bool CCKwo_UpdateFile::Initialize(const std::string& sConfigfile) {
  gg_trace.Trace(3, "CCKwo_UpdateFile::Initialize", "Enter", "", "sConfigfile: %s",
                 sConfigfile.c_str());
  CCKwo_UpdateConfigFile reader;
  if (reader.Initialize(sConfigfile) != 1 || !reader.GetNextFile())
    return false;
  return Initialize(reader);
}

bool CCKwo_UpdateFile::Initialize(const CCKwo_UpdateConfigFile& reader) {
  static constexpr const char* kFn = "CCKwo_UpdateFile::Initialize";
  m_Name = reader.GetName();
  m_Type = reader.GetType();
  m_Version = reader.GetVersion();
  m_DescriptionVersion = reader.GetFileVersion();
  m_Size = reader.GetSize();
  // Lower-cased because Download compares it character by character with the digest it computed.
  m_Digest = Lower(reader.GetDigest());
  m_Trust = reader.GetTrust();
  // A client name that cannot be composed does not fail Initialize, since an entry such as
  // RegUpdate does without one. The flag lets CheckEntry and Copy decide later.
  m_bClientFileName = reader.GetClientFileName(m_ClientFileName);
  bool ok = reader.GetServerFileName(m_ServerFileName) && reader.GetTempFileNameW(m_TempFileName);
  m_pStatus->SetFileName(m_Name);
  m_pStatus->SetCurrentAction(0);
  // Without this a second Initialize would add its jobs to those of the entry before.
  m_PreJobs.clear();
  m_PostJobs.clear();
  // The programs the jobs end and start again are those installed beside the entry or beside
  // the updater: only folders of the installation, never one the entry names elsewhere.
  std::vector<std::string> folders;
  std::string client_folder, error;
  platform::OwnedFd opened;
  // Relies on the client name set above. A failure only leaves this folder out of the list;
  // CheckEntry reports the reason before anything is changed.
  if (InstalledClientFolder(client_folder, opened, error))
    folders.push_back(client_folder);
  folders.push_back(Program().folder);
  ReadJobs(reader, m_Name, "PreJobs", folders, m_PreJobs);
  ReadJobs(reader, m_Name, "PostJobs", folders, m_PostJobs);
  gg_trace.Trace(3, kFn, "Leave", "", "%s %s %d", m_Name.c_str(), m_ServerFileName.c_str(),
                 ok ? 1 : 0);
  return ok;
}

// Nothing is stopped, replaced, imported or registered for a description that the publisher did
// not sign, nor for a file whose digest it did not give.
bool CCKwo_UpdateFile::MayInstall() const {
  static constexpr const char* kFn = "CCKwo_UpdateFile::MayInstall";
  if (m_Trust != Trust::kAuthentic) {
    gg_trace.Trace(1, kFn, "Internal", "the description is not signed by the installed key", "%s",
                   m_Name.c_str());
    return false;
  }
  // 64 hexadecimal digits are the 32 bytes of a SHA-256 digest. Only the length is tested here,
  // while Download compares the value. A VersionFile needs none because its signature is checked
  // instead.
  if (m_Type != "VersionFile" && m_Digest.size() != 64) {
    gg_trace.Trace(1, kFn, "Internal", "the entry gives no SHA-256 digest", "%s", m_Name.c_str());
    return false;
  }
  // A replayed older entry must not take the place of a newer installed file.
  std::string installed = m_Type == "VersionFile" ? std::string() : InstalledVersion(m_Name);
  // An equal version passes, so the same file can be installed again. Without an installed version
  // there is nothing to compare.
  if (!installed.empty() && CompareVersions(m_Version, installed) < 0) {
    gg_trace.Trace(1, kFn, "Internal", "the entry is older than the installed file",
                   "%s: %s < %s", m_Name.c_str(), m_Version.c_str(), installed.c_str());
    return false;
  }
  return true;
}

// The client folder, lexically normal, when the entry names one below the installation that
// reaches no link; `opened` holds it where it exists.
bool CCKwo_UpdateFile::InstalledClientFolder(std::string& folder, platform::OwnedFd& opened,
                                             std::string& error) const {
  std::filesystem::path client = platform::HostPath(m_ClientFileName);
  if (!m_bClientFileName || !client.is_absolute()) {
    error = "the entry names no absolute client folder";
    return false;
  }
  // Normalizing resolves dots in the text before the folder is compared: /inst/app/../data/a.dll
  // gives /inst/data.
  folder = client.parent_path().lexically_normal().string();
  return IsFolderBelow(InstallationRoot(), folder, opened, error);
}

// Everything the entry names, checked before anything is downloaded, ended or replaced: its
// Size, and where it has one its client folder (below the installation, through no link) and
// file (a regular file where it exists). A job list never starts on an entry that its action
// would refuse.
bool CCKwo_UpdateFile::CheckEntry() const {
  static constexpr const char* kFn = "CCKwo_UpdateFile::CheckEntry";
  std::string error;
  std::uint64_t size = 0;
  if (m_ServerFileName.empty() || m_TempFileName.empty()) {
    error = "the entry's file names cannot be composed";
  } else if (!m_Size.empty() && !ParseSize(m_Size, size)) {
    error = "the entry's Size is not a number of bytes below 2 GiB: " + m_Size;
  } else if (m_bClientFileName || m_Type == "Copy" || m_Type == "CopyRegSvr") {
    std::string folder;
    platform::OwnedFd opened;
    std::filesystem::path client = platform::HostPath(m_ClientFileName);
    struct stat info {};
    // InstalledClientFolder leaves its reason in `error` when it fails, and that alone refuses the
    // entry, as the result is whether `error` is empty.
    if (InstalledClientFolder(folder, opened, error)) {
      error.clear();
      // The file is looked up relative to the opened folder and a link is not followed, so a link
      // counts as no regular file. A folder or file that does not exist yet passes, because the
      // copy can be the first one.
      if (opened.valid() &&
          ::fstatat(opened.get(), client.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISREG(info.st_mode))
        error = "the client file " + client.string() + " is no regular file";
    }
  }
  if (!error.empty())
    gg_trace.Trace(1, kFn, "Internal", "the entry is refused", "%s: %s", m_Name.c_str(),
                   error.c_str());
  return error.empty();
}

// The order of the chain matters: the checks change nothing, the download touches only the
// download folder, and the jobs, which may end programs, start only once the new file is complete.
// A step that fails keeps the later ones from running.
bool CCKwo_UpdateFile::Update(bool par_Force) {
  static constexpr const char* kFn = "CCKwo_UpdateFile::Update";
  gg_trace.Trace(3, kFn, "Enter", "", "par_Force: %d", par_Force ? 1 : 0);
  m_pStatus->SetFileName(m_Name);
  bool result = MayInstall() && CheckEntry() && Download() && DoPreJobs();
  if (result) {
    m_pStatus->SetCurrentAction(4);
    // For a description the copy that Download committed is the whole result, so there is no
    // action and PostJobs are not run.
    if (m_Type == "VersionFile") {
      gg_trace.Trace(3, kFn, "Leave", "", "%d", 1);
      return true;
    }
    if (m_Type == "Copy")
      result = Copy();
    else if (m_Type == "RegUpdate")
      result = RegUpdate();
    else if (m_Type == "CopyRegSvr")
      result = Copy() && RegSvr32();
    // The jobs after the action run only when it succeeded, and a job that fails makes the whole
    // update fail although the file is already in place.
    if (result)
      result = DoPostJobs();
  }
  gg_trace.Trace(3, kFn, "Leave", "", "%d", result ? 1 : 0);
  return result;
}

// Fetches the signature that belongs to a description just received and checks it against those
// bytes. `signature` is filled only by a successful fetch, so the caller has to pass it in empty.
bool CCKwo_UpdateFile::DownloadSignature(const std::string& description,
                                         const platform::http::Options& options,
                                         std::string& signature) {
  std::string body;
  platform::http::Result fetched =
      platform::http::FetchText(m_ServerFileName + kSignatureSuffix, body, 4096, options);
  if (fetched.ok)
    signature = body;
  // A failed fetch is not refused by itself: CheckSignature judges the empty signature, and only
  // kRejected stops the download.
  Trust trust = CheckSignature(description, signature);
  if (trust == Trust::kRejected) {
    gg_trace.Trace(1, "CCKwo_UpdateFile::Download", "Internal",
                   "the description's signature is missing or does not match", "%s: %s",
                   m_ServerFileName.c_str(), fetched.ok ? "" : fetched.error.c_str());
    // The reasons go from the cause to the effect: without a usable key no signature could match,
    // and without a fetched signature there is nothing to compare.
    if (!IsPublicKey(InstalledPublicKey()))
      NoteRefusal(std::string("the installed ") + kKeyRegistryValue +
                  " is no public key (64 hexadecimal digits)");
    else if (!fetched.ok)
      NoteRefusal("the signature " + m_ServerFileName + kSignatureSuffix +
                  " could not be fetched: " + fetched.error);
    else
      NoteRefusal("the signature of " + m_ServerFileName + " does not match the installed key");
    return false;
  }
  return true;
}

bool CCKwo_UpdateFile::Download() {
  static constexpr const char* kFn = "CCKwo_UpdateFile::Download";
  gg_trace.Trace(3, kFn, "Enter", "", "%s", m_ServerFileName.c_str());
  const bool description = m_Type == "VersionFile";
  // Cleared on each call, so that RefusedAsOlder speaks of this download and not of an earlier
  // one.
  m_bOlder = false;
  auto start = std::chrono::steady_clock::now();
  m_pStatus->SetCurrentAction(1);
  TransferLimits limits;
  std::string error, bytes;
  std::uint64_t bound = kMaxDescriptionBytes;
  bool sized = false;
  if (!ReadTransferLimits(limits, error)) {
    gg_trace.Trace(1, kFn, "Internal", "", "%s", error.c_str());
    NoteRefusal(error);
    return false;
  }
  if (!description) {
    // The bound is the exact Size where the entry gives one, otherwise the configured limit.
    // `sized` remembers which it was, because only an exact Size can also show that a file is too
    // short.
    sized = !m_Size.empty();
    bound = limits.max_file_bytes;
    if (sized && !ParseSize(m_Size, bound)) {
      gg_trace.Trace(1, kFn, "Internal", "the entry's Size is not a number of bytes below 2 GiB",
                     "%s: %s", m_Name.c_str(), m_Size.c_str());
      NoteRefusal("the Size of " + m_Name + " is not a number of bytes below 2 GiB: " + m_Size);
      return false;
    }
  }
  StagedFile target;
  if (!m_TempFileName.empty())
    RemoveStaleParts(platform::HostPath(m_TempFileName).parent_path().string());
  if (m_TempFileName.empty() || !target.Create(m_TempFileName, 0600, error)) {
    gg_trace.Trace(1, kFn, "Internal", "the download file cannot be created", "%s", error.c_str());
    NoteRefusal("the download file cannot be created: " + error);
    return false;
  }
  platform::http::Options options;
  options.agent = "Novrel";
  // A description has the shorter-named budget of a check, and that budget has to cover its
  // signature as well; other files have the one for downloads.
  options.total_timeout_ms = description ? limits.check_timeout_ms : limits.download_timeout_ms;
  options.redirect_allowed = IsAllowedRedirect;
  bool size_known = false, too_large = false;
  platform::http::Result fetched = platform::http::Fetch(
      m_ServerFileName,
      [&](const char* data, std::size_t size) {
        // Stopped at the bound, before the bytes beyond it reach the disk.
        if (target.written() + size > bound) {
          too_large = true;
          return false;
        }
        // The signature and the parser need the whole text, so a description is also collected in
        // memory. Other files go to the staged file alone.
        if (description)
          bytes.append(data, size);
        return target.Write(data, size);
      },
      [&](std::uint64_t received, std::uint64_t announced) {
        // A length announced beyond the bound ends the transfer without waiting for the bytes to
        // arrive.
        if (announced > bound) {
          too_large = true;
          return false;
        }
        // The size is formatted once, at the first report: 1536 bytes show as 1.50 KB.
        if (!size_known) {
          char text[64];
          std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(announced) / 1024.0);
          m_pStatus->SetFileSize(text);
          size_known = true;
        }
        m_pStatus->SetCurrentAction(2);
        m_pStatus->SetPosition(received);
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        // Adding 500 rounds to the nearest second: 1499 ms count as 1 and 1500 ms as 2. Below 500
        // ms the speed is computed with 0 seconds.
        m_pStatus->SetDownSpeed(DownloadSpeed(received, (elapsed + 500) / 1000));
        m_pStatus->SetDownloadProgress(DownloadProgress(received, announced));
        return true;
      },
      options);
  bool result = fetched.ok;
  if (too_large) {
    gg_trace.Trace(1, kFn, "Internal", "the file is larger than its bound", "%s: %llu",
                   m_ServerFileName.c_str(), static_cast<unsigned long long>(bound));
    NoteRefusal(m_ServerFileName + " is larger than its bound of " + std::to_string(bound) +
                " bytes");
  } else if (!result) {
    gg_trace.Trace(1, kFn, "Internal", "netSession.OpenURL failed",
                   "%s, QueryInfoStatusCode: %ld, %s", m_ServerFileName.c_str(), fetched.status,
                   fetched.error.c_str());
    NoteRefusal(m_ServerFileName + " could not be fetched: " + fetched.error);
  }
  std::string signature;
  if (result && description) {
    // The description and its signature together within the one bound of a check.
    long left = limits.check_timeout_ms -
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
    // With a check limit of 30000 ms and 12000 ms spent on the description, 18000 ms remain for
    // the signature.
    options.total_timeout_ms = left;
    if (left <= 0) {
      gg_trace.Trace(1, kFn, "Internal", "no time of the check is left for the signature", "%s",
                     m_ServerFileName.c_str());
      NoteRefusal("the transfer of " + m_ServerFileName +
                  " left no time of the check for its signature");
    }
    // The description is parsed and its version compared only after its signature was accepted.
    result = left > 0 && DownloadSignature(bytes, options, signature) &&
             CheckDescription(bytes, signature);
  } else if (result && sized && target.written() != bound) {
    // More bytes than the Size were already stopped while receiving, so a difference here can only
    // mean too few.
    gg_trace.Trace(1, kFn, "Internal", "the file is shorter than its Size", "%s",
                   m_ServerFileName.c_str());
    NoteRefusal(m_ServerFileName + " is shorter than its Size");
    result = false;
  } else if (result && target.DigestHex() != m_Digest) {
    // Reached with or without a Size, so a file that is not a description must match its digest to
    // be kept.
    gg_trace.Trace(1, kFn, "Internal", "the file's SHA-256 digest does not match", "%s",
                   m_ServerFileName.c_str());
    NoteRefusal("the SHA-256 digest of " + m_ServerFileName + " does not match its entry");
    result = false;
  }
  // The old copy is replaced only now, by a download that is complete and checked.
  if (result && description) {
    std::string signature_path = m_TempFileName + kSignatureSuffix;
    StagedFile staged_signature;
    // An old signature left beside a new unsigned description would be checked against the wrong
    // text at the next load, so it is removed.
    if (signature.empty())
      platform::RemoveCheckedFile(signature_path);
    else
      result = staged_signature.Create(signature_path, 0600, error) &&
               staged_signature.Write(signature.data(), signature.size()) &&
               staged_signature.Commit(error);
  }
  // The description is committed after its signature file. If the signature could not be stored,
  // the old description stays.
  if (result)
    result = target.Commit(error);
  if (!error.empty()) {
    gg_trace.Trace(1, kFn, "Internal", "", "%s", error.c_str());
    NoteRefusal(error);
  }
  // The position and speed go back to zero after a failed transfer as well, so the display does
  // not stand still at the last value.
  m_pStatus->SetCurrentAction(3);
  m_pStatus->SetDownSpeed(0);
  m_pStatus->SetDownloadProgress(0);
  m_pStatus->SetPosition(0);
  gg_trace.Trace(3, kFn, "Leave", "", "%d", result ? 1 : 0);
  return result;
}

// A server's description takes the place of the kept copy only when it can be read as one and
// is not older than the description it was fetched for.
bool CCKwo_UpdateFile::CheckDescription(const std::string& bytes, const std::string& signature) {
  static constexpr const char* kFn = "CCKwo_UpdateFile::CheckDescription";
  CCKwo_UpdateConfigFile copy;
  // Parses from memory under the name of the download file, because GetFileVersion finds the
  // description's own entry by that bare name.
  if (copy.InitializeText(m_TempFileName, bytes, signature) != 1) {
    gg_trace.Trace(1, kFn, "Internal", "the server's description cannot be read", "%s",
                   m_ServerFileName.c_str());
    NoteRefusal("the server's description " + m_ServerFileName +
                " cannot be read as an update description");
    return false;
  }
  std::string version = copy.GetFileVersion();
  // Compared with the version that Initialize read from the description in use. An equal version
  // passes, so an unchanged description can be fetched again.
  if (CompareVersions(version, m_DescriptionVersion) < 0) {
    gg_trace.Trace(1, kFn, "Internal", "the server's description is older than the installed one",
                   "%s < %s", version.c_str(), m_DescriptionVersion.c_str());
    // Being older is told apart from the other failures by this flag, which callers read through
    // RefusedAsOlder. No refusal text is noted for it.
    m_bOlder = true;
    return false;
  }
  return true;
}

// Stops at the first job that returns 0, and Update then leaves the client file untouched.
bool CCKwo_UpdateFile::DoPreJobs() {
  for (const std::unique_ptr<CCKwo_Jobs>& job : m_PreJobs) {
    if (job->Update() == 0)
      return false;
    // Each job overwrites the image of the one before, so DoPostJobs gets the image of the last
    // job.
    m_Process = job->GetProcessImage();
  }
  return true;
}

// Hands each job the process image kept by DoPreJobs, which has to have run on this object before.
bool CCKwo_UpdateFile::DoPostJobs() {
  for (const std::unique_ptr<CCKwo_Jobs>& job : m_PostJobs) {
    job->SetProcessImage(m_Process);
    if (job->Update() == 0)
      return false;
  }
  return true;
}

// Copies the downloaded file into the client folder through a staged file, so the client file is
// replaced only once all bytes have been read and written. The folder is opened again here,
// because jobs have run since CheckEntry looked at it.
bool CCKwo_UpdateFile::Copy() {
  static constexpr const char* kFn = "CCKwo_UpdateFile::Copy";
  std::filesystem::path client = platform::HostPath(m_ClientFileName);
  std::string error;
  bool result = false;
  if (!m_bClientFileName || !client.is_absolute()) {
    error = "the entry names no absolute client folder";
  } else {
    // Only into the installation, and through no link planted in it.
    platform::OwnedFd folder =
        OpenFolderBelow(InstallationRoot(), client.parent_path().string(), error);
    std::string name = client.filename().string();
    struct stat info {};
    mode_t mode = 0644;
    // Looked up in the opened folder, so the file examined is in the same folder that the new one
    // is written to.
    if (folder.valid() && ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      // A replaced file keeps its permissions, for example 0755 for a program, while a new one
      // gets 0644. The mask drops the set-user, set-group and sticky bits.
      mode = info.st_mode & 0777;
    }
    std::ifstream in(m_TempFileName, std::ios::binary);
    StagedFile out;
    if (folder.valid() && in && out.Create(std::move(folder), name, mode, error)) {
      char block[65536];
      bool written = true;
      // The last read is usually short and sets the stream's fail state, yet its bytes still
      // count: 100,000 bytes come as 65,536 and then 34,464. That is why gcount is tested after
      // the read and not the stream.
      while (written && in) {
        in.read(block, sizeof block);
        if (in.gcount() > 0)
          written = out.Write(block, static_cast<std::size_t>(in.gcount()));
      }
      // The loop also ends when reading fails. Only eof shows that the whole file was read, and
      // without it nothing is committed.
      result = written && in.eof() && out.Commit(error);
    }
  }
  if (!result) {
    gg_trace.Trace(1, kFn, "Internal", "", "%s: %s", m_ClientFileName.c_str(), error.c_str());
    Program().messages->Inform("File " + m_Name + " could not be copied.", kCaption);
  }
  return result;
}

// Registers the file at its client path, so Copy has to come first. The switch /s keeps the
// program from showing message boxes.
bool CCKwo_UpdateFile::RegSvr32() {
  std::string program = PlatformProgram("regsvr");
  bool result = !program.empty() &&
                ExecuteExternalFile(program, {"/s", platform::HostPath(m_ClientFileName).string()});
  if (!result)
    Program().messages->Inform("File " + m_Name + " could not be Registered.", kCaption);
  return result;
}

// Imports straight from the download folder; nothing is copied to the client path.
bool CCKwo_UpdateFile::RegUpdate() {
  std::string program = PlatformProgram("reg");
  bool result = !program.empty() && ExecuteExternalFile(program, {"import", m_TempFileName});
  if (!result)
    Program().messages->Inform("File " + m_Name + " could not be opened.", kCaption);
  return result;
}

// Runs a program and waits for it, up to s_nProgramTimeoutMs, and succeeds only when it ends in
// time with exit code 0. The arguments stay separate elements, so a path with blanks is one
// argument; the joined text is for the trace.
bool CCKwo_UpdateFile::ExecuteExternalFile(const std::string& csExeName,
                                           const std::vector<std::string>& csArguments) {
  static constexpr const char* kFn = "CCKwo_UpdateFile::ExecuteExternalFile";
  std::string shown;
  for (const std::string& argument : csArguments)
    shown += (shown.empty() ? "" : " ") + argument;
  gg_trace.Trace(3, kFn, "Enter", "", "csExeName: %s, csArguments: %s", csExeName.c_str(),
                 shown.c_str());
  platform::PipeEnds pipe = platform::MakePipe();
  if (!pipe.read.valid())
    return false;
  platform::SpawnOptions options;
  options.program = csExeName;
  options.argv.push_back(csExeName);
  options.argv.insert(options.argv.end(), csArguments.begin(), csArguments.end());
  // The program gets no input, so one that asks a question meets the end of its input instead of
  // waiting for an answer.
  options.std_input = platform::ChildStream::Null();
  options.std_output = platform::ChildStream::Fd(pipe.write.get());
  options.std_error = platform::ChildStream::Fd(pipe.write.get());
  std::optional<platform::Process> process = platform::Spawn(options);
  // The parent has to close its own write end. While it is open, the read below would never see
  // the end of the output.
  pipe.write.Reset();
  if (!process) {
    gg_trace.Trace(1, kFn, "Internal", "the program cannot be started", "%s", csExeName.c_str());
    return false;
  }
  // The output only goes into the trace: the exit code tells success.
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_nProgramTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0)
      break;
    pollfd entry{pipe.read.get(), POLLIN, 0};
    // A timeout and an interrupted call both go back to the top, where the time left is worked out
    // anew, so interruptions do not extend the deadline.
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0)
      continue;
    char block[512];
    ssize_t n = ::read(pipe.read.get(), block, sizeof block);
    // 0 is the end of the output, when the last write end has closed. A child that passed the pipe
    // on can keep it open until the deadline.
    if (n <= 0)
      break;
    // Reading goes on after the limit, because a full pipe would block the program. The test comes
    // before the append, so at most 65,535 + 512 = 66,047 bytes are kept.
    if (output.size() < 65536)
      output.append(block, static_cast<std::size_t>(n));
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  // A program can close its output and still run, so its end is awaited separately within the same
  // deadline. With no time left, 0 only asks whether it has ended.
  bool ended = process->Wait(left > 0 ? static_cast<DWORD>(left) : 0);
  if (!ended) {
    gg_trace.Trace(1, kFn, "Internal", "the program did not end in time and is ended", "%s",
                   csExeName.c_str());
    process->Terminate(1);
    // Gives the ended program up to 5 seconds to go, so that its exit code can be read below.
    process->Wait(5000);
  }
  std::optional<DWORD> code = process->ExitCode();
  // `ended` is part of the result, so a program that had to be terminated counts as failed
  // whatever its exit code.
  bool result = ended && code && *code == 0;
  gg_trace.Trace(result ? 4 : 1, kFn, "Internal", "output", "%s", output.c_str());
  gg_trace.Trace(3, kFn, "Leave", "", "%d (exit code %ld)", result ? 1 : 0,
                 code ? static_cast<long>(*code) : -1L);
  return result;
}

}  // namespace novrel
