// The memory test run by the test handler service as an installation runs it: the service module
// in-process, the real Dravik program in a Tests folder beside the service's folder, a real wmid
// with the schema of root\QEVV1. One run is paused, resumed and stopped through the pipe; others
// end by themselves at their test time: after testing all of their memory, part of it, or while
// they still lock it.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dravik/CMemTestEngine.h"
#include "dravik/MemTestTypes.h"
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

// What MemTest.log says of the first buffer: the pages tested and the buffer's pages.
bool ReadBufferTested(const std::string& log, unsigned long* tested, unsigned long* pages) {
  const std::size_t at = log.find("BufferNumber: 0 ; tested: ");
  return at != std::string::npos &&
         std::sscanf(log.c_str() + at, "BufferNumber: 0 ; tested: %lu of %lu pages", tested,
                     pages) == 2;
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
  // CKwo_SingleTest with the client id itself. `full`: without the rest after each window.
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

// Dravik started on a measured number of allocation pieces (of at least 256 MB each), with times
// taken from how long one piece takes here and now.
class DravikOnMeasuredPieces : public DravikUnderRunwarden {
 protected:
  void SetUp() override {
    DravikUnderRunwarden::SetUp();
    m_nPiece =
        dravik::CPhysicalPageList::PiecePages(1, static_cast<DWORD>(platform::memory::PageSize()));
    ASSERT_NO_FATAL_FAILURE(piece_seconds = PieceSeconds());
  }

  // How long one piece of the allocation takes here and now.
  double PieceSeconds() {
    Clock::time_point begin = Clock::now();
    {
      dravik::CPhysicalPageList pages;
      EXPECT_TRUE(pages.Reserve(m_nPiece) && pages.Allocate());
    }
    return Seconds(Clock::now() - begin);
  }
  ULONGLONG PieceBytes() const {
    return static_cast<ULONGLONG>(m_nPiece) * platform::memory::PageSize();
  }

  // Starts Dravik on an allocation of `pieces` pieces, house numbers on one processor, with the
  // test time `duration`; the client id. Sets `skipped` when the memory is too small for it.
  DWORD StartAllocating(int pieces, int duration) {
    return StartOn(static_cast<ULONGLONG>(pieces) * PieceBytes(), duration);
  }
  // The same with at least `wanted` bytes.
  DWORD StartOn(ULONGLONG wanted, int duration) {
    std::optional<ULONGLONG> usable = dravik::UsablePhysicalMemory();
    EXPECT_TRUE(usable);
    // What "-maxmem" gives of 85 per cent of the usable memory.
    const ULONGLONG requested = usable.value_or(0) / 100 * 85;
    if (requested < wanted) {
      skipped = true;
      return 0;
    }
    const int maxmem = static_cast<int>(wanted * 100 / requested) + 1;
    wchar_t text[128];
    std::swprintf(text, std::size(text),
                  L"-maxmem=%d -subtests=0x01 -affinity=0x%08x -duration=%d", maxmem,
                  static_cast<unsigned>(LowestProcessor()), duration);
    return StartProgram(text);
  }

  // The memory the program has locked now.
  ULONGLONG Locked() const { return LockedBytes(program_.pid()).value_or(0); }

  // Waits, polling as the service does, until the program has given its pages back; the seconds
  // from `since` to then. `peak_locked`: the most it was seen to hold meanwhile.
  double SecondsUntilFreed(Clock::time_point since) {
    for (ULONGLONG locked = Locked(); locked > 0 && Seconds(Clock::now() - since) < 120;
         locked = Locked()) {
      peak_locked = std::max(peak_locked, locked);
      module_->HandleClients();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Seconds(Clock::now() - since);
  }

  double piece_seconds = 0;
  ULONGLONG peak_locked = 0;
  bool skipped = false;

 private:
  ULONG_PTR m_nPiece = 0;
};

// Dravik started on an allocation of about eight pieces, ended by `end` as soon as its first
// pages are locked.
class DravikStoppedWhileItAllocates : public DravikOnMeasuredPieces {
 protected:
  // Starts Dravik and ends it as `end` does once its first pages are locked; the client id.
  // `freed_after`: the seconds from the end to the pages given back (the service's polls meanwhile
  // carry its commands to the program).
  DWORD StartAndEnd(const std::function<void(DWORD id, pid_t pid)>& end) {
    const DWORD id = StartAllocating(8, 600);
    if (skipped || !program_)
      return id;
    const pid_t pid = program_.pid();
    EXPECT_TRUE(Eventually([&] { return Locked() > 0 || Gone(pid); }, kStateBoundMs));
    const Clock::time_point stop = Clock::now();
    end(id, pid);
    freed_after = SecondsUntilFreed(stop);
    std::printf("one piece: %.2f s; pages given back %.2f s after the end request\n",
                piece_seconds, freed_after);
    return id;
  }

  // The piece under way and the one the request may just have missed; under load each may take
  // longer than the one measured, so the bound is generous, yet below the eight pieces.
  double Bound() const { return 4 * piece_seconds + 2.0; }

  double freed_after = 0;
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
  // A test time from what testing the buffer once takes here: the run tests all of it.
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

// The errors and warnings of the run's records.
std::vector<std::pair<int, std::string>> Findings(platform::wmi::Session& session) {
  std::vector<platform::wmi::Object> objects;
  EXPECT_EQ(session.EnumInstances("CKwo_SingleTestError", 0, &objects), WBEM_S_NO_ERROR);
  std::vector<std::pair<int, std::string>> findings;
  for (const platform::wmi::Object& object : objects) {
    findings.emplace_back(Number(object.instance->Find("ErrorCode")),
                          Text(object.instance->Find("ErrorText")));
  }
  return findings;
}

TEST_F(DravikOnMeasuredPieces, TimeOverWithPartOfItsMemoryTested_PassesAndLogsHowMuch) {
  // The shipped settings (no "-full": a 2 s rest after each window) on more windows than the
  // rests leave time for: the time ends with part of the buffer tested. The test time leaves the
  // allocation (one piece) four times what it takes here.
  const int timer = static_cast<int>(std::ceil(4 * piece_seconds)) + 3;
  const int windows = timer / 2 + 3;
  const DWORD id = StartOn(static_cast<ULONGLONG>(windows) * 33554432, timer + 2);
  if (skipped)
    GTEST_SKIP() << "too little memory free for the allocation";
  ASSERT_TRUE(program_);
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs + timer * 1000));
  ExpectProgramEnded();

  std::optional<platform::wmi::Object> result = FinishedResult(id, 1);
  EXPECT_TRUE(result);
  EXPECT_TRUE(Findings(*session_).empty());
  const std::string log = ReadText(logfiles() / "MemTest.log");
  EXPECT_EQ(LastLine(log), "MemTest ended, because ApplicationTimerHandler occurred !!\n");
  unsigned long tested = 0;
  unsigned long pages = 0;
  ASSERT_TRUE(ReadBufferTested(log, &tested, &pages)) << log;
  std::printf("one piece: %.2f s; %d s of test time tested %lu of %lu pages\n", piece_seconds,
              timer, tested, pages);
  EXPECT_GT(tested, 0u);
  EXPECT_LT(tested, pages);
}

TEST_F(DravikOnMeasuredPieces, TimeOverWhileItAllocates_EndsAtItsTimeAndWarns) {
  // A test time of 3 s (its timer 1 s) on an allocation that takes well beyond it here, even at
  // the fastest a piece was seen to take: the time ends the allocation within about a piece,
  // before all of it is locked, and the run, which tested nothing, warns.
  const double timer = 1.0;
  const double measured[] = {piece_seconds, PieceSeconds(), PieceSeconds()};
  const double fastest = *std::min_element(std::begin(measured), std::end(measured));
  const double slowest = *std::max_element(std::begin(measured), std::end(measured));
  // On a loaded machine a piece may lock in a quarter of the time of the fastest one measured
  // (seen beside a CPU stress of four workers a processor), so the allocation is four times as
  // long as the test time needs.
  const int pieces = static_cast<int>(std::ceil(4.0 * (timer + 2.0) / fastest)) + 1;
  if (pieces > 16)
    GTEST_SKIP() << "locking is too fast here (" << fastest
                 << " s a piece) for a test time to end within 16 pieces";
  const DWORD id = StartAllocating(pieces, 3);
  if (skipped)
    GTEST_SKIP() << "too little memory free for the allocation";
  ASSERT_TRUE(program_);
  const pid_t pid = program_.pid();
  // The timer runs from before the first piece.
  ASSERT_TRUE(Eventually([&] { return Locked() > 0 || Gone(pid); }, kStateBoundMs));
  const Clock::time_point first_piece = Clock::now();
  const double freed = SecondsUntilFreed(first_piece);
  std::printf("one piece: %.2f to %.2f s, %d pieces; at most %llu MB locked, given back %.2f s "
              "after the first piece\n",
              fastest, slowest, pieces, static_cast<unsigned long long>(peak_locked / 1048576),
              freed);
  EXPECT_LT(peak_locked, static_cast<ULONGLONG>(pieces) * PieceBytes());
  // The piece under way when the time ended and the giving back, each perhaps slower than seen.
  EXPECT_LT(freed, timer + 2 * slowest + 1.0);
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
  ExpectProgramEnded();

  const std::string log = ReadText(logfiles() / "MemTest.log");
  EXPECT_NE(log.find("Allocation of the physical pages stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("Allocated "), std::string::npos) << log;
  // The buffer it was to test, none of it tested.
  unsigned long tested = 1;
  unsigned long pages = 0;
  ASSERT_TRUE(ReadBufferTested(log, &tested, &pages)) << log;
  EXPECT_EQ(tested, 0u);
  EXPECT_GE(static_cast<ULONGLONG>(pages) * platform::memory::PageSize(),
            static_cast<ULONGLONG>(pieces - 1) * PieceBytes());
  EXPECT_EQ(LastLine(log), "MemTest ended, because ApplicationTimerHandler occurred !!\n");
  std::optional<platform::wmi::Object> result = FinishedResult(id, 2);
  EXPECT_TRUE(result);
  EXPECT_EQ(Findings(*session_), (std::vector<std::pair<int, std::string>>{
                                     {0x600, dravik::kNothingTestedWarning}}));
}

}  // namespace
