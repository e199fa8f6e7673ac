// The computer details report. The page is built in memory and written at once as UTF-16LE
// text with a byte order mark; the working folder must be the user's own, private folder so
// that nobody else can change what the browser shows with the program's trust.
#include "ostrel/CInventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "cclib/CCWMIAccess.h"
#include "ostrel/Program.h"
#include "ostrel/SharedFunctions.h"
#include "ostrel/TabHome.h"
#include "platform/com/runtime.h"
#include "trace/CCVeskTrace.h"

namespace ostrel {

namespace {

constexpr const char* kReportName = "Inventory.html";
constexpr const char* kOwnProgramFile = "Ostrel.exe";
constexpr const char* kProgramVersion = "2.04";

// The links are relative, so the page works only beside the HTML folder that PrepareTempFolder
// fills.
const char kHead[] =
    "<html><head>\t<link href=\"HTML/img/style.css\" media=\"screen\" type=\"text/css\" "
    "rel=\"stylesheet\">\t<link href=\"HTML/img/print.css\" media=\"print\" type=\"text/css\" "
    "rel=\"stylesheet\">\t<script language=\"JavaScript\" "
    "src=\"HTML/scripts/ParseQueryString.js\"></script>\t<script for=\"window\" "
    "event=\"onload\" language =\"JavaScript\">\ts_sButtonPath = \"HTML/\"+ s_sButtonPath;\t"
    "ButtonCreate(\"reload\", 200); ButtonCreate(\"print\", 200);</script></head><body>";
// InAnotherLanguage searches for the opening tag of the headline and reads up to its closing tag,
// so both places must change together. The empty first row sets up the three columns: picture,
// label and value.
const char kTitleBar[] =
    "<div id=\"i_titlebar\"><img id=\"i_printhead\" src=\"HTML/img/PrintHead.jpg\"><div "
    "id=\"i_tool\">Ostrel</div><div id=\"i_headline\">%1</div></div><div id=\"i_main\"><div "
    "id=\"i_scrolltext\"><table id=\"i_table\"><tr><td id=\"i_img\"></td><td "
    "id=\"i_property\"></td><td id=\"i_value\"></td></tr>";
// The picture cell spans %1 table rows, counting this heading row. A section that writes more or
// fewer rows than it announced shifts the columns below it.
const char kClassRow[] =
    "<tr><td id=\"i_img\" rowspan=\"%1\"><img id=\"i_icon\" src=\"HTML/img/%2\"></td><td "
    "colspan=\"2\" id=\"i_class\">%3<hr></td></tr>";
const char kPropertyRow[] = "<tr><td id=\"i_property\">%1:</td><td id=\"i_value\">%2</td></tr>";
const char kMegabyteRow[] = "<tr><td id=\"i_property\">%1:</td><td id=\"i_value\">%2 MB</td></tr>";
const char kResolutionRow[] =
    "<tr><td id=\"i_property\">%1:</td><td id=\"i_value\">%2 x %3, %4 Bit, %5 Hz</td></tr>";
const char kInstanceRow[] = "<tr><td id=\"i_instance\" colspan=\"2\">%1:</td></tr>";
const char kSpacerRow[] = "<tr><td>&nbsp;</td></tr>";
const char kTableEnd[] = "</table><p align=\"center\">";
const char kNavigationStart[] =
    "</p></div><div id=\"navigation\"><table><tr><td width=\"500\"></td>";
const char kReloadButton[] =
    "<td><a id=\"linkbutton\" href=\"javascript:GoApp('Reload Inventory');\"> <span "
    "id=\"reload\" class=\"spanButton\" onmouseover=\"ButtonOnMouseOver()\" "
    "onmouseout=\"ButtonOnMouseOut()\">%1</span></a></td>";
const char kPrintButton[] =
    "<td><a id=\"linkbutton\" href=\"javascript:window.print();\"> <span id=\"print\" "
    "class=\"spanButton\" onmouseover=\"ButtonOnMouseOver()\" "
    "onmouseout=\"ButtonOnMouseOut()\">%1</span></a></td>";
// Runs after the page is built and hides the buttons or the whole navigation when the page's
// address carries the parameter with the value "False".
const char kPageEnd[] =
    "</tr></table></div></div></body></html><script language=\"JavaScript\">if "
    "(GetParam(\"Reload\") == \"False\") document.all(\"reload\").style.display = \"none\";if "
    "(GetParam(\"Print\") == \"False\") document.all(\"print\").style.display = \"none\";if "
    "(GetParam(\"navigation\") == \"False\") document.all(\"navigation\").style.display = "
    "\"none\";</script>";

// The string table entry shown in place of an empty value.
constexpr unsigned kUnknown = 60217;

// The detail goes through "%s", so percent signs in a path are not taken as a format.
void Note(DWORD level, const char* function, const char* kind, const char* text,
          const QString& detail = QString()) {
  gg_trace.Trace(level, function, kind, text, "%s", detail.toUtf8().constData());
}

// A folder of the working tree: made with mode 0700 when missing; accepted only when it is a
// real folder (not a link) of this user, and then narrowed to 0700.
bool PrivateFolder(const QString& path) {
  // Making the folder first and looking at it afterwards leaves no gap between a test and the
  // creation. Only one level is made, so the parent must exist.
  const QByteArray name = QFile::encodeName(path);
  if (::mkdir(name.constData(), 0700) != 0) {
    const int error = errno;
    gg_trace.Trace(4, "CInventory::PrepareTempFolder", "Internal", "SHCreateDirectory(",
                   "%s) failed: %d", name.constData(), error == EEXIST ? 183 : error);
    if (error != EEXIST)
      return false;
  }
  // lstat looks at the entry itself, so a link to a folder fails the test instead of being
  // followed.
  struct stat status {};
  if (::lstat(name.constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    Note(1, "CInventory::PrepareTempFolder", "Internal",
         "Working folder is not a private folder of this user: ", path);
    return false;
  }
  // Changes the mode only when the group or others have some right: 0750 leaves 050 and is
  // narrowed, 0700 leaves 0 and is not touched.
  if ((status.st_mode & 077) != 0 && ::chmod(name.constData(), 0700) != 0)
    return false;
  return true;
}

// Writes the whole file anew; never follows a link placed where the file should be.
bool WriteFileBytes(const QString& path, const QByteArray& bytes) {
  const QByteArray name = QFile::encodeName(path);
  // An existing file is emptied first and keeps its mode; 0600 applies to a file made here. With
  // O_NOFOLLOW a link in its place makes the open fail.
  const int fd =
      ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  qsizetype done = 0;
  // One write may take fewer bytes than asked, so the loop goes on from what is done. An
  // interrupted write is repeated; another failure gives up and leaves a partly written file.
  while (done < bytes.size()) {
    const ssize_t n =
        ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += n;
  }
  // Closing can report a late write error, which has to count as a failure too.
  return ::close(fd) == 0;
}

// Writes the low byte first: "A" (0x0041) becomes 41 00 after the mark FF FE. A character outside
// the basic plane is passed on as its two units.
QByteArray Utf16LeWithBom(const QString& text) {
  QByteArray bytes;
  bytes.reserve(2 + text.size() * 2);
  bytes.append('\xFF');
  bytes.append('\xFE');
  for (QChar c : text) {
    bytes.append(static_cast<char>(c.unicode() & 0xFF));
    bytes.append(static_cast<char>(c.unicode() >> 8));
  }
  return bytes;
}

// Whether the report at `path` was written in another language than the program's: its headline
// is another language's. Such a report is collected anew; the working folder is the user's own.
bool InAnotherLanguage(const QString& path) {
  // A report that cannot be opened, has no byte order mark or has no headline in its first 64 KB
  // counts as being in the right language, and so is kept.
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return false;
  const QByteArray bytes = file.read(64 * 1024);
  if (!bytes.startsWith("\xFF\xFE"))
    return false;
  QString text;
  // Puts the low byte first, the reverse of Utf16LeWithBom, and starts after the mark. The bound
  // leaves out an odd last byte.
  for (qsizetype at = 2; at + 1 < bytes.size(); at += 2)
    text += QChar(static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                        static_cast<unsigned char>(bytes[at + 1]) << 8));
  const QString opening = QStringLiteral("<div id=\"i_headline\">");
  const qsizetype start = text.indexOf(opening);
  // The closing tag is searched from the headline onwards. The text between is compared with entry
  // 60174, the same one LoadInventory writes into the title bar.
  const qsizetype end = start < 0 ? -1 : text.indexOf(QStringLiteral("</div>"), start);
  return end >= 0 && text.mid(start + opening.size(), end - start - opening.size()) != LoadText(60174);
}

// Takes the length from the BSTR itself, so a zero character inside does not cut the text. Null
// gives an empty text.
QString FromBstr(BSTR text) {
  return text == nullptr ? QString() : QString::fromWCharArray(text, SysStringLen(text));
}

// Local time without a zone; an empty text when the time cannot be converted.
QString WritingTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[32] = {};
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0)
    return QString();
  return QString::fromLatin1(text);
}

