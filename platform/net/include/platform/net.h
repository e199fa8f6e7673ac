// The machine's network interfaces and ICMP echo: the small interface under the IP Helper
// shapes. Interfaces come from getifaddrs (link and IPv4 addresses), their kind from sysfs and
// their gateways from the routing table over rtnetlink, all in the caller's network namespace.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/types.h"

namespace platform::net {

// The interface types of the IP Helper: what a card is counted as.
inline constexpr DWORD kTypeOther = 1;
inline constexpr DWORD kTypeEthernet = 6;
inline constexpr DWORD kTypePpp = 23;
inline constexpr DWORD kTypeLoopback = 24;
inline constexpr DWORD kTypeWireless = 71;
inline constexpr DWORD kTypeTunnel = 131;

struct Interface {
  unsigned index = 0;
  std::string name;
  std::vector<BYTE> hardware_address;
  // One of the types above. Interfaces without a device behind them (bridges, veth, tun,
  // loopback) are never Ethernet or wireless.
  DWORD type = kTypeOther;
  bool up = false;
  // IPv4, network byte order, in the order the kernel lists them.
  std::vector<in_addr_t> addresses;
  std::vector<in_addr_t> masks;
  std::vector<in_addr_t> gateways;
};

// The sysfs tree the interface kinds are read from: WENDREL_SYSFS_ROOT, else /sys.
std::filesystem::path SysfsRoot();

// The interface type of `name` as sysfs shows it.
DWORD InterfaceType(const std::string& name);

// The interfaces in index order, loopback included. 0, or the Win32 error of the failing
// query.
DWORD ListInterfaces(std::vector<Interface>& interfaces);

// The IPv4 gateways of the main routing table per interface index, in table order.
DWORD ListGateways(std::vector<std::pair<unsigned, in_addr_t>>& gateways);

// Status codes of an echo request, as the IP Helper numbers them.
inline constexpr DWORD kIpSuccess = 0;
inline constexpr DWORD kIpBufTooSmall = 11001;
inline constexpr DWORD kIpDestNetUnreachable = 11002;
inline constexpr DWORD kIpDestHostUnreachable = 11003;
inline constexpr DWORD kIpDestProtUnreachable = 11004;
inline constexpr DWORD kIpDestPortUnreachable = 11005;
inline constexpr DWORD kIpNoResources = 11006;
inline constexpr DWORD kIpBadOption = 11007;
inline constexpr DWORD kIpHwError = 11008;
inline constexpr DWORD kIpPacketTooBig = 11009;
inline constexpr DWORD kIpReqTimedOut = 11010;
inline constexpr DWORD kIpBadReq = 11011;
inline constexpr DWORD kIpBadRoute = 11012;
inline constexpr DWORD kIpTtlExpiredTransit = 11013;
inline constexpr DWORD kIpTtlExpiredReassem = 11014;
inline constexpr DWORD kIpParamProblem = 11015;
inline constexpr DWORD kIpSourceQuench = 11016;
inline constexpr DWORD kIpGeneralFailure = 11050;

struct EchoOptions {
  BYTE ttl = 128;
  BYTE tos = 0;
  bool dont_fragment = false;
};

struct EchoReply {
  DWORD status = kIpGeneralFailure;
  // Milliseconds; meaningful only with kIpSuccess.
  DWORD round_trip_ms = 0;
  in_addr_t from = 0;
  std::size_t data_size = 0;
};

// The status an ICMP error message (type, code) stands for.
DWORD StatusOfIcmpError(int type, int code);
// The status a local send error (errno) stands for.
DWORD StatusOfErrno(int error);

// One ICMP socket: an unprivileged ping socket where the system allows it, else a raw socket
// (CAP_NET_RAW). Replies are matched by identifier and sequence number; ICMP errors about our
// requests come through the socket's error queue.
class EchoSocket {
 public:
  // Null with the last error set when neither kind of socket can be had.
  static std::unique_ptr<EchoSocket> Open();

  EchoReply Send(in_addr_t address, const void* data, std::size_t size, const EchoOptions& options,
                 DWORD timeout_ms);
  bool raw() const { return raw_; }

 private:
  EchoSocket(OwnedFd fd, bool raw, std::uint16_t id) : fd_(std::move(fd)), raw_(raw), id_(id) {}
  bool Matches(const BYTE* icmp, std::size_t size, std::uint16_t sequence) const;

  OwnedFd fd_;
  bool raw_;
  std::uint16_t id_;
  std::uint16_t sequence_ = 0;
};

}  // namespace platform::net
