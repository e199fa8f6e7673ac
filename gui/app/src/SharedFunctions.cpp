/*
 * Turns stored or reported data into what the pages show: times, tool icons, translated service
 * endings, device error texts and the machine's serial number and model. Lookups build on each
 * other: a tool name leads through ToolInfo.xml to a program file and then to an icon, and a
 * service ending takes its sentence from the resources and its cause from the system's message
 * texts. Failures are reported by a neutral value such as 0, -1 or an empty text, so callers must
 * check for it.
 */
#include "ostrel/SharedFunctions.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <QFile>
#include <QXmlStreamReader>

#include "cclib/CCStringConversion.h"
#include "cclib/CCWMIAccess.h"
#include "gui/controls/Resources.h"
#include "ostrel/Program.h"
#include "platform/com/runtime.h"
#include "platform/message.h"

namespace ostrel {

QString LoadText(unsigned id) {
  return gui::controls::LoadResourceText(id);
}

// Reads a CIM time such as "20240131120000.000000+060" and returns 0 when it cannot be used. The
// offset must be present to reach eight fields, but the clock fields are taken as local time and
// it does not enter the result.
std::time_t CimDateTimeToTime(const QString& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long micro = 0, offset = 0;
  QByteArray bytes = text.toLatin1();
  // The offset's sign may be either; sscanf's %ld takes "-300" as well as "+060".
  int fields = std::sscanf(bytes.constData(), "%04d%02d%02d%02d%02d%02d.%06ld%6ld", &year, &month,
                           &day, &hour, &minute, &second, &micro, &offset);
  if (fields != 8 || year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return 0;
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime find out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  std::time_t value = std::mktime(&local);
  return value == static_cast<std::time_t>(-1) ? 0 : value;
}

int GetToolIconId(const QString& tool_file) {
  struct Icon {
    const char* file;
    int id;
  };
  static constexpr Icon kIcons[] = {
      {"dravik.exe", 507}, {"numbrel.exe", 506}, {"platvo.exe", 501},  {"cablor.exe", 504},
      {"rotavo.exe", 503}, {"lumbro.exe", 502},  {"wembchk.exe", 515},
      // The recovery media check as this installation names its program.
      {"vostra.exe", 515},
      // The event log tool: the one test program the table had no icon for.
      {"chronel.exe", 505},
  };
  // The table is in lower case, so the name is lowered first and "Dravik.EXE" still finds 507.
  const QString lower = tool_file.toLower();
  for (const Icon& icon : kIcons) {
    if (lower == QLatin1String(icon.file))
      return icon.id;
  }
  return -1;
}

// Reads the file as a stream and stops at the first ToolInfo element with this exact tool name.
// Its Exe attribute is stored without the extension, which is added here. A parse error also ends
// the loop and gives an empty text.
QString GetToolProgramFile(const QString& tool_name) {
  QFile file(Program().install_root + QStringLiteral("/Config/ToolInfo.xml"));
  if (tool_name.isEmpty() || !file.open(QIODevice::ReadOnly))
    return QString();
  QXmlStreamReader xml(&file);
  while (!xml.atEnd()) {
    if (xml.readNext() == QXmlStreamReader::StartElement &&
        xml.name() == QLatin1String("ToolInfo") &&
        xml.attributes().value(QLatin1String("Toolname")) == tool_name) {
      const QString exe = xml.attributes().value(QLatin1String("Exe")).toString();
      return exe.isEmpty() ? QString() : exe + QStringLiteral(".exe");
    }
  }
  return QString();
}

// An unknown tool gives an empty file name, which matches no table entry and so ends as -1.
int GetToolIconIdOfTool(const QString& tool_name) {
  return GetToolIconId(GetToolProgramFile(tool_name));
}

// Translates by way of the message number: the system sentence is looked up to get its code, and
// the code gives the same message in the program's language. When the language is not listed or
// either lookup fails, the cause comes back unchanged.
QString CauseInProgramLanguage(const QString& cause) {
  // The program languages the platform has system texts in, besides English.
  struct SystemLanguage {
    const char* program;
    WORD system;
  };
  static constexpr SystemLanguage kLanguages[] = {{"DEU", LANG_GERMAN}};
  const SystemLanguage* language = nullptr;
  for (const SystemLanguage& candidate : kLanguages) {
    if (Program().language.compare(QLatin1String(candidate.program), Qt::CaseInsensitive) == 0)
      language = &candidate;
  }
  if (language == nullptr)
    return cause;
  // "<what failed>: <system text>" or the system text alone.
  const qsizetype colon = cause.indexOf(QLatin1String(": "));
  // The head keeps the colon and the space, so the translated sentence can be appended directly.
  // For "Start failed: Access is denied." only the part after "Start failed: " is looked up.
  const QString head = colon >= 0 ? cause.left(colon + 2) : QString();
  const QByteArray sentence = (colon >= 0 ? cause.mid(colon + 2) : cause).toUtf8();
  const std::optional<DWORD> code =
      platform::SystemMessageCode(std::string_view(sentence.constData(), sentence.size()));
  const std::optional<std::string_view> text =
      code ? platform::SystemMessageIn(*code, language->system) : std::nullopt;
  if (!text)
    return cause;
  return head + QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())).trimmed();
}

