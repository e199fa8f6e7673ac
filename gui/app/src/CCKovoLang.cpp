/*
 * Chooses the interface language by asking a language library for the user's favourites in turn
 * and loading the first translation bundle that exists for one of them.
 * FavouriteLanguageSetAssembly drives it: it loads the library and its entry points, walks the
 * favourites by position, maps the bundle, registers it under the language root and points the
 * controls at that root. The state is one static Selection shared by the static methods. The
 * library lives only for that one call, while a registered bundle stays until another replaces it
 * or Reset drops it.
 */
#include "ostrel/CCKovoLang.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QResource>

#include <cstdint>
#include <memory>
#include <vector>

#include "cclib/CCAssembly.h"
#include "gui/controls/Resources.h"
#include "kovolang/KovoLang.h"
#include "ostrel/Program.h"
#include "platform/module.h"
#include "trace/CCVeskTrace.h"

namespace ostrel {

namespace {

constexpr const char* kLibrary = "KovoLang.dll";
// Register, unregister and the root given to the controls (":" plus this) must all use the same
// text, or the bundle is not found or not released.
constexpr const char* kLanguageRoot = "/lang";
// A library that keeps answering would otherwise keep the search going for ever.
constexpr int kMaxFavourites = 64;

struct Selection {
  QString current;
  QString built_in;
  QString bundle_file;  // registered with the resource system
  // The bundle mapped into memory, as a library is loaded: the resource system reads it there,
  // and its address is its handle.
  std::unique_ptr<QFile> bundle;
  const uchar* bundle_data = nullptr;
  HMODULE library = nullptr;
  bool from_assembly = false;
  const CCAssembly* assembly = nullptr;
  PFN_FINDLANGUAGEFILE find = nullptr;
  PFN_GETFAVOURITELANGUAGE favourite = nullptr;
};

Selection& TheSelection() {
  static Selection selection;
  return selection;
}

// The resource system lets go of the bundle before its memory goes.
void ReleaseBundle(Selection& s) {
  // The pointer and the root must be those given at registration. Destroying the QFile is what
  // unmaps the memory, so the reset comes second.
  if (s.bundle_data != nullptr)
    QResource::unregisterResource(s.bundle_data, QLatin1String(kLanguageRoot));
  s.bundle_data = nullptr;
  s.bundle.reset();
  s.bundle_file.clear();
}

}  // namespace

// Accepts one to three ASCII letters, since the code becomes part of a file name: "de" and "ENU"
// pass, an empty text or "en-US" does not.
bool CCKovoLang::IsLanguageCode(const QString& code) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z]{1,3}$"));
  return pattern.match(code).hasMatch();
}

// Tries the assembly first and the program's folder second. A lookup that fails gives the library
// back through KovoLangFree, so false leaves neither a handle nor an entry point behind.
bool CCKovoLang::KovoLangLoadAssembly(const CCAssembly* pAssembly) {
  static constexpr const char* kFn = "CCKovoLang::KovoLangLoadAssembly";
  Selection& s = TheSelection();
  s.library = nullptr;
  if (pAssembly != nullptr && pAssembly->IsInitialized()) {
    s.library = pAssembly->LoadModule(kLibrary);
    // Remembers which loader gave the handle, because KovoLangFree has to hand it back the same
    // way.
    s.from_assembly = s.library != nullptr;
    s.assembly = pAssembly;
  }
  if (s.library == nullptr) {
    // Not in the dependency table: the program's own folder.
    QByteArray path = QDir(Program().module_folder).filePath(QLatin1String(kLibrary)).toUtf8();
    s.library = LoadLibraryA(path.constData());
  }
  bool ok = false;
  if (s.library == nullptr) {
    gg_trace.Trace(1, kFn, "Internal", "Failed to load KovoLang.dll", "");
  } else if ((s.find = reinterpret_cast<PFN_FINDLANGUAGEFILE>(
                  GetProcAddress(s.library, "FindLanguageFile"))) == nullptr) {
    gg_trace.Trace(1, kFn, "Internal", "GetProcAddress(..., \"FindLanguageFile\") failed ", "");
    KovoLangFree();
  } else if ((s.favourite = reinterpret_cast<PFN_GETFAVOURITELANGUAGE>(
                  GetProcAddress(s.library, "GetFavouriteLanguage"))) == nullptr) {
    gg_trace.Trace(1, kFn, "Internal", "GetProcAddress(..., \"GetFavouriteLanguage\") failed ", "");
    KovoLangFree();
  } else {
    ok = true;
  }
  gg_trace.Trace(4, kFn, "Leave", "", "ret=%s", ok ? "true" : "false");
  return ok;
}

// Can be called again or after a failed load: a null handle releases nothing. The registered
// bundle is untouched.
void CCKovoLang::KovoLangFree() {
  Selection& s = TheSelection();
  if (s.library != nullptr) {
    if (s.from_assembly && s.assembly != nullptr)
      CCAssembly::UnloadModule(s.library);
    else
      FreeLibrary(s.library);
  }
  s.library = nullptr;
  s.from_assembly = false;
  s.find = nullptr;
  s.favourite = nullptr;
}

