// What the memory benchmarks share: a subtest host that never stops, pauses or sleeps, a worker
// context that records nothing, and the bytes each subtest verifies on a window.
//
// Verified bytes are bytes read back and compared with what they should hold: a check of the
// whole window counts its size once, the butterfly's comparison of a qword with its mirror
// counts both qwords. Fills are not counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dravik/CStopEvent.h"
#include "dravik/MemTestServices.h"
#include "dravik/MemTestSubtests.h"
#include "dravik/MemTestTables.h"
#include "platform/clock.h"

namespace dravik::bench {

class BenchHost : public SubtestHost {
 public:
  bool StopRequested() override { return false; }
  void PauseCheck() override {}
  void SetTestThreadPriority() override {}
  void SetStandardThreadPriority() override {}
  void ReportFailure(DWORD, const std::string& text) override { failure = text; }
  void ReportWarning(DWORD, DWORD, const std::string& text) override { failure = text; }
  DWORD TickCount() override { return GetTickCount(); }
  void Rest(DWORD) override {}
  std::span<const std::byte> LoadStressPattern() override {
    return FindBinaryResource("SisStress128k", "BINARY_PATTERN");
  }
  std::string failure;
};

// The program around the workers, reduced to counting what went wrong.
class QuietProgram : private ITextLog,
                     private IMemTestErrorLog,
                     private IRunControl,
                     private IMemTestOwner,
                     private IMemTestRecordFactory {
 public:
  MemTestContext& context() { return m_Context; }
  int errors() const { return m_nErrors; }

 private:
  class Record : public IMemTestRecord {
   public:
    explicit Record(QuietProgram& program) : m_Program(program) {}
    void SetId(DWORD) override {}
    void Init(DWORD, DWORD, DWORD) override {}
    void SetState(DWORD) override {}
    void SetRound(DWORD, DWORD, const std::string&) override {}
    void SetProgress(DWORD) override {}
    void ReportError(DWORD, DWORD, const std::string&) override { ++m_Program.m_nErrors; }
    void ReportWarning(DWORD, DWORD, const std::string&) override { ++m_Program.m_nErrors; }
    void Finish() override {}

   private:
    QuietProgram& m_Program;
  };

  void Write(bool, std::string_view) override {}
  void WriteToolError(DWORD, const std::string&) override {}
  void WriteSystemError(DWORD, DWORD, const std::string&) override {}
  void WriteMessage(const std::string&) override {}
  bool IsPaused() override { return false; }
  bool IsStopped() override { return false; }
  bool WaitWhilePaused(const CStopEvent&) override { return true; }
  void SetEndReason(DWORD) override {}
  void PostClose() override {}
  void StartStatusTimer() override {}
  bool CloseRequested() override { return false; }
  std::unique_ptr<IMemTestRecord> CreateRecord() override {
    return std::make_unique<Record>(*this);
  }

  CStopEvent m_Stop;
  std::atomic<int> m_nErrors{0};
  MemTestContext m_Context{*this, *this, *this, *this, *this, m_Stop};
};

// Bytes that subtest `subtest` verifies on a window of `bytes` (the plain butterfly).
inline double VerifiedBytes(int subtest, std::uint64_t bytes) {
  const double window = static_cast<double>(bytes);
  switch (subtest) {
    case kHouseNr:
      return window;
    case kLineBounce:
      // 32 bits x 6 value pairs x 3 bursts, each checking 128 KB of every 4 MB section.
      return 32.0 * 6 * 3 * static_cast<double>(bytes / 4194304) * 131072;
    case kPattern:
    case kRandomPattern: {
      double per_value = 0;
      for (DWORD period : kPeriods)
        per_value += 2.0 * static_cast<double>(bytes / period * period);
      return subtest == kPattern ? per_value * 23 : per_value;
    }
    case kRandomAddress: {
      const RandomAddressRow& row =
          RandomAddressRowAt(RandomAddressRowFor(static_cast<DWORD>(bytes)));
      return 2.0 * static_cast<double>(row.seeds.size()) * window;
    }
    case kFsbStress:
      return static_cast<double>((bytes - 1) / 131072 * 131072) + window;
    default:
      return 512.0 * 2 * static_cast<double>(bytes / 512 * 512);
  }
}

// What one worker verifies in one pass of all seven subtests over a buffer of `bytes`, window
// by window as the worker maps it.
inline double PassVerifiedBytes(std::uint64_t bytes) {
  double total = 0;
  for (std::uint64_t offset = 0; offset < bytes; offset += kWindowBytes) {
    const std::uint64_t window = bytes - offset < kWindowBytes ? bytes - offset : kWindowBytes;
    for (int s = 0; s < kSubtestCount; ++s)
      total += VerifiedBytes(s, window);
  }
  return total;
}

}  // namespace dravik::bench
