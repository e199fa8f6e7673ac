// The flow of the network adapter test and its three ways of running the card tests.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "cablor/Program.h"
#include "checks/Helper.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "toolclient/CRunwardenClient.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/ToolProgram.h"

namespace CablorName {

namespace {

using Clock = std::chrono::steady_clock;

// How often the main thread looks at the test handler's commands while it waits for a step.
constexpr DWORD kCommandPollMs = 100;

enum class StepEnd { kElapsed, kAllEnded, kStop, kPause };

// Waits up to `milliseconds` until every handle is signalled, in groups of the most handles one
// wait takes (the card threads' ended events stay signalled, so a group once done stays done);
// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForAll(const std::vector<HANDLE>& handles, DWORD milliseconds) {
  // One deadline for the whole list, so that several groups do not add up their timeouts. 70
  // handles make a group of 64 and one of 6.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (std::size_t first = 0; first < handles.size(); first += MAXIMUM_WAIT_OBJECTS) {
    const DWORD count =
        static_cast<DWORD>(std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, handles.size() - first));
    // Clamped at 0, so a group reached late is still looked at once; a negative value would turn
    // into a huge unsigned timeout.
    const auto left = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    const DWORD result =
        WaitForMultipleObjects(count, handles.data() + first, TRUE, static_cast<DWORD>(left));
    if (result == WAIT_TIMEOUT || result == WAIT_FAILED)
      return result;
  }
  return WAIT_OBJECT_0;
}

std::vector<HANDLE> EndedEvents(const std::vector<CablorTest*>& threads) {
  std::vector<HANDLE> handles;
  for (CablorTest* thread : threads)
    handles.push_back(thread->EndedEvent());
  return handles;
}

// Waits up to `milliseconds` for all `threads` to end; a stop or pause command of the test
// handler ends the wait early.
StepEnd WaitStep(const std::vector<CablorTest*>& threads, DWORD milliseconds,
                 CRunwardenClient* client) {
  const std::vector<HANDLE> handles = EndedEvents(threads);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // The commands are read before the clock, so a stop given near the end of a step is seen
    // before the step counts as elapsed, and stop goes before pause.
    if (client != nullptr && client->IsStopped())
      return StepEnd::kStop;
    if (client != nullptr && client->IsPaused())
      return StepEnd::kPause;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return StepEnd::kElapsed;
    // A step of 250 ms is waited as 100, 100 and 50, with a look at the commands before each
    // slice.
    DWORD slice = std::min<DWORD>(kCommandPollMs, static_cast<DWORD>(left.count()));
    const DWORD result = WaitForAll(handles, slice);
    if (result == WAIT_OBJECT_0)
      return StepEnd::kAllEnded;
    // A wait that cannot be made must not turn the step into a busy loop.
    if (result == WAIT_FAILED)
      Sleep(slice);
  }
}

// Stops the threads; false when one of them has not ended within the stop wait.
bool StopAll(const std::vector<CablorTest*>& threads) {
  for (CablorTest* thread : threads)
    thread->Stop();
  return WaitForAll(EndedEvents(threads), kStopWaitMs) == WAIT_OBJECT_0;
}

// Holds the threads while the test handler's pause lasts; the records say "paused" meanwhile.
void PauseAll(const std::vector<CablorTest*>& threads, const std::vector<SharedRecord*>& records,
              CRunwardenClient& client) {
  for (CablorTest* thread : threads)
    thread->Pause(true);
  for (SharedRecord* record : records)
    record->With([](CThreadInfo& info) { return info.SetState(3); });
  client.WaitWhilePaused();
  // After a stop the caller writes 5 instead. The 2 goes in while the threads are still held, so
  // it cannot cover a 6 that a released thread writes.
  if (!client.IsStopped()) {
    for (SharedRecord* record : records)
      record->With([](CThreadInfo& info) { return info.SetState(2); });
  }
  for (CablorTest* thread : threads)
    thread->Pause(false);
}

// A null stream drops the text, but the arguments are still evaluated, so QuickCheck's error count
// stays right.
void Print(FILE* out, const char* format, auto... args) {
  if (out != nullptr)
    std::fprintf(out, format, args...);
}

}  // namespace

