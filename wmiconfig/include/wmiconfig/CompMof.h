// Compiling MOF files into the repository: one file after a version check ("/CF"), or every
// file a registry key lists ("/CM").
#pragma once

namespace qantel {

class CCompMof {
 public:
  // 0, 4, 16, 17, 18 or 19. Every class the file declares with a version is checked: the file
  // is refused (18) when one of them is installed in a newer version, or when all are installed
  // in the same version and `overwriteSameVersion` is false.
  static int CheckVersionAndCompile(const char* mof, bool overwriteSameVersion);
  // 0, 16, or 17 when a listed file did not compile (the others are still compiled).
  static int CompileMOFsFromRegistry(const char* key);
};

}  // namespace qantel
