// The event filter of "Quenzo.ini".
#include "quenzo/CEventFilter.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/ini.h"

namespace quenzo {
namespace {

// Decides which log entries are reported, from settings in an INI file. CEventFilter::Init must
// run first: it stores the model and path, checks whether the model has its own section, and loads
// the error groups. IsReported then lets text entries pass by level alone, drops codes switched
// off in the matching sections, and asks CErrorGroups whether the code's group has reached its
// limit. The group counters are state, so asking about an entry also counts it.
constexpr const char* kGroupSection = "ErrorGroup.Config";

std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A hexadecimal number with leading blanks; what follows the digits is ignored; 0 when none.
std::uint16_t HexItem(const std::string& text) {
  return static_cast<std::uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
}

}  // namespace

// "NONE" stands for a missing key; upper-casing makes a written "none" count the same and end the
// list too.
std::string CErrorGroups::ReadGroup(int n) const {
  char key[32];
  std::snprintf(key, sizeof key, "GROUP.%d", n);
  char value[260] = {};
  GetPrivateProfileStringA(kGroupSection, key, "NONE", value, sizeof value, m_szPath.c_str());
  return Upper(value);
}

void CErrorGroups::Load(const std::string& path) {
  // The path has to be set first, because CountGroups and LoadGroup read the file through it.
  m_szPath = path;
  m_Groups.assign(static_cast<std::size_t>(CountGroups()), Group{});
  for (int n = 0; n < static_cast<int>(m_Groups.size()); ++n)
    LoadGroup(n);
}

// Groups are numbered from 0 without gaps: with GROUP.0, GROUP.1 and GROUP.3 the count is 2.
int CErrorGroups::CountGroups() const {
  int n = 0;
  while (ReadGroup(n) != "NONE")
    ++n;
  return n;
}

void CErrorGroups::LoadGroup(int n) {
  if (n < 0 || n >= static_cast<int>(m_Groups.size()))
    return;
  Group& group = m_Groups[static_cast<std::size_t>(n)];
  group.codes.clear();
  std::string rest = ReadGroup(n);
  if (rest != "NONE") {
    for (;;) {
      std::size_t comma = rest.find(',');
      if (comma == std::string::npos) {
        group.codes.push_back(HexItem(rest));
        break;
      }
      group.codes.push_back(HexItem(rest.substr(0, comma)));
      // After the comma: blanks skipped, the rest up to the next blank.
      std::size_t start = rest.find_first_not_of(" \t", comma + 1);
      if (start == std::string::npos) {
        rest.clear();
      } else {
        std::size_t end = rest.find_first_of(" \t", start);
        rest = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
      }
    }
  }
  char key[32];
  std::snprintf(key, sizeof key, "LIMIT.%d", n);
  // A group without a LIMIT key gets 1, so its first entry is already reported.
  group.limit =
      static_cast<std::uint16_t>(GetPrivateProfileIntA(kGroupSection, key, 1, m_szPath.c_str()));
  group.counter = 0;
}

// A code listed in several groups belongs to the lowest-numbered one.
int CErrorGroups::FindGroup(std::uint16_t code) const {
  for (std::size_t i = 0; i < m_Groups.size(); ++i) {
    const auto& codes = m_Groups[i].codes;
    if (std::find(codes.begin(), codes.end(), code) != codes.end())
      return static_cast<int>(i);
  }
  return -1;
}

// Codes in no group pass at once. With a limit of 3 the first two entries of a group return false,
// the third and later ones true.
bool CErrorGroups::LimitReached(std::uint16_t code) {
  int found = FindGroup(code);
  if (found < 0)
    return true;
  Group& group = m_Groups[static_cast<std::size_t>(found)];
  // The counter stops at 65535; wrapping to 0 would silence the group again.
  if (group.counter < std::numeric_limits<std::uint16_t>::max())
    ++group.counter;
  return group.counter >= group.limit;
}

void CEventFilter::Init(const std::string& cabinet_model, const std::string& settings_path) {
  // 259 characters plus the terminator fit a 260-byte buffer.
  m_szModel = cabinet_model.substr(0, 259);
  m_szPath = settings_path.substr(0, 259);
  char section[260] = {};
  DWORD length =
      GetPrivateProfileSectionA(m_szModel.c_str(), section, sizeof section, m_szPath.c_str());
  m_bModelSection = length > 0 && !m_szModel.empty();
  m_bNoModelSection = !m_bModelSection;
  m_Groups.Load(m_szPath);
}

bool CEventFilter::IsTextEntry(const unsigned char* entry) {
  return EntryCode(entry) == 0x3F00;
}

bool CEventFilter::IsSevereText(const unsigned char* entry) {
  if (!IsTextEntry(entry))
    return true;
  return EntryLevel(entry) == 2 || EntryLevel(entry) == 3;
}

bool CEventFilter::IsSuppressed(const unsigned char* entry, const char* section) const {
  char code[8];
  std::snprintf(code, sizeof code, "%04X", EntryCode(entry));
  // For code 0402 the keys are tried in the order "0402", "0*", "04*", "040*".
  const std::string keys[] = {code, std::string(code, 1) + "*", std::string(code, 2) + "*",
                              std::string(code, 3) + "*"};
  for (const std::string& key : keys) {
    // The first value other than 1 decides: 0 suppresses, another number lets the entry through. A
    // written 1 equals a missing key, so it does not shield a code from a wildcard set to 0.
    UINT value = GetPrivateProfileIntA(section, key.c_str(), 1, m_szPath.c_str());
    if (value != 1)
      return value == 0;
  }
  return false;
}

// Suppressed entries return before LimitReached and so do not advance their group's counter. Call
// this once per entry, since each call that gets that far counts.
bool CEventFilter::IsReported(const unsigned char* entry) {
  if (IsTextEntry(entry))
    return IsSevereText(entry);
  if (m_bModelSection) {
    if (IsSuppressed(entry, "COMMON") || IsSuppressed(entry, m_szModel.c_str()))
      return false;
  } else if (m_bNoModelSection) {
    if (IsSuppressed(entry, "STANDARD_METHOD"))
      return false;
  }
  return m_Groups.LimitReached(EntryCode(entry));
}

}  // namespace quenzo
