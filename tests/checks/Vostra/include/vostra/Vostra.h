// The recovery media check: what the recovery product left in the registry about the creation
// of its recovery media, and at most one warning or error about it in the run's record.
#pragma once

#include <optional>
#include <string>

#include "cclib/CCRegistryKey.h"
#include "platform/types.h"

namespace Vostra {

inline constexpr const char* kToolName = "Vostra";
inline constexpr WORD kDefaultTestId = 0x800;
inline constexpr const char* kRecoveryKey = "SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery";

// The codes of a value: missing or empty, any other text, not readable.
inline constexpr int kMissing = 0;
inline constexpr int kOtherText = 254;
inline constexpr int kNotReadable = 255;
inline constexpr LONG kTagMissing = -2;
inline constexpr LONG kTagNotReadable = -1;

// Phases and errors the recovery product writes.
inline constexpr int kPhaseBurning = 1;
inline constexpr int kPhaseFinished = 2;
inline constexpr int kPhaseVerifying = 3;
inline constexpr int kErrorBurning = 1;
inline constexpr int kErrorDiskSpace = 2;
inline constexpr int kErrorNonCritical = 3;
inline constexpr int kErrorCancel = 4;

struct MediaState {
  int phase = kMissing;
  int error = kMissing;
  int location = kMissing;
  LONG tag = kTagMissing;
};

// Opens the key (held in `key` until the caller closes it) and derives the four codes.
MediaState ReadMediaState(CCRegistryKey& key);

// The phase and error code of a stored text: the index + 1 of the first word it begins with
// (without regard to case), 254 for another text, 0 for an empty one.
int PhaseOf(const std::string& text);
int ErrorOf(const std::string& text);

struct Report {
  DWORD code = 0;
  bool error = false;  // an error (severity 2, extended code) or a warning (severity 0)
  std::string text;
};

// What the state says, at most one report.
std::optional<Report> Decide(const MediaState& state);

// The exit code of a run whose id option cannot be taken; every other run ends with 0.
inline constexpr int kExitBadOption = -1;

// The whole program; its exit code.
int RunVostra(int argc, char** argv);

}  // namespace Vostra
