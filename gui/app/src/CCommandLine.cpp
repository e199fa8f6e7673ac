/*
 * Turns the process's arguments into a start page, a set of flags and the names of the two suite
 * files, held in one shared instance. Parse splits the system's copy of the command line and
 * matches each argument by its beginning, ignoring case; unknown arguments are passed over. Bad
 * values and combinations do not fail the parse but set m_bShowUsage, so the caller has to look at
 * that flag. Parse adds to the state it finds, so Reset has to come before a second, independent
 * parse.
 */
#include "ostrel/CCommandLine.h"

#include <QCoreApplication>

#include <fstream>
#include <iterator>

#include "ostrel/Program.h"
#include "platform/cmdline.h"
#include "trace/CCVeskTrace.h"

namespace ostrel {

namespace {

constexpr const char* kDefaultSuitePrefix = "WinYORB";
constexpr const char* kProgramFile = "Ostrel.exe";
constexpr const char* kVersion = "2.04";

// The process's own command line, as the system keeps it.
bool ReadProcessArguments(QStringList& out) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in)
    return false;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out.clear();
  std::size_t start = 0;
  while (start < all.size()) {
    // Each argument ends with a zero byte. The five bytes of "a", zero, "/?", zero give "a" from 0
    // to 1 and "/?" from 2 to 4, and then start is 5 and the loop ends. A last argument without
    // its zero is still taken.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos)
      end = all.size();
    out << QString::fromLocal8Bit(all.data() + start, static_cast<qsizetype>(end - start));
    start = end + 1;
  }
  return !out.isEmpty();
}

// Matches the beginning only, so "/SILENTLY" counts as "/SILENT".
bool StartsWith(const QString& argument, const char* option) {
  return argument.startsWith(QLatin1String(option), Qt::CaseInsensitive);
}

// Only cuts by length, so StartsWith must have matched the same option before. The value keeps its
// letter case.
QString Rest(const QString& argument, const char* option) {
  return argument.mid(static_cast<qsizetype>(std::char_traits<char>::length(option)));
}

}  // namespace

CCommandLine::CCommandLine() {
  gg_trace.Trace(3, "CCommandLine::CCommandLine", "Enter",
                 "An instance of CCommandLine is being created.", "");
  SetSuiteConfigFiles(QString::fromLatin1(kDefaultSuitePrefix));
  gg_trace.Trace(3, "CCommandLine::CCommandLine", "Leave",
                 "An instance of CCommandLine has been created.", "");
}

CCommandLine::~CCommandLine() {
  gg_trace.Trace(3, "CCommandLine::~CCommandLine", "Enter",
                 "An instance of CCommandLine is being destroyed.", "");
  gg_trace.Trace(3, "CCommandLine::~CCommandLine", "Leave",
                 "An instance of CCommandLine has been destroyed.", "");
}

// When the arguments cannot be read, the fields stay as they were.
HRESULT CCommandLine::Parse() {
  QStringList arguments;
  if (!ReadProcessArguments(arguments)) {
    gg_trace.Trace(3, "CCommandLine::Parse", "Leave", "Method Parse has been left.", "0x%x",
                   static_cast<unsigned>(E_INVALIDARG));
    return E_INVALIDARG;
  }
  return Parse(arguments);
}

// Returns S_OK whatever the arguments hold; refusals show in m_bShowUsage alone. A repeated /START
// or /SUITEPREFIX lets the last valid one win, but a usage flag once set stays set.
HRESULT CCommandLine::Parse(const QStringList& arguments) {
  gg_trace.Trace(3, "CCommandLine::Parse", "Enter", "Method Parse has been entered.", "");
  gg_trace.Trace(4, "CCommandLine::Parse", "Internal", "argc:", "%d",
                 static_cast<int>(arguments.size()));
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    gg_trace.Trace(4, "CCommandLine::Parse", "Internal", "argv", "[%d] = %s", static_cast<int>(i),
                   arguments[i].toUtf8().constData());
    // The first entry is the program itself: it is traced but not read as an option.
    if (i == 0)
      continue;
    const QString& argument = arguments[i];
    if (StartsWith(argument, "/START=")) {
      const QString page = Rest(argument, "/START=").toUpper();
      if (page == QLatin1String("QUICK"))
        m_nStartPage = 2;
      else if (page == QLatin1String("EXTENDED"))
        m_nStartPage = 3;
      else if (page == QLatin1String("GETTINGSTARTED"))
        m_nStartPage = 1;
      else if (page == QLatin1String("COMPUTERDETAILS"))
        m_nStartPage = 4;
      else
        m_bShowUsage = 1;
    } else if (StartsWith(argument, "/SUITEPREFIX=")) {
      const QString prefix = Rest(argument, "/SUITEPREFIX=");
      // A refused prefix leaves the suite file names as they were.
      if (IsValidSuitePrefix(prefix)) {
        SetSuiteConfigFiles(prefix);
      } else {
        gg_trace.Trace(1, "CCommandLine::Parse", "Internal", "Suite prefix refused", "%s",
                       prefix.toUtf8().constData());
        m_bShowUsage = 1;
      }
    } else if (StartsWith(argument, "/MODE=")) {
      // Another mode value is ignored without showing the usage.
      if (Rest(argument, "/MODE=").compare(QLatin1String("PALOMET"), Qt::CaseInsensitive) == 0)
        m_bModePalomet = 1;
    } else if (StartsWith(argument, "/UNATTENDED")) {
      m_bUnattended = 1;
    } else if (StartsWith(argument, "/SILENT") || StartsWith(argument, "/QUIET")) {
      m_bSilent = 1;
    } else if (StartsWith(argument, "/NOUPDATE")) {
      m_bNoUpdate = 1;
    } else if (StartsWith(argument, "/?")) {
      m_bShowUsage = 1;
    }
  }
  // Only the computer details report runs unattended.
  if (m_bUnattended && m_nStartPage != 4)
    m_bShowUsage = 1;
  // Both checks come after the loop so that the order of options does not matter: "/SILENT
  // /UNATTENDED /START=ComputerDetails" is accepted. Together they tie silent to unattended, and
  // unattended to page 4.
  if (m_bSilent && !m_bUnattended)
    m_bShowUsage = 1;
  gg_trace.Trace(3, "CCommandLine::Parse", "Leave", "Method Parse has been left.", "0x%x", 0u);
  return S_OK;
}

