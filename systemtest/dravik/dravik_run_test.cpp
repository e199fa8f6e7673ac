// The memory test run by the test handler service as an installation runs it: the service module
// in-process, the real Dravik program in a Tests folder beside the service's folder, a real wmid
// with the schema of root\QEVV1. One run is paused, resumed and stopped through the pipe; another
// ends by itself at its test time.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dravik/CMemTestEngine.h"
#include "platform/com.h"
#include "platform/memory.h"
#include "runwarden/CRunwardenServer.h"
#include "systemtest/MemoryPass.h"
#include "systemtest/ProgramUnderRunwarden.h"

namespace {

namespace fs = std::filesystem;
using platform::com::BstrView;
using platform::com::ComBstr;
using platform::com::ComPtr;
using namespace systemtest;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The memory the process `pid` has locked (VmLck), in bytes; nothing once it is gone.
std::optional<ULONGLONG> LockedBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmLck:", 0) == 0)
      return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

class DravikUnderRunwarden : public ProgramUnderRunwarden {
 protected:
  DravikUnderRunwarden()
      : ProgramUnderRunwarden("Dravik", WENDREL_HELPER_DRAVIK, SYSTEMTEST_DRAVIK_INI) {}

  // A small share of the memory, house numbers only, on one processor: one worker, so one
  // CKwo_SingleTest with the client id itself. `full`: without the rest after each window, so
  // that a short run tests its buffer once, as a run must to pass.
  static std::wstring CommandLine(int duration, bool full) {
    wchar_t text[128];
    std::swprintf(text, std::size(text),
                  L"-maxmem=1 -subtests=0x01 -affinity=0x%08x -duration=%d%ls",
                  static_cast<unsigned>(LowestProcessor()), duration, full ? L" -full" : L"");
    return text;
  }

  // Starts Dravik now (mode 0) and finds its process; the client id.
  DWORD StartDravik(int duration, bool full = false) {
    return StartProgram(CommandLine(duration, full));
  }
};

// Dravik started on an allocation of about eight pieces, ended by `end` as soon as its first
// pages are locked.
class DravikStoppedWhileItAllocates : public DravikUnderRunwarden {
 protected:
  void SetUp() override {
    DravikUnderRunwarden::SetUp();
    // How long one piece of the allocation takes here and now.
    m_nPiece =
        dravik::CPhysicalPageList::PiecePages(1, static_cast<DWORD>(platform::memory::PageSize()));
    Clock::time_point begin = Clock::now();
    {
      dravik::CPhysicalPageList pages;
      ASSERT_TRUE(pages.Reserve(m_nPiece) && pages.Allocate());
    }
    piece_seconds = Seconds(Clock::now() - begin);
  }