// Pairs COM's start and end on this thread. The end is called only when the start succeeded, as a
// failed start must not be balanced. Copying is ruled out because a copy would end COM twice.
class ComScope {
 public:
  ComScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(m_hr))
      CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT m_hr;
};

// The text with each "%s" replaced by the next value, as the string table's formats have it.
QString FillFormat(const QString& format, const QStringList& values) {
  // Reads the format once, so a "%s" inside a value is not filled in again. Missing values become
  // empty and spare ones are dropped: "a %s b %s" with the single value "x" gives "a x b ". Other
  // percent signs are copied as they stand.
  QString out;
  qsizetype next = 0;
  for (qsizetype i = 0; i < format.size(); ++i) {
    if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u's') {
      out += next < values.size() ? values[next++] : QString();
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

}  // namespace

CInventory& Inventory() {
  static CInventory inventory;
  return inventory;
}

// Goes over the characters once, so the ampersand of an inserted entity is not escaped again.
// Apostrophes stay, so the result fits text and double-quoted attributes only.
QString HtmlEscaped(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    switch (c.unicode()) {
      case u'&':
        out += QStringLiteral("&amp;");
        break;
      case u'<':
        out += QStringLiteral("&lt;");
        break;
      case u'>':
        out += QStringLiteral("&gt;");
        break;
      case u'"':
        out += QStringLiteral("&quot;");
        break;
      default:
        out += c;
    }
  }
  return out;
}

