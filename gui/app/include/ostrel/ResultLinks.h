// The link lines of the result page: the queries handed to the help pages, the markers that
// carry a link action ("LINK:" command ":" argument), the compiled-in table of actions that may
// run, and the two ways an action starts a program.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace ostrel {

// "SerialNr=%s&Model=%s" and "YORBCODE=%s&SerialNr=%s&Model=%s", each value percent-encoded so
// that a value can neither end its field nor add another.
QString HomeQuery(const QString& serial, const QString& model);
QString HelpdeskQuery(const QString& code, const QString& serial, const QString& model);

struct LinkAction {
  QString command;   // upper case
  QString argument;  // as written
};

// The action of a marker text: the command word up to the next ':' after "LINK:", and the rest.
// None for a marker without an action.
std::optional<LinkAction> ParseLinkMarker(const QString& marker);

// Whether the action is one of the program's own; a string table may say anything, so only
// these run.
bool IsAllowedAction(const LinkAction& action);

// The command line that a "REGREAD" argument names: the registry text (of any length) trimmed
// and put in double quotes unless it begins with one. Empty when the root is not
// HKEY_LOCAL_MACHINE or the key does not open; the quoted empty text when the value cannot be
// read as text.
std::optional<QString> RegistryCommand(const QString& argument);

// Starts a command line the way the shell's "open" does (variables expanded, the first argument
// the program, the rest joined), without waiting for it; the shell's result, or 0 when the line
// names no program. `failed_later` as for StartOpen.
int ShellExecuteCommandLine(const QString& command_line, QObject* context = nullptr,
                            std::function<void()> failed_later = {});

}  // namespace ostrel
