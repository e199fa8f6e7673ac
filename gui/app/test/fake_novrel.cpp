// Stands in for the updater in tests: appends its arguments to $FAKE_NOVREL_ARGS and ends with
// the code in $FAKE_NOVREL_CODE; "hang" stays until killed, "slow" ends with 0 after 3 s.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (const char* record = std::getenv("FAKE_NOVREL_ARGS")) {
    if (FILE* out = std::fopen(record, "a")) {
      for (int i = 1; i < argc; ++i)
        std::fprintf(out, "%s%s", i > 1 ? " " : "", argv[i]);
      std::fprintf(out, "\n");
      std::fclose(out);
    }
  }
  const char* code = std::getenv("FAKE_NOVREL_CODE");
  if (code != nullptr && std::strcmp(code, "hang") == 0) {
    for (;;)
      ::pause();
  }
  if (code != nullptr && std::strcmp(code, "slow") == 0) {
    ::sleep(3);
    return 0;
  }
  return code != nullptr ? std::atoi(code) : 20;
}