CInventory::CInventory() {
  gg_trace.Trace(5, "CInventory::CInventory", "Enter",
                 "An instance of CInventory is being created.", "");
  gg_trace.Trace(5, "CInventory::CInventory", "Leave",
                 "An instance of CInventory has been created.", "");
}

CInventory::~CInventory() {
  gg_trace.Trace(5, "CInventory::~CInventory", "Enter",
                 "An instance of CInventory is being destroyed.", "");
  gg_trace.Trace(5, "CInventory::~CInventory", "Leave",
                 "An instance of CInventory has been destroyed.", "");
}

// Reads from the instance the access object stands on. A failed read, a null and an empty value
// all give an empty text, which FormatPropertyRow then shows as the unknown entry. A type without
// a conversion gives a visible note, such as "vt-type not defined: 11" for a boolean.
QString CInventory::GetStringWMIProperty(const char* name, CCWMIAccess& access) {
  gg_trace.Trace(5, "CInventory::GetStringWMIProperty", "Enter", "", "par_Parameter: %s", name);
  QString result;
  VARIANT value;
  VariantInit(&value);
  if (SUCCEEDED(access.GetProperty(name, &value))) {
    if (value.vt == VT_BSTR)
      result = FromBstr(value.bstrVal);
    else if (value.vt == VT_I4)
      result = QString::number(static_cast<long>(value.lVal));
    else if (value.vt != VT_NULL && value.vt != VT_EMPTY)
      result = QStringLiteral("vt-type not defined: %1").arg(static_cast<int>(value.vt));
  }
  // Frees the string held by the variant; the result has been copied out by then.
  VariantClear(&value);
  gg_trace.Trace(5, "CInventory::GetStringWMIProperty", "Leave", "", "%s",
                 result.toUtf8().constData());
  return result;
}

