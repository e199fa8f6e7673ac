// Deleting what a MOF file declares, the autorecover list and setting qualifiers from an INI
// file.
#include "wmiconfig/Jobs.h"

#include <strings.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "platform/registry.h"
#include "trace/CCVeskTrace.h"
#include "wmiconfig/ExitCodes.h"
#include "wmiconfig/IniFile.h"
#include "wmiconfig/RegKey.h"
#include "wmiconfig/WmiWork.h"

namespace qantel {
namespace {

// The key of the autorecover list, opened on demand.
CCRegKey CimomKey() {
  // Each call builds a separate CCRegKey, so the list's reader, its writer and the delete step
  // share no key object.
  return CCRegKey(kCimomKey, CCRegKey::kDefaultRights);
}

// A path's file name: what follows its last separator, a backslash or a slash; the whole path
// when it has none.
std::string FileNameOf(const std::string& path) {
  // "C:\mofs/a.mof" gives "a.mof". A path that ends in a separator gives the empty string, since
  // substr accepts a start equal to the size.
  const std::size_t last = path.find_last_of("\\/");
  return last == std::string::npos ? path : path.substr(last + 1);
}

// Entries of the list name a file by its name: one of that name, whatever its folder and case.
bool SameFileName(const std::string& entry, const std::string& mof) {
  // "C:\old\Foo.mof" and "/tmp/foo.MOF" count as the same, so one call of
  // DoDeleteFromAutoRecoverList can remove several entries from different folders.
  return strcasecmp(FileNameOf(entry).c_str(), FileNameOf(mof).c_str()) == 0;
}

}  // namespace

// Works through the instances in file order. A deletion that fails is counted in the tally and the
// loop goes on; false is returned only when a class's properties cannot be read or an instance
// path cannot be built. Whatever was deleted before that point stays deleted.
bool DoDeleteInstances(const CMofParse& parsed, DeleteTally& tally) {
  gg_trace.Trace(3, "DoDeleteInstances", "Enter", "", "");
  std::map<std::string, std::string> aliases;
  for (const CMofInstance& instance : parsed.Instances()) {
    std::string found;
    // The position given by the scan is the key for the lookup. An instance without a namespace is
    // skipped with a trace and is not counted as failed.
    if (!parsed.NamespaceAt(instance.position, found)) {
      gg_trace.Trace(2, "DoDeleteInstances", "Internal", "Did not find namespace for instance",
                     "name='%s'", instance.className.c_str());
      continue;
    }
    // In WMI a __Namespace instance stands for a whole namespace, and deleting it would take
    // everything below it along, so these instances are passed over.
    if (strcasecmp(instance.className.c_str(), "__Namespace") == 0)
      continue;
    std::string nameSpace = "\\\\.\\" + WithoutServerPart(found);
    std::vector<CPropNameAndType> properties;
    HRESULT hr =
        CWmiWork::PropNamesAndTypesGet(nameSpace.c_str(), instance.className.c_str(), properties);
    // Where the class does not exist it can have no instances, so this is no failure and the loop
    // moves on.
    if (hr == WBEM_E_NOT_FOUND) {
      gg_trace.Trace(3, "DoDeleteInstances", "Internal",
                     "CWmiWork::PropNamesAndTypesGet returned WBEM_E_NOT_FOUND",
                     "NS='%s', Class='%s'", nameSpace.c_str(), instance.className.c_str());
      continue;
    }
    if (FAILED(hr)) {
      gg_trace.Trace(1, "DoDeleteInstances", "Internal", "CWmiWork::PropNamesAndTypesGet failed",
                     "NS='%s', Class='%s'", nameSpace.c_str(), instance.className.c_str());
      return false;
    }
    std::string path;
    // The map holds only the aliases of instances that came earlier in the file, so the order of
    // the loop decides which ones are known here.
    if (!CWmiWork::InstancePathCreate(instance, properties, aliases, path, nameSpace)) {
      gg_trace.Trace(1, "DoDeleteInstances", "Internal", "CWmiWork::InstancePathCreate failed", "");
      return false;
    }
    // The first instance that carries an alias keeps it. The full path is stored before the
    // deletion, so later instances find the alias even when this one turns out to be missing or
    // cannot be deleted.
    if (!instance.alias.empty() && !aliases.count(instance.alias))
      aliases[instance.alias] = nameSpace + ":" + path;
    hr = CWmiWork::SpecificInstanceDelete(nameSpace.c_str(), path.c_str());
    if (hr == WBEM_E_NOT_FOUND) {
      gg_trace.Trace(3, "DoDeleteInstances", "Internal", "Instance not found", "ns='%s' path='%s'",
                     nameSpace.c_str(), path.c_str());
    } else if (FAILED(hr)) {
      ++tally.failed;
      gg_trace.Trace(2, "DoDeleteInstances", "Internal", "INSTANCE DELETION ERROR",
                     "ns='%s' path='%s'", nameSpace.c_str(), path.c_str());
    } else {
      gg_trace.Trace(4, "DoDeleteInstances", "Internal", "INSTANCE DELETED", "ns='%s' path='%s'",
                     nameSpace.c_str(), path.c_str());
    }
  }
  gg_trace.Trace(3, "DoDeleteInstances", "Leave", "", "ret=%s", "true");
  return true;
}

// The result is true in every case; failed deletions reach the caller through the tally alone.
bool DoDeleteNonSystemClasses(const CMofParse& parsed, DeleteTally& tally) {
  for (const CMofItem& declared : parsed.Classes()) {
    // Searching backwards from index 0 can match only at the very start, so this is a prefix test:
    // "__Foo" is skipped, "My__Foo" is not.
    if (declared.text.rfind("__", 0) == 0) {
      gg_trace.Trace(3, "DoDeleteNonSystemClasses", "Internal", "Skipping deletion of system class",
                     "name='%s'", declared.text.c_str());
      continue;
    }
    std::string found;
    if (!parsed.NamespaceAt(declared.position, found)) {
      gg_trace.Trace(2, "DoDeleteNonSystemClasses", "Internal", "Did not find namespace for class",
                     "name='%s'", declared.text.c_str());
      continue;
    }
    std::string nameSpace = WithoutServerPart(found);
    HRESULT hr = CWmiWork::ClassDelete(nameSpace.c_str(), declared.text.c_str());
    const char* outcome = SUCCEEDED(hr)            ? "CLASS DELETED"
                          : hr == WBEM_E_NOT_FOUND ? "CLASS NOT FOUND"
                                                   : "CLASS DELETION FAILED";
    // A class that is already gone is as good as deleted and leaves the tally unchanged.
    if (FAILED(hr) && hr != WBEM_E_NOT_FOUND)
      ++tally.failed;
    // The trace level follows the outcome: 4 for a deletion, 3 for a class that was not there, 2
    // for a failure.
    gg_trace.Trace(SUCCEEDED(hr)            ? 4
                   : hr == WBEM_E_NOT_FOUND ? 3
                                            : 2,
                   "DoDeleteNonSystemClasses", "Internal", outcome, "ns='%s' path='%s'",
                   nameSpace.c_str(), declared.text.c_str());
  }
  return true;
}

// Asks for the size first and for the bytes second. The entries are filled in only after all
// checks have passed, so on false they are empty and `error` holds the reason.
bool ReadAutoRecoverList(std::vector<std::string>& entries, long& error) {
  entries.clear();
  CCRegKey key = CimomKey();
  DWORD type = REG_NONE, size = 0;
  if (!key.ValueQuery(kAutorecoverValue, &type, nullptr, &size)) {
    error = key.lastError();
    return false;
  }
  // The list ends in two zero bytes; the empty list is the single zero byte that
  // WriteAutoRecoverList writes for it.
  std::vector<char> data(size);
  // Refusing a size of 0 here guarantees that data[0], read below, exists.
  if (type != REG_MULTI_SZ || size < 1) {
    error = ERROR_INVALID_DATA;
    return false;
  }
  // The value may change between the two queries, so type and size are filled in again and checked
  // again afterwards.
  if (!key.ValueQuery(kAutorecoverValue, &type, reinterpret_cast<BYTE*>(data.data()), &size)) {
    error = key.lastError();
    return false;
  }
  // The bound on size keeps the indexes inside the buffer. The three bytes "a", 0, 0 pass; the two
  // bytes "a", 0 fail, because the second zero is missing.
  const bool ended = type == REG_MULTI_SZ && size <= data.size() &&
                     (size == 1 ? data[0] == '\0'
                                : size >= 2 && data[size - 1] == '\0' && data[size - 2] == '\0');
  if (!ended) {
    error = ERROR_INVALID_DATA;
    return false;
  }
  error = 0;
  // The final zero checked above stops strlen inside the buffer. The bytes "a", 0, "b", 0, 0 give
  // the entries "a" and "b"; the walk stops at the first empty string.
  for (const char* p = data.data(); p < data.data() + size && *p != '\0'; p += std::strlen(p) + 1)
    entries.emplace_back(p);
  return true;
}

// Entries must not be empty: ReadAutoRecoverList would take an empty one for the end of the list.
// It never returns such an entry itself.
bool WriteAutoRecoverList(const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& entry : entries) {
    list += entry;
    list.push_back('\0');
  }
  CCRegKey key = CimomKey();
  // The key may not exist yet on a machine where nothing was ever listed.
  DWORD disposition = 0;
  if (!key.Create(&disposition, nullptr, 0, CCRegKey::kDefaultRights, nullptr))
    return false;
  // The one byte written is the terminator of the empty literal, the form that ReadAutoRecoverList
  // accepts with size == 1.
  if (list.empty())
    return key.ValueSet(kAutorecoverValue, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(""), 1);
  // For "a" and "b" the string holds "a", 0, "b", 0; the terminator that c_str() adds is the
  // second zero that closes the list.
  return key.ValueSetMultiString(kAutorecoverValue, list.c_str());
}

