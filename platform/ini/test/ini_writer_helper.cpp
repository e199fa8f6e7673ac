// Test helper: writes keys "<prefix><n>" = "value <n>" for n = 0 .. count-1 into section
// "Shared" of the INI file, one WritePrivateProfileString call each.
// Usage: platform_ini_test_writer <file> <prefix> <count>. Exit code 0 when every write worked.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ini.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <file> <prefix> <count>\n", argv[0]);
    return 2;
  }
  int count = std::atoi(argv[3]);
  for (int n = 0; n < count; ++n) {
    std::string key = std::string(argv[2]) + std::to_string(n);
    std::string value = "value " + std::to_string(n);
    if (!WritePrivateProfileStringA("Shared", key.c_str(), value.c_str(), argv[1])) {
      std::fprintf(stderr, "write of %s failed: %u\n", key.c_str(), GetLastError());
      return 1;
    }
  }
  return 0;
}