// Gives 0 when the property cannot be read or its text is no number, and -1 for a type other than
// a 32-bit integer or a text, null included.
std::int64_t CInventory::GetIntWMIProperty(const char* name, CCWMIAccess& access,
                                           bool as_unsigned) {
  gg_trace.Trace(5, "CInventory::GetIntWMIProperty", "Enter", "", "par_Parameter: %s", name);
  std::int64_t result = 0;
  VARIANT value;
  VariantInit(&value);
  if (SUCCEEDED(access.GetProperty(name, &value))) {
    if (value.vt == VT_I4) {
      // WMI hands over unsigned 32-bit values as signed ones. 2147483648 bytes arrive as
      // -2147483648 and are turned back here, so that 2048 MB is shown and not a negative size.
      result = as_unsigned ? static_cast<std::int64_t>(static_cast<std::uint32_t>(value.lVal))
                           : static_cast<std::int64_t>(value.lVal);
    } else if (value.vt == VT_BSTR) {
      const QString text = FromBstr(value.bstrVal);
      qsizetype digits = 0;
      // Takes the leading ASCII digits only: "12 GB" gives 12 and "abc" gives 0. The bound of 128
      // leaves out digits of other scripts, which isDigit accepts. A number too large for 64 bits
      // gives 0.
      while (digits < text.size() && text[digits].isDigit() && text[digits].unicode() < 128)
        ++digits;
      bool ok = false;
      result = digits > 0 ? text.left(digits).toLongLong(&ok) : 0;
      if (!ok)
        result = 0;
    } else {
      result = -1;
    }
  }
  VariantClear(&value);
  gg_trace.Trace(5, "CInventory::GetIntWMIProperty", "Leave", "", "%lld",
                 static_cast<long long>(result));
  return result;
}

// The three texts are filled in by one call, so a percent sign in the heading is not taken for a
// place marker. The row count includes this row.
QString CInventory::FormatClassRow(int rows, const char* icon, unsigned heading) {
  return QString::fromLatin1(kClassRow).arg(QString::number(rows), QString::fromLatin1(icon),
                                            LoadText(heading));
}

// Escapes the value, since it comes from the machine; the label and the unit are inserted as they
// are. The unit is left out when the value is unknown.
QString CInventory::FormatPropertyRow(unsigned label, const QString& value, const QString& unit) {
  QString shown;
  if (value.isEmpty())
    shown = LoadText(kUnknown);
  else if (!unit.isEmpty())
    shown = QStringLiteral("%1 %2").arg(HtmlEscaped(value), unit);
  else
    shown = HtmlEscaped(value);
  return QString::fromLatin1(kPropertyRow).arg(LoadText(label), shown);
}

// The reset already stands on the first instance, so the count begins at 1 and each further step
// adds one. Afterwards the enumerator is at its end: the caller must reset it before reading
// properties.
int CInventory::CountInstances(CCWMIAccess& access) {
  if (FAILED(access.ResetInstanceEnumerator()))
    return 0;
  int count = 1;
  while (SUCCEEDED(access.GetNextWMIInstanceInEnumerator()))
    ++count;
  return count;
}