  // Starts Dravik and ends it as `end` does once its first pages are locked; the client id.
  // `freed_after`: the seconds from the end to the pages given back (the service's polls meanwhile
  // carry its commands to the program).
  DWORD StartAndEnd(const std::function<void(DWORD id, pid_t pid)>& end) {
    std::optional<ULONGLONG> usable = dravik::UsablePhysicalMemory();
    EXPECT_TRUE(usable);
    // What "-maxmem" gives of 85 per cent of the usable memory.
    const ULONGLONG wanted = 8ull * m_nPiece * platform::memory::PageSize();
    const ULONGLONG requested = usable.value_or(0) / 100 * 85;
    if (requested < wanted) {
      skipped = true;
      return 0;
    }
    const int maxmem = static_cast<int>(wanted * 100 / requested) + 1;
    wchar_t text[128];
    std::swprintf(text, std::size(text),
                  L"-maxmem=%d -subtests=0x01 -affinity=0x%08x -duration=600", maxmem,
                  static_cast<unsigned>(LowestProcessor()));
    const DWORD id = StartProgram(text);
    if (!program_)
      return id;
    const pid_t pid = program_.pid();
    auto locked = [pid] { return LockedBytes(pid).value_or(0); };
    EXPECT_TRUE(Eventually([&] { return locked() > 0 || Gone(pid); }, kStateBoundMs));
    const Clock::time_point stop = Clock::now();
    end(id, pid);
    while (locked() > 0 && Seconds(Clock::now() - stop) < 60) {
      module_->HandleClients();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    freed_after = Seconds(Clock::now() - stop);
    std::printf("one piece: %.2f s; pages given back %.2f s after the end request\n",
                piece_seconds, freed_after);
    return id;
  }

  // The piece under way and the one the request may just have missed; under load each may take
  // longer than the one measured, so the bound is generous, yet below the eight pieces.
  double Bound() const { return 4 * piece_seconds + 2.0; }

  double piece_seconds = 0;
  double freed_after = 0;
  bool skipped = false;

 private:
  ULONG_PTR m_nPiece = 0;
};

TEST_F(DravikStoppedWhileItAllocates, ByTheHandler_EndsWithinAPieceStoppedAndNotPassed) {
  const DWORD id = StartAndEnd([this](DWORD client, pid_t) { ASSERT_TRUE(module_->StopTest(client)); });
  if (skipped)
    GTEST_SKIP() << "too little memory free for the allocation";
  ASSERT_TRUE(program_);
  EXPECT_LT(freed_after, Bound());
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
  ExpectProgramEnded();

  const std::string log = ReadText(logfiles() / "MemTest.log");
  EXPECT_NE(log.find("Allocation of the physical pages stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("Allocated "), std::string::npos) << log;
  EXPECT_EQ(LastLine(log), "MemTest ended, because CloseButton was clicked !!\n");
  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("State")), kStopped);
  std::vector<platform::wmi::Object> results = Results(id);
  ASSERT_EQ(results.size(), 1u);
  // Nothing was tested: a warning, never "no finding".
  EXPECT_EQ(Number(results[0].instance->Find("TestResult")), 2);
}

TEST_F(DravikStoppedWhileItAllocates, BySigterm_EndsAtOnce) {
  // SIGTERM keeps its default action: the program ends where it is, its locked pages go with it.
  StartAndEnd([](DWORD, pid_t pid) { ::kill(pid, SIGTERM); });
  if (skipped)
    GTEST_SKIP() << "too little memory free for the allocation";
  ASSERT_TRUE(program_);
  EXPECT_LT(freed_after, Bound());
  EXPECT_TRUE(Eventually([&] { return Gone(program_.pid()); }, kEndBoundMs));
}

TEST_F(DravikUnderRunwarden, PausedResumedAndStopped_EndsWithItsSingleTestStopped) {
  const DWORD id = StartDravik(60);
  ASSERT_TRUE(program_);
  ASSERT_EQ(TestCount(), 1);
  {
    ComPtr<IKWO_TestManager> test;
    ASSERT_TRUE(module_->GetTestInfo(0, &test));
    ComBstr name;
    DWORD client_id = 0;
    test->get_bsTestName(&name);
    test->get_dwClientId(&client_id);
    EXPECT_EQ(std::wstring(BstrView(name)), L"Dravik");
    EXPECT_EQ(client_id, id);
  }
  EXPECT_EQ(StoredClientState(id), std::optional<DWORD>(CLIENT_RUNNING));
  ASSERT_NO_FATAL_FAILURE(PauseResumeAndStop(id));

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("State")), kStopped);
  EXPECT_EQ(Text(test->instance->Find("TestName")), "MemTest");
  EXPECT_EQ(Text(test->instance->Find("CurrentAction")).rfind("finished (LastAction: ", 0), 0u)
      << Text(test->instance->Find("CurrentAction"));
  // A stop from the handler leaves the end reason of the End button.
  EXPECT_EQ(LastLine(ReadText(logfiles() / "MemTest.log")),
            "MemTest ended, because CloseButton was clicked !!\n");
  // Further commands find no client; the service has nothing left to send them to.
  EXPECT_FALSE(module_->PauseTest(id));
  EXPECT_FALSE(module_->StopTest(id));
}

TEST_F(DravikUnderRunwarden, LeftAlone_EndsAtItsTestTimeFinishedWithoutFindings) {
  // A run passes only when it tested its buffer once: a test time from what that takes here.
  const int duration = MemoryTestSeconds();
  const DWORD id = StartDravik(duration, true);
  ASSERT_TRUE(program_);
  ASSERT_EQ(TestCount(), 1);
  // The program ends by itself; its last answer to the poll is "ended".
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs + duration * 1000));
  ExpectProgramEnded();

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Text(test->instance->Find("CurrentAction")).rfind("finished (LastAction: ", 0), 0u)
      << Text(test->instance->Find("CurrentAction"));

  std::optional<platform::wmi::Object> result = FinishedResult(id, 1);
  ASSERT_TRUE(result);
  EXPECT_NE(Text(result->instance->Find("CommandLine")).find("-id=0x"), std::string::npos);
  EXPECT_EQ(LastLine(ReadText(logfiles() / "MemTest.log")),
            "MemTest ended, because ApplicationTimerHandler occurred !!\n");
  EXPECT_TRUE(fs::exists(logfiles() / "DravikOk.log"));
}

}  // namespace
