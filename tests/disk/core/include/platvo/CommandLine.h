// The disk test's command line: which subtests, which drives (by letter or mount folder), how
// long, and the section it writes into "ComLineLog.log".
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace platvo {

struct CommandLineRecord {
  bool butterfly = false;
  bool sequential = false;
  bool exclude_given = false;
  bool all = false;
  // Letters ("CD"), or mount folders separated by commas ("/data,/srv").
  std::string exclude_letters;
  std::string drive_letters;
  std::string time_limit;  // seconds, as given
  LONG priority = 0;
  DWORD affinity = 0;
  std::string loops;
  std::string percentage;
  // Set when a drive list could not be taken as given: nothing is tested then, since a list
  // cut short or dropped would select other drives than the caller named.
  std::string list_error;
  // -SUBTESTS= was given, whatever it selects.
  bool subtests_given = false;
};

struct ParsedCommandLine {
  bool has_record = false;  // false for fewer than two arguments
  CommandLineRecord record;
  bool help = false;
  bool has_id = false;
  DWORD client_id = 0x600;
};

// `args` as the process got them, the program name first. Options are found without case;
// values keep theirs, since mount folders have case.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// Whether a drive of that letter (0 for none) and mount folder is to be tested.
bool IsSelected(const CommandLineRecord& record, char letter, const std::string& mount_folder);

std::string CommandSection(const CommandLineRecord& record);
// Appends the section to "ComLineLog.log".
void AppendCommandSection(const CommandLineRecord& record);

}  // namespace platvo
