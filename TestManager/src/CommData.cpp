// Encoding and trace names of the pipe record.
#include "runwarden/CommData.h"

namespace runwarden {
namespace {

// Converts a pipe record to and from five consecutive 32-bit words, low byte first, and maps
// command and state numbers to trace text. Shifting bytes one at a time keeps the layout
// independent of struct padding and host byte order. Encoder and decoder must agree on offsets 0,
// 4, 8, 12 and 16, or fields get swapped.
void PutWord(BYTE* out, DWORD value) {
  out[0] = static_cast<BYTE>(value);
  out[1] = static_cast<BYTE>(value >> 8);
  out[2] = static_cast<BYTE>(value >> 16);
  out[3] = static_cast<BYTE>(value >> 24);
}

// Each byte is widened before shifting; otherwise it would promote to signed int, and 0x80 << 24
// would not fit. Bytes 34 12 00 00 give 0x1234.
DWORD GetWord(const BYTE* in) {
  return static_cast<DWORD>(in[0]) | (static_cast<DWORD>(in[1]) << 8) |
         (static_cast<DWORD>(in[2]) << 16) | (static_cast<DWORD>(in[3]) << 24);
}

}  // namespace

std::array<BYTE, kCommDataSize> EncodeCommData(const CommData& record) {
  std::array<BYTE, kCommDataSize> bytes{};
  PutWord(&bytes[0], record.hndPipe);
  PutWord(&bytes[4], record.reserved);
  PutWord(&bytes[8], record.UniqueID);
  PutWord(&bytes[12], record.Command);
  PutWord(&bytes[16], record.eState);
  return bytes;
}

// No length is passed, so the caller must supply at least 20 readable bytes. Initialization is
// positional and depends on the member order of CommData.
CommData DecodeCommData(const BYTE* bytes) {
  return CommData{GetWord(bytes), GetWord(bytes + 4), GetWord(bytes + 8), GetWord(bytes + 12),
                  GetWord(bytes + 16)};
}

// Returns string literals, so callers must not free them; unlisted values yield "unknown" rather
// than null.
const char* CommandName(DWORD command) {
  switch (command) {
    case PROGIDREQUEST:
      return "PROGIDREQUEST";
    case PAUSE:
      return "PAUSE";
    case RESUME:
      return "RESUME";
    case STOP:
      return "STOP";
    case PING:
      return "PING";
    default:
      return "unknown";
  }
}

// Decoded states are not range-checked, so the default branch handles any number a peer sends.
const char* StateName(DWORD state) {
  switch (state) {
    case CLIENT_NOT_STARTED:
      return "not started";
    case CLIENT_RUNNING:
      return "running";
    case CLIENT_PAUSED:
      return "paused";
    case CLIENT_RESUMED:
      return "resumed";
    case CLIENT_STOPPED:
      return "stopped";
    case CLIENT_ENDED:
      return "ended";
    default:
      return "unknown";
  }
}

}  // namespace runwarden
