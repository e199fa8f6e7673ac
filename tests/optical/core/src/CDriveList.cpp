/*
 * Keeps a fixed table of drive slots and fans each request out over it. Enumerate fills the slots
 * in order with letters, names and opened drives, and a start then hands every eligible slot the
 * shared context and one common volume counter, after which the slot's own worker does the
 * testing. The cell texts, the error texts and the report are read back from the same slots. A
 * busy flag covers the rebuild: while it is set, starts are turned down and the state column shows
 * "Initializing". Enumeration in turn is refused while a worker runs, because it closes the
 * drives.
 */
#include "rotavo/CDriveList.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/error.h"
#include "rotavo/RotavoFormat.h"

namespace rotavo {
namespace {

constexpr const char* kReportHead =
    "<HTML>\n<HEAD>\n<TITLE>%s</TITLE>\n</HEAD>\n<BODY BGCOLOR=\"#FFFFFF\">\n";
constexpr const char* kReportTableHead =
    "\n<p><Table BORDER=1>\n<TR><TD><b>Drive</b></TD><TD><b>Name</b></TD><TD><b>Cycles</b></TD>"
    "<TD><b>Errors</b></TD><TD><b>Volume Size</b></TD><TD><b>Volume Name</b></TD><TD><b>Volume "
    "Serial Number</b></TD></TR>\n";
// Filled by WriteReport with one char and six strings; their order must match the columns of
// kReportTableHead.
constexpr const char* kReportRow =
    "<TR><TD>&nbsp;%c:</TD><TD>&nbsp;%s</TD><TD>&nbsp;%s</TD><TD>&nbsp;%s</TD><TD>&nbsp;%s</TD>"
    "<TD>&nbsp;%s</TD><TD>&nbsp;%s</TD></TR>\n";

// Whole MiB, rounded down: 734003199 bytes, one short of 700 MiB, gives "699 MByte".
std::string Megabytes(std::uint64_t bytes) {
  return Format("%ld MByte", static_cast<long>(bytes / 1048576));
}

// The report's text with every line end stored as carriage return and line feed.
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

// The expanded text must fit in 64 bytes with its terminator, since strftime leaves the buffer
// unspecified otherwise. The report's time line takes 30 characters.
std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

}  // namespace

// The workers hold a pointer to m_qwVolume, which is declared after m_Slots and so is destroyed
// before it. Joining here, rather than leaving it to the slots' own destructors, keeps the counter
// alive until the last worker has ended.
CDriveList::~CDriveList() {
  for (CDriveTest& slot : m_Slots)
    slot.Join();
}

bool CDriveList::Enumerate(const std::vector<platform::optical::DriveEntry>& drives) {
  if (AnyRunning())
    return false;
  m_bBusy.store(1);
  m_dwDriveCount = 0;
  for (CDriveTest& slot : m_Slots) {
    // A worker that has ended by itself still has a thread to join before the slot is used again.
    slot.Reap();
    slot.m_Drive.Close();
    slot.m_cLetter = ' ';
  }
  m_strLetters.assign(kSlotCount, ' ');
  std::size_t next = 0;
  for (const platform::optical::DriveEntry& entry : drives) {
    if (next == kSlotCount)
      break;
    CDriveTest& slot = m_Slots[next];
    slot.m_cLetter = entry.letter;
    m_strLetters[next] = entry.letter;
    // Slots are reused and the lookup may find nothing, so texts of the previous drive must not
    // remain.
    slot.m_strName.clear();
    slot.m_strMediaType.clear();
    slot.m_strVolumeName.clear();
    slot.m_strVolumeSerial.clear();
    slot.m_strRelPath.clear();
    // A drive that cannot be opened keeps its row and letter but is not counted. With two entries
    // of which one opens, two rows are filled and the count is 1.
    if (slot.m_Drive.Open(entry))
      ++m_dwDriveCount;
    if (m_Context.info) {
      if (std::optional<DriveInfo> info = m_Context.info->Lookup(entry.device)) {
        slot.m_strName = info->caption;
        slot.m_strMediaType = info->media_type;
        slot.m_strVolumeName = info->volume_name;
        slot.m_strVolumeSerial = info->volume_serial;
        slot.m_strRelPath = info->relpath;
      }
    }
    // WMI knows no image drive: it goes by its image's file name.
    if (slot.m_strName.empty() && entry.medium)
      slot.m_strName = std::filesystem::path(entry.device).filename().string();
    // A medium that WMI knows no label of: its own volume descriptor.
    if (slot.m_strVolumeName.empty() && slot.m_Drive.IsOpen())
      slot.m_strVolumeName = platform::optical::ReadVolumeName(*slot.m_Drive.Device());
    ++next;
  }
  m_bBusy.store(0);
  return m_dwDriveCount != 0;
}

// Letters compare without regard to case, so "d" excludes drive D. The cast to unsigned char is
// needed because toupper is undefined for negative values. A blank letter marks an unused slot.
template <class F>
void CDriveList::ForEachStartable(const std::string& excludeLetters, F each) {
  std::string exclude;
  for (char c : excludeLetters)
    exclude += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i < kSlotCount; ++i) {
    CDriveTest& slot = m_Slots[static_cast<std::size_t>(i)];
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(m_strLetters[i])));
    if (letter == ' ' || exclude.find(letter) != std::string::npos || slot.m_bRunning.load())
      continue;
    each(slot, static_cast<DWORD>(i));
  }
}

