// The test of one card: rounds of the selected subtests until stopped, until its MAC is invalid
// or until more pings failed than the ignore level allows.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "cablor/CardTest.h"
#include "platform/sync.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CThreadInfo.h"

namespace CablorName {

namespace {

// Text beyond 1023 characters is cut. The arguments pass through C varargs, so strings must come
// in as c_str().
template <class... Args>
std::string Format(const char* format, Args... args) {
  char text[1024];
  std::snprintf(text, sizeof(text), format, args...);
  return text;
}

}  // namespace

void CardTestParameters::SetSubtests(DWORD mask) {
  bMacCheck = (mask & kMacCheck) != 0;
  bPingLocalhost = (mask & kPingLocalhost) != 0;
  bPingLocalAddresses = (mask & kPingLocalAddresses) != 0;
  bPingGateways = (mask & kPingGateways) != 0;
}

int CardTestParameters::SelectedSubtests() const {
  return (bMacCheck != 0) + (bPingLocalhost != 0) + (bPingLocalAddresses != 0) +
         (bPingGateways != 0);
}

SharedRecord::SharedRecord(DWORD test_id) : m_pInfo(std::make_unique<CThreadInfo>(test_id)) {}

SharedRecord::~SharedRecord() = default;

// A record given in the setup is shared with its creator, who has initialized it; without one the
// test makes its own. m_bOwnsRecord tests m_pRecord after the move, so it depends on m_pRecord
// being declared first in the class. The event is manual-reset: once set it satisfies repeated
// waits.
CablorTest::CablorTest(Setup setup)
    : m_wTestId(setup.test_id),
      m_wCardNumber(setup.card_number),
      m_bSet6(setup.set6),
      m_dwRoundMs(setup.round_ms),
      m_lRound(setup.first_round),
      m_lProgress(setup.first_progress),
      m_pRecord(std::move(setup.record)),
      m_bOwnsRecord(!m_pRecord),
      m_Parameters(setup.parameters),
      m_Card(std::move(setup.card)),
      m_pClient(setup.client),
      m_pErrorLog(setup.error_log),
      m_hEnded(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  const int subtests = m_Parameters.SelectedSubtests();
  if (m_bOwnsRecord) {
    m_pRecord = std::make_shared<SharedRecord>(m_wTestId);
    m_pRecord->With([&](CThreadInfo& info) {
      info.Init(setup.steps, subtests, 0, 0, 0, 0);
      info.SetState(1);
    });
    m_dwState = 1;
  }
  m_pRecord->With([&](CThreadInfo& info) {
    info.SetMaxima(setup.steps, subtests, 0);
    info.SetProgress(m_lProgress);
    info.SetRound(m_lRound, 0, "initializing.");
  });
}

// The join has no time limit, so destruction lasts until Run returns. Leaving a joinable
// std::thread behind would terminate the process.
CablorTest::~CablorTest() {
  Stop();
  if (m_thread.joinable())
    m_thread.join();
}

// Works once per object: a finished thread is still joinable until the destructor, so a second
// call returns false.
bool CablorTest::Start() {
  if (m_thread.joinable())
    return false;
  // Set before the thread exists, or the loop in Run could find it false and end at once.
  m_bRunning.store(true);
  // Written here, before the creator can write a paused state over it.
  WriteState(2);
  // The event follows Run, so a waiter that sees it set also finds the final state written.
  m_thread = std::thread([this] {
    Run();
    SetEvent(m_hEnded.Get());
  });
  return true;
}

bool CablorTest::HasEnded() const {
  return WaitForSingleObject(m_hEnded.Get(), 0) == WAIT_OBJECT_0;
}

void CablorTest::Stop() {
  {
    // The flag changes under the mutex so that a waiter between testing its condition and going to
    // sleep cannot miss the notification.
    std::lock_guard<std::mutex> lock(m_pauseMutex);
    m_bRunning.store(false);
  }
  m_pauseChanged.notify_all();
}

void CablorTest::Pause(bool paused) {
  {
    std::lock_guard<std::mutex> lock(m_pauseMutex);
    m_bPaused = paused;
  }
  m_pauseChanged.notify_all();
}

// Holds the card thread while paused. A stop also ends the wait, and the false it returns makes
// the callers quit.
bool CablorTest::Continue() {
  std::unique_lock<std::mutex> lock(m_pauseMutex);
  m_pauseChanged.wait(lock, [this] { return !m_bPaused || !m_bRunning.load(); });
  return m_bRunning.load();
}

// True means the full time has passed, false that a stop cut it short. A pause wakes the wait but
// does not meet its condition, so the time runs on.
bool CablorTest::WaitUnlessStopped(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_pauseMutex);
  return !m_pauseChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [this] { return !m_bRunning.load(); });
}