// False means that the key could not be opened or the list not read. Whether writing the shortened
// list worked shows only in the trace.
bool DoDeleteFromAutoRecoverList(const char* mof) {
  gg_trace.Trace(3, "DoDeleteFromAutoRecoverList", "Enter", "", "");
  // The key is declared inside the if, so it is destroyed before ReadAutoRecoverList builds its
  // own.
  if (CCRegKey key = CimomKey(); !key.Open(CCRegKey::kDefaultRights)) {
    gg_trace.Trace(2, "DoDeleteFromAutoRecoverList", "Internal", "Could not open reg key", "%s",
                   kCimomKey);
    return false;
  }
  std::vector<std::string> entries;
  long error = 0;
  if (!ReadAutoRecoverList(entries, error)) {
    gg_trace.Trace(2, "DoDeleteFromAutoRecoverList", "Internal", "Could not get autorecover value",
                   "%s", kCimomKey);
    return false;
  }
  bool removed = false;
  for (std::size_t i = 0; i < entries.size();) {
    // The index moves on only when nothing was erased, because erasing slides the next entry into
    // place i; advancing as well would miss the second of two adjacent matches. The trace comes
    // before the erase because it still needs the entry's text.
    if (SameFileName(entries[i], mof)) {
      gg_trace.Trace(4, "DoDeleteFromAutoRecoverList", "Internal",
                     "Removing entry from AUTORECOVER value", "[%zu]='%s'", i, entries[i].c_str());
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
    } else {
      ++i;
    }
  }
  // Without a match the stored value is left untouched.
  if (removed && !WriteAutoRecoverList(entries))
    gg_trace.Trace(2, "DoDeleteFromAutoRecoverList", "Internal", "Could not set autorecover value",
                   "%s", kCimomKey);
  gg_trace.Trace(3, "DoDeleteFromAutoRecoverList", "Leave", "", "ret=%s", "true");
  return true;
}

