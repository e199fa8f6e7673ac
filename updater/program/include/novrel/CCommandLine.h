// The updater's options: "/SILENT" and "/UPDATE" as prefixes, "/CHECK" and "/ENTIREDOWNLOAD" as
// whole arguments, in any letter case.
#pragma once

#include <string>
#include <vector>

namespace novrel {

class CCommandLine {
 public:
  // `arguments` without the program name.
  int Parse(const std::vector<std::string>& arguments);
  // Whether the arguments ask for one of the actions, found without a trace.
  static bool NamesAnAction(const std::vector<std::string>& arguments);

  bool silent = false;
  bool check = false;
  bool update = false;
  bool entire_download = false;

 private:
  void Take(const std::string& argument);
};

}  // namespace novrel
