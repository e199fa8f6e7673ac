// The command line of the diagnostics program: start page, suite prefix, modes, and the usage
// box shown for a command line it does not accept.
#pragma once

#include <QString>
#include <QStringList>

#include "platform/error.h"
#include "platform/types.h"

namespace ostrel {

class CCommandLine {
 public:
  CCommandLine();
  ~CCommandLine();
  CCommandLine(const CCommandLine&) = delete;
  CCommandLine& operator=(const CCommandLine&) = delete;

  // Splits the process's command line (the program first) and reads it.
  HRESULT Parse();
  // The same for given arguments, the program first; for tests.
  HRESULT Parse(const QStringList& arguments);

  // A suite prefix names files in the suites folder: one with a path separator or ".." could
  // name a file outside it and is refused (the usage box). The empty prefix is taken.
  static bool IsValidSuitePrefix(const QString& prefix);
  void SetSuiteConfigFiles(const QString& par_sSuitePrefix);
  static QString BuildSuiteConfigFile(const QString& par_sSuitePrefix, int level);
  QString GetSuiteConfigFile(int level) const;

  // Back to the values after construction.
  void Reset();

  static QString UsageText();
  void ShowUsage() const;

  BOOL m_bShowUsage = 0;
  BOOL m_bNoUpdate = 0;
  BOOL m_bUnattended = 0;
  BOOL m_bSilent = 0;
  int m_nStartPage = 0;
  BOOL m_bModePalomet = 0;
  QString m_sSuiteConfigFile[3];
};

// The program's command line, read by every page.
CCommandLine& CommandLine();

}  // namespace ostrel
