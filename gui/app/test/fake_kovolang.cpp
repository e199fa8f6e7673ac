// A language library that misbehaves, chosen by $FAKE_KOVOLANG: "backwards" reports position 0
// for every question; "badcode" reports a code that is no language code, then "FRA".
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {

__attribute__((visibility("default"))) int GetFavouriteLanguage(int index, unsigned* size,
                                                                char* buffer, int, int* found,
                                                                void*, void*, void*) {
  const char* mode = std::getenv("FAKE_KOVOLANG");
  std::string code;
  int position = index;
  if (mode != nullptr && std::strcmp(mode, "backwards") == 0) {
    code = "DEU";
    position = 0;
  } else if (index == 0) {
    code = "../A";
  } else if (index == 1) {
    code = "FRA";
  } else {
    return 0;
  }
  *found = position;
  if (buffer == nullptr) {
    *size = static_cast<unsigned>(code.size() + 1);
    return 1;
  }
  std::memcpy(buffer, code.c_str(), code.size() + 1);
  return 1;
}

__attribute__((visibility("default"))) int FindLanguageFile(const char*, const char*, const char*,
                                                            char*, unsigned) {
  return 0;
}

}  // extern "C"
