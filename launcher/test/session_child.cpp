// Writes its arguments ("arg=" lines), its environment ("env=" lines) and whether it leads its
// own session ("sid=1") into the file its first argument names, then renames it into place.
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  std::string final_path = argv[1];
  std::string partial = final_path + ".part";
  FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr)
    return 3;
  for (int i = 2; i < argc; ++i)
    std::fprintf(out, "arg=%s\n", argv[i]);
  for (char** entry = environ; *entry != nullptr; ++entry)
    std::fprintf(out, "env=%s\n", *entry);
  std::fprintf(out, "sid=%d\n", getsid(0) == getpid() ? 1 : 0);
  std::fclose(out);
  return std::rename(partial.c_str(), final_path.c_str()) == 0 ? 0 : 4;
}
