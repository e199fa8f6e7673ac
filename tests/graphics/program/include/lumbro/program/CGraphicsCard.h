// The graphics cards of the machine as root\cimv2's Win32_VideoController describes them, and
// the card part of "Lumbro.log".
#pragma once

#include <array>
#include <memory>
#include <string>

#include "cclib/CCWMIAccess.h"
#include "platform/types.h"

namespace lumbro::program {

class CGraphicsCard {
 public:
  CGraphicsCard() = default;
  virtual ~CGraphicsCard() = default;

  // Reads the properties of the access object's current instance, each only while
  // `read_status` is 0 and the value is not null.
  void ReadWMIProperties(CCWMIAccess* access, HRESULT read_status);
  // Reads DeviceID of the current instance; the read's result.
  HRESULT ReadDeviceID(CCWMIAccess* access);

  // A property value as text.
  static std::wstring FormatVariant(const VARIANT& value);

  std::string DeviceID;
  LONGLONG AdapterRAM = -1;  // bytes
  std::string PNPDeviceID;
  std::string Description;
  std::string DriverVersion;
  std::string InstalledDisplayDrivers;

 private:
  bool ReadText(const char* name, std::size_t width, std::string& target);
  CCWMIAccess* m_pAccess = nullptr;
  HRESULT m_hrReadStatus = S_OK;
};

class CGraphicsCardFactory {
 public:
  static constexpr DWORD kMaxCards = 6;

  // Reads the cards (WMIReadInformation).
  CGraphicsCardFactory();
  virtual ~CGraphicsCardFactory() = default;

  void WMIReadInformation();
  DWORD Count() const { return m_dwCount; }
  const CGraphicsCard* Card(DWORD index) const {
    return index < m_dwCount ? m_Cards[index].get() : nullptr;
  }
  // The first card whose PNPDeviceID holds the display's device id; -1 when none does.
  int CardOfDisplay(const std::string& display_device_id) const;

  // Appends the card's section to "Lumbro.log" in `folder` (a card index of 0 first writes the
  // heading); nothing when the file cannot be opened or there is no such card.
  void WriteCardDetailsToComLog(const std::string& folder, DWORD card_index,
                                const std::string& adapter_name, const std::string& display_name,
                                const std::string& display_device_id) const;

 private:
  DWORD m_dwCount = 0;
  std::array<std::unique_ptr<CGraphicsCard>, kMaxCards> m_Cards;
};

}  // namespace lumbro::program
