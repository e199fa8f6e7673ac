// Which cabinet error-log entries are reported: "Quenzo.ini" silences event codes for every
// cabinet model ("COMMON", with a section of the model) or for one model (its own section, or
// "STANDARD_METHOD" when it has none), and its error groups hold back the codes of a group
// until they have occurred a given number of times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenzo {

class CErrorGroups {
 public:
  struct Group {
    std::vector<std::uint16_t> codes;
    std::uint16_t limit = 1;
    // Candidates seen; held at its top rather than wrapping, so that a busy code stays
    // reported: a count that wrapped to 0 would fall below the limit and silence the group's
    // codes again. At its top it is at or above every 16-bit limit.
    std::uint16_t counter = 0;
  };

  // Section "ErrorGroup.Config": "GROUP.%d" lists of hexadecimal codes, "LIMIT.%d" limits.
  void Load(const std::string& path);
  int CountGroups() const;
  void LoadGroup(int n);
  // Index of the first group holding `code`, -1 for none.
  int FindGroup(std::uint16_t code) const;
  // True when no group holds the code; otherwise counts it and compares with the limit.
  bool LimitReached(std::uint16_t code);

  const std::vector<Group>& Groups() const { return m_Groups; }

 private:
  std::string ReadGroup(int n) const;

  std::string m_szPath;
  std::vector<Group> m_Groups;
};

class CEventFilter {
 public:
  // Stores the model and the settings path, finds out whether the model has a section and
  // loads the groups.
  void Init(const std::string& cabinet_model, const std::string& settings_path);
  // `entry` points at the entry's first two bytes (code and severity).
  bool IsReported(const unsigned char* entry);
  bool IsSuppressed(const unsigned char* entry, const char* section) const;
  static bool IsTextEntry(const unsigned char* entry);
  static bool IsSevereText(const unsigned char* entry);

  bool ModelHasSection() const { return m_bModelSection; }
  bool ModelHasNoSection() const { return m_bNoModelSection; }
  const CErrorGroups& Groups() const { return m_Groups; }

 private:
  std::string m_szModel;
  std::string m_szPath;
  bool m_bModelSection = false;
  bool m_bNoModelSection = false;
  CErrorGroups m_Groups;
};

// The 14-bit event code and the severity level of an entry.
inline std::uint16_t EntryCode(const unsigned char* entry) {
  return static_cast<std::uint16_t>(((entry[1] & 0x3F) << 8) | entry[0]);
}
inline int EntryLevel(const unsigned char* entry) {
  return entry[1] >> 6;
}

}  // namespace quenzo
