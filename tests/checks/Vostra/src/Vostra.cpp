// The recovery media check: the registry state, the decision and the program flow.
#include "vostra/Vostra.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "checks/Helper.h"
#include "platform/error.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/ToolProgram.h"

namespace Vostra {

namespace {

constexpr DWORD kStringBuffer = 512;

// Runs parallel to the code table below: a word added here needs its code at the same index, and
// the count passed by PhaseOf has to follow. No word is the beginning of another, so the order
// does not affect which one matches.
constexpr const char* kPhaseWords[] = {"burning disc", "verifying disc", "burning finished"};
// Needed because the order differs from the numbering: "verifying disc" at index 1 is phase 3,
// "burning finished" at index 2 is phase 2.
constexpr int kPhaseCodes[] = {kPhaseBurning, kPhaseVerifying, kPhaseFinished};
// Has no code table, so the position is the code: the order must follow kErrorBurning = 1 up to
// kErrorCancel = 4.
constexpr const char* kErrorWords[] = {"BurningError", "NotEnoughDiskSpace", "NonCriticalError",
                                       "CancelRecieved"};

int CodeOf(const std::string& text, const char* const* words, const int* codes, int count) {
  if (text.empty())
    return kMissing;
  for (int i = 0; i < count; ++i) {
    // Compares only the length of the word, so text after it does not matter: "Burning disc 2"
    // still gives phase 1.
    if (::strncasecmp(text.c_str(), words[i], std::strlen(words[i])) == 0)
      return codes != nullptr ? codes[i] : i + 1;
  }
  return kOtherText;
}

// A string value's code: missing, read (then `text`), or not readable.
int ReadString(CCRegistryKey& key, const char* name, std::string& text) {
  char buffer[kStringBuffer] = {};
  LONG result = key.QueryString(name, buffer, kStringBuffer);
  if (result == ERROR_FILE_NOT_FOUND)
    return kMissing;
  if (result != ERROR_SUCCESS)
    return kNotReadable;
  text = buffer;
  // Here kOtherText just means that a text was read; the caller passes it on to PhaseOf or ErrorOf
  // for the real code.
  return text.empty() ? kMissing : kOtherText;
}

Report Warning(DWORD code, std::string text) {
  return Report{code, false, std::move(text)};
}

Report GeneralFailure(DWORD code, bool error, unsigned reason) {
  char text[64];
  std::snprintf(text, sizeof text, "A general program failure occurred. Code: 0x%02X", reason);
  return Report{code, error, text};
}

}  // namespace

int PhaseOf(const std::string& text) {
  return CodeOf(text, kPhaseWords, kPhaseCodes, 3);
}

int ErrorOf(const std::string& text) {
  return CodeOf(text, kErrorWords, nullptr, 4);
}

MediaState ReadMediaState(CCRegistryKey& key) {
  MediaState state;
  LONG opened = ERROR_SUCCESS;
  key = CCRegistryKey(HKEY_LOCAL_MACHINE, kRecoveryKey, KEY_READ, &opened);
  // Without the key all values stay missing, and Decide then says nothing because there is no
  // location.
  if (opened == ERROR_FILE_NOT_FOUND)
    return state;
  // Any other failure marks all four values as not readable, which Decide turns into warning 2390.
  if (opened != ERROR_SUCCESS || !key.IsOpen())
    return MediaState{kNotReadable, kNotReadable, kNotReadable, kTagNotReadable};
  std::string text;
  state.phase = ReadString(key, "LatestPhase", text);
  if (state.phase == kOtherText)
    state.phase = PhaseOf(text);
  text.clear();
  state.error = ReadString(key, "LatestErrorCode", text);
  if (state.error == kOtherText)
    state.error = ErrorOf(text);
  // Only whether a location is stored matters, so its text is not translated any further.
  state.location = ReadString(key, "Location", text);
  DWORD tag = 0;
  LONG result = key.QueryDword("DVDTag", &tag);
  if (result == ERROR_SUCCESS)
    state.tag = static_cast<LONG>(tag);
  else
    state.tag = result == ERROR_FILE_NOT_FOUND ? kTagMissing : kTagNotReadable;
  return state;
}

// The order of the checks is the rule: an unreadable value outranks everything, then a missing
// location silences the check, and only then do tag, phase and error count. Phase 1 with error 2
// and a stored location, for example, passes the early returns and gives warning 2387.
std::optional<Report> Decide(const MediaState& s) {
  if (s.location == kNotReadable || s.error == kNotReadable || s.phase == kNotReadable ||
      s.tag == kTagNotReadable)
    return GeneralFailure(2390, false, 0x80);
  if (s.location == kMissing)
    return std::nullopt;
  // A tag of 1 does not silence a phase that is still burning, verifying or unknown; those go on
  // to the switch.
  if (s.tag == 1 && (s.phase == kMissing || s.phase == kPhaseFinished))
    return std::nullopt;
  if (s.phase == kMissing) {
    if (s.error == kMissing)
      return Warning(2385, "No Recovery Media have been created yet.");
    return std::nullopt;
  }
  if (s.phase == kPhaseFinished)
    return std::nullopt;
  // From here the phase is burning, verifying or an unknown text, so the creation was started but
  // not recorded as finished.
  switch (s.error) {
    case kMissing:
      return Warning(2386, "Recovery Media creation not completed.");
    case kErrorDiskSpace:
      return Warning(2387, "Recovery Media creation failed. Not enough space on the system disk.");
    case kErrorBurning:
      // A burning error says the media are bad also when the phase text is one we do not know.
      return Report{2389, true, "The media seems to be errorneous."};
    // Takes the non-critical error, the cancel and unknown error texts, all reported as error
    // 2388.
    default:
      return GeneralFailure(2388, true, 0x81);
  }
}

int RunVostra(int argc, char** argv) {
  toolclient::ToolProgram::Instance().SetTestName(kToolName);
  // Without arguments the program ends before the registry is read or a record is begun.
  if (argc <= 1)
    return 0;
  WORD test_id = kDefaultTestId;
  for (const std::string& argument : Helper::NormalizedArguments(argc, argv)) {
    DWORD id = 0;
    Helper::OptionValue read = Helper::ReadNumberOption(argument, "id=0x", 16, 0, 0xFFFF, id);
    if (read == Helper::OptionValue::kTaken) {
      test_id = static_cast<WORD>(id);
    } else if (read == Helper::OptionValue::kBad) {
      // Without an id that can be taken the record would land on another test's.
      std::fprintf(stderr, "Vostra: the value of -%s cannot be taken.\n", argument.c_str());
      return kExitBadOption;
    }
  }
  CCRegistryKey key;
  const MediaState state = ReadMediaState(key);
  {
    // The registry has already been read at this point, and the block ends the run before the key
    // is closed.
    Helper::_ToolRunInitializer run(Helper::RunConfiguration::RecoveryMediaCheck(), false, test_id);
    CThreadInfo* record = run.ThreadInfo();
    const std::optional<Report> report = Decide(state);
    // Without a report the run still takes place and its record simply gets no warning or error.
    if (record != nullptr && report) {
      if (report->error)
        record->ReportError(2, report->code, "%s", report->text.c_str());
      else
        record->ReportWarning(0, report->code, "%s", report->text.c_str());
    }
  }
  key.Close();
  return 0;
}

}  // namespace Vostra
