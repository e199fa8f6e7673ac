// A program for the process jobs to end and start again: appends "start <folder> <arguments>"
// to the file named by its first argument, then waits; on SIGTERM it appends "term" and ends,
// unless its second argument is "stubborn". It ends by itself after two minutes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* g_log = nullptr;

void Append(const char* text) {
  if (FILE* out = std::fopen(g_log, "a")) {
    std::fprintf(out, "%s\n", text);
    std::fclose(out);
  }
}

void OnTerm(int) {
  Append("term");
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  g_log = argv[1];
  bool stubborn = argc > 2 && std::strcmp(argv[2], "stubborn") == 0;
  signal(SIGTERM, stubborn ? SIG_IGN : OnTerm);
  char folder[4096] = "";
  if (getcwd(folder, sizeof folder) == nullptr)
    folder[0] = '\0';
  std::string line = std::string("start ") + folder;
  for (int i = 1; i < argc; ++i)
    line += std::string(" ") + argv[i];
  Append(line.c_str());
  for (int i = 0; i < 1200; ++i)
    usleep(100000);
  return 0;
}