void CablorTest::SetProgress(LONG progress) {
  m_pRecord->With([&](CThreadInfo& info) { return info.SetProgress(progress); });
}

void CablorTest::WriteState(DWORD state) {
  m_dwState = state;
  m_pRecord->With([&](CThreadInfo& info) { return info.SetState(static_cast<SHORT>(state)); });
}

std::string CablorTest::ActionText(const char* name) const {
  return Format("%s (Card No. %i, %s)", name, static_cast<int>(m_wCardNumber),
                m_Card.description.c_str());
}

// Reads m_dwLastCode, so the caller has to set it first. The log is optional; the record gets the
// error either way.
void CablorTest::ReportCardError(const std::string& text) {
  if (m_pErrorLog != nullptr) {
    m_pErrorLog->SetToolError(m_dwLastCode);
    m_pErrorLog->WriteText(text.c_str());
  }
  m_pRecord->With([&](CThreadInfo& info) {
    return info.WriteError(0, static_cast<std::int64_t>(std::time(nullptr)), m_dwLastCode,
                           m_wCardNumber, text.c_str());
  });
}

void CablorTest::ReportCardWarning(const std::string& text) {
  m_pRecord->With([&](CThreadInfo& info) {
    return info.ReportWarning(1, kWarningNothingToTest, "%s", text.c_str());
  });
}

// The count runs on over subtests and rounds. With an ignore level of 2, the first two failed
// series are tolerated and the third returns true.
bool CablorTest::CountFailure() {
  ++m_dwErrors;
  return m_dwErrors > m_Parameters.dwIgnoreLevel;
}

bool CablorTest::MacCheck() {
  if (m_Card.mac.IsValid())
    return true;
  m_dwLastCode = kErrorMacInvalid;
  ReportCardError(Format("MAC %s is invalid. (Card No. %i, %s)", m_Card.mac.ToString().c_str(),
                         static_cast<int>(m_wCardNumber), m_Card.description.c_str()));
  return false;
}

// A tolerated failure also returns true and leaves no error text.
bool CablorTest::PingLocalhost() {
  DWORD status = PingSeries(::inet_addr("127.0.0.1"), m_Parameters.wAmount,
                            m_Parameters.EchoTimeout(), m_Parameters.dwDelay, DelayWait());
  if (status == 0 || !CountFailure())
    return true;
  m_dwLastCode = kErrorPingFailed;
  ReportCardError(Format("pinging localhost failed: %s. (ErrorCode %u, Card No. %i, %s)",
                         IcmpStatusName(status), status, static_cast<int>(m_wCardNumber),
                         m_Card.description.c_str()));
  return false;
}

