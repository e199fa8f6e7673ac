// Link lines of the result page and what they may start.
#include "ostrel/ResultLinks.h"

#include <QUrl>

#include <string>
#include <utility>
#include <vector>

#include "ostrel/SharedFunctions.h"
#include "ostrel/ShellStart.h"
#include "platform/cmdline.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "trace/CCVeskTrace.h"

namespace ostrel {

namespace {

// Percent-encodes the UTF-8 bytes, so a "&" or "=" inside a value cannot end its field: "A&B"
// becomes "A%26B". The result is plain ASCII, which Latin-1 carries without loss.
QString Encoded(const QString& value) {
  return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// The actions the program's own texts give; a language bundle may translate the help texts but
// cannot add a command.
struct AllowedAction {
  const char* command;
  const char* argument;
};
constexpr AllowedAction kAllowedActions[] = {
    {"REGREAD", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery\\Location"},
    {"SHELLEXECUTE", "%SystemRoot%\\system32\\cleanmgr.exe /d %systemdrive%"},
    {"TABHOME", "HTML\\CallHelpdesk"},
    {"TABHOME", "HTML\\DriverProblem"},
    {"TABHOME", "HTML\\NoProblemFound01"},
};

constexpr const char* kRoot = "HKEY_LOCAL_MACHINE";

// A registry text of any length; empty when the value is missing or no text.
QString ReadText(HKEY key, const QByteArray& name) {
  DWORD type = 0;
  DWORD size = 0;
  // The call without a buffer asks only for the type and the byte count, which sizes the first
  // buffer below.
  if (RegQueryValueExA(key, name.constData(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0)
    return QString();
  // The value may grow between the two reads; a few rounds settle it.
  for (int round = 0; round < 4; ++round) {
    // The extra zero byte lies beyond the size passed to the read, so the text stays terminated
    // even when the stored value has no terminator.
    std::vector<char> buffer(size + 1, '\0');
    DWORD got = size;
    LONG result = RegQueryValueExA(key, name.constData(), nullptr, &type,
                                   reinterpret_cast<BYTE*>(buffer.data()), &got);
    if (result == ERROR_MORE_DATA) {
      // On ERROR_MORE_DATA the call has put the size now needed into got; the next round allocates
      // that much.
      size = got;
      continue;
    }
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
      return QString();
    return QString::fromUtf8(buffer.data(), static_cast<qsizetype>(qstrnlen(buffer.data(), got)));
  }
  return QString();
}

}  // namespace

QString HomeQuery(const QString& serial, const QString& model) {
  // Both values go into one arg call, which replaces the placeholders in a single pass. With
  // chained calls, the "%20" of an encoded space in the serial could be taken for a placeholder.
  return QStringLiteral("SerialNr=%1&Model=%2").arg(Encoded(serial), Encoded(model));
}

QString HelpdeskQuery(const QString& code, const QString& serial, const QString& model) {
  return QStringLiteral("YORBCODE=%1&SerialNr=%2&Model=%3")
      .arg(Encoded(code), Encoded(serial), Encoded(model));
}

// Splits at the first colon after "LINK:", so later colons stay in the argument.
// "LINK:tabhome:HTML\CallHelpdesk" gives command TABHOME and argument "HTML\CallHelpdesk"; without
// a second colon the argument is empty. A bare "LINK:" is no action.
std::optional<LinkAction> ParseLinkMarker(const QString& marker) {
  if (marker.size() <= 5 || !marker.startsWith(QStringLiteral("LINK:")))
    return std::nullopt;
  const QString action = marker.mid(5);
  const qsizetype colon = action.indexOf(u':');
  LinkAction parsed;
  parsed.command = (colon < 0 ? action : action.left(colon)).toUpper();
  parsed.argument = colon < 0 ? QString() : action.mid(colon + 1);
  return parsed;
}

// Command and argument must both equal one table entry exactly, including case. ParseLinkMarker
// has already put the command in upper case, but leaves the argument as written.
bool IsAllowedAction(const LinkAction& action) {
  for (const AllowedAction& allowed : kAllowedActions) {
    if (action.command == QLatin1String(allowed.command) &&
        action.argument == QLatin1String(allowed.argument))
      return true;
  }
  gg_trace.Trace(1, "CTabResult::CheckSelectedItem", "Internal",
                 "Link action not allowed: ", "%s:%s", action.command.toUtf8().constData(),
                 action.argument.toUtf8().constData());
  return false;
}

std::optional<QString> RegistryCommand(const QString& argument) {
  if (!argument.startsWith(QLatin1String(kRoot))) {
    gg_trace.Trace(4, "CTabResult::CheckSelectedItem", "Internal",
                   "Given Regroot not supported: ", "%s", argument.toUtf8().constData());
    return std::nullopt;
  }
  // Skips the root and the separator after it, then splits at the last backslash:
  // "SOFTWARE\A\Location" gives key path "SOFTWARE\A" and value name "Location".
  const QString rest = argument.mid(static_cast<qsizetype>(qstrlen(kRoot)) + 1);
  const qsizetype last = rest.lastIndexOf(u'\\');
  const QByteArray path = (last < 0 ? QString() : rest.left(last)).toUtf8();
  const QByteArray name = (last < 0 ? rest : rest.mid(last + 1)).toUtf8();
  HKEY key = OpenRegistryKeyForRead(path.constData());
  if (key == reinterpret_cast<HKEY>(static_cast<std::intptr_t>(-1)))
    return std::nullopt;
  QString command = ReadText(key, name).trimmed();
  RegCloseKey(key);
  // Quotes keep a program path with spaces together as one argument when the line is split later.
  // A missing or empty value ends up as a pair of quotes.
  if (!command.startsWith(u'"'))
    command = u'"' + command + u'"';
  return command;
}

// Expands environment variables, splits off the program and passes it to StartOpen, whose result
// is returned. A line refused here gives 0, which lies in the range up to 32 that stands for
// failure.
int ShellExecuteCommandLine(const QString& command_line, QObject* context,
                            std::function<void()> failed_later) {
  const QByteArray source = command_line.toUtf8();
  char expanded[260] = {};
  const DWORD length = ExpandEnvironmentStringsA(source.constData(), expanded, sizeof expanded);
  // The returned length counts the terminator, so text of up to 259 bytes fits; a larger length
  // means that the buffer does not hold the whole line.
  if (length == 0 || length > sizeof expanded)
    return 0;
  const std::vector<std::string> args = platform::SplitCommandLine(expanded);
  if (args.empty() || args[0].empty())
    return 0;
  // The program's folder and file name; the folder is where a Windows shell would look for a
  // file given by name, so the path as a whole names it here.
  const std::string& program = args[0];
  const std::size_t slash = program.find_last_of("\\/");
  // Refuses a path that ends in a separator and so names no file. Without a separator, npos + 1
  // wraps to 0, which differs from the size of a non-empty name, so a bare file name passes.
  if (slash + 1 == program.size())
    return 0;
  std::string parameters;
  for (std::size_t i = 1; i < args.size(); ++i)
    parameters += args[i];
  return StartOpen(QString::fromStdString(program), QString::fromStdString(parameters), context,
                   std::move(failed_later));
}

}  // namespace ostrel
