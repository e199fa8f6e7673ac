// The record of the test handler pipe "\\.\pipe\KWORunwarden" and its codes: five unsigned
// 32-bit little-endian words, one pipe message each way.
#pragma once

#include <array>

#include "platform/types.h"

struct CommData {
  DWORD hndPipe;   // the server's handle of the pipe instance; the client returns it unchanged
  DWORD reserved;  // 0; returned unchanged
  DWORD UniqueID;  // the client id; 0 in the first record, filled in by the answer to it
  DWORD Command;   // PipeCommand
  DWORD eState;    // ClientState: the one stored for the client, or the client's answer
};
static_assert(sizeof(CommData) == 20);

enum PipeCommand : DWORD {
  PROGIDREQUEST = 0,
  PAUSE = 1,
  RESUME = 2,
  STOP = 3,
  PING = 4,
};

enum ClientState : DWORD {
  CLIENT_NOT_STARTED = 0,
  CLIENT_RUNNING = 1,
  CLIENT_PAUSED = 2,
  CLIENT_RESUMED = 3,
  CLIENT_STOPPED = 4,  // final: the client closes its end after it
  CLIENT_ENDED = 5,    // final
};

namespace runwarden {

inline constexpr const char* kPipeName = "\\\\.\\pipe\\KWORunwarden";
inline constexpr DWORD kCommDataSize = 20;

// The record as it travels, and back; the words are little-endian whatever the host.
std::array<BYTE, kCommDataSize> EncodeCommData(const CommData& record);
CommData DecodeCommData(const BYTE* bytes);

// The names the traces use: "PROGIDREQUEST" ... "PING", "not started" ... "ended", and
// "unknown" for any other value.
const char* CommandName(DWORD command);
const char* StateName(DWORD state);

inline bool IsFinalState(DWORD state) {
  return state == CLIENT_STOPPED || state == CLIENT_ENDED;
}

}  // namespace runwarden
