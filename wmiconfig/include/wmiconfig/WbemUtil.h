// The command line of the WMI configuration utility: one action ("/CF", "/CM", "/DD", "/SQ",
// "/?") with its modifiers and texts, checked as a whole.
#pragma once

#include <string>

#include "platform/types.h"

namespace qantel {

inline constexpr const char* kDefaultMofListKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Palomet\\Infrastructure\\MOF";

class WbemUtil {
 public:
  WbemUtil() = default;
  virtual ~WbemUtil() = default;

  // One argument without its leading "/"; false for an unknown option.
  bool ParseToken(const char* token);
  // True when the combination is accepted; "/CM" then holds its final key in `reg`.
  bool CheckParams();

  BOOL Delete = FALSE;
  BOOL Compile = FALSE;
  BOOL Force = FALSE;
  BOOL System = FALSE;
  BOOL Help = FALSE;
  BOOL CompileFromReg = FALSE;
  BOOL SetQualifiers = FALSE;
  BOOL Backup = FALSE;
  std::string reg;
  std::string mof;
  std::string ini;
};

// Every argument after the program's path that begins with "/" is an option; the MOF and INI
// paths become absolute against the current directory.
bool ParseCmdLine(WbemUtil& util, int argc, char** argv);

}  // namespace qantel