bool CDriveList::StartAll(const std::string& excludeLetters, const StartParameters& parameters) {
  if (m_bBusy.load())
    return false;
  // Each run counts its own volume.
  if (!AnyRunning())
    m_qwVolume.store(0);
  bool any = false;
  ForEachStartable(excludeLetters, [&](CDriveTest& slot, DWORD index) {
    // Every eligible slot gets its try; one refused drive does not keep the later ones from
    // starting.
    if (slot.Start(parameters, index, m_Context, &m_qwVolume))
      any = true;
  });
  // Kept for the report's "Tests:" line; a start that no drive accepted leaves the earlier
  // selection in place.
  if (any)
    m_SelectionInUse = parameters.selection;
  return any;
}

void CDriveList::RefuseAudioDiscs(const std::string& excludeLetters,
                                  const StartParameters& parameters) {
  if (m_bBusy.load())
    return;
  StartParameters ordinary = parameters;
  ordinary.retry = false;
  ForEachStartable(excludeLetters, [&](CDriveTest& slot, DWORD index) {
    // The audio disc is the first start check: the start goes no further.
    if (!slot.m_bStarted.load() && slot.m_Drive.IsAudioDisc())
      slot.Start(ordinary, index, m_Context, &m_qwVolume);
  });
}

// Only sets flags and returns without waiting; the workers end later by themselves.
void CDriveList::RequestStop() {
  for (CDriveTest& slot : m_Slots) {
    if (slot.m_bRunning.load()) {
      slot.m_bStopRequest.store(1);
      slot.m_bFinished.store(1);
    }
  }
}

// Clearing the started mark also takes the drive out of the next report.
void CDriveList::ResetMarks() {
  for (CDriveTest& slot : m_Slots) {
    slot.m_bFinished.store(0);
    slot.m_bStarted.store(0);
  }
}

bool CDriveList::AnyRunning() const {
  for (const CDriveTest& slot : m_Slots) {
    if (slot.m_bRunning.load())
      return true;
  }
  return false;
}

bool CDriveList::AnyAudioDisc() {
  for (CDriveTest& slot : m_Slots) {
    if (slot.m_Drive.IsAudioDisc())
      return true;
  }
  return false;
}

// Gives one text per call, lowest slot first, and removes it from that slot's queue. Callers
// repeat until it returns false.
bool CDriveList::NextErrorText(std::string* text) {
  for (CDriveTest& slot : m_Slots) {
    std::string head;
    if (slot.TakeErrorText(&head)) {
      *text = Format("%c: %s", slot.m_cLetter, head.c_str());
      return true;
    }
  }
  return false;
}

