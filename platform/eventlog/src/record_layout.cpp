// Records in the EVENTLOGRECORD layout that ReadEventLog delivers.
#include <cstring>

#include "platform/eventlog.h"

namespace platform::eventlog {
namespace {

// Flattens an EventRecord into one block: header, source, computer, SID, strings, data, padding
// and a closing copy of the length. LayoutOf works out the offsets for both PackedSize and Pack,
// so the size a caller reserves is the size written. Pack checks no bounds: out must have room for
// PackedSize(record) bytes.
constexpr std::size_t Align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

struct Layout {
  std::size_t source = sizeof(EVENTLOGRECORD);
  std::size_t computer = 0;
  std::size_t sid = 0;
  std::size_t strings = 0;
  std::size_t data = 0;
  std::size_t total = 0;
};

// With a 56-byte header, source "App" and computer "PC", the computer starts at 60 and the SID
// offset is 63 rounded up to 64. Without a SID, the string "hi" fills 64 to 66, and with no data
// the total is 68 + 4 = 72.
Layout LayoutOf(const EventRecord& record) {
  Layout layout;
  layout.computer = layout.source + record.source.size() + 1;
  layout.sid = Align4(layout.computer + record.computer.size() + 1);
  layout.strings = layout.sid + record.sid.size();
  std::size_t strings = 0;
  for (const std::string& text : record.strings)
    strings += text.size() + 1;
  layout.data = layout.strings + strings;
  // Padding to a DWORD boundary, then the closing copy of the length.
  layout.total = Align4(layout.data + record.data.size()) + sizeof(DWORD);
  return layout;
}

void PutText(BYTE* out, const std::string& text) {
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
}

}  // namespace

std::size_t PackedSize(const EventRecord& record) {
  return LayoutOf(record).total;
}

void Pack(const EventRecord& record, BYTE* out) {
  Layout layout = LayoutOf(record);
  // Clears the alignment gaps, which would otherwise keep old buffer contents.
  std::memset(out, 0, layout.total);
  EVENTLOGRECORD head{};
  head.Length = static_cast<DWORD>(layout.total);
  head.Reserved = kRecordSignature;
  head.RecordNumber = record.number;
  head.TimeGenerated = record.time_generated;
  head.TimeWritten = record.time_written;
  head.EventID = record.event_id;
  head.EventType = record.type;
  head.NumStrings = static_cast<WORD>(record.strings.size());
  head.EventCategory = record.category;
  head.StringOffset = static_cast<DWORD>(layout.strings);
  head.UserSidLength = static_cast<DWORD>(record.sid.size());
  head.UserSidOffset = static_cast<DWORD>(layout.sid);
  head.DataLength = static_cast<DWORD>(record.data.size());
  head.DataOffset = static_cast<DWORD>(layout.data);
  // Filled in a local and copied, so out needs no particular alignment.
  std::memcpy(out, &head, sizeof head);
  PutText(out + layout.source, record.source);
  PutText(out + layout.computer, record.computer);
  if (!record.sid.empty())
    std::memcpy(out + layout.sid, record.sid.data(), record.sid.size());
  std::size_t at = layout.strings;
  for (const std::string& text : record.strings) {
    PutText(out + at, text);
    at += text.size() + 1;
  }
  if (!record.data.empty())
    std::memcpy(out + layout.data, record.data.data(), record.data.size());
  // Lets a reader at the end of a record step back to its start.
  std::memcpy(out + layout.total - sizeof(DWORD), &head.Length, sizeof(DWORD));
}

}  // namespace platform::eventlog