// Brings back the constructor's default file names as well, so a prefix from an earlier parse does
// not linger.
void CCommandLine::Reset() {
  m_bShowUsage = m_bNoUpdate = m_bUnattended = m_bSilent = m_bModePalomet = 0;
  m_nStartPage = 0;
  m_sSuiteConfigFile[0].clear();
  SetSuiteConfigFiles(QString::fromLatin1(kDefaultSuitePrefix));
}

// The suite files are looked up in the suites folder by name: a prefix must not lead out of it.
bool CCommandLine::IsValidSuitePrefix(const QString& prefix) {
  // "Lab" passes and "../Lab" is refused. An empty prefix passes too and gives "_Level1.xml".
  return !prefix.contains(u'/') && !prefix.contains(u'\\') && !prefix.contains(QLatin1String(".."));
}

// The level is the array index, 1 or 2; slot 0 is left alone.
void CCommandLine::SetSuiteConfigFiles(const QString& par_sSuitePrefix) {
  gg_trace.Trace(4, "CCommandLine::SetSuiteConfigFiles", "Enter", "", "par_sSuitePrefix: %s",
                 par_sSuitePrefix.toUtf8().constData());
  for (int level = 1; level <= 2; ++level)
    m_sSuiteConfigFile[level] = BuildSuiteConfigFile(par_sSuitePrefix, level);
}

QString CCommandLine::BuildSuiteConfigFile(const QString& par_sSuitePrefix, int level) {
  gg_trace.Trace(4, "CCommandLine::BuildSuiteConfigFile", "Enter", "", "%s",
                 par_sSuitePrefix.toUtf8().constData());
  // The prefix "WinYORB" with level 2 gives "WinYORB_Level2.xml".
  QString file = QStringLiteral("%1_Level%2.xml").arg(par_sSuitePrefix).arg(level);
  gg_trace.Trace(4, "CCommandLine::BuildSuiteConfigFile", "Leave", "", "%s",
                 file.toUtf8().constData());
  return file;
}

// A level outside 0 to 2 gives an empty text instead of reading past the array.
QString CCommandLine::GetSuiteConfigFile(int level) const {
  return level >= 0 && level <= 2 ? m_sSuiteConfigFile[level] : QString();
}

QString CCommandLine::UsageText() {
  const QString program = QString::fromLatin1(kProgramFile);
  QString text;
  text += QStringLiteral("%1 Version %2\n").arg(program, QLatin1String(kVersion));
  text += QStringLiteral("\nWindows Diagnostics And Inventory Tool for Norvane Computers\n\n");
  text += QStringLiteral("%1 [/START=Quick|Extended|GettingStarted] [/SUITEPREFIX=<SuitePrefix>]\n")
              .arg(program);
  text += QStringLiteral(
              "%1 [/START=ComputerDetails [/UNATTENDED [/SILENT]]] "
              "[/SUITEPREFIX=<SuitePrefix>]\n")
              .arg(program);
  text += QStringLiteral("%1 /?\n\n").arg(program);
  struct Line {
    const char* option;
    int tabs;
    const char* description;
  };
  // Longer options carry fewer tabs so that the colons line up in plain text: 1 for the suite
  // prefix, 4 for "/?".
  static constexpr Line kLines[] = {
      {"/START=Quick", 3, "Starts the tool and shows the quick diagnostics."},
      {"/START=Extended", 2, "Starts the tool and shows the extended diagnostics."},
      {"/START=GettingStarted", 2, "Starts the tool and shows the \"Getting started\"-screen."},
      {"/START=ComputerDetails", 2, "Starts the tool and shows the \"Computer details\"-screen."},
      {"/SUITEPREFIX=<SuitePrefix>", 1, "Uses the testsuites with the given prefix."},
      {"/UNATTENDED", 3, "Exits the tool after running automatically."},
      {"/SILENT", 4, "Don't show dialogs on the screen (only works together with /UNATTENDED)."},
      {"/?", 4, "Provides this screen."},
  };
  for (const Line& line : kLines) {
    // Two spaces, the option, tabs and then ": " is the form the usage box recognises as an option
    // line; a change here must be made there too.
    text += QStringLiteral("  ") + QLatin1String(line.option) + QString(line.tabs, u'\t') +
            QStringLiteral(": ") + QLatin1String(line.description) + u'\n';
  }
  return text;
}

void CCommandLine::ShowUsage() const {
  // Shown also to a silent unattended command line: it is what refuses that line.
  Program().messages->Show(MessagePresenter::Kind::kUsage, UsageText(),
                           QString::fromLatin1(kCaption), nullptr);
}

// Built on the first call, which is also when the default suite names are set.
CCommandLine& CommandLine() {
  static CCommandLine command_line;
  return command_line;
}

}  // namespace ostrel
