// Interfaces from getifaddrs, their kind from sysfs, gateways from rtnetlink.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
// After the C library's interface headers, whose declarations these repeat.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "platform/error.h"
#include "platform/net.h"

namespace platform::net {

namespace {

namespace fs = std::filesystem;

// Builds the interface list by merging several system sources under the interface index.
// ListInterfaces walks the address entries, asks InterfaceType for the kind when an index first
// turns up, then attaches the pairs ListGateways collects from a route dump, which ReadRoute
// decodes one message at a time. Failures come back as Win32 codes made from errno, so LastErrno
// must run before another call can overwrite errno. Nothing is cached between calls.
DWORD LastErrno() {
  return Win32ErrorFromErrno(errno);
}

// Frees the list of getifaddrs.
struct IfaddrsList {
  ifaddrs* head = nullptr;
  ~IfaddrsList() {
    if (head != nullptr)
      ::freeifaddrs(head);
  }
};

// The gateways of one rtnetlink route message, with the interface they go out of.
void ReadRoute(const nlmsghdr* header, std::vector<std::pair<unsigned, in_addr_t>>& out) {
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
  // A dump carries routes of every table and kind, local and broadcast ones too. Unicast routes of
  // the main table pass, not just the default route, so a gateway to a single subnet is collected
  // as well.
  if (route->rtm_family != AF_INET || route->rtm_table != RT_TABLE_MAIN ||
      route->rtm_type != RTN_UNICAST)
    return;
  // Bytes of attributes after the rtmsg; RTA_NEXT lowers this count itself as the loop advances.
  int length = static_cast<int>(RTM_PAYLOAD(header));
  unsigned oif = 0;
  in_addr_t gateway = 0;
  bool has_gateway = false;
  for (const rtattr* attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    if (attr->rta_type == RTA_OIF && RTA_PAYLOAD(attr) >= sizeof(int)) {
      std::memcpy(&oif, RTA_DATA(attr), sizeof(int));
    } else if (attr->rta_type == RTA_GATEWAY && RTA_PAYLOAD(attr) >= sizeof(in_addr_t)) {
      std::memcpy(&gateway, RTA_DATA(attr), sizeof(in_addr_t));
      has_gateway = true;
    } else if (attr->rta_type == RTA_MULTIPATH) {
      int left = static_cast<int>(RTA_PAYLOAD(attr));
      // A multipath route keeps its gateways inside the hops, each hop with its own interface
      // index, so these pairs go out directly instead of through oif and gateway.
      const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attr));
      while (RTNH_OK(hop, left)) {
        // What remains of the hop after its fixed part is attributes. With rtnh_len 16 and an
        // 8-byte rtnexthop, 8 bytes are left: one gateway attribute of 4 header and 4 address
        // bytes.
        int hop_length = hop->rtnh_len - static_cast<int>(sizeof(rtnexthop));
        for (const rtattr* inner = RTNH_DATA(hop); RTA_OK(inner, hop_length);
             inner = RTA_NEXT(inner, hop_length)) {
          if (inner->rta_type == RTA_GATEWAY && RTA_PAYLOAD(inner) >= sizeof(in_addr_t)) {
            in_addr_t hop_gateway = 0;
            std::memcpy(&hop_gateway, RTA_DATA(inner), sizeof(in_addr_t));
            out.emplace_back(static_cast<unsigned>(hop->rtnh_ifindex), hop_gateway);
          }
        }
        // Unlike RTA_NEXT, RTNH_NEXT leaves the count alone, so it is lowered here, and before hop
        // moves on because the length is read from the current hop.
        left -= RTNH_ALIGN(hop->rtnh_len);
        hop = RTNH_NEXT(hop);
      }
    }
  }
  // Checked after the loop because the two attributes may come in either order. A directly
  // connected route has no gateway and adds nothing.
  if (has_gateway && oif != 0)
    out.emplace_back(oif, gateway);
}

}  // namespace

fs::path SysfsRoot() {
  const char* root = std::getenv("WENDREL_SYSFS_ROOT");
  // A variable that is set but empty counts as unset.
  return root != nullptr && *root != '\0' ? fs::path(root) : fs::path("/sys");
}