// Starts a thread with its own record for each card, then counts the steps on the calling thread
// and sends the same progress to them. A stop writes 5 into the records; a thread that does not
// end in time gives kExitThreadHung.
int RunParallel(const Settings& settings, LONG steps, const std::vector<AdapterRecord>& cards,
                Helper::_ToolRunInitializer& run) {
  // Owns the tests. The two vectors below borrow pointers, which stay good as this one grows
  // because the objects live on the heap.
  std::vector<std::unique_ptr<CablorTest>> threads;
  std::vector<CablorTest*> running;
  std::vector<SharedRecord*> records;
  for (std::size_t k = 0; k < cards.size(); ++k) {
    CablorTest::Setup setup;
    setup.test_id = static_cast<WORD>(settings.test_id + k);
    setup.parameters = settings.card;
    setup.card_number = static_cast<WORD>(k + 1);
    setup.steps = steps;
    setup.round_ms = static_cast<DWORD>(settings.stepping) * 1000;
    setup.set6 = true;
    setup.card = cards[k];
    setup.client = run.Client();
    setup.error_log = run.ErrorLog();
    threads.push_back(std::make_unique<CablorTest>(std::move(setup)));
    threads.back()->Start();
    running.push_back(threads.back().get());
    records.push_back(&threads.back()->Record());
  }
  CRunwardenClient* client = run.Client();
  bool stopped = false;
  // Once the threads have ended, WaitStep returns kAllEnded right away and the steps left go by
  // without waiting.
  for (LONG j = 0; j < steps && !stopped; ++j) {
    for (CablorTest* thread : running)
      thread->SetProgress(j);
    StepEnd end = WaitStep(running, static_cast<DWORD>(settings.stepping) * 1000, client);
    // A pause uses up its step: unless a stop came, the step counts as elapsed and the rest of its
    // time is dropped.
    while (end == StepEnd::kPause) {
      PauseAll(running, records, *client);
      end = client->IsStopped() ? StepEnd::kStop : StepEnd::kElapsed;
    }
    stopped = end == StepEnd::kStop;
  }
  if (!stopped) {
    for (CablorTest* thread : running)
      thread->SetProgress(steps);
  }
  // Runs before the 5 is written, because a stopping thread still writes 6 to its record.
  int result = StopAll(running) ? 0 : kExitThreadHung;
  if (stopped) {
    for (SharedRecord* record : records)
      record->With([](CThreadInfo& info) { return info.SetState(5); });
  }
  return result;
}

// Tests the cards one after another on one shared record. The step count i and the round number
// carry over from card to card, so the record shows one continuous run.
int RunSerial(const Settings& settings, LONG steps, const std::vector<AdapterRecord>& cards,
              Helper::_ToolRunInitializer& run) {
  auto record = std::make_shared<SharedRecord>(settings.test_id);
  record->With([&](CThreadInfo& info) {
    info.Init(steps, settings.card.SelectedSubtests(), 0);
    return info.SetState(1);
  });
  const LONG cards_count = static_cast<LONG>(cards.size());
  // Ten steps and three cards give 3 for each; the division needs at least one card, which
  // RunCablor has checked.
  const LONG per_card = std::max<LONG>(1, steps / cards_count);
  CRunwardenClient* client = run.Client();
  LONG i = 0;
  LONG round = 0;
  int result = 0;
  bool stopped = false;
  for (LONG j = 0; j < cards_count; ++j) {
    CablorTest::Setup setup;
    setup.test_id = settings.test_id;
    setup.parameters = settings.card;
    setup.card_number = static_cast<WORD>(j + 1);
    setup.steps = steps;
    setup.round_ms = static_cast<DWORD>(settings.stepping) * 1000;
    // Just the last card may end the shared record; an earlier 6 would report the test as over
    // while cards remain.
    setup.set6 = j == cards_count - 1;
    setup.card = cards[static_cast<std::size_t>(j)];
    setup.client = client;
    setup.record = record;
    setup.error_log = run.ErrorLog();
    setup.first_round = round;
    setup.first_progress = i;
    // Destroyed at the end of the turn, which joins its thread, so two cards are not tested at
    // once.
    CablorTest thread(std::move(setup));
    thread.Start();
    std::vector<CablorTest*> one{&thread};
    while (i < per_card * (j + 1)) {
      thread.SetProgress(i);
      StepEnd end = WaitStep(one, static_cast<DWORD>(settings.stepping) * 1000, client);
      // i is not raised, so the step starts anew after the pause; a stop given meanwhile is found
      // by the next WaitStep.
      if (end == StepEnd::kPause) {
        PauseAll(one, {record.get()}, *client);
        continue;
      }
      if (end == StepEnd::kStop) {
        if (!StopAll(one))
          result = kExitThreadHung;
        record->With([](CThreadInfo& info) { return info.SetState(5); });
        stopped = true;
        break;
      }
      ++i;
    }
    if (stopped || thread.State() == 5)
      break;
    if (!StopAll(one))
      result = kExitThreadHung;
    // The last card closes the gap left by the division, such as from 9 to 10.
    thread.SetProgress(j == cards_count - 1 ? steps : i);
    round = thread.Round();
    Sleep(50);
  }
  return result;
}