// Returns true only when a bundle was registered (result 0). The built-in language being the
// favourite also returns false, with result -6 and the current language set; otherwise the result
// stays -4.
bool CCKovoLang::FavouriteLanguageSetAssembly(const CCAssembly* pAssembly, const char* szPattern,
                                              const char* szBuiltIn, int* pnResult) {
  static constexpr const char* kFn = "CCKovoLang::FavouriteLanguageSet";
  gg_trace.Trace(3, kFn, "Enter", "Method FavouriteLanguageSet has been entered.", "");
  Selection& s = TheSelection();
  int code_result = -4;
  bool result = false;
  s.built_in = QString::fromLatin1(szBuiltIn ? szBuiltIn : "");
  s.current.clear();
  if (!KovoLangLoadAssembly(pAssembly)) {
    gg_trace.Trace(1, kFn, "Internal", "KovoLangLoadAssembly() failed", "");
  } else {
    int position = 0;
    for (int round = 0; round < kMaxFavourites; ++round) {
      unsigned size = 0;
      int found = -1;
      // The first call passes no buffer and learns the size and the position found; the second
      // call fetches the text. An answer of 0 ends the list.
      if (s.favourite(position, &size, nullptr, -1, &found, nullptr, nullptr, nullptr) == 0)
        break;
      // The library must move forward: a position before the one asked would loop for ever.
      if (found < position || size == 0 || size > 64) {
        gg_trace.Trace(1, kFn, "Internal", "Language library answered out of order", "%d %d %u",
                       position, found, size);
        break;
      }
      position = found;
      std::vector<char> buffer(size + 1, '\0');
      s.favourite(position, &size, buffer.data(), -1, &found, nullptr, nullptr, nullptr);
      const QString code = QString::fromLatin1(buffer.data());
      // Compared before the code and file checks, because the built-in language needs no bundle.
      if (!s.built_in.isEmpty() && code.compare(s.built_in, Qt::CaseInsensitive) == 0) {
        s.current = s.built_in;
        gg_trace.Trace(3, kFn, "Internal", "Internal language same as favorite - using internal.",
                       "");
        code_result = -6;
        break;
      }
      if (!IsLanguageCode(code)) {
        gg_trace.Trace(1, kFn, "Internal", "Favourite language refused", "%s",
                       code.toUtf8().constData());
        ++position;
        continue;
      }
      // Only the first star is replaced: the pattern "Lang*" with the code "de" gives "LangDE",
      // and "LangDE.rcc" when the program's folder is used.
      QString name = QString::fromLatin1(szPattern ? szPattern : "");
      if (qsizetype star = name.indexOf(u'*'); star >= 0)
        name.replace(star, 1, code.toUpper());
      QString file;
      AssemblyIdentity identity;
      if (pAssembly != nullptr && pAssembly->IsInitialized() &&
          pAssembly->GetAssemblyIdentity(name.toUtf8().constData(), &identity)) {
        file = QString::fromStdString(identity.path);
      } else {
        gg_trace.Trace(4, kFn, "Internal",
                       "Required resource dll not in DepTable, use path of current module!", "");
        file = QDir(Program().module_folder).filePath(name + QStringLiteral(".rcc"));
      }
      // A favourite without a file passes the turn to the next one, but a file that exists and
      // cannot be loaded ends the search.
      if (!QFileInfo::exists(file)) {
        ++position;
        continue;
      }
      auto bundle = std::make_unique<QFile>(file);
      const uchar* data = bundle->open(QIODevice::ReadOnly) && bundle->size() > 0
                              ? bundle->map(0, bundle->size())
                              : nullptr;
      // Registering the new bundle before the old one is released means a failure here leaves the
      // earlier bundle in place.
      if (data != nullptr && QResource::registerResource(data, QLatin1String(kLanguageRoot))) {
        // A bundle loaded before is replaced, not left under the new one.
        ReleaseBundle(s);
        s.bundle_file = file;
        // Moving the pointer does not move the QFile, so the mapping at data stays valid.
        s.bundle = std::move(bundle);
        s.bundle_data = data;
        gui::controls::SetLanguageResourceRoot(QStringLiteral(":") + QLatin1String(kLanguageRoot));
        s.current = code.toUpper();
        gg_trace.Trace(3, kFn, "Internal", "Resource library loaded", "name: %s', handle=0x%8.8x",
                       file.toUtf8().constData(),
                       static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(data)));
        code_result = 0;
        result = true;
      } else {
        gg_trace.Trace(1, kFn, "Internal", "Failed to load resource library", "name: %s'",
                       file.toUtf8().constData());
      }
      break;
    }
  }
  KovoLangFree();
  if (pnResult != nullptr)
    *pnResult = code_result;
  gg_trace.Trace(3, kFn, "Leave", "Leaving Method FavouriteLanguageSet", "ret=%s",
                 result ? "true" : "false");
  return result;
}

QString CCKovoLang::CurLangGet() {
  return TheSelection().current;
}

QString CCKovoLang::BuiltInLangGet() {
  return TheSelection().built_in;
}

// Drops the bundle and the current language and resets the controls' root; the built-in language
// is kept.
void CCKovoLang::Reset() {
  Selection& s = TheSelection();
  ReleaseBundle(s);
  s.current.clear();
  gui::controls::SetLanguageResourceRoot(QString());
}

}  // namespace ostrel
