/*
 * Reads the disk test's settings from one ini section, going back to the file on each call and
 * putting a default where a size or count cannot be used.
 */
#include "platvo/program/CConfigFile.h"

#include <cstdlib>

#include "platform/ini.h"
#include "testprog/Settings.h"

namespace platvo::program {
namespace {
constexpr const char* kSection = "HdTest";
constexpr int kDefaultBlockSize = 0x7E00;
constexpr int kDefaultMultiplier = 1000;
}  // namespace

CConfigFile::CConfigFile() : m_szPath(testprog::SettingsFilePath()) {}

int CConfigFile::Int(const char* key, int fallback) const {
  return testprog::ReadSettingInt(m_szPath, kSection, key, fallback);
}

BYTE CConfigFile::HexByte(const char* key, const char* fallback) const {
  char text[16] = {};
  GetPrivateProfileStringA(kSection, key, fallback, text, sizeof text, m_szPath.c_str());
  // Only the low byte stays: "1F6" gives F6. Text that is no hexadecimal number gives 0, not the
  // fallback.
  return static_cast<BYTE>(std::strtoul(text, nullptr, 16) & 0xFF);
}

DWORD CConfigFile::Multiplier() const {
  int value = Int("multiplier", kDefaultMultiplier);
  // So 998 stays 998, while 999 and -2 both give 1000.
  return static_cast<DWORD>(value <= 0 || value % 2 != 0 ? kDefaultMultiplier : value);
}

DWORD CConfigFile::BlockSize() const {
  int value = Int("blocksize", kDefaultBlockSize);
  return static_cast<DWORD>(value <= 0 ? kDefaultBlockSize : value);
}

}  // namespace platvo::program
