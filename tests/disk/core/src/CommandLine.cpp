// Parsing of the disk test's options.
#include "platvo/CommandLine.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "platvo/CLogicalDisk.h"

namespace platvo {
namespace {

// Turns the disk test's arguments into a CommandLineRecord, decides from it which drives are
// selected, and writes it to the log. ParseCommandLine checks each argument against every option
// and passes drive lists to TakeList, which stores either upper-case letters or mount folders.
// IsSelected later reads those lists through InList, which tells the two forms apart by a leading
// '/'. A refused list is reported in the record's `list_error`, and parsing continues.
constexpr std::size_t kMaxArguments = 20;
constexpr std::size_t kMaxArgument = 127;
// Letter lists come only from arguments shorter than this.
constexpr std::size_t kMaxListArgument = 40;
// Mount folder lists are taken whole, up to this length.
constexpr std::size_t kMaxFolderList = 4096;

std::string Upper(std::string text) {
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "-NAME=0X" followed by hexadecimal digits at the start of the argument.
bool HexOption(const std::string& upper, const char* name, DWORD* out) {
  // Expects text already in upper case. "-ID=0X1F" gives 31, while "-ID=0X" is refused because no
  // digit follows; `*out` is then unchanged.
  std::string prefix = std::string(name) + "0X";
  if (upper.compare(0, prefix.size(), prefix) != 0 || upper.size() == prefix.size() ||
      !std::isxdigit(static_cast<unsigned char>(upper[prefix.size()])))
    return false;
  *out = static_cast<DWORD>(std::strtoul(upper.c_str() + prefix.size(), nullptr, 16));
  return true;
}

// A list of drives: mount folders separated by commas when it begins with '/', else letters.
// `whole` is the argument before it was cut to its field, since a cut folder list would name
// other folders. False, with the reason, when the list cannot be taken as given.
bool TakeList(const std::string& whole, std::string* list, std::string* error) {
  const std::size_t eq = whole.find('=');
  const std::string value = eq == std::string::npos ? std::string() : whole.substr(eq + 1);
  if (!value.empty() && value[0] == '/') {
    if (value.size() > kMaxFolderList) {
      *error = "drive list too long: " + whole.substr(0, 64) + "...";
      return false;
    }
    *list = value;
    return true;
  }
  // The limit counts the whole argument with its option name, so 39 characters pass and 40 are
  // refused.
  if (whole.size() >= kMaxListArgument) {
    *error = "drive list too long: " + whole.substr(0, kMaxArgument);
    return false;
  }
  *list = Upper(value.substr(0, 32));
  return true;
}

bool InList(const std::string& list, char letter, const std::string& folder) {
  if (list.empty())
    return false;
  // A letter of 0 means the drive has none, so it matches no letter list.
  if (list[0] != '/')
    return letter != 0 && list.find(letter) != std::string::npos;
  std::size_t pos = 0;
  // The last item ends at `list.size()`, which puts `pos` one past it and ends the loop.
  while (pos <= list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string::npos)
      end = list.size();
    std::string item = list.substr(pos, end - pos);
    // Trailing slashes are dropped, so "/mnt/a/" matches the folder "/mnt/a", while the root "/"
    // stays whole. Case counts in this comparison.
    while (item.size() > 1 && item.back() == '/')
      item.pop_back();
    if (!item.empty() && item == folder)
      return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  CommandLineRecord& r = parsed.record;
  for (std::size_t i = 0; i < args.size() && i < kMaxArguments; ++i) {
    std::string arg = args[i].substr(0, kMaxArgument);
    std::string upper = Upper(arg);
    std::size_t eq = arg.find('=');
    std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    // Finds the option anywhere in the argument, so one argument can set several: "-BT-RW" turns
    // on both tests. HexOption, by contrast, matches only at the start.
    auto has = [&upper](const char* option) { return upper.find(option) != std::string::npos; };
    DWORD hex = 0;
    if (has("-BT"))
      r.butterfly = true;
    if (has("-RW"))
      r.sequential = true;
    if (HexOption(upper, "-SUBTESTS=", &hex)) {
      r.subtests_given = true;
      // Bits only add tests: 0x3 turns on both, and 0x0 turns none off but still counts as given.
      r.butterfly = r.butterfly || (hex & 0x1);
      r.sequential = r.sequential || (hex & 0x2);
    }
    if (has("-DRIVES="))
      TakeList(args[i], &r.drive_letters, &r.list_error);
    if (has("-EXCLUDE=")) {
      // Excluding implies all other drives, even when the list is empty or refused;
      // `exclude_given` is set only for a list that was taken.
      r.all = true;
      if (!value.empty() && TakeList(args[i], &r.exclude_letters, &r.list_error))
        r.exclude_given = true;
    }
    if (has("-ALL"))
      r.all = true;
    if (has("-PRIORITY=")) {
      LONG p = std::atol(value.c_str());
      // Values outside this set become -1, so 5 gives -1. Text without a number reads as 0, which
      // is in the set.
      r.priority =
          (p == -15 || p == -2 || p == -1 || p == 0 || p == 1 || p == 2 || p == 15) ? p : -1;
    }
    if (has("-DURATION="))
      r.time_limit = value.substr(0, 9);
    if (has("-LOOPS="))
      r.loops = value.substr(0, 3);
    if (has("-PERCENTAGE="))
      r.percentage = value.substr(0, 3);
    if (has("-HELP"))
      parsed.help = true;
    if (HexOption(upper, "-AFFINITY=", &hex))
      r.affinity = hex;
    if (HexOption(upper, "-ID=", &hex)) {
      parsed.client_id = hex;
      parsed.has_id = true;
    }
  }
  // With neither list, every drive is meant. A refused list leaves its field empty too, so `all`
  // can be true together with a `list_error`.
  if (r.drive_letters.empty() && r.exclude_letters.empty())
    r.all = true;
  parsed.has_record = args.size() >= 2;
  return parsed;
}

bool IsSelected(const CommandLineRecord& record, char letter, const std::string& mount_folder) {
  // Exclusion is tested first and wins over both `all` and the drive list: with "C" excluded and
  // `all` set, C is refused and D is selected.
  if (InList(record.exclude_letters, letter, mount_folder))
    return false;
  return record.all || InList(record.drive_letters, letter, mount_folder);
}

std::string CommandSection(const CommandLineRecord& r) {
  const std::string stars = std::string(kComLineLogStars) + "\n";
  auto flag = [](bool b) { return b ? "1" : "0"; };
  return stars + "\tCOMMAND LINE LOG FILE\n" + stars + "\tDrives to test: " + r.drive_letters +
         "\n\tDrives excluded from test: " + r.exclude_letters +
         "\n\tAll drives to be tested: " + flag(r.all) +
         "\n\tButterfly test: " + flag(r.butterfly) + "\n\tSequential test: " + flag(r.sequential) +
         "\n\tTime limit: " + r.time_limit + "\n\tLoops: " + r.loops +
         "\n\tPercentage freespace specified %: " + r.percentage +
         "\n\tPriorty set: " + std::to_string(r.priority) +
         "\n\tAffinity set: " + std::to_string(r.affinity) + "\n\n";
}

void AppendCommandSection(const CommandLineRecord& record) {
  // Appends to the log that WriteDriveSection empties at index 0, so this section survives only
  // when it is written after the drive sections.
  std::ofstream out(ComLineLogPath(), std::ios::app);
  out << CommandSection(record);
}

}  // namespace platvo
