// The cards from Win32_VideoController.
#include "lumbro/program/CGraphicsCard.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "cclib/CCStringConversion.h"
#include "lumbro/program/CCmdLineOptions.h"
#include "trace/CCVeskTrace.h"

namespace lumbro::program {

namespace {

constexpr const char* kCardStarLine =
    "******************************************************************";

// The result is built before the local conversion object is destroyed, so callers hold a string of
// their own.
std::string Narrow(const std::wstring& text) {
  if (text.empty())
    return {};
  CCStringConversion conversion(text.c_str());
  return conversion.Convert2A();
}

std::wstring Printf(const wchar_t* format, ...) {
  wchar_t text[256];
  va_list args;
  va_start(args, format);
  std::vswprintf(text, sizeof text / sizeof text[0], format, args);
  va_end(args);
  return text;
}

}  // namespace

std::wstring CGraphicsCard::FormatVariant(const VARIANT& v) {
  // Tested before the switch because the array flag is combined with the element type. An array of
  // VT_I4 would match no case and come out as "<conversion error>" instead of empty text.
  if ((v.vt & VT_ARRAY) != 0)
    return {};
  switch (v.vt) {
    case VT_NULL:
      return L"<null>";
    case VT_I2:
      // The cast to USHORT stops sign extension: -1 prints as "-1 (0xFFFF)", not with eight
      // digits.
      return Printf(L"%d (0x%X)", v.iVal, static_cast<unsigned>(static_cast<USHORT>(v.iVal)));
    case VT_I4:
      return Printf(L"%d (0x%X)", static_cast<int>(v.lVal), static_cast<unsigned>(v.lVal));
    case VT_R4:
      // At least ten characters wide, padded on the left: 1.5 becomes four blanks and "1.5000".
      return Printf(L"%10.4f", static_cast<double>(v.fltVal));
    case VT_R8:
      return Printf(L"%10.4f", v.dblVal);
    case VT_BSTR:
      return v.bstrVal != nullptr ? std::wstring(v.bstrVal) : std::wstring();
    case VT_BOOL:
      return v.boolVal ? L"TRUE" : L"FALSE";
    case VT_UI1:
      // Codes below 32 are control characters and are printed as numbers only; 65 gives "'A' (65,
      // 0x41)".
      if (v.bVal < 32)
        return Printf(L"%d (0x%X)", v.bVal, v.bVal);
      return Printf(L"'%lc' (%d, 0x%X)", static_cast<wint_t>(v.bVal), v.bVal, v.bVal);
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return {};
    default:
      return L"<conversion error>";
  }
}

// Leaves DeviceID as it was when the read fails or the value is null. The returned result matters
// beyond this property, because the factory passes it on as the read status that gates all the
// others.
HRESULT CGraphicsCard::ReadDeviceID(CCWMIAccess* access) {
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = access->GetProperty("DeviceID", &value);
  if (SUCCEEDED(hr) && value.vt != VT_NULL)
    DeviceID = Narrow(FormatVariant(value)).substr(0, 55);
  // Reached after a failed read too, which VariantInit() makes valid by leaving an empty variant.
  VariantClear(&value);
  gg_trace.Trace(TRACE_LEVEL_VERBOSE, "CGraphicsCardFactory::WMIReadInformation", "Internal",
                 "Graphics card. DeviceID", "%s", DeviceID.c_str());
  return hr;
}

// Returns true only when target was written; otherwise target keeps its old content. The status
// must be exactly S_OK, so other success codes also block the read.
bool CGraphicsCard::ReadText(const char* name, std::size_t width, std::string& target) {
  if (m_hrReadStatus != S_OK || m_pAccess == nullptr)
    return false;
  VARIANT value;
  VariantInit(&value);
  bool read = false;
  if (SUCCEEDED(m_pAccess->GetProperty(name, &value)) && value.vt != VT_NULL) {
    // AdapterRAM is an unsigned 32-bit property: read as its number, not as a signed one.
    if (value.vt == VT_I4 && std::string(name) == "AdapterRAM")
      target = std::to_string(static_cast<ULONG>(value.lVal));
    else
      target = Narrow(FormatVariant(value)).substr(0, width);
    read = true;
  }
  VariantClear(&value);
  return read;
}

void CGraphicsCard::ReadWMIProperties(CCWMIAccess* access, HRESULT read_status) {
  m_pAccess = access;
  m_hrReadStatus = read_status;
  std::string ram;
  // Without a value AdapterRAM keeps its initial -1, which tells "unknown" from a real 0.
  if (ReadText("AdapterRAM", 64, ram))
    AdapterRAM = std::atoll(ram.c_str());
  ReadText("Description", 39, Description);
  ReadText("PNPDeviceID", 49, PNPDeviceID);
  ReadText("DriverVersion", 49, DriverVersion);
  ReadText("InstalledDisplayDrivers", 59, InstalledDisplayDrivers);
  // The access object belongs to the caller and is gone once the factory has read its cards, while
  // the cards live on; no pointer to it may stay behind.
  m_pAccess = nullptr;
}

CGraphicsCardFactory::CGraphicsCardFactory() {
  WMIReadInformation();
}

// Leaves the count at 0 when the connection or the query fails. Lowering the count is enough to
// hide cards of an earlier read, since Card() checks the index against it.
void CGraphicsCardFactory::WMIReadInformation() {
  m_dwCount = 0;
  auto access = std::make_unique<CCWMIAccess>();
  if (FAILED(access->ConnectToNamespace("root\\cimv2", -1, nullptr)))
    return;
  if (access->GetClassInstances("Win32_VideoController") != S_OK)
    return;
  do {
    // Checked before a card is made, so the index stays below the array's size of six and further
    // controllers are ignored.
    if (m_dwCount >= kMaxCards)
      break;
    auto card = std::make_unique<CGraphicsCard>();
    const HRESULT read = card->ReadDeviceID(access.get());
    // A card whose DeviceID could not be read is still stored and counted; its other fields then
    // keep their defaults.
    card->ReadWMIProperties(access.get(), read);
    m_Cards[m_dwCount++] = std::move(card);
  } while (access->GetNextWMIInstanceInEnumerator() == S_OK);
}

// A case-sensitive substring search, since the card's id may carry more text than the display's.
// PNPDeviceID holds at most 49 characters, so a longer display id can never match.
int CGraphicsCardFactory::CardOfDisplay(const std::string& display_device_id) const {
  for (DWORD i = 0; i < m_dwCount; ++i) {
    if (m_Cards[i]->PNPDeviceID.find(display_device_id) != std::string::npos)
      return static_cast<int>(i);
  }
  return -1;
}

void CGraphicsCardFactory::WriteCardDetailsToComLog(const std::string& folder, DWORD card_index,
                                                    const std::string& adapter_name,
                                                    const std::string& display_name,
                                                    const std::string& display_device_id) const {
  const CGraphicsCard* card = Card(card_index);
  if (card == nullptr)
    return;
  // Appends, so the command-line section and earlier cards stay in the log.
  std::FILE* file = std::fopen(ComLogPath(folder).c_str(), "a");
  if (file == nullptr)
    return;
  if (card_index == 0)
    std::fprintf(file, "%s\n\tGraphics Card Information\n%s\n", kCardStarLine, kCardStarLine);
  std::fprintf(file, "%s\n\tGraphics Card Properties:    Display: %s\n%s\n", kCardStarLine,
               display_name.c_str(), kCardStarLine);
  std::fprintf(file, "\tCards Name: %s\n", adapter_name.c_str());
  // Integer division drops the remainder: 3221225472 bytes print as 3072 MB, and the unknown value
  // -1 prints as 0.
  std::fprintf(file, "\tAdapter RAM: %lld MB\n",
               static_cast<long long>(card->AdapterRAM / 1024 / 1024));
  std::fprintf(file, "\tDeviceID: %s\n", display_device_id.c_str());
  std::fprintf(file, "\tInstalled Display Drivers: %s\n", card->InstalledDisplayDrivers.c_str());
  std::fprintf(file, "\tDriver Version: %s\n\n", card->DriverVersion.c_str());
  std::fclose(file);
}

}  // namespace lumbro::program
