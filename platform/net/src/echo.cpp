// ICMP echo over a ping socket or a raw socket, with the status codes of the IP Helper.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/error.h"
#include "platform/net.h"

namespace platform::net {

namespace {

using Clock = std::chrono::steady_clock;

std::uint16_t Checksum(const BYTE* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0)
    sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while ((sum >> 16) != 0)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The raw ICMP socket's filter (the kernel's ICMP_FILTER option): a set bit drops that type.
constexpr int kIcmpFilterOption = 1;
struct IcmpFilter {
  std::uint32_t data;
};

// Every raw socket sees every ICMP message of the machine: each gets an identifier of its own.
std::uint16_t NextIdentifier() {
  static std::atomic<std::uint16_t> counter{0};
  return static_cast<std::uint16_t>((::getpid() << 4) ^ counter.fetch_add(1));
}

}  // namespace

DWORD StatusOfIcmpError(int type, int code) {
  switch (type) {
    case ICMP_DEST_UNREACH:
      switch (code) {
        case ICMP_NET_UNREACH:
        case ICMP_NET_UNKNOWN:
        case ICMP_NET_ANO:
        case ICMP_NET_UNR_TOS:
          return kIpDestNetUnreachable;
        case ICMP_PROT_UNREACH:
          return kIpDestProtUnreachable;
        case ICMP_PORT_UNREACH:
          return kIpDestPortUnreachable;
        case ICMP_FRAG_NEEDED:
          return kIpPacketTooBig;
        case ICMP_SR_FAILED:
          return kIpBadRoute;
        default:
          return kIpDestHostUnreachable;
      }
    case ICMP_TIME_EXCEEDED:
      return code == ICMP_EXC_FRAGTIME ? kIpTtlExpiredReassem : kIpTtlExpiredTransit;
    case ICMP_PARAMETERPROB:
      return kIpParamProblem;
    case ICMP_SOURCE_QUENCH:
      return kIpSourceQuench;
    default:
      return kIpGeneralFailure;
  }
}

DWORD StatusOfErrno(int error) {
  switch (error) {
    case ENETUNREACH:
    case ENETDOWN:
      return kIpDestNetUnreachable;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return kIpDestHostUnreachable;
    case EMSGSIZE:
      return kIpPacketTooBig;
    case ENOBUFS:
    case ENOMEM:
      return kIpNoResources;
    case EINVAL:
      return kIpBadReq;
    default:
      return kIpGeneralFailure;
  }
}

std::unique_ptr<EchoSocket> EchoSocket::Open() {
  // A ping socket needs the caller's group in net.ipv4.ping_group_range; a raw socket needs
  // CAP_NET_RAW.
  bool raw = false;
  OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) {
    raw = true;
    fd.Reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  }
  if (!fd.valid()) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
  if (raw) {
    // Only echo replies and the errors that can answer a request reach the socket.
    IcmpFilter filter{};
    filter.data =
        ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_SOURCE_QUENCH) |
          (1U << ICMP_TIME_EXCEEDED) | (1U << ICMP_PARAMETERPROB));
    ::setsockopt(fd.get(), SOL_RAW, kIcmpFilterOption, &filter, sizeof(filter));
  }
  return std::unique_ptr<EchoSocket>(new EchoSocket(std::move(fd), raw, NextIdentifier()));
}

bool EchoSocket::Matches(const BYTE* icmp, std::size_t size, std::uint16_t sequence) const {
  if (size < ICMP_MINLEN)
    return false;
  icmphdr header;
  std::memcpy(&header, icmp, sizeof(header));
  // A ping socket's identifier is its port, which the kernel checks for us.
  return ntohs(header.un.echo.sequence) == sequence && (!raw_ || ntohs(header.un.echo.id) == id_);
}

EchoReply EchoSocket::Send(in_addr_t address, const void* data, std::size_t size,
                           const EchoOptions& options, DWORD timeout_ms) {
  EchoReply reply;
  const std::uint16_t sequence = ++sequence_;
  std::vector<BYTE> packet(sizeof(icmphdr) + size);
  icmphdr header{};
  header.type = ICMP_ECHO;
  header.un.echo.id = htons(id_);
  header.un.echo.sequence = htons(sequence);
  std::memcpy(packet.data(), &header, sizeof(header));
  if (size != 0)
    std::memcpy(packet.data() + sizeof(header), data, size);
  std::uint16_t sum = htons(Checksum(packet.data(), packet.size()));
  std::memcpy(packet.data() + offsetof(icmphdr, checksum), &sum, sizeof(sum));

  int ttl = options.ttl;
  int tos = options.tos;
  int pmtu = options.dont_fragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  ::setsockopt(fd_.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
  ::setsockopt(fd_.get(), IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  ::setsockopt(fd_.get(), IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  const Clock::time_point start = Clock::now();
  if (::sendto(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to)) < 0) {
    reply.status = StatusOfErrno(errno);
    return reply;
  }
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeout_ms);
  std::vector<BYTE> buffer(65536);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // poll takes an int, and a negative one waits for ever: a time-out beyond its range waits
    // in turns, never without end.
    const int slice = static_cast<int>(
        std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
    pollfd wait{fd_.get(), POLLIN, 0};
    int ready = ::poll(&wait, 1, slice);
    if (ready == 0 && slice < left.count())
      continue;
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0) {
      reply.status = kIpReqTimedOut;
      return reply;
    }
    if ((wait.revents & POLLERR) != 0) {
      // An ICMP error or a local failure about a request of this socket.
      char control[512];
      sockaddr_in offender{};
      iovec io{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_name = &offender;
      message.msg_namelen = sizeof(offender);
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      ssize_t got = ::recvmsg(fd_.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (got < 0)
        continue;
      for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
           item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != IPPROTO_IP || item->cmsg_type != IP_RECVERR)
          continue;
        sock_extended_err error;
        std::memcpy(&error, CMSG_DATA(item), sizeof(error));
        // An ICMP error carries our request (from its ICMP header on); a local error carries
        // no request and can only be about the send just made.
        if (error.ee_origin == SO_EE_ORIGIN_ICMP &&
            !Matches(buffer.data(), static_cast<std::size_t>(got), sequence))
          continue;
        reply.status = error.ee_origin == SO_EE_ORIGIN_ICMP
                           ? StatusOfIcmpError(error.ee_type, error.ee_code)
                           : StatusOfErrno(static_cast<int>(error.ee_errno));
        // The sender of the error follows the record in the control data.
        sockaddr_in source{};
        std::memcpy(&source, CMSG_DATA(item) + sizeof(error), sizeof(source));
        reply.from = source.sin_family == AF_INET ? source.sin_addr.s_addr : 0;
        return reply;
      }
      continue;
    }
    sockaddr_in from{};
    socklen_t from_size = sizeof(from);
    ssize_t got = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got < 0)
      continue;
    const BYTE* icmp = buffer.data();
    std::size_t icmp_size = static_cast<std::size_t>(got);
    if (raw_) {
      if (icmp_size < sizeof(iphdr))
        continue;
      std::size_t header_size = static_cast<std::size_t>(buffer[0] & 0x0F) * 4;
      if (header_size > icmp_size)
        continue;
      icmp += header_size;
      icmp_size -= header_size;
    }
    if (icmp_size < sizeof(icmphdr) || icmp[0] != ICMP_ECHOREPLY ||
        !Matches(icmp, icmp_size, sequence))
      continue;
    reply.status = kIpSuccess;
    reply.round_trip_ms = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    reply.from = from.sin_addr.s_addr;
    reply.data_size = icmp_size - sizeof(icmphdr);
    return reply;
  }
}

}  // namespace platform::net
