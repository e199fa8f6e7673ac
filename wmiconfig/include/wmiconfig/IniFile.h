// The utility's INI reader: values and key lists of one file, read once and kept for the job,
// with a cursor over the keys of a section, and the writer of the "/SQ" backup.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/owned_fd.h"

namespace qantel {

class CIniFile {
 public:
  // A value this long or longer cannot be read: it gives the empty text, never a cut one.
  static constexpr std::size_t kValueLimit = 64510;

  // With `mustExist` the file must be a regular file that can be read (it is read here, once);
  // without it only a path is needed (a backup file that may not exist yet).
  bool OpenIni(const char* path, bool mustExist);
  // The value, or an empty text when the key is missing, the value is too long or the file is
  // not open; ValueTooLong tells the long value from the others.
  const std::string& GetValue(const char* section, const char* key);
  bool ValueTooLong() const { return m_tooLong; }
  // The first key name of the section, or an empty text; GetNextKey gives the following ones
  // in file order, and an empty text at the end.
  const std::string& GetFirstKey(const char* section);
  const std::string& GetNextKey();
  // The keys of a section in file order; empty when it has none.
  std::vector<std::string> Keys(const char* section);
  // Writes key=value into section "Qualifier" of the backup (opened without must-exist). The
  // first write makes the file anew: a new regular file, renamed over whatever stood at the path
  // (a link, a fifo, an older backup), which is never opened or written through. Its folder is
  // opened once, not through a link, and must be the caller's or root's (others may write in it
  // only with the sticky bit set); all work in it goes through that descriptor. False, and
  // nothing written, for a value that GetValue would not read back as written.
  bool WriteQualifier(const char* key, const char* value);
  // Whether GetValue reads key=value of a file back as `value`.
  static bool ReadsBack(const std::string& key, const std::string& value);
  // Why the backup's folder or file was refused by its checks; empty for any other failure.
  const std::string& refusal() const { return m_refusal; }

 private:
  bool StartBackup();

  bool m_bOpen = false;
  bool m_loaded = false;
  std::string m_path;
  platform::IniFile m_file;
  std::string m_value;
  std::vector<std::string> m_keys;
  std::size_t m_cursor = 0;
  bool m_tooLong = false;
  platform::OwnedFd m_backup;  // the backup being written
  std::string m_refusal;
  const std::string m_empty;
};

}  // namespace qantel
