// The jobs of "/DD" with a MOF file and of "/SQ", and the autorecover list of the WMI service.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "wmiconfig/MofParse.h"

namespace qantel {

inline constexpr const char* kCimomKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\WBEM\\CIMOM";
inline constexpr const char* kAutorecoverValue = "Autorecover MOFs";

// Deletions that existed but could not be deleted, so that "/DD" does not report success.
struct DeleteTally {
  int failed = 0;
};

bool DoDeleteInstances(const CMofParse& parsed, DeleteTally& tally);
bool DoDeleteNonSystemClasses(const CMofParse& parsed, DeleteTally& tally);
// Removes every entry for a file of the MOF file's name, whatever its folder, the names compared
// without regard to case. False when the list's key cannot be opened or the list not read (a
// missing value included).
bool DoDeleteFromAutoRecoverList(const char* mof);

// The "Autorecover MOFs" list; false (with a Win32 code in `error`) when it cannot be read, also
// when the value is missing.
bool ReadAutoRecoverList(std::vector<std::string>& entries, long& error);
bool WriteAutoRecoverList(const std::vector<std::string>& entries);

// 0, 3 or 23; an empty `backup` is a backup path that could not be made (3).
int SetQualifiers(const char* ini, const char* backup);

// A backup path holds at most this many characters with its terminator.
inline constexpr std::size_t kBackupPathLimit = 260;

// The backup path of "/SQ": "_backup" after the file name, before the extension (the text from
// the name's last dot on), so C:\cfg\q.ini gives C:\cfg\q_backup.ini and .ini _backup.ini; empty
// when the path would not fit kBackupPathLimit.
std::string BackupPathOf(const std::string& ini);

}  // namespace qantel
