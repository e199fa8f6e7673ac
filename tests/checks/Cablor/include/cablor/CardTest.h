// The card-level machinery of the network adapter test: the cards with their addresses and
// gateways, the MAC address record, the echo request and the ping series, and the card test
// thread that runs rounds of subtests on one card and reports into a single-test record.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cclib/CCHandle.h"
#include "platform/types.h"

class CErrorLog;
class CRunwardenClient;
class CThreadInfo;

namespace CablorName {

// Subtest mask bits.
inline constexpr BYTE kMacCheck = 0x01;
inline constexpr BYTE kPingLocalhost = 0x02;
inline constexpr BYTE kPingLocalAddresses = 0x04;
inline constexpr BYTE kPingGateways = 0x08;

// Tool error codes.
inline constexpr DWORD kErrorPingFailed = 3585;
inline constexpr DWORD kErrorMacInvalid = 3586;
inline constexpr DWORD kWarningNothingToTest = 3587;

// Statuses of the program's own beside those of the IP Helper.
inline constexpr DWORD kStatusNoBuffer = 11100;
inline constexpr DWORD kStatusNotSent = 11101;

struct CardTestParameters {
  BYTE bMacCheck = 0;
  BYTE bPingLocalhost = 0;
  BYTE bPingLocalAddresses = 0;
  BYTE bPingGateways = 0;
  WORD wAmount = 10;
  DWORD dwTimeout = 500;
  DWORD dwDelay = 50;
  BYTE bCreateLog = 0;
  DWORD dwIgnoreLevel = 0;

  void SetSubtests(DWORD mask);
  int SelectedSubtests() const;
  // The time-out of one echo request of a series: the "timeout" setting counts tenths of it,
  // so the default 500 waits 50 ms for each reply.
  DWORD EchoTimeout() const { return dwTimeout / 10; }
};

class MacAddress {
 public:
  MacAddress() = default;
  explicit MacAddress(const BYTE (&bytes)[6]);
  // Six colon-separated two-digit hexadecimal fields; all zero when fewer are read or the
  // result is not valid.
  static MacAddress FromString(const std::string& text);

  // At least one byte is neither 0x00 nor 0xFF.
  bool IsValid() const;
  // "%02hX:%02hX:%02hX:%02hX:%02hX:%02hX".
  std::string ToString() const;
  // E_POINTER for an index outside 0 to 5.
  HRESULT GetByte(int index, BYTE* value) const;

  bool operator==(const MacAddress& other) const = default;
  auto operator<=>(const MacAddress& other) const = default;

 private:
  std::array<BYTE, 6> m_bytes{};
};

struct AdapterRecord {
  MacAddress mac;
  std::string description;
  std::vector<in_addr_t> addresses;
  std::vector<in_addr_t> gateways;
};

class AdapterList {
 public:
  // Fills the list with the wired and wireless cards; the result of the enumeration (0, 232
  // for no data, or another system error).
  DWORD Enumerate();
  // Removes the cards that lack what a set flag asks for; the others keep their order.
  void Filter(bool only_with_address, bool only_with_gateway);

  DWORD Result() const { return m_dwResult; }
  const std::vector<AdapterRecord>& Cards() const { return m_cards; }
  std::vector<AdapterRecord>& Cards() { return m_cards; }

 private:
  std::vector<AdapterRecord> m_cards;
  DWORD m_dwResult = 0;
};

struct EchoResult {
  DWORD status;
  LONG round_trip;  // -1 when nothing came back
  bool stopped = false;  // the pause after it said the series is to end
};

// Waits the delay after a request; false when the series is to end at once (its card thread was
// stopped). Without one the delay is slept.
using EchoPause = std::function<bool(DWORD milliseconds)>;

EchoResult SendEcho(in_addr_t address, DWORD timeout, DWORD delay, const EchoPause& pause = {});
// A series that its pause ends early has the status of the requests sent until then.
DWORD PingSeries(in_addr_t address, WORD count, DWORD timeout, DWORD delay,
                 const EchoPause& pause = {});
const char* IcmpStatusName(DWORD status);
const char* ConnectionStatusName(DWORD status);
// The dotted form of an IPv4 address (network byte order).
std::string DottedAddress(in_addr_t address);

// A single-test record that the main thread and a card thread write in turn.
class SharedRecord {
 public:
  explicit SharedRecord(DWORD test_id);
  ~SharedRecord();
  SharedRecord(const SharedRecord&) = delete;
  SharedRecord& operator=(const SharedRecord&) = delete;

