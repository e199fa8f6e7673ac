// The command line and the usage text of the network adapter test.
#include <cstdio>

#include "cablor/Program.h"
#include "checks/Helper.h"
#include "toolclient/ToolPaths.h"

namespace CablorName {

// Does not stop at a bad value: the first one is kept in bad_option and reading goes on, so the
// caller decides what to do with it.
Settings ReadCommandLine(int argc, char** argv) {
  Settings settings;
  // The numeric options and the values each can take; the last occurrence wins.
  DWORD duration = settings.duration;
  // The table below stores through DWORD pointers, so the narrower settings go through locals and
  // are copied back after the loop.
  DWORD mask = settings.subtest_mask;
  DWORD test_id = settings.test_id;
  DWORD stepping = settings.stepping;
  DWORD amount = settings.card.wAmount;
  // A row holds the prefix, the number base, the highest value taken and where it goes. The
  // targets point at locals and into settings, so the table is of use in this call alone.
  const struct {
    const char* name;
    int base;
    DWORD highest;
    DWORD* target;
  } numbers[] = {
      {"duration=", 10, 0xFFFF, &duration},
      {"subtests=0x", 16, 0xFF, &mask},
      {"id=0x", 16, 0xFFFF, &test_id},
      {"stepping=", 10, 0xFFFF, &stepping},
      {"amount=", 10, 0xFFFF, &amount},
      {"timeout=", 10, kMaxTimeoutMs, &settings.card.dwTimeout},
      {"ignorelevel=", 10, kMaxIgnoreLevel, &settings.card.dwIgnoreLevel},
      {"delay=", 10, kMaxDelayMs, &settings.card.dwDelay},
  };
  // The names are compared without a leading dash; RunCablor puts the dash back when it prints
  // bad_option.
  for (const std::string& argument : Helper::NormalizedArguments(argc, argv)) {
    if (argument == "?" || argument == "h")
      settings.usage = true;
    else if (argument == "parallel")
      settings.parallel = true;
    else if (argument == "createlog")
      settings.card.bCreateLog = 1;
    else if (argument == "ifipaddresses")
      settings.ifipaddresses = true;
    else if (argument == "ifgateways")
      settings.ifgateways = true;
    else if (argument == "nowmi")
      settings.wmi = false;
    else {
      for (const auto& number : numbers) {
        Helper::OptionValue read = Helper::ReadNumberOption(argument, number.name, number.base, 0,
                                                            number.highest, *number.target);
        // kOther means that the argument does not belong to this row, so the next one is tried;
        // any other answer ends the search.
        if (read == Helper::OptionValue::kOther)
          continue;
        if (read == Helper::OptionValue::kBad && settings.bad_option.empty())
          settings.bad_option = argument;
        break;
      }
    }
  }
  // The casts cut nothing off an accepted value: the rows for duration, id, stepping and amount
  // stop at 0xFFFF.
  settings.duration = static_cast<WORD>(duration);
  settings.subtest_mask = mask;
  settings.test_id = static_cast<WORD>(test_id);
  settings.stepping = static_cast<WORD>(stepping);
  settings.card.wAmount = static_cast<WORD>(amount);
  // Done after the loop, so the default mask is turned into flags as well and a repeated option
  // counts by its last value.
  settings.card.SetSubtests(settings.subtest_mask);
  return settings;
}

// Returns the number of lines that could not be written, 0 when the whole text went out. RunCablor
// makes it part of its exit code.
int PrintUsage(FILE* out) {
  int failed = 0;
  auto line = [&](const char* format, auto... args) {
    int written;
    if constexpr (sizeof...(args) == 0)
      written = std::fputs(format, out);
    else
      written = std::fprintf(out, format, args...);
    if (written < 0)
      ++failed;
  };
  // The version packs four 16-bit parts, of which the third is left out: 0x0001000200030004 prints
  // as 1.02.0004.
  const ULONGLONG version = GetFileVersionNumber();
  line("Cablor %hu.%02hu.%04hu\r\n", static_cast<unsigned short>(version >> 48),
       static_cast<unsigned short>((version >> 32) & 0xFFFF),
       static_cast<unsigned short>(version & 0xFFFF));
  line("%s\r\n", GetLegalCopyrightString());
  line("\r\n");
  line("%s\r\n", GetFileDescriptionString());
  line("\r\n");
  line("Cablor -duration=<duration> -subtests=<subtests> -id=<id>\r\n");
  line("      [-stepping=<stepping>] [-amount=<amount>] [-timeout=<timeout>]\r\n");
  line("      [-delay=<delay>] [-parallel] [-ifipaddresses] [-ifgateways]\r\n");
  line("      [-ignorelevel=<ignorelevel>] [-? | /?]\r\n");
  line("\r\n");
  line("  -duration=<duration> : specifies the duration of the test in seconds\r\n");
  line("  -subtests=<subtests> : specifies a test matrix, see below\r\n");
  line("  -id=<id>             : the Thread ID of the test in Hexadecimal, in parallel\r\n");
  line("                         mode the first Thread ID, the others are added up by 1\r\n");
  line("  -stepping=<stepping> : how many seconds are between each progress submit\r\n");
  // The defaults in this text are literals, not read from Settings, so a changed default has to be
  // changed here as well.
  line("                         (default: %us)\r\n", 2u);
  line("  -amount=<amount>     : the amount of ICMP packages to be sent\r\n");
  line("                         (default: %u)\r\n", 10u);
  line("  -timeout=<timeout>   : the timeout of one package in milliseconds\r\n");
  line("                         (default: %ums)\r\n", 500u);
  line("  -delay=<delay>       : the delay between two packages on the same test in\r\n");
  line("                         milliseconds (default: %ums)\r\n", 50u);
  line("  -createlog           : creates error log file\r\n");
  line("  -parallel            : parallel mode, each card has its own thread\r\n");
  line("                         (default: one thread for control plus one for tests)\r\n");
  line("  -ifipaddresses       : test only those cards with a valid local address,\r\n");
  line("                         skip the rest.\r\n");
  line("  -ifgateways          : test only those cards with a valid gateway address,\r\n");
  line("                         skip the rest.\r\n");
  line("  -ignorelevel=<ignorelevel>  : breaks the testing only if <ignorelevel>\r\n");
  line("                                or more errors occurred. (default: 0 errors)\r\n");
  line("  -? or /?             : this usage\r\n");
  line("\r\n");
  // These values are literals too and must agree with the masks SetSubtests tests. Adding works
  // because the four tests have a bit each: 0x01 and 0x04 give 0x05, the MAC check and the local
  // addresses.
  line("      <subtests>       : MAC check:            0x%02X\r\n", 1u);
  line("                         ping localhost:       0x%02X\r\n", 2u);
  line("                         ping local addresses: 0x%02X\r\n", 4u);
  line("                         ping gateways:        0x%02X\r\n", 8u);
  line("                         check everything:     0x%02X\r\n", 255u);
  line("                         just add these values up to do multiple tests.\r\n");
  line("\r\n");
  line(" If no parameter is specified at all, this usage will be printed.\r\n");
  std::fflush(out);
  return failed;
}

}  // namespace CablorName