// Stops at the first file that fails and leaves the files already copied. A source folder with no
// matching files counts as success.
bool CInventory::CopyFiles(const QString& pattern, const QString& source, const QString& target) {
  // "*.*" means every file, as the shell's patterns have it.
  const QString filter = pattern == QStringLiteral("*.*") ? QStringLiteral("*") : pattern;
  // Lists plain files only, without links and subfolders, which is why PrepareTempFolder names
  // each subfolder itself.
  const QFileInfoList entries =
      QDir(source).entryInfoList({filter}, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
  for (const QFileInfo& entry : entries) {
    const QString from = entry.absoluteFilePath();
    const QString to = QDir(target).filePath(entry.fileName());
    QFile in(from);
    QByteArray bytes;
    if (in.open(QIODevice::ReadOnly))
      bytes = in.readAll();
    // The report is UTF-16: a style sheet or script without a byte order mark of its own would
    // be read in the report's encoding, so the copy is marked as the UTF-8 text it is.
    const QString suffix = entry.suffix().toLower();
    // The suffix is in lower case here, so "X.JS" is marked as well, and a file that has the mark
    // does not get a second one.
    if ((suffix == QLatin1String("js") || suffix == QLatin1String("css")) &&
        !bytes.startsWith("\xEF\xBB\xBF"))
      bytes.prepend("\xEF\xBB\xBF");
    // isOpen is tested first, so a source that could not be opened is not written as an empty
    // copy.
    if (!in.isOpen() || !WriteFileBytes(to, bytes)) {
      gg_trace.Trace(4, "CInventory::CopyFiles", "Internal", "CopyFile(", "%s, %s) failed",
                     from.toUtf8().constData(), to.toUtf8().constData());
      return false;
    }
  }
  return true;
}

// Gives the working folder once it has passed PrivateFolder, or an empty text when it is refused.
// Files that could not be copied are only traced: the report can be written without them.
QString CInventory::PrepareTempFolder(bool force) {
  const QString folder = Program().WorkFolder();
  QFileInfo existing(folder);
  // A folder made earlier without the page's files (its scripts run the page's buttons) gets
  // them now.
  const bool has_files =
      QFileInfo::exists(folder + QStringLiteral("/HTML/scripts/ParseQueryString.js"));
  // The quick way out still checks the owner and the mode, because the folder may have changed
  // since it was made.
  if (existing.exists() && !existing.isSymLink() && !force && has_files)
    return PrivateFolder(folder) ? folder : QString();
  if (!PrivateFolder(folder))
    return QString();
  // Must come before the subfolders, as PrivateFolder makes one level at a time. For the same
  // reason "img" stands before "img/buttons" in the list.
  PrivateFolder(folder + QStringLiteral("/HTML"));
  for (const char* ending : {"/HTML/img", "/HTML/img/buttons", "/HTML/scripts"}) {
    const QString target = folder + QString::fromLatin1(ending);
    if (!PrivateFolder(target))
      continue;
    const QString source = Program().install_root + QString::fromLatin1(ending);
    if (!CopyFiles(QStringLiteral("*.*"), source, target))
      gg_trace.Trace(4, "CInventory::PrepareTempFolder", "Internal", "CopyFiles(",
                     "*.*, %s, %s) failed", source.toUtf8().constData(),
                     target.toUtf8().constData());
  }
  return folder;
}

// Shows the stored report or collects a new one; force copies the page's files again and collects
// in any case. The path is empty only when the working folder is refused. After a failed write the
// path is still returned, so the caller has to look at m_bWritten and m_sFailure.
QString CInventory::LoadInventory(bool force) {
  const char* kFn = "CInventory::LoadInventory";
  gg_trace.Trace(5, kFn, "Enter", "Method LoadInventory has been entered.", "");
  // Declared before the access object so that it is destroyed after it: COM must outlast the
  // interfaces in use.
  ComScope com;
  CCWMIAccess access(CCLibRevision::kNewer);
  const QString folder = PrepareTempFolder(force);
  // Cleared on each call, so an earlier result does not stand for this one.
  m_bWritten = false;
  m_sFailure.clear();
  if (folder.isEmpty()) {
    m_sFailure = QStringLiteral("the working folder %1 is not a private folder of this user")
                     .arg(Program().WorkFolder().isEmpty() ? QStringLiteral("(none)")
                                                           : Program().WorkFolder());
    // Nothing of a folder that is not ours is shown.
    gg_trace.Trace(1, kFn, "Internal", "Writing Inventory.html failed.", "");
    gg_trace.Trace(5, kFn, "Leave", "Method LoadInventory has been left.", "");
    return QString();
  }
  const QString path = folder + u'/' + QString::fromLatin1(kReportName);
  // An earlier report, also one an earlier run wrote, is shown again until a reload, when it is
  // in the language of the page around it.
  if (QFileInfo::exists(path) && !force && !InAnotherLanguage(path)) {
    m_bWritten = true;
    gg_trace.Trace(5, kFn, "Leave", "Method LoadInventory has been left.", "");
    return path;
  }

  QString page = QString::fromLatin1(kHead);
  page += QString::fromLatin1(kTitleBar).arg(LoadText(60174));
  // Without the connection the sections are left out, but the page is still finished and written.
  if (SUCCEEDED(access.ConnectToNamespace("root\\cimv2"))) {
    // 1: the system, one row from each of two classes.
    page += FormatClassRow(3, "system.gif", 60118);
    // The 3 given to the class row counts the heading, the model and the serial number.
    if (SUCCEEDED(access.GetClassInstances("Win32_ComputerSystem")))
      page += FormatPropertyRow(60119, GetStringWMIProperty("Model", access));
    if (SUCCEEDED(access.GetClassInstances("Win32_SystemEnclosure")))
      page += FormatPropertyRow(60105, GetStringWMIProperty("SerialNumber", access));
    page += QString::fromLatin1(kSpacerRow);

    // Divides down to whole megabytes: 8589934592 bytes give 8192. A value that cannot be read
    // shows as 0 MB, as -1 divided by 1024 is 0 too.
    auto megabytes = [&](unsigned label, const char* property) {
      const std::int64_t bytes = GetIntWMIProperty(property, access, true);
      return QString::fromLatin1(kMegabyteRow)
          .arg(LoadText(label), QString::number(static_cast<long long>(bytes / 1024 / 1024)));
    };
    // Reads from the current instance, so it is to be called only while the enumerator stands on
    // the instance wanted.
    auto row = [&](unsigned label, const char* property, const char* unit = "") {
      return FormatPropertyRow(label, GetStringWMIProperty(property, access),
                               QString::fromLatin1(unit));
    };
    // Needs no cell for the picture, since the class row's spanning cell already fills that
    // column.
    auto instance_row = [](const QString& name) {
      return QString::fromLatin1(kInstanceRow).arg(HtmlEscaped(name));
    };

    // The sections over all instances of a class; each writes the rows of one instance. The
    // rows per instance are a number, or what a function of the instance count gives.
    auto section = [&](const char* source, unsigned heading, const char* icon,
                       const auto& per_instance, bool one_is_short, const auto& rows_of) {
      // A source that begins with SELECT is run as a query; another text is taken as a class name.
      const bool query = QByteArray(source).startsWith("SELECT");
      if (FAILED(query ? access.ExecuteQuery(source) : access.GetClassInstances(source)))
        return;
      // A class that fails or has no instance leaves no trace on the page, not even its heading.
      const int n = CountInstances(access);
      if (n == 0)
        return;
      int rows = 0;
      // Decided at compile time, so a plain number and a function of the count can both be passed;
      // the video section needs the function.
      if constexpr (std::is_invocable_v<decltype(per_instance), int>)
        rows = per_instance(n);
      else
        rows = per_instance;
      // Numbered sections leave out the instance row (and so one row) when there is only one.
      const int count = one_is_short && n == 1 ? rows : rows * n + 1;
      // The span must match the rows written below. Processors have 4 rows each: one gives 4 * 1 +
      // 1 = 5 and two give 9. Sound devices have 3: two give 7, while a single one gives 3, the
      // heading and two properties.
      page += FormatClassRow(count, icon, heading);
      int number = 0;
      // CountInstances has run the enumerator to its end, so it has to start over here.
      for (HRESULT hr = access.ResetInstanceEnumerator(); SUCCEEDED(hr);
           hr = access.GetNextWMIInstanceInEnumerator()) {
        const bool readable = SUCCEEDED(access.BeginPropertyEnumeration());
        page += rows_of(n, readable, number);
        // Only readable instances use up a number, so the numbers shown have no gaps.
        if (readable)
          ++number;
        access.EndPropertyEnumeration();
      }
      page += QString::fromLatin1(kSpacerRow);
    };
    // Writes one row in both cases, a labelled property for a single instance and a heading row
    // for several, so the rows per instance stay the same.
    auto identification = [&](int n, const char* property) {
      const QString value = GetStringWMIProperty(property, access);
      return n <= 1 ? FormatPropertyRow(60180, value) : instance_row(value);
    };
    // Numbers begin at 0, as in "SoundDevice0". A single instance gets no row, which is what
    // one_is_short takes off the count; an unreadable one gets a row without a name.
    auto numbered = [&](int n, bool readable, int number, const char* format) {
      if (n <= 1)
        return QString();
      return instance_row(readable ? QString::fromLatin1(format).arg(number) : QString());
    };
    // For classes of which one instance is shown. Here the count is passed whole, with the
    // heading: 3 for the BIOS and its two properties, 5 for the main board and its four.
    auto first_instance = [&](const char* source, unsigned heading, const char* icon, int count,
                              const auto& rows_of) {
      if (FAILED(access.GetClassInstances(source)))
        return;
      page += FormatClassRow(count, icon, heading);
      page += rows_of();
      page += QString::fromLatin1(kSpacerRow);
    };

    section("Win32_Processor", 60121, "processor.gif", 4, false, [&](int n, bool, int) {
      return identification(n, "DeviceID") + row(60120, "Manufacturer") + row(60119, "Name") +
             row(60122, "CurrentClockSpeed", "MHz");
    });
    // The resolution rows: for one controller, or on a version other than Windows XP and
    // Vista (codes 0 and 1; an unknown version, -1, taken unsigned, is above them); for
    // several controllers on those two, none.
    const unsigned windows = static_cast<unsigned>(TabHome::retrieveWindowsVersion());
    // Two controllers with code 1 get no resolution row, and with code 2 they do; a single
    // controller has one on either.
    auto with_resolution = [windows](int n) { return n == 1 || windows > 1; };
    // Has to ask the same question as the rows below: identification, name, memory and processor
    // make 4, and the resolution makes 5.
    auto video_rows = [&](int n) { return with_resolution(n) ? 5 : 4; };
    section("Win32_VideoController", 60123, "graphics.gif", video_rows, false,
            [&](int n, bool, int) {
              QString rows = identification(n, "DeviceID") + row(60119, "Name") +
                             megabytes(60124, "AdapterRAM");
              const QString horizontal =
                  GetStringWMIProperty("CurrentHorizontalResolution", access);
              // An empty width gets a fixed text in place of the figures. It is still one row, so
              // the announced count holds.
              if (with_resolution(n) && horizontal.isEmpty()) {
                rows += QString::fromLatin1(kPropertyRow).arg(LoadText(60125), LoadText(60127));
              } else if (with_resolution(n)) {
                rows += QString::fromLatin1(kResolutionRow)
                            .arg(LoadText(60125), HtmlEscaped(horizontal),
                                 HtmlEscaped(GetStringWMIProperty("CurrentVerticalResolution",
                                                                  access)),
                                 HtmlEscaped(GetStringWMIProperty("CurrentBitsPerPixel", access)),
                                 HtmlEscaped(GetStringWMIProperty("CurrentRefreshRate", access)));
              }
              return rows + row(60126, "VideoProcessor");
            });
    section("Win32_SoundDevice", 60128, "audio.gif", 3, true, [&](int n, bool ok, int number) {
      return numbered(n, ok, number, "SoundDevice%1") + row(60119, "Name") +
             row(60166, "PnpDeviceID");
    });
    first_instance("Win32_Bios", 60149, "bios.gif", 3,
                   [&] { return row(60120, "Manufacturer") + row(60148, "SMBIOSBIOSVersion"); });
    first_instance("Win32_BaseBoard", 60150, "mainboard.gif", 5, [&] {
      return row(60119, "Product") + row(60120, "Manufacturer") + row(60105, "SerialNumber") +
             row(60148, "Version");
    });
    // Seven rows: the identification and six properties. WMI gives 64-bit sizes as text, so Size
    // goes through the digit reading of GetIntWMIProperty.
    section("Win32_DiskDrive", 60151, "diskdrive.gif", 7, false, [&](int n, bool, int) {
      return identification(n, "DeviceID") + row(60152, "Model") + megabytes(60157, "Size") +
             row(60153, "TotalCylinders") + row(60154, "TotalHeads") + row(60155, "TotalSectors") +
             row(60156, "TotalTracks");
    });
    section("Win32_PhysicalMemory", 60158, "memory.gif", 6, false, [&](int n, bool, int) {
      return identification(n, "Tag") + row(60159, "BankLabel") + megabytes(60161, "CapaCity") +
             row(60162, "DataWidth", "Bit") + row(60163, "DeviceLocator") +
             row(60181, "Speed", "MHz");
    });
    section("Win32_PCMCIAController", 60164, "pcmcia.gif", 3, true,
            [&](int n, bool ok, int number) {
              return numbered(n, ok, number, "PCMCIAController%1") + row(60119, "Caption") +
                     row(60120, "Manufacturer");
            });
    section("Win32_1394Controller", 60165, "1394controller.gif", 3, true,
            [&](int n, bool ok, int number) {
              return numbered(n, ok, number, "1394Controller%1") + row(60119, "Name") +
                     row(60166, "PNPDeviceID");
            });
    // Leaves out adapters without a connection name or a hardware address. The text must begin
    // with SELECT, or section would take it for a class name.
    section(
        "SELECT * FROM Win32_NetworkAdapter WHERE NetConnectionID IS NOT NULL AND "
        "MACAddress IS NOT NULL ",
        60167, "network.gif", 5, true, [&](int n, bool ok, int number) {
          return numbered(n, ok, number, "NetworkAdapter%1") + row(60119, "Name") +
                 row(60120, "Manufacturer") + row(60168, "MACAddress") + row(60166, "PNPDeviceID");
        });
  }
  // From here on the parts are added whether or not WMI answered, so the table and the page are
  // closed in either case.
  page += QString::fromLatin1(kTableEnd);
  // The values follow the order of the "%s" marks in the format: program, version, time of
  // writing.
  page += FillFormat(LoadText(60096), {QString::fromLatin1(kOwnProgramFile),
                                       QString::fromLatin1(kProgramVersion), WritingTime()});
  page += QString::fromLatin1(kNavigationStart);
  page += QString::fromLatin1(kReloadButton).arg(LoadText(60190));
  page += QString::fromLatin1(kPrintButton).arg(LoadText(60220));
  page += QString::fromLatin1(kPageEnd);
  m_bWritten = WriteFileBytes(path, Utf16LeWithBom(page));
  if (!m_bWritten) {
    m_sFailure = QStringLiteral("%1 could not be written (%2)")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    gg_trace.Trace(1, kFn, "Internal", "Writing Inventory.html failed.", "");
  }
  gg_trace.Trace(5, kFn, "Leave", "Method LoadInventory has been left.", "");
  return path;
}

}  // namespace ostrel
