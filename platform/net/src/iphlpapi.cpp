// The IP Helper shapes over platform/net: adapter records in the caller's buffer, echo handles
// in the handle table.
#include "platform/iphlpapi.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/error.h"
#include "platform/handle.h"

namespace {

using platform::net::EchoSocket;
using platform::net::Interface;

// Translates between the IP Helper's C records and the platform::net types. GetAdaptersInfo takes
// a fresh interface list, computes the exact size and lays out records first, extra address
// entries behind them, with FillList drawing on that tail. The echo calls share an EchoHandle in
// the handle table: IcmpCreateFile puts it there, IcmpSendEcho looks it up and runs one request
// through it, IcmpCloseHandle closes the handle. Adapter errors are returned directly, while echo
// errors go through the last error.
void FormatAddress(in_addr_t address, IP_ADDRESS_STRING& out) {
  in_addr value{address};
  if (::inet_ntop(AF_INET, &value, out.String, sizeof(out.String)) == nullptr)
    std::snprintf(out.String, sizeof(out.String), "0.0.0.0");
}

// Fills `first` and links further entries taken from `spare`.
void FillList(const std::vector<in_addr_t>& addresses, const std::vector<in_addr_t>* masks,
              IP_ADDR_STRING& first, IP_ADDR_STRING*& spare) {
  // Clears Next as well, so a list of one entry ends here.
  std::memset(&first, 0, sizeof(first));
  FormatAddress(addresses.empty() ? 0 : addresses[0], first.IpAddress);
  FormatAddress(masks != nullptr && !masks->empty() ? (*masks)[0] : 0, first.IpMask);
  IP_ADDR_STRING* last = &first;
  for (std::size_t i = 1; i < addresses.size(); ++i) {
    // Taking an entry moves the caller's pointer, so the next list continues where this one
    // stopped. Nothing checks the bound here: the caller must have reserved
    // ExtraEntries(addresses) entries.
    IP_ADDR_STRING* entry = spare++;
    std::memset(entry, 0, sizeof(*entry));
    FormatAddress(addresses[i], entry->IpAddress);
    FormatAddress(masks != nullptr && i < masks->size() ? (*masks)[i] : 0, entry->IpMask);
    last->Next = entry;
    last = entry;
  }
}

// The first address sits inside the adapter record, so three addresses need two extra entries, and
// one or none needs none. This must agree with the loop in FillList.
std::size_t ExtraEntries(const std::vector<in_addr_t>& list) {
  return list.empty() ? 0 : list.size() - 1;
}

// The handle table's owner of one EchoSocket. Threads sharing a handle wait for each other in
// Send, up to the full time-out of the request ahead.
class EchoHandle : public platform::KernelObject {
 public:
  explicit EchoHandle(std::unique_ptr<EchoSocket> socket) : socket_(std::move(socket)) {}
  platform::net::EchoReply Send(in_addr_t address, const void* data, std::size_t size,
                                const platform::net::EchoOptions& options, DWORD timeout) {
    // One request at a time per handle: replies are matched by this socket's sequence.
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_->Send(address, data, size, options, timeout);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<EchoSocket> socket_;
};

}  // namespace

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size) {
  if (size == nullptr)
    return ERROR_INVALID_PARAMETER;
  std::vector<Interface> all;
  if (DWORD result = platform::net::ListInterfaces(all); result != ERROR_SUCCESS)
    return result;
  std::vector<Interface> adapters;
  for (Interface& item : all) {
    if (item.type != platform::net::kTypeLoopback)
      adapters.push_back(std::move(item));
  }
  // Tested before the size, so a machine with loopback alone gives ERROR_NO_DATA even to a call
  // that only asks for the size.
  if (adapters.empty())
    return ERROR_NO_DATA;
  std::size_t extra = 0;
  for (const Interface& item : adapters)
    extra += ExtraEntries(item.addresses) + ExtraEntries(item.gateways);
  // Two adapters, one with three addresses and no gateway, one with one address and two gateways,
  // need 2 records and 2 + 1 = 3 extra entries.
  const std::size_t needed =
      adapters.size() * sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING);
  // A null buffer works as a size query whatever *size holds. The list is read anew on each call,
  // so a size from an earlier call can be too small by the next one.
  if (info == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, needed);
  // The extra entries start right behind the last record and are used up in the order the adapters
  // are filled.
  auto* spare = reinterpret_cast<IP_ADDR_STRING*>(info + adapters.size());
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const Interface& item = adapters[i];
    IP_ADAPTER_INFO& out = info[i];
    out.Next = i + 1 < adapters.size() ? &info[i + 1] : nullptr;
    out.ComboIndex = item.index;
    // Both fields get the interface name; snprintf cuts a longer one and keeps the terminator.
    std::snprintf(out.AdapterName, sizeof(out.AdapterName), "%s", item.name.c_str());
    std::snprintf(out.Description, sizeof(out.Description), "%s", item.name.c_str());
    out.AddressLength = static_cast<UINT>(
        std::min<std::size_t>(item.hardware_address.size(), MAX_ADAPTER_ADDRESS_LENGTH));
    std::copy_n(item.hardware_address.begin(), out.AddressLength, out.Address);
    out.Index = item.index;
    out.Type = item.type;
    FillList(item.addresses, &item.masks, out.IpAddressList, spare);
    FillList(item.gateways, nullptr, out.GatewayList, spare);
    // Points into the record itself, so the caller's buffer must stay in place while the list is
    // used.
    out.CurrentIpAddress = item.addresses.empty() ? nullptr : &out.IpAddressList;
  }
  return ERROR_SUCCESS;
}