DWORD InterfaceType(const std::string& name) {
  // The name becomes one path component below; a slash or a dot name would lead out of the
  // interface's own folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return kTypeOther;
  const fs::path folder = SysfsRoot() / "class" / "net" / name;
  // Stays -1 when the type file can't be opened; no case matches that, so the result is
  // kTypeOther.
  int arp_type = -1;
  std::ifstream(folder / "type") >> arp_type;
  // With an error code, exists reports a failed lookup as false instead of throwing.
  std::error_code ec;
  // Only an interface with a device behind it is a card; bridges, veth pairs, tun devices and
  // the loopback live under the virtual devices and have none.
  const bool device = fs::exists(folder / "device", ec);
  switch (arp_type) {
    case ARPHRD_ETHER:
      if (!device)
        return kTypeOther;
      // Wireless cards show the same ARP type as wired ones, so either of these sysfs entries
      // tells them apart.
      return fs::exists(folder / "wireless", ec) || fs::exists(folder / "phy80211", ec)
                 ? kTypeWireless
                 : kTypeEthernet;
    case ARPHRD_LOOPBACK:
      return kTypeLoopback;
    case ARPHRD_PPP:
      return kTypePpp;
    // These need no device entry, so a tun interface counts as a tunnel although it is virtual.
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return kTypeTunnel;
    default:
      return kTypeOther;
  }
}

// Pairs are appended while the dump is read, so after an error the vector may hold part of the
// table. The same pair can occur more than once; ListInterfaces drops the repeats.
DWORD ListGateways(std::vector<std::pair<unsigned, in_addr_t>>& gateways) {
  gateways.clear();
  OwnedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid())
    return LastErrno();
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  // The dump flag asks for the whole table instead of a single route, which is why the answer can
  // span several messages and reads.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return LastErrno();
  // The kernel answers a dump within its own call; a socket time-out bounds a lost answer.
  timeval bound{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  std::vector<char> buffer(32768);
  for (;;) {
    ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return LastErrno();
    }
    // One read can hold several messages, and the dump ends only at NLMSG_DONE, so the outer loop
    // keeps reading until that or an error arrives.
    int left = static_cast<int>(got);
    // The netlink macros compare the unsigned message length with the int that is left.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE)
        return ERROR_SUCCESS;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The kernel sends the errno negated: -EPERM arrives here and is turned back to EPERM
        // before the mapping. Zero is a plain acknowledgement.
        return error->error == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(-error->error);
      }
      if (header->nlmsg_type == RTM_NEWROUTE)
        ReadRoute(header, gateways);
    }
#pragma GCC diagnostic pop
  }
}

// The output is filled only at the end, so a failure, including one in the gateway query, leaves
// it empty.
DWORD ListInterfaces(std::vector<Interface>& interfaces) {
  interfaces.clear();
  IfaddrsList list;
  if (::getifaddrs(&list.head) != 0)
    return LastErrno();
  // getifaddrs gives one entry per address, so an interface can appear several times. The map
  // gathers them under one index and also yields the ascending order promised to callers.
  std::map<unsigned, Interface> by_index;
  for (ifaddrs* entry = list.head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr)
      continue;
    unsigned index = ::if_nametoindex(entry->ifa_name);
    // Zero means no interface has that name, for instance because it vanished after the list was
    // taken.
    if (index == 0)
      continue;
    Interface& item = by_index[index];
    // Real indexes start at 1, so 0 marks a record the map has just created; name and type are
    // thus read once per interface.
    if (item.index == 0) {
      item.index = index;
      item.name = entry->ifa_name;
      item.type = InterfaceType(item.name);
    }
    item.up = (entry->ifa_flags & IFF_UP) != 0;
    // An entry without an address still counts: the interface is already in the map with its name,
    // type and state.
    if (entry->ifa_addr == nullptr)
      continue;
    if (entry->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // Bounds the copy by the field's own size, whatever length the entry states.
      std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof(link->sll_addr));
      item.hardware_address.assign(link->sll_addr, link->sll_addr + length);
    } else if (entry->ifa_addr->sa_family == AF_INET) {
      item.addresses.push_back(
          reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
      // Pushed for every address, with 0 for a missing mask, so that masks[i] belongs to
      // addresses[i].
      item.masks.push_back(
          entry->ifa_netmask != nullptr
              ? reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr
              : 0);
    }
  }
  std::vector<std::pair<unsigned, in_addr_t>> gateways;
  if (DWORD result = ListGateways(gateways); result != ERROR_SUCCESS)
    return result;
  for (const auto& [index, gateway] : gateways) {
    auto found = by_index.find(index);
    // The routes are read after the interfaces, so an index may be unknown here; its gateway is
    // dropped.
    if (found == by_index.end())
      continue;
    std::vector<in_addr_t>& list_of = found->second.gateways;
    // Two routes through the same gateway, say a default and a subnet route, list it once, at its
    // first place in table order.
    if (std::find(list_of.begin(), list_of.end(), gateway) == list_of.end())
      list_of.push_back(gateway);
  }
  for (auto& [index, item] : by_index)
    interfaces.push_back(std::move(item));
  return ERROR_SUCCESS;
}

}  // namespace platform::net
