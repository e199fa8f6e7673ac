// What the server management software and its clients agree on: the class of its COM server,
// the event interface of its connection point, the dispatch ids of the events, the 48-byte
// request header (little-endian) and the cabinet error-log entries.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/com/guid.h"

namespace keelwatch {

// {AD289653-B5C5-11D2-88BB-00C095ECACC1}
inline constexpr CLSID CLSID_KeelwatchSwitch = {
    0xAD289653, 0xB5C5, 0x11D2, {0x88, 0xBB, 0x00, 0xC0, 0x95, 0xEC, 0xAC, 0xC1}};
// {DAC1AB11-1E16-11D2-9511-0000E817385C}
inline constexpr IID IID_KeelwatchEvents = {
    0xDAC1AB11, 0x1E16, 0x11D2, {0x95, 0x11, 0x00, 0x00, 0xE8, 0x17, 0x38, 0x5C}};
inline constexpr const char* kProgId = "Keelwatch.Switch.1";
inline constexpr const char* kViProgId = "Keelwatch.Switch";

// The product's registry keys below HKEY_LOCAL_MACHINE.
inline constexpr const char* kUuidKey =
    "SYSTEM\\CurrentControlSet\\Control\\UUID\\C3681B60-0D26-11D3-8319-00A0C9B61E25";
inline constexpr const char* kProductKey = "SOFTWARE\\Brakton Kalwen\\Management\\Keelwatch";

// Event dispatch ids of the sink: six arguments (opcode, extension, object, cabinet as 16-bit
// integers, status byte, data string) or two strings (header, data).
inline constexpr long kEventDispidFields = 3;
inline constexpr long kEventDispidHeader = 4;

inline constexpr std::size_t kHeaderLength = 48;

// Opcodes.
inline constexpr std::uint32_t kOpFanEvent = 0x0301;
inline constexpr std::uint32_t kOpFanTest = 0x0310;
inline constexpr std::uint32_t kOpTemperatureEvent = 0x0401;
inline constexpr std::uint32_t kOpPowerSupplyEvent = 0x0501;
inline constexpr std::uint32_t kOpStorageExtensions = 0x0220;
inline constexpr std::uint32_t kOpReadLog = 0x0B00;
inline constexpr std::uint32_t kOpClearLog = 0x0B03;
inline constexpr std::uint32_t kOpInfoValue = 0x0C00;
inline constexpr std::uint32_t kOpDeleteConfig = 0x1000;
inline constexpr std::uint32_t kOpConfigPresent = 0xE000;
inline constexpr std::uint32_t kOpConfigRead = 0xE001;
inline constexpr std::uint32_t kOpConfigWrite = 0xE002;
inline constexpr std::uint32_t kOpCabinetNumber = 0xE204;

// Reply status values.
inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusCallFailed = 6;
inline constexpr std::uint32_t kStatusRetry = 15;
inline constexpr std::uint32_t kStatusNotAvailable = 19;
// The request would destroy data and the server does not allow it.
inline constexpr std::uint32_t kStatusRefused = 0x0D;
inline constexpr std::uint32_t kStatusUnknownRequest = 0x02;

// The 48-byte header, field by field; Bytes() and FromBytes() give the wire form.
struct SipHeader {
  std::uint32_t data_length = 0;
  std::uint32_t opcode = 0;
  std::uint32_t extension = 0;
  std::uint32_t object_id = 0;
  std::uint32_t cabinet = 0;
  std::uint32_t status = 0;
  std::uint16_t flags_low = 0;
  std::uint16_t flags_high = 0;

  std::string Bytes() const {
    std::string out(kHeaderLength, '\0');
    std::memcpy(out.data(), "$SIP", 4);
    out[4] = 2;
    Put16(out, 6, kHeaderLength);
    Put32(out, 8, data_length);
    Put32(out, 12, opcode);
    Put32(out, 16, extension);
    Put32(out, 20, object_id);
    Put32(out, 24, cabinet);
    Put32(out, 28, status);
    Put16(out, 36, flags_low);
    Put16(out, 38, flags_high);
    return out;
  }
  // False when `bytes` is shorter than the header length it names (at least 48) or lacks the
  // signature.
  static bool FromBytes(const std::string& bytes, SipHeader& out) {
    if (bytes.size() < kHeaderLength || bytes.compare(0, 4, "$SIP") != 0)
      return false;
    if (Get16(bytes, 6) < kHeaderLength)
      return false;
    out.data_length = Get32(bytes, 8);
    out.opcode = Get32(bytes, 12);
    out.extension = Get32(bytes, 16);
    out.object_id = Get32(bytes, 20);
    out.cabinet = Get32(bytes, 24);
    out.status = Get32(bytes, 28);
    out.flags_low = Get16(bytes, 36);
    out.flags_high = Get16(bytes, 38);
    return true;
  }

  static void Put16(std::string& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  static void Put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  static std::uint16_t Get16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
  }
  static std::uint32_t Get32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
  }
};

// One error-log entry: 8 bytes and n argument words. The first two arguments are 16-bit
// fields; the rest are 32-bit words.
struct LogEntry {
  std::uint16_t code = 0;  // 14 bits
  std::uint8_t level = 0;  // 0 to 3
  std::uint32_t time = 0;
  std::string arguments;  // 4 * n bytes

  std::string Bytes() const {
    std::string out(8, '\0');
    out[0] = static_cast<char>(code & 0xFF);
    out[1] = static_cast<char>(((code >> 8) & 0x3F) | ((level & 3) << 6));
    out[3] = static_cast<char>(arguments.size() / 4);
    SipHeader::Put32(out, 4, time);
    out += arguments.substr(0, (arguments.size() / 4) * 4);
    return out;
  }
};

}  // namespace keelwatch