std::optional<ServiceEnding> ServiceEndingOf(const QString& action) {
  struct Ending {
    const char* action;
    unsigned text;
    unsigned help;
    unsigned state;
  };
  // Entries are matched by prefix and the first match wins. The long "could not be started"
  // sentence begins with the whole text of the short one, so it must stay ahead of it; otherwise a
  // stopped service would be reported as a plain start failure with its second sentence as the
  // cause.
  static constexpr Ending kEndings[] = {
      {"The test program ended unexpectedly.", 60241, 60242, 61010},
      // Not started because the service was stopped during the run: nothing is missing.
      {"The test program could not be started. The test handler service was stopped during the "
       "run.",
       60248, 60242, 61011},
      {"The test program could not be started.", 60243, 60244, 61011},
      // A test that the service's stop ended (the program was closed during the run).
      {"The test handler service was stopped during the run.", 60247, 60242, 61012},
  };
  for (const Ending& ending : kEndings) {
    const QLatin1String written(ending.action);
    if (!action.startsWith(written))
      continue;
    // What follows the known sentence is the cause; it is translated separately and added after a
    // space.
    const QString cause = action.mid(written.size()).trimmed();
    QString text = LoadText(ending.text);
    // Without a resource text the sentence from the table is shown, so the message is not empty.
    if (text.isEmpty())
      text = written;
    if (!cause.isEmpty())
      text += u' ' + CauseInProgramLanguage(cause);
    return ServiceEnding{text, ending.help, ending.state};
  }
  return std::nullopt;
}

QString ShownAction(const QString& action) {
  const std::optional<ServiceEnding> ending = ServiceEndingOf(action);
  return ending ? ending->text : action;
}

int GetDeviceErrorTextId(int error_code) {
  // 3862 lies inside the range tested below, so its own text has to be chosen first. 3841 and 3890
  // still give 50000, while 3891 gives 0, no text.
  if (error_code == 3862)
    return 50002;
  return error_code >= 3841 && error_code <= 3890 ? 50000 : 0;
}

namespace {

QString ReadFirstInstanceProperty(const char* class_name, const char* property) {
  QString result;
  HRESULT hr_com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (hr_com == S_OK) {
    // These objects live in this inner block so that they are destroyed before CoUninitialize
    // closes the apartment they use.
    CCWMIAccess access(CCLibRevision::kNewer);
    VARIANT value;
    VariantInit(&value);
    // The steps are chained, so the first failure skips the rest and the result stays empty. A
    // value that is not a string is ignored as well.
    if (!HRF(access.ConnectToNamespace("root\\cimv2"), "ConnectToNamespace(root\\cimv2)") &&
        !HRF(access.GetClassInstances(class_name), "GetClassInstances(%s)", class_name) &&
        !HRF(access.GetProperty(property, &value), "GetProperty(%s)", property) &&
        value.vt == VT_BSTR && value.bstrVal != nullptr) {
      CCStringConversion text(value.bstrVal);
      if (const char* narrow = text.Convert2A(); narrow != nullptr)
        result = QString::fromUtf8(narrow).toUpper();
    }
    // Runs after a failed step too; VariantInit has made the value valid to clear.
    VariantClear(&value);
  }
  if (SUCCEEDED(hr_com))
    CoUninitialize();
  return result;
}

}  // namespace

QString GetSerialNumber() {
  return ReadFirstInstanceProperty("Win32_SystemEnclosure", "SerialNumber");
}

QString GetModel() {
  return ReadFirstInstanceProperty("Win32_ComputerSystem", "Model");
}

// The path is relative to HKEY_LOCAL_MACHINE. Failure is reported as -1, not null, so callers must
// compare with that value, and they must close a key they receive with RegCloseKey.
HKEY OpenRegistryKeyForRead(const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return reinterpret_cast<HKEY>(static_cast<std::intptr_t>(-1));
  return key;
}

}  // namespace ostrel