std::string BackupPathOf(const std::string& ini) {
  // The name is what follows the last separator; its extension begins at its last dot, also a
  // dot that begins it (".ini" is an extension without a name).
  const std::size_t folder_end = ini.find_last_of("/\\") + 1;  // 0 without a folder
  const std::size_t dot = ini.rfind('.');
  // A dot counts only inside the file name. "/a/q.ini" has folder_end 3 and dot 4 and becomes
  // "/a/q_backup.ini"; in "/a.b/q" the dot at 2 lies before folder_end 5, so the result is
  // "/a.b/q_backup".
  const std::size_t name_end = dot != std::string::npos && dot >= folder_end ? dot : ini.size();
  std::string backup = ini.substr(0, name_end) + "_backup" + ini.substr(name_end);
  // An empty result tells the caller that the path is too long; SetQualifiers checks for it.
  return backup.size() < kBackupPathLimit ? backup : std::string();
}

// Applies the entries 1, 2, 3 and so on of the [Qualifier] section, each of the form path=value. A
// null `backup` means that no old values are kept, while an empty one stands for a path over the
// limit.
int SetQualifiers(const char* ini, const char* backup) {
  gg_trace.Trace(3, "SetQualifiers", "Enter", "", "szIni='%s', szIniBackup='%s'", ini,
                 backup != nullptr ? backup : "");
  // The work sits in a lambda so that each of its returns still passes the "Leave" trace below.
  int result = [&] {
    CIniFile input;
    if (!input.OpenIni(ini, true)) {
      gg_trace.Trace(1, "SetQualifiers", "Internal", "oWmi.OpenIni failed", "path='%s'", ini);
      return EXITCODE_ERR_INIFILE_NOT_FOUND;
    }
    CIniFile saved;
    if (backup != nullptr && *backup == '\0') {
      gg_trace.Trace(1, "SetQualifiers", "Internal", "The backup's path is too long",
                     "path='%s', limit=%zu", ini, kBackupPathLimit - 1);
      return EXITCODE_ERR_INIFILE_NOT_FOUND;
    }
    // With mustExist false nothing is read or created yet; the backup file is made by the first
    // WriteQualifier, so an input without usable entries leaves no new file.
    if (backup != nullptr && !saved.OpenIni(backup, false)) {
      gg_trace.Trace(1, "SetQualifiers", "Internal", "oIniBa.OpenIni failed", "path='%s'", backup);
      return EXITCODE_ERR_INIFILE_NOT_FOUND;
    }
    for (int n = 1;; ++n) {
      std::string key = std::to_string(n);
      // GetValue returns a reference to a member that its next call overwrites, hence the copy.
      std::string line = input.GetValue("Qualifier", key.c_str());
      if (input.ValueTooLong()) {
        // Taken as the end, the lines after it would be left unset without a word.
        gg_trace.Trace(1, "SetQualifiers", "Internal", "Value too long", "path='%s', key='%s'",
                       ini, key.c_str());
        return EXITCODE_ERR_SET_QUALIFIER_FAILED;
      }
      // A missing key and an empty value look alike here, and both end the run: with the keys 1, 2
      // and 4, entry 4 is never reached.
      if (line.empty())
        return EXITCODE_OK;
      std::size_t separator = line.find('=');
      // The first '=' separates, so "p=a=b" sets p to "a=b". A line without one, or with an empty
      // path, is skipped but uses up its number.
      if (separator == std::string::npos || separator == 0) {
        gg_trace.Trace(2, "SetQualifiers", "Internal", "Separator '=' not found", "");
        continue;
      }
      std::string path = line.substr(0, separator);
      std::string value = line.substr(separator + 1);
      // The old value is kept before the qualifier changes: a value that cannot be backed up
      // is not changed.
      std::string old_value;
      if (backup != nullptr) {
        if (!CWmiWork::QualifierGet(path.c_str(), old_value)) {
          gg_trace.Trace(1, "SetQualifiers", "Internal", "CWmiWork::QualifierSet failed",
                         "path='%s', value='%s'", path.c_str(), value.c_str());
          return EXITCODE_ERR_SET_QUALIFIER_FAILED;
        }
        // The backup keeps the number and form of the input: for 3=p=new, with "old" as the
        // present value, it receives 3=p=old.
        if (!saved.WriteQualifier(key.c_str(), (path + "=" + old_value).c_str())) {
          // Fetched at once, before the calls for the trace can replace the thread's last error.
          const DWORD error = GetLastError();
          gg_trace.Trace(1, "SetQualifiers", "Internal", "oIniBa.WriteQualifier failed",
                         "path='%s', key='%s', err=%lu, why='%s'", backup, key.c_str(),
                         static_cast<unsigned long>(error),
                         saved.refusal().empty() ? gg_trace.GetErrorText(error)
                                                 : saved.refusal().c_str());
          return EXITCODE_ERR_INIFILE_NOT_FOUND;
        }
      }
      // A failure ends the run without undoing earlier entries; with a backup, their old values
      // and this one's have already been written there.
      if (!CWmiWork::QualifierSet(path.c_str(), value.c_str(), &old_value)) {
        gg_trace.Trace(1, "SetQualifiers", "Internal", "CWmiWork::QualifierSet failed",
                       "path='%s', value='%s'", path.c_str(), value.c_str());
        return EXITCODE_ERR_SET_QUALIFIER_FAILED;
      }
    }
  }();
  gg_trace.Trace(3, "SetQualifiers", "Leave", "", "ret=%d", result);
  return result;
}

}  // namespace qantel
