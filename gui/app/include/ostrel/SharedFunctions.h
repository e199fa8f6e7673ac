// Small functions several pages use: the failure test with its trace line, the texts, CIM
// datetimes, the icons of the test programs, device error texts, the machine's serial number
// and model, and a registry key opened for reading.
#pragma once

#include <QString>

#include <ctime>
#include <optional>

#include "handlers/HandlerSupport.h"  // HRF, shared with the data model
#include "platform/registry.h"
#include "platform/types.h"

namespace ostrel {

// The text from the language bundle, else from the program's own resources; empty when missing.
QString LoadText(unsigned id);

// The local time of "yyyymmddHHMMSS.mmmmmm+UUU" (or "-UUU"), or 0.
std::time_t CimDateTimeToTime(const QString& text);

// Icon of a test program by its file name (any case), or -1.
int GetToolIconId(const QString& tool_file);
// The program file ("Dravik.exe") of a tool ("MemoryTest") as the installation's ToolInfo.xml
// names it; empty for a tool it does not have.
QString GetToolProgramFile(const QString& tool_name);
// The icon of a result row's tool: GetToolIconId of its program file.
int GetToolIconIdOfTool(const QString& tool_name);

// Text id for a device status error code, or 0.
int GetDeviceErrorTextId(int error_code);

// The texts the test handler service writes as a test's action when it ended the test's run
// itself: the program ended unexpectedly, or could not be started (the cause may follow). For
// an action that begins with one of them: its text in the program language (with the cause as
// the service gave it) and the number of its help text. Anything else: nothing.
struct ServiceEnding {
  QString text;
  unsigned help = 0;
  // The run page's state text: the row's state 5 reads "skipped" only for the user's skip.
  unsigned state = 0;
};
std::optional<ServiceEnding> ServiceEndingOf(const QString& action);
// A cause the service added to its ending: the system's error text in it ("<program>: <text>"
// or the text alone) in the program language where the platform has it in that language; the
// service's own sentences, and texts the platform has in English only, stay as written.
QString CauseInProgramLanguage(const QString& cause);
// The action as the pages show it: a service's ending in the program language, any other
// action (the test programs write theirs in English) as it is.
QString ShownAction(const QString& action);

// SerialNumber of Win32_SystemEnclosure and Model of Win32_ComputerSystem in root\cimv2, upper
// case; empty on any failure.
QString GetSerialNumber();
QString GetModel();

// HKEY_LOCAL_MACHINE\path opened for queries, or the value -1 (cast to a key).
HKEY OpenRegistryKeyForRead(const char* path);

}  // namespace ostrel
