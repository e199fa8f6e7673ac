// The language library of the desktop management product, as the diagnostics program uses it:
// the user's favourite languages, in order, as three-letter codes ("DEU", "ENU", ...).
#pragma once

#include <string>
#include <vector>

extern "C" {

// The favourite at position `index` or the first one after it: with a null buffer, its code's
// size in bytes (terminating zero included) in *size; with a buffer of that size, the code.
// Either way *found receives the position reported. 0 when there is no favourite at or after
// `index`, or for bad arguments. The trailing arguments are not used.
int GetFavouriteLanguage(int index, unsigned* size, char* buffer, int flags, int* found,
                         void* reserved1, void* reserved2, void* reserved3);
using PFN_GETFAVOURITELANGUAGE = int (*)(int, unsigned*, char*, int, int*, void*, void*, void*);

// Writes into `path` (of `size` bytes) the file of the first installed bundle that `pattern`
// names with its first '*' replaced by `code`, looked for in `folder`; 1 when one exists, else 0.
int FindLanguageFile(const char* folder, const char* pattern, const char* code, char* path,
                     unsigned size);
using PFN_FINDLANGUAGEFILE = int (*)(const char*, const char*, const char*, char*, unsigned);

}  // extern "C"

namespace kovolang {

// The favourites from the user's locale: LANGUAGE (a colon list), then LC_ALL, LC_MESSAGES and
// LANG, each mapped to its three-letter code; unknown languages are left out, repeats removed;
// "ENU" closes the list when it is not in it.
std::vector<std::string> FavouriteLanguages();

}  // namespace kovolang
