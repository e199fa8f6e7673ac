// One echo request and a series of them, with the texts of their statuses.
#include <arpa/inet.h>

#include <map>

#include "cablor/CardTest.h"
#include "platform/clock.h"
#include "platform/iphlpapi.h"

namespace CablorName {

namespace {

// The same 56 characters in every request, and their terminator.
constexpr char kEchoData[] = "Wendrel network adapter test: echo request for the card.";
// Stops the build when the text is edited to another length; 56 characters and the terminator make
// 57.
static_assert(sizeof(kEchoData) == 57);

// Closes an echo handle.
struct EchoHandle {
  // Declaring an EchoHandle opens it, and the destructor closes it on each way out of SendEcho.
  HANDLE handle = IcmpCreateFile();
  ~EchoHandle() {
    if (handle != INVALID_HANDLE_VALUE)
      IcmpCloseHandle(handle);
  }
};

}  // namespace

// A reply gives its status and time; without one the time is -1. The early returns come before the
// delay, so a series to an unusable address runs through without waiting.
EchoResult SendEcho(in_addr_t address, DWORD timeout, DWORD delay, const EchoPause& pause) {
  // Room for the reply header, the echoed text and eight more bytes. The vector starts zeroed, so
  // a status still zero after a failed send means that nothing was filled in.
  std::vector<BYTE> reply(sizeof(ICMP_ECHO_REPLY) + sizeof(kEchoData) + 8);
  EchoHandle echo;
  if (echo.handle == INVALID_HANDLE_VALUE)
    return {kStatusNoBuffer, -1};
  if (address == 0 || address == INADDR_NONE)
    return {platform::net::kIpDestNetUnreachable, -1};
  IP_OPTION_INFORMATION options{};
  options.Ttl = 255;
  options.Tos = 0;
  options.Flags = IP_FLAG_DF;
  char data[sizeof(kEchoData)];
  std::copy(std::begin(kEchoData), std::end(kEchoData), data);
  DWORD replies = IcmpSendEcho(echo.handle, address, data, sizeof(data), &options, reply.data(),
                               static_cast<DWORD>(reply.size()), timeout);
  const auto* answer = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
  EchoResult result{};
  // A reply can itself carry an error status, such as an unreachable host, so a valid time alone
  // does not mean success.
  if (replies != 0) {
    result = {answer->Status, static_cast<LONG>(answer->RoundTripTime)};
  } else {
    result = {answer->Status != 0 ? static_cast<DWORD>(answer->Status) : kStatusNotSent, -1};
  }
  // The callback waits the delay and returns false on a stop; a plain Sleep cannot be cut short.
  if (pause)
    result.stopped = !pause(delay);
  else
    Sleep(delay);
  return result;
}

// Returns 0 only when no request failed, also for a count of 0. Otherwise the most frequent
// failure stands for the series: three of 11010 and two of 11003 give 11010, even if five other
// requests were answered.
DWORD PingSeries(in_addr_t address, WORD count, DWORD timeout, DWORD delay,
                 const EchoPause& pause) {
  std::map<DWORD, WORD> failures;
  for (WORD i = 0; i < count; ++i) {
    EchoResult result = SendEcho(address, timeout, delay, pause);
    // Status 0 without a time is a failure too. It is filed under a general failure, since a key
    // of 0 would be returned as success.
    if (result.status != 0 || result.round_trip == -1)
      ++failures[result.status != 0 ? result.status : platform::net::kIpGeneralFailure];
    if (result.stopped)
      break;
  }
  DWORD status = 0;
  WORD highest = 0;
  // The map is ordered by status: the lowest wins a tie.
  for (const auto& [code, times] : failures) {
    if (times > highest) {
      status = code;
      highest = times;
    }
  }
  return status;
}

// The map is built on the first call, which C++ lets one thread do while the others wait. A code
// outside the table gives "General Failure".
const char* IcmpStatusName(DWORD status) {
  static const std::map<DWORD, const char*> kNames = {
      {0, "Success"},
      {11001, "Buffer Too Small"},
      {11002, "Destination Net Unreachable"},
      {11003, "Destination Host Unreachable"},
      {11004, "Destination Protocol Unreachable"},
      {11005, "Destination Port Unreachable"},
      {11006, "No Resources"},
      {11007, "Bad Option"},
      {11008, "Hardware Error"},
      {11009, "Packet Too Big"},
      {11010, "Request Timed Out"},
      {11011, "Bad Request"},
      {11012, "Bad Route"},
      {11013, "TimeToLive Expired Transit"},
      {11014, "TimeToLive Expired Reassembly"},
      {11015, "Parameter Problem"},
      {11016, "Source Quench"},
      {11017, "Option Too Big"},
      {11018, "Bad Destination"},
      {11019, "Address Deleted"},
      {11020, "Spec MTU Change"},
      {11021, "MTU Change"},
      {11022, "IP Unload"},
      {11023, "Address Added"},
      {11024, "Media Connect"},
      {11025, "Media Disconnect"},
      {11026, "Bind Adapter"},
      {11027, "Unbind Adapter"},
      {11028, "Device Does Not Exist"},
      {11029, "Duplicate Address"},
      {11030, "Interface Metric Change"},
      {11031, "Reconfig Security Filter"},
      {11032, "Negotiating IPSec"},
      {11033, "Interface Wake on LAN Capability Change"},
      {11034, "Duplicate IPAdd"},
      {11040, "(IPv6) Destination Unreachable"},
      {11041, "(IPv6) Time Exceeded"},
      {11042, "(IPv6) Bad Header"},
      {11043, "(IPv6) Unrecognized Next Header"},
      {11044, "(IPv6) ICMP Error"},
      {11045, "(IPv6) Destination Scope Mismatch"},
      {11255, "IP Pending"},
      {kStatusNoBuffer, "Could Not Assign A Buffer For ICMP"},
      {kStatusNotSent, "Could Not Send The ICMP Package"},
  };
  auto found = kNames.find(status);
  return found != kNames.end() ? found->second : "General Failure";
}

// The status is the index, so the order of the names is fixed: 0 to 12 are named, 13 and up are
// unknown.
const char* ConnectionStatusName(DWORD status) {
  static const char* const kNames[] = {
      "disconnected",
      "connecting",
      "connected",
      "disconnecting",
      "hardware not present",
      "hardware disabled",
      "hardware malfunction",
      "media disconnected",
      "authenticating",
      "authentication succeeded",
      "authentication failed",
      "invalid address",
      "credentials required",
  };
  return status < std::size(kNames) ? kNames[status] : "unknown";
}

std::string DottedAddress(in_addr_t address) {
  // inet_ntoa's buffer is shared by every thread of the process; the card threads run at once.
  char text[INET_ADDRSTRLEN] = {};
  in_addr value{address};
  return ::inet_ntop(AF_INET, &value, text, sizeof(text)) != nullptr ? text : "0.0.0.0";
}

}  // namespace CablorName
