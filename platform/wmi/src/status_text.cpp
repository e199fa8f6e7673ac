// Short descriptions of the WMI status codes that clients meet, in the words WMI tools use.
#include "platform/wmi/status_text.h"

#include <optional>
#include <string_view>

#include "platform/message.h"

namespace platform::wmi {
namespace {

// Turns an HRESULT into one short line of text for display. StatusText looks first in a fixed
// table of WMI codes, then asks the platform's own message source, and falls back to a fixed
// phrase when neither knows the code. The table comes first, so its wording wins where both have a
// text. Nothing here keeps state between calls.
struct StatusEntry {
  unsigned code;
  const char* text;
};

// Searched from front to back and the first match wins, so the order matters only if a code were
// listed twice.
constexpr StatusEntry kStatusTexts[] = {
    {0x80041001u, "Generic failure"},
    {0x80041002u, "Not found"},
    {0x80041003u, "Access denied"},
    {0x80041004u, "Provider failure"},
    {0x80041005u, "Type mismatch"},
    {0x80041006u, "Out of memory"},
    {0x80041007u, "Invalid context"},
    {0x80041008u, "Invalid parameter"},
    {0x80041009u, "Not available"},
    {0x8004100Au, "Critical error"},
    {0x8004100Cu, "Not supported"},
    {0x8004100Du, "Invalid superclass"},
    {0x8004100Eu, "Invalid namespace"},
    {0x8004100Fu, "Invalid object"},
    {0x80041010u, "Invalid class"},
    {0x80041011u, "Provider not found"},
    {0x80041012u, "Invalid provider registration"},
    {0x80041013u, "Provider load failure"},
    {0x80041014u, "Initialization failure"},
    {0x80041015u, "Transport failure"},
    {0x80041016u, "Invalid operation"},
    {0x80041017u, "Invalid query"},
    {0x80041018u, "Invalid query type"},
    {0x80041019u, "Already exists"},
    {0x8004101Du, "Unexpected error"},
    {0x8004101Eu, "Illegal operation"},
    {0x8004101Fu, "Cannot be key"},
    {0x80041021u, "Invalid syntax"},
    {0x80041023u, "Read only"},
    {0x80041024u, "Provider not capable"},
    {0x80041025u, "Class has children"},
    {0x80041026u, "Class has instances"},
    {0x80041028u, "Illegal null"},
    {0x8004102Bu, "Value out of range"},
    {0x8004102Eu, "Invalid method"},
    {0x8004102Fu, "Invalid method parameter(s)"},
    {0x80041031u, "Invalid property"},
    {0x80041032u, "Call cancelled"},
    {0x80041033u, "Shutting down"},
    {0x8004103Au, "Invalid object path"},
    {0x8004103Bu, "Out of disk space"},
    {0x80041044u, "Too much data"},
    {0x80041069u, "Timed out"},
};

}  // namespace

std::string StatusText(HRESULT hr) {
  // HRESULT is signed and the table unsigned: 0x80041002 arrives as -2147217406 and matches only
  // after this cast.
  const auto code = static_cast<unsigned>(hr);
  for (const StatusEntry& entry : kStatusTexts) {
    if (entry.code == code)
      return entry.text;
  }
  if (std::optional<std::string_view> text = SystemMessage(code)) {
    std::string line(*text);
    // System messages may end in a full stop and a line break, while the table's texts have
    // neither. "Denied.\r\n" loses its last three characters and becomes "Denied"; the empty check
    // ends the loop on a text made only of such characters.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == '.'))
      line.pop_back();
    return line;
  }
  return "Unknown error";
}

}  // namespace platform::wmi