HANDLE IcmpCreateFile() {
  std::unique_ptr<EchoSocket> socket = EchoSocket::Open();
  if (!socket)
    return INVALID_HANDLE_VALUE;
  HANDLE handle = platform::InsertHandle(std::make_shared<EchoHandle>(std::move(socket)));
  // The table reports failure as null, but callers of this function test for INVALID_HANDLE_VALUE.
  return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

BOOL IcmpCloseHandle(HANDLE handle) {
  return CloseHandle(handle);
}

DWORD IcmpSendEcho(HANDLE handle, IPAddr destination, LPVOID request_data, WORD request_size,
                   PIP_OPTION_INFORMATION options, LPVOID reply_buffer, DWORD reply_size,
                   DWORD timeout) {
  // The shared pointer keeps the socket alive through the wait, even if another thread closes the
  // handle meanwhile.
  std::shared_ptr<EchoHandle> echo = platform::LookupHandleAs<EchoHandle>(handle);
  if (!echo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // The reply, the echoed data and the 8 bytes of an ICMP error must fit.
  if (reply_buffer == nullptr || reply_size < sizeof(ICMP_ECHO_REPLY) + request_size + 8) {
    // Returns before the buffer is touched, so here the status is found in the last error alone.
    SetLastError(platform::net::kIpBufTooSmall);
    return 0;
  }
  // Without options the defaults apply: TTL 128, TOS 0, fragmentation allowed.
  platform::net::EchoOptions echo_options;
  if (options != nullptr) {
    echo_options.ttl = options->Ttl;
    echo_options.tos = options->Tos;
    echo_options.dont_fragment = (options->Flags & IP_FLAG_DF) != 0;
  }
  platform::net::EchoReply result =
      echo->Send(destination, request_data, request_size, echo_options, timeout);
  auto* reply = static_cast<PICMP_ECHO_REPLY>(reply_buffer);
  std::memset(reply, 0, sizeof(*reply));
  // Set for failures too: after an ICMP error it is the host that reported it, such as a router on
  // the way, and after a time-out it is 0.
  reply->Address = result.from;
  reply->Status = result.status;
  if (result.status != platform::net::kIpSuccess) {
    SetLastError(result.status);
    return 0;
  }
  reply->RoundTripTime = result.round_trip_ms;
  // Capped at the request size, which the buffer check covered; the copy below relies on it.
  reply->DataSize = static_cast<USHORT>(std::min<std::size_t>(result.data_size, request_size));
  // The data lies directly behind the reply structure in the caller's buffer.
  reply->Data = reply + 1;
  // Send reports only how many bytes came back, so the content is taken from the request.
  if (request_data != nullptr)
    std::memcpy(reply->Data, request_data, reply->DataSize);
  reply->Options.Ttl = echo_options.ttl;
  reply->Options.Tos = echo_options.tos;
  return 1;
}
