// The run context of the console check tools and their small console helpers.
//
// A console tool's main function reads its command line, gathers what it tests, then holds one
// Helper::_ToolRunInitializer on its stack for as long as it reports to the test handler: the
// object enters COM, starts the pipe client (and, when asked, the "Error.log" writer) and, when
// it goes, reports the end to the test handler and releases everything in reverse order.
//
// The three console tools use three configurations of the run context, given by the factory
// functions of RunConfiguration. A new tool picks the one that fits or describes its own.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/types.h"

class CErrorLog;
class CRunwardenClient;
class CThreadInfo;

namespace Helper {

// The base of the console tools' scoped initialisers: the constructor acquires, the destructor
// releases, IsInitialized tells whether the acquisition succeeded.
class _Initializer {
 public:
  virtual ~_Initializer() = default;
  virtual bool IsInitialized() const = 0;

 protected:
  _Initializer() = default;
  _Initializer(const _Initializer&) = delete;
  _Initializer& operator=(const _Initializer&) = delete;

  bool m_bInitialized = false;
};

// The calling thread in the multithreaded apartment.
class _COMInitializer : public _Initializer {
 public:
  _COMInitializer();
  ~_COMInitializer() override;
  bool IsInitialized() const override { return m_bInitialized; }
};

// How a tool's run context is put together.
struct RunConfiguration {
  // true: the pipe client is made only when COM could be entered (and so is the log writer);
  // false: the client is made whatever COM answers.
  bool client_needs_com = false;
  // The "Error.log" section; empty: the tool never writes the log.
  std::string log_section;
  // The run's own single-test record, prepared with `action` after COM succeeded.
  bool own_record = false;
  std::string action;

  static RunConfiguration NetworkAdapterTest();  // "Cablor"
  static RunConfiguration DeviceManagerCheck();  // "Krellin"
  static RunConfiguration RecoveryMediaCheck();  // "Vostra"
};

class _ToolRunInitializer {
 public:
  // Steps, in this order: enter COM; make the pipe client; make the log writer when
  // `createlog` is set; start the client with the test id; prepare the run's own record.
  _ToolRunInitializer(const RunConfiguration& configuration, bool createlog, DWORD test_id);
  // Steps, in this order: finish the own record (progress 1, State 6); report the end to the
  // test handler and wait, bounded, until it has heard it; drop the client; drop the log
  // writer; leave COM.
  ~_ToolRunInitializer();
  _ToolRunInitializer(const _ToolRunInitializer&) = delete;
  _ToolRunInitializer& operator=(const _ToolRunInitializer&) = delete;

  bool IsCreateLog() const { return m_bCreateLog; }
  bool IsComInitialized() const { return m_Com.IsInitialized(); }
  CRunwardenClient* Client() const { return m_pClient.get(); }
  CErrorLog* ErrorLog() const { return m_pErrorLog.get(); }
  CThreadInfo* ThreadInfo() const { return m_pThreadInfo.get(); }

 private:
  bool m_bCreateLog;
  _COMInitializer m_Com;
  std::unique_ptr<CRunwardenClient> m_pClient;
  std::unique_ptr<CErrorLog> m_pErrorLog;
  std::unique_ptr<CThreadInfo> m_pThreadInfo;
};

// ---- Command lines: every argument, the program path included, without a leading '-' or '/',
// at most 260 characters, in lower case.
inline constexpr std::size_t kMaxArgument = 260;
std::string NormalizeArgument(const char* argument);
std::vector<std::string> NormalizedArguments(int argc, char** argv);

// A numeric option "<name><number>" of a normalised argument ("duration=", "id=0x"): the whole
// rest is one number of `base` (10 or 16) from `lowest` to `highest`. A value that cannot be
// taken (no digits, a sign, trailing text, out of range) is kBad, never cut or wrapped.
enum class OptionValue { kOther, kTaken, kBad };
OptionValue ReadNumberOption(const std::string& argument, const char* name, int base, DWORD lowest,
                             DWORD highest, DWORD& value);

// ---- Console helpers (8-bit text).

// Major version in bits 24-31, minor in 16-23, the low 16 bits of the build in 0-15; 0xFFFF
// when the version cannot be read.
DWORD GetOSVersion();
// The version that the tools needing Windows XP compare with.
inline constexpr DWORD kWindowsXP = 0x05010000;
inline bool IsAtLeast(DWORD version, DWORD wanted) {
  return version != 0xFFFF && (version & 0xFFFF0000u) >= wanted;
}

// The registry form of a GUID; what StringFromGUID2 returned (characters with the terminator,
// 0 when it did not fit). The size is capped at 100.
int GuidToString(REFGUID guid, LPSTR text, int size);
HRESULT StringToGuid(LPCSTR text, GUID* guid);

// The temporary folder followed by `name` (1 to 16 characters); 0, -1 when it did not fit, 110
// for an empty name, 111 for a longer one, 0x8032001C for a null argument, else the system error
// as an HRESULT. The buffer holds at least 259 characters.
HRESULT GetTempFilePath(LPCSTR name, LPSTR path);
// Writes `text` into a new file at `path` (1 to 260 characters); 0, 0x8032001C, 110, 111 or the
// system error as an HRESULT.
HRESULT WriteTextFile(LPCSTR path, LPCSTR text);

inline constexpr HRESULT kNullArgument = static_cast<HRESULT>(0x8032001Cu);
inline constexpr HRESULT kEmptyText = 110;
inline constexpr HRESULT kTextTooLong = 111;

// An input and an output stream: a file, or standard input and output for an empty path or "-".
class _FilePair {
 public:
  _FilePair() = default;
  _FilePair(LPCSTR input, LPCSTR output);
  ~_FilePair() { Close(); }
  _FilePair(const _FilePair&) = delete;
  _FilePair& operator=(const _FilePair&) = delete;

  // Opens what is not open yet; false when a file could not be opened.
  bool Open(LPCSTR input, LPCSTR output);
  // Flushes both and closes those that are not standard streams.
  void Close();
  FILE* In() const { return m_pIn; }
  FILE* Out() const { return m_pOut; }

 private:
  FILE* m_pIn = nullptr;
  FILE* m_pOut = nullptr;
};

// Frees the block, nulls the variable; true when errno stayed 0 (or the variable was null).
bool FreeAndNull(void*& pointer);

}  // namespace Helper
