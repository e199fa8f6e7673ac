// The language selection: asks the language library for the user's favourite languages and
// loads the first of the program's language bundles ("Ostrel.<code>.rcc" beside the program)
// that exists; its texts and bitmaps are then looked up before the program's own.
#pragma once

#include <QString>

#include "platform/types.h"

class CCAssembly;

namespace ostrel {

class CCKovoLang {
 public:
  // Codes a favourite may have: one to three ASCII letters.
  static bool IsLanguageCode(const QString& code);

  // Loads "KovoLang.dll" through the assembly, else from `module_folder`; resolves both exports.
  static bool KovoLangLoadAssembly(const CCAssembly* pAssembly);
  static void KovoLangFree();

  // 0 a bundle was loaded; -4 the library, its list or a bundle failed; -6 the favourite is
  // the built-in language.
  static bool FavouriteLanguageSetAssembly(const CCAssembly* pAssembly, const char* szPattern,
                                           const char* szBuiltIn, int* pnResult);

  static QString CurLangGet();
  static QString BuiltInLangGet();
  // Forgets the selection and unregisters a loaded bundle (tests).
  static void Reset();
};

}  // namespace ostrel