bool CDriveList::CellText(int row, int column, std::string* text) {
  if (row < 0 || row >= kSlotCount)
    return false;
  CDriveTest& slot = m_Slots[static_cast<std::size_t>(row)];
  bool busy = m_bBusy.load() != 0;
  bool running = slot.m_bRunning.load() != 0;
  switch (column) {
    case 0:
      *text = Format("%c", slot.m_cLetter);
      break;
    case 1:
      *text = busy ? "" : slot.m_strName;
      break;
    case 2:
      *text = Megabytes(slot.m_Drive.GetSize());
      break;
    case 3:
      // The order decides: a rebuild hides everything else, a running subtest comes before a stop
      // request, and the medium's size counts only for an idle drive.
      if (busy) {
        *text = "Initializing";
      } else if (running) {
        int subtest = slot.m_iCurrentSubtest.load();
        *text = subtest >= 0 && subtest < kSubtestCount ? kSubtestNames[subtest] : "Running";
      } else if (slot.m_bStopRequest.load()) {
        *text = "Stop";
      } else if (slot.m_Drive.GetSize() >= kMinimumMedium) {
        *text = "Ready";
      } else {
        std::uint64_t size = slot.m_Drive.GetSize();
        *text = size == 0                ? "No medium present"
                : size >= kMinimumMedium ? "Not ready"
                                         : "medium too small";
      }
      break;
    case 4:
      *text = running ? Format("%.2f MByte/s", slot.m_dTransferRate.load() / 1024.0) : "";
      break;
    case 5:
      if (running) {
        DWORD progress = slot.m_dwProgress.load();
        *text = Format("%d%%", static_cast<int>(progress));
        // Drawing this cell is also what passes the progress on to the drive's run record.
        slot.PublishProgress(static_cast<LONG>(progress));
      } else {
        *text = " ";
      }
      break;
    case 6:
      *text = running ? Format("%d", static_cast<int>(slot.m_dwCycle.load())) : " ";
      break;
    case 7:
      *text = Format("%d", static_cast<int>(slot.m_dwErrors.load()));
      break;
    // The rate is in KByte/s: 1500 shows as "10 x" here and as "1.46 MByte/s" in column 4.
    case 8:
      *text = running ? Format("%.0f x", slot.m_dTransferRate.load() / 150.0) : "";
      break;
    default:
      text->clear();
      break;
  }
  return true;
}

bool CDriveList::WriteReport(const std::string& path, const std::string& title,
                             std::string* error) {
  std::string html = Format(kReportHead, title.c_str());
  html += Format("<H1>%s</H1>\n", title.c_str());
  html += LocalTime("Time: %Y-%m-%d %H:%M:%S<br>\n");
  if (m_SelectionInUse) {
    bool first = true;
    for (int i = 0; i < kSubtestCount; ++i) {
      if (!IsSelected(*m_SelectionInUse, i))
        continue;
      // The first selected subtest brings the label, later ones a comma: selecting the first and
      // third gives "Tests: Read Performance, Butterfly".
      html += Format(first ? "Tests: %s" : ", %s", kSubtestNames[i]);
      first = false;
    }
  }
  html += kReportTableHead;
  for (CDriveTest& slot : m_Slots) {
    if (!slot.m_bStarted.load())
      continue;
    std::string cycles = Format("%d", static_cast<int>(slot.m_dwCycle.load()));
    std::string errors = Format("%d", static_cast<int>(slot.m_dwErrors.load()));
    html += Format(kReportRow, slot.m_cLetter, slot.m_strName.c_str(), cycles.c_str(),
                   errors.c_str(), Megabytes(slot.m_Drive.GetSize()).c_str(),
                   slot.m_strVolumeName.c_str(), slot.m_strVolumeSerial.c_str());
  }
  html += "</Table>\n";
  html += "</BODY>\n</HTML>\n";

  std::string bytes = WithCrLf(html);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  bool written =
      file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Saved at once, because fclose may change errno.
  int err = errno;
  // Buffered data may reach the disk only on closing, so a failing fclose also makes the report
  // unwritten. Its error is taken only if the write had succeeded; otherwise the first error
  // stands.
  if (file != nullptr && std::fclose(file) != 0 && written) {
    written = false;
    err = errno;
  }
  if (written)
    return true;
  std::string message = std::strerror(err);
  if (error)
    *error = message;
  m_Context.errors->WriteSystemError(platform::Win32ErrorFromErrno(err), kErrReport, message);
  return false;
}

}  // namespace rotavo