  // Runs `write` on the record under its lock.
  template <class Write>
  auto With(Write write) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return write(*m_pInfo);
  }

 private:
  std::mutex m_mutex;
  std::unique_ptr<CThreadInfo> m_pInfo;
};

// The test of one card on a thread of its own. The creator stops it by clearing its running
// flag and pauses it cooperatively; both take effect before the next subtest or address.
class CablorTest {
 public:
  struct Setup {
    WORD test_id = 0xFFFF;
    CardTestParameters parameters;
    WORD card_number = 1;
    LONG steps = 0;
    bool set6 = true;
    AdapterRecord card;
    CRunwardenClient* client = nullptr;
    // Null: the thread makes a record of its own for the test id.
    std::shared_ptr<SharedRecord> record;
    CErrorLog* error_log = nullptr;
    LONG first_round = 0;
    LONG first_progress = 0;
    // The shortest round: a round that is done sooner waits out the rest (or its stop), so
    // that rounds without requests to wait for do not follow each other at once. 0: none.
    DWORD round_ms = 0;
  };

  explicit CablorTest(Setup setup);
  // Waits for the thread (each echo request is bounded, so is the wait) and drops the record
  // when the thread owned it.
  ~CablorTest();
  CablorTest(const CablorTest&) = delete;
  CablorTest& operator=(const CablorTest&) = delete;

  // Starts the thread; false when it could not be started.
  bool Start();
  // The card test itself; 0.
  DWORD Run();

  void Stop();
  void Pause(bool paused);
  // Set when Run has returned; waitable.
  HANDLE EndedEvent() const { return m_hEnded.Get(); }
  bool HasEnded() const;

  void SetProgress(LONG progress);
  LONG Round() const { return m_lRound.load(); }
  DWORD State() const { return m_dwState.load(); }
  DWORD ErrorCount() const { return m_dwErrors; }
  SharedRecord& Record() { return *m_pRecord; }

 private:
  // Waits while paused; false when the test is to stop.
  bool Continue();
  // Waits up to `milliseconds` or until stopped; false when stopped.
  bool WaitUnlessStopped(DWORD milliseconds);
  // The delay between two requests of a series, cut short by a stop.
  EchoPause DelayWait() {
    return [this](DWORD milliseconds) { return WaitUnlessStopped(milliseconds); };
  }
  void WriteState(DWORD state);
  void ReportCardError(const std::string& text);
  void ReportCardWarning(const std::string& text);
  // One subtest; false ends the test.
  bool MacCheck();
  bool PingLocalhost();
  bool PingEach(const std::vector<in_addr_t>& targets, bool gateways);
  bool CountFailure();
  std::string ActionText(const char* name) const;

  WORD m_wTestId;
  WORD m_wCardNumber;
  bool m_bSet6;
  DWORD m_dwRoundMs;
  std::atomic<LONG> m_lRound;
  LONG m_lProgress;
  WORD m_wSubtest = 0;
  DWORD m_dwErrors = 0;
  DWORD m_dwLastCode = 0;
  std::shared_ptr<SharedRecord> m_pRecord;
  bool m_bOwnsRecord;
  CardTestParameters m_Parameters;
  AdapterRecord m_Card;
  CRunwardenClient* m_pClient;
  CErrorLog* m_pErrorLog;
  std::atomic<bool> m_bRunning{false};
  std::atomic<DWORD> m_dwState{0};

  std::mutex m_pauseMutex;
  std::condition_variable m_pauseChanged;
  bool m_bPaused = false;
  CCHandle m_hEnded;
  std::thread m_thread;
};

}  // namespace CablorName