// Runs in the calling thread, with no record and no test handler. The duration is a number of
// rounds here, 10 if it is 0. The MAC flag and the ignore level are not used: each failed series
// is printed and counted, and the count is the result.
int QuickCheck(const Settings& settings, const std::vector<AdapterRecord>& cards, FILE* out) {
  const int rounds = settings.duration != 0 ? settings.duration : 10;
  const CardTestParameters& p = settings.card;
  int done = 0;
  int errors = 0;
  const Clock::time_point start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t c = 0; c < cards.size(); ++c) {
      const AdapterRecord& card = cards[c];
      const int number = static_cast<int>(c + 1);
      if (p.bPingLocalhost) {
        ++done;
        DWORD status = PingSeries(::inet_addr("127.0.0.1"), p.wAmount, p.EchoTimeout(), p.dwDelay);
        if (status != 0)
          Print(out,
                "Error No. %i: pinging localhost failed: %s. (ErrorCode %u, Card No. %i, %s)\n",
                ++errors, IcmpStatusName(status), status, number, card.description.c_str());
      }
      const struct {
        BYTE selected;
        const std::vector<in_addr_t>& targets;
        // One Print call serves both rows, so the formats must take the same arguments in the same
        // order.
        const char* format;
      } lists[] = {
          {p.bPingLocalAddresses, card.addresses,
           "Error No. %i: pinging local address %s failed: %s. (ErrorCode %u, Card No. %i, %s)\n"},
          {p.bPingGateways, card.gateways,
           "Error No. %i: pinging gateway %s failed: %s. (ErrorCode %u, Card No. %i, %s)\n"},
      };
      for (const auto& list : lists) {
        if (!list.selected)
          continue;
        for (in_addr_t target : list.targets) {
          ++done;
          DWORD status = PingSeries(target, p.wAmount, p.EchoTimeout(), p.dwDelay);
          if (status != 0)
            Print(out, list.format, ++errors, DottedAddress(target).c_str(), IcmpStatusName(status),
                  status, number, card.description.c_str());
        }
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Print(out, "\nSubtests done: %i\nTotal time needed for testing: %.3f s\n", done, seconds);
  return errors;
}

int RunCablor(int argc, char** argv) {
  toolclient::ToolProgram::Instance().SetTestName(kToolName);
  if (!Helper::IsAtLeast(Helper::GetOSVersion(), Helper::kWindowsXP)) {
    std::printf("Sorry, but this tool requires at least Windows XP.\r\n");
    std::printf("\r\nRetVal: 0x%02X\r\n", static_cast<unsigned>(kExitTooOld));
    return kExitTooOld;
  }
  const Settings settings = ReadCommandLine(argc, argv);
  if (!settings.bad_option.empty()) {
    std::fprintf(stderr, "Cablor: the value of -%s cannot be taken.\n",
                 settings.bad_option.c_str());
    // The number of lines that could not be written is added to the code; on a plain call for help
    // it is the whole result, 0 if the text went out.
    return kExitUsage + PrintUsage(stdout);
  }
  if (settings.usage)
    return PrintUsage(stdout);

  AdapterList adapters;
  const DWORD enumeration = adapters.Enumerate();
  if (enumeration != ERROR_SUCCESS && enumeration != ERROR_NO_DATA)
    return static_cast<int>(enumeration);
  adapters.Filter(settings.ifipaddresses, settings.ifgateways);

  // Lends its client and error log to the card tests, so it has to outlive them. It is made after
  // the exits for usage and failed enumeration.
  Helper::_ToolRunInitializer run(Helper::RunConfiguration::NetworkAdapterTest(),
                                  settings.card.bCreateLog != 0, settings.test_id);
  const std::vector<AdapterRecord>& cards = adapters.Cards();
  if (enumeration == ERROR_NO_DATA || cards.empty()) {
    CThreadInfo info(settings.test_id);
    info.Init(0, 0, 0);
    info.SetState(6);
    info.ReportWarning(1, kWarningNothingToTest, "No valid LAN card available");
    return kExitNoCard;
  }
  const int subtests = settings.card.SelectedSubtests();
  // Comes before the test of duration and stepping, so the quick check also runs when they are 0.
  if (!settings.wmi && subtests > 0)
    return QuickCheck(settings, cards, stdout);
  // A stepping of 0 would divide by zero below; it leads to the usage text instead.
  if (subtests > 0 && settings.stepping != 0 && settings.duration != 0) {
    // One step at least, and in serial mode one for every card, also when the duration is
    // shorter than that: a card with no step would pass untested.
    LONG steps = std::max<LONG>(1, settings.duration / settings.stepping);
    // A duration of 5 and a stepping of 2 give 2 steps; three cards in serial mode raise that to
    // 3.
    if (!settings.parallel)
      steps = std::max<LONG>(steps, static_cast<LONG>(cards.size()));
    return settings.parallel ? RunParallel(settings, steps, cards, run)
                             : RunSerial(settings, steps, cards, run);
  }
  return kExitUsage + PrintUsage(stdout);
}

}  // namespace CablorName
