// The cards of the machine and their MAC addresses.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "cablor/CardTest.h"
#include "platform/error.h"
#include "platform/iphlpapi.h"

namespace CablorName {

MacAddress::MacAddress(const BYTE (&bytes)[6]) {
  std::memcpy(m_bytes.data(), bytes, 6);
}

// Six hexadecimal groups are needed: "00:1A:2B" converts three fields and yields a default-made
// address. Text after the sixth group is not looked at.
MacAddress MacAddress::FromString(const std::string& text) {
  unsigned short fields[6] = {};
  MacAddress mac;
  if (std::sscanf(text.c_str(), "%2hx:%2hx:%2hx:%2hx:%2hx:%2hx", &fields[0], &fields[1], &fields[2],
                  &fields[3], &fields[4], &fields[5]) != 6)
    return mac;
  for (int i = 0; i < 6; ++i)
    mac.m_bytes[static_cast<std::size_t>(i)] = static_cast<BYTE>(fields[i]);
  return mac.IsValid() ? mac : MacAddress();
}

// One byte other than 00 and FF is enough: 00:00:00:00:00:01 passes, while 00:FF:00:FF:00:FF fails
// like an address of zeros.
bool MacAddress::IsValid() const {
  for (BYTE b : m_bytes) {
    if (b != 0x00 && b != 0xFF)
      return true;
  }
  return false;
}

std::string MacAddress::ToString() const {
  // Six pairs, five colons and the terminator make 18.
  char text[18];
  std::snprintf(text, sizeof(text), "%02hX:%02hX:%02hX:%02hX:%02hX:%02hX",
                static_cast<unsigned short>(m_bytes[0]), static_cast<unsigned short>(m_bytes[1]),
                static_cast<unsigned short>(m_bytes[2]), static_cast<unsigned short>(m_bytes[3]),
                static_cast<unsigned short>(m_bytes[4]), static_cast<unsigned short>(m_bytes[5]));
  return text;
}

// An index outside 0 to 5 gets the same code as a null pointer, and *value stays untouched.
HRESULT MacAddress::GetByte(int index, BYTE* value) const {
  if (index < 0 || index > 5 || value == nullptr)
    return E_POINTER;
  *value = m_bytes[static_cast<std::size_t>(index)];
  return S_OK;
}

namespace {

void AppendAddresses(const IP_ADDR_STRING& first, std::vector<in_addr_t>& out) {
  for (const IP_ADDR_STRING* entry = &first; entry != nullptr; entry = entry->Next) {
    in_addr_t address = ::inet_addr(entry->IpAddress.String);
    if (address != 0 && address != INADDR_NONE)
      out.push_back(address);
  }
}

}  // namespace

DWORD AdapterList::Enumerate() {
  m_cards.clear();
  ULONG size = 648;
  std::vector<IP_ADAPTER_INFO> buffer(size / sizeof(IP_ADAPTER_INFO) + 1);
  // Tells the call the real room, which the rounding up by one record made larger than the bytes
  // asked for.
  size = static_cast<ULONG>(buffer.size() * sizeof(IP_ADAPTER_INFO));
  m_dwResult = GetAdaptersInfo(buffer.data(), &size);
  // The list can grow between two calls: ask again as long as it does.
  while (m_dwResult == ERROR_BUFFER_OVERFLOW) {
    buffer.assign(size / sizeof(IP_ADAPTER_INFO) + 1, IP_ADAPTER_INFO{});
    size = static_cast<ULONG>(buffer.size() * sizeof(IP_ADAPTER_INFO));
    m_dwResult = GetAdaptersInfo(buffer.data(), &size);
  }
  if (m_dwResult != ERROR_SUCCESS)
    return m_dwResult;
  for (const IP_ADAPTER_INFO* adapter = buffer.data(); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->Type != MIB_IF_TYPE_ETHERNET && adapter->Type != IF_TYPE_IEEE80211)
      continue;
    AdapterRecord card;
    card.description = adapter->Description;
    // Through its text, so that a short or invalid address becomes all zero.
    char text[18] = {};
    BYTE bytes[6] = {};
    // A shorter hardware address leaves zeros in the tail; a longer one is cut to six bytes so
    // that it cannot overrun the array.
    std::memcpy(bytes, adapter->Address, std::min<UINT>(adapter->AddressLength, 6));
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    card.mac = MacAddress::FromString(text);
    AppendAddresses(adapter->IpAddressList, card.addresses);
    AppendAddresses(adapter->GatewayList, card.gateways);
    m_cards.push_back(std::move(card));
  }
  return m_dwResult;
}

// With both flags false nothing is removed. Callers number the cards by position in the list, so
// the numbers count the cards that remain here.
void AdapterList::Filter(bool only_with_address, bool only_with_gateway) {
  std::erase_if(m_cards, [&](const AdapterRecord& card) {
    return (only_with_address && card.addresses.empty()) ||
           (only_with_gateway && card.gateways.empty());
  });
}

}  // namespace CablorName