bool CablorTest::PingEach(const std::vector<in_addr_t>& targets, bool gateways) {
  if (targets.empty()) {
    // Having no targets is a warning, not a failure. Clearing the flag afterwards keeps the
    // warning from coming back each round and lowers SelectedSubtests().
    ReportCardWarning(Format(gateways ? "no gateways available. (Card No. %i, %s)"
                                      : "no local addresses available. (Card No. %i, %s)",
                             static_cast<int>(m_wCardNumber), m_Card.description.c_str()));
    (gateways ? m_Parameters.bPingGateways : m_Parameters.bPingLocalAddresses) = 0;
    return true;
  }
  for (in_addr_t target : targets) {
    // False stands for a stop here and for too many failures further down; Run leaves its loop in
    // both cases.
    if (!Continue())
      return false;
    DWORD status = PingSeries(target, m_Parameters.wAmount, m_Parameters.EchoTimeout(),
                              m_Parameters.dwDelay, DelayWait());
    if (status == 0 || !CountFailure())
      continue;
    m_dwLastCode = kErrorPingFailed;
    const std::string address = DottedAddress(target);
    if (gateways) {
      ReportCardError(Format("pinging gateway %s failed: %s. (ErrorCode %u, Card No. %i, %s)",
                             address.c_str(), IcmpStatusName(status), status,
                             static_cast<int>(m_wCardNumber), m_Card.description.c_str()));
    } else {
      ReportCardError(Format("pinging local address %s failed: %s. (ErrorCode %u, Card No. %i)",
                             address.c_str(), IcmpStatusName(status), status,
                             static_cast<int>(m_wCardNumber)));
    }
    return false;
  }
  return true;
}

DWORD CablorTest::Run() {
  // Start() has written 2 already; a second write could cover a paused state the main thread has
  // put in the record since.
  if (m_dwState.load() != 2)
    WriteState(2);
  struct Subtest {
    BYTE CardTestParameters::*flag;
    const char* name;
  };
  // The switch below goes by position in this table, so rows and cases must change together.
  static constexpr Subtest kSubtests[] = {
      {&CardTestParameters::bMacCheck, "macCheck"},
      {&CardTestParameters::bPingLocalhost, "ping localhost"},
      {&CardTestParameters::bPingLocalAddresses, "ping local addresses"},
      {&CardTestParameters::bPingGateways, "ping gateways"},
  };
  bool going = true;
  while (going && m_bRunning.load()) {
    const auto round_start = std::chrono::steady_clock::now();
    const LONG round = ++m_lRound;
    // Counts the subtests begun in this round, not table rows: with localhost and gateways
    // selected, gateways is number 2.
    m_wSubtest = 0;
    for (std::size_t i = 0; i < std::size(kSubtests) && going; ++i) {
      if (m_Parameters.*kSubtests[i].flag == 0)
        continue;
      if (!Continue()) {
        going = false;
        break;
      }
      ++m_wSubtest;
      const std::string action = ActionText(kSubtests[i].name);
      m_pRecord->With(
          [&](CThreadInfo& info) { return info.SetRound(round, m_wSubtest, action.c_str()); });
      switch (i) {
        case 0:
          going = MacCheck();
          break;
        case 1:
          going = PingLocalhost();
          break;
        case 2:
          going = PingEach(m_Card.addresses, false);
          break;
        default:
          going = PingEach(m_Card.gateways, true);
          break;
      }
    }
    // A round without any subtest left would spin: wait for the stop instead.
    if (going && m_Parameters.SelectedSubtests() == 0) {
      std::unique_lock<std::mutex> lock(m_pauseMutex);
      m_pauseChanged.wait(lock, [this] { return !m_bRunning.load(); });
    }
    // A round that had nothing to wait for (a MAC check, series of no requests, replies at
    // once) waits out its step: each round writes the record.
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - round_start);
    // With a step of 2000 ms and 600 ms taken, 1400 ms are left. The comparison keeps the unsigned
    // subtraction from wrapping.
    if (going && taken.count() < m_dwRoundMs)
      WaitUnlessStopped(m_dwRoundMs - static_cast<DWORD>(taken.count()));
  }
  // On a shared record one card's end is not the end of the test, so the creator chooses which
  // thread writes 6.
  if (m_bSet6)
    WriteState(6);
  return 0;
}

}  // namespace CablorName
