// The IP Helper entry points the system's code calls: the adapter list and ICMP echo, over
// platform/net.
#pragma once

#include "platform/net.h"
#include "platform/types.h"

inline constexpr DWORD MAX_ADAPTER_NAME_LENGTH = 256;
inline constexpr DWORD MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
inline constexpr DWORD MAX_ADAPTER_ADDRESS_LENGTH = 8;

inline constexpr UINT MIB_IF_TYPE_OTHER = platform::net::kTypeOther;
inline constexpr UINT MIB_IF_TYPE_ETHERNET = platform::net::kTypeEthernet;
inline constexpr UINT MIB_IF_TYPE_PPP = platform::net::kTypePpp;
inline constexpr UINT MIB_IF_TYPE_LOOPBACK = platform::net::kTypeLoopback;
inline constexpr UINT IF_TYPE_IEEE80211 = platform::net::kTypeWireless;
inline constexpr UINT IF_TYPE_TUNNEL = platform::net::kTypeTunnel;

struct IP_ADDRESS_STRING {
  char String[16];
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
};

// The adapter record as far as the system reads it; the DHCP and WINS parts are left out.
struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  IP_ADDR_STRING* CurrentIpAddress;
  // An adapter without addresses or gateways has one entry "0.0.0.0" here.
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
};
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO*;

// The adapters other than loopback, linked in index order inside the caller's buffer.
// ERROR_BUFFER_OVERFLOW with the size needed when *size is too small, ERROR_NO_DATA when there is
// no adapter, ERROR_INVALID_PARAMETER for a null size.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size);

struct IP_OPTION_INFORMATION {
  UCHAR Ttl;
  UCHAR Tos;
  UCHAR Flags;
  UCHAR OptionsSize;
  UCHAR* OptionsData;
};
using PIP_OPTION_INFORMATION = IP_OPTION_INFORMATION*;
// Flags of IP_OPTION_INFORMATION.
inline constexpr UCHAR IP_FLAG_DF = 0x2;

using IPAddr = ULONG;

struct ICMP_ECHO_REPLY {
  IPAddr Address;
  ULONG Status;
  ULONG RoundTripTime;
  USHORT DataSize;
  USHORT Reserved;
  PVOID Data;
  IP_OPTION_INFORMATION Options;
};
using PICMP_ECHO_REPLY = ICMP_ECHO_REPLY*;

// An echo handle; INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE IcmpCreateFile();
BOOL IcmpCloseHandle(HANDLE handle);
// Sends one echo request and waits up to `timeout` ms for its answer. The number of replies in
// the buffer (0 or 1); with 0 the last error holds the status and, when the buffer can hold a
// reply, so does its Status.
DWORD IcmpSendEcho(HANDLE handle, IPAddr destination, LPVOID request_data, WORD request_size,
                   PIP_OPTION_INFORMATION options, LPVOID reply_buffer, DWORD reply_size,
                   DWORD timeout);
