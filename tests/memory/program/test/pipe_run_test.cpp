// Runs started by a fake test handler service over the real pipe: paused, resumed and stopped
// through it, and ended by the user while the service holds the test paused.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/pipe.h"
#include "program_test_support.h"
#include "toolclient/CRunwardenClient.h"

namespace {

using namespace dravik::program;
using dravik::program::testing::DravikTest;
using dravik::program::testing::FixedMemory;
using dravik::program::testing::Lines;

// The same id as in the "-id=0x0200" that StartProgram() passes; answers and records are looked up
// by it.
constexpr DWORD kClientId = 0x0200;
// Sent in each record and expected back unchanged in the answer's hndPipe.
constexpr DWORD kServerHandle = 0x4242;
using dravik::program::testing::kEventEnd;
using dravik::program::testing::kEventStart;
using dravik::program::testing::kEventStop;

// The service's end of the program's pipe instance: the first record, then a poll every
// 100 ms that carries the commands the test queues, until the program's final answer.
class FakeService {
 public:
  // The pipe exists once the object does, even before Start() runs the thread, so a program
  // started afterwards finds it.
  FakeService() {
    platform::pipe::ServerOptions options;
    options.access = platform::pipe::FileAccess::Owner;
    DWORD error = ERROR_SUCCESS;
    m_pPipe = platform::pipe::ServerPipe::Create("KWORunwarden", options, error);
    EXPECT_TRUE(m_pPipe) << error;
  }
  // Run() checks the flag between polls and between the slices of its wait. The thread may never
  // have been started, hence joinable().
  ~FakeService() {
    m_bQuit = true;
    if (m_Thread.joinable())
      m_Thread.join();
  }

  void Start() {
    m_Thread = std::thread([this] { Run(); });
  }
  // Called from the dialog's thread. Commands go out one per poll in the order queued, so each
  // gets an answer of its own.
  void Queue(DWORD command) {
    std::lock_guard lock(m_Mutex);
    m_Commands.push_back(command);
  }
  // The service stops polling, as a hung one would.
  void Silence() { m_bSilent = true; }

  // Returns a copy made under the lock, so the caller can walk it while the thread adds more.
  std::vector<CommData> Answers() const {
    std::lock_guard lock(m_Mutex);
    return m_Answers;
  }
  // The answer to the first record carrying `command`, if one came.
  std::optional<CommData> AnswerTo(DWORD command) const {
    // The lock is taken inside Answers(). Holding it here as well would block for good, since the
    // mutex is not recursive.
    for (const CommData& answer : Answers()) {
      if (answer.Command == command && answer.UniqueID == kClientId)
        return answer;
    }
    return std::nullopt;
  }
  bool Done() const { return m_bDone; }

 private:
  void Run() {
    DWORD connected = m_pPipe->Connect(10000);
    // ERROR_PIPE_CONNECTED is a success too: the client was there before Connect() was called.
    if (connected != ERROR_SUCCESS && connected != ERROR_PIPE_CONNECTED) {
      m_bDone = true;
      return;
    }
    // The first record goes out with id 0 and asks for the program's id. The id from each answer
    // is then used in the next record.
    DWORD unique_id = 0;
    DWORD command = PROGIDREQUEST;
    while (!m_bQuit) {
      CommData record{kServerHandle, 0, unique_id, command, 0};
      DWORD done = 0;
      if (m_pPipe->WriteFor(&record, sizeof record, done, 5000) != ERROR_SUCCESS)
        break;
      CommData answer{};
      // A short record ends the service as a failed read does; a partly filled answer is never
      // stored.
      if (m_pPipe->ReadFor(&answer, sizeof answer, done, 5000) != ERROR_SUCCESS ||
          done != sizeof answer)
        break;
      {
        // The inner block releases the lock before the wait below, so Queue() and Answers() are
        // not held up by it.
        std::lock_guard lock(m_Mutex);
        m_Answers.push_back(answer);
      }
      unique_id = answer.UniqueID;
      // Both states are final answers, after which no further poll is sent.
      if (answer.eState == CLIENT_STOPPED || answer.eState == CLIENT_ENDED)
        break;
      // Ten slices of 10 ms make the 100 ms between polls and let a quit through quickly. Once
      // m_bSilent is set the loop no longer ends by count, only by m_bQuit.
      for (int slice = 0; slice < 10 || m_bSilent; ++slice) {
        if (m_bQuit)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::lock_guard lock(m_Mutex);
      // With nothing queued the poll is a plain PING.
      command = PING;
      if (!m_Commands.empty()) {
        command = m_Commands.front();
        m_Commands.pop_front();
      }
    }
    m_bDone = true;
  }

  std::shared_ptr<platform::pipe::ServerPipe> m_pPipe;
  std::thread m_Thread;
  // Guards m_Commands and m_Answers; mutable because the const readers lock it too.
  mutable std::mutex m_Mutex;
  std::deque<DWORD> m_Commands;
  std::vector<CommData> m_Answers;
  std::atomic<bool> m_bQuit{false};
  std::atomic<bool> m_bSilent{false};
  std::atomic<bool> m_bDone{false};
};

class DravikPipeRun : public DravikTest {
 protected:
  // A run on the real pipe client and Qt timers: one worker, house numbers without rests.
  void StartProgram() {
    WriteIni("[MemTest]\nMemTest=1\n");
    DravikEnvironment environment;
    environment.arguments = Args({"-full", "-subtests=0x01", "-id=0x0200"});
    environment.records = &records;
    environment.memory_figures = FixedMemory(4 * 1048576);
    // Collects message boxes in the fixture, so that none can block the run and a test can check
    // that there were none.
    environment.message_sink = [this](const std::string& caption, const std::string& text) {
      messages.emplace_back(caption, text);
    };
    app = std::make_unique<CViewApp>(environment);
    // Leaves only this helper on failure, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(app->StartUp());
    dialog = app->CreateDialog();
  }

  // Runs the dialog's modal loop while `step` is called every 20 ms on the dialog's thread;
  // the loop is closed after 60 s whatever happens.
  int RunWith(const std::function<void()>& step) {
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, step);
    driver.start(20);
    // The dialog is the context object, so the call is dropped if the dialog is gone before the 60
    // s are over.
    QTimer::singleShot(60000, dialog.get(), [this] {
      timed_out = true;
      dialog->close();
    });
    int result = app->RunDialog(*dialog);
    driver.stop();
    return result;
  }

  DWORD State() const { return records.LastState(kClientId); }
  // The current state alone is not enough: the record must also have passed kStateReady once.
  bool Running() const { return records.HadState(kClientId, dravik::kStateReady) && State() == 2; }
  void ClickEnd() { dialog->findChild<QPushButton*>(testprog::ControlName(IDC_END))->click(); }
  std::string LastLogLine() {
    std::vector<std::string> lines = Lines(MemTestLog());
    return lines.empty() ? std::string() : lines.back();
  }

  bool timed_out = false;
};

// Each step waits for the state that the previous command brings, then queues the next one. The
// phase number keeps a command from being queued again every 20 ms while its effect is still on
// the way.
TEST_F(DravikPipeRun, PausedResumedAndStoppedThroughThePipe) {
  FakeService service;
  service.Start();
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  int phase = 0;
  RunWith([&] {
    if (phase == 0 && Running()) {
      service.Queue(PAUSE);
      phase = 1;
    } else if (phase == 1 && State() == dravik::kStatePaused) {
      service.Queue(RESUME);
      phase = 2;
    } else if (phase == 2 && State() == dravik::kStateRunning) {
      service.Queue(STOP);
      phase = 3;
    }
  });
  EXPECT_FALSE(timed_out);
  // Phase 3 means that every command was sent. A run that ended early would stop at a lower
  // number.
  EXPECT_EQ(phase, 3);

  std::vector<CommData> answers = service.Answers();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.front().UniqueID, kClientId);
  EXPECT_EQ(answers.front().hndPipe, kServerHandle);
  EXPECT_EQ(answers.front().eState, static_cast<DWORD>(CLIENT_RUNNING));
  // Checked before the dereference below. The answer to the very record that brought the command
  // must already show the new state, not just a later poll.
  ASSERT_TRUE(service.AnswerTo(PAUSE));
  EXPECT_EQ(service.AnswerTo(PAUSE)->eState, static_cast<DWORD>(CLIENT_PAUSED));
  ASSERT_TRUE(service.AnswerTo(RESUME));
  EXPECT_EQ(service.AnswerTo(RESUME)->eState, static_cast<DWORD>(CLIENT_RUNNING));
  ASSERT_TRUE(service.AnswerTo(STOP));
  EXPECT_EQ(service.AnswerTo(STOP)->eState, static_cast<DWORD>(CLIENT_STOPPED));
  // No record follows the stop, as the service leaves its loop on this answer.
  EXPECT_EQ(answers.back().eState, static_cast<DWORD>(CLIENT_STOPPED));

  EXPECT_TRUE(Controller().Ended());
  EXPECT_EQ(LastLogLine(), "MemTest ended, because CloseButton was clicked !!\n");
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart, kEventStop}));
  EXPECT_EQ(State(), static_cast<DWORD>(dravik::kStateStopped));
  EXPECT_NE(ResultFile().find("HouseNrTest=1\n"), std::string::npos);
  EXPECT_TRUE(messages.empty());
}

// The user ends the test while the service still holds it paused. The pause must not block the
// end, and the service must be told CLIENT_ENDED, not CLIENT_STOPPED.
TEST_F(DravikPipeRun, EndWhilePaused_TheServiceGetsTheEndAndNothingHangs) {
  FakeService service;
  service.Start();
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  int phase = 0;
  QElapsedTimer end_time;
  RunWith([&] {
    if (phase == 0 && Running()) {
      service.Queue(PAUSE);
      phase = 1;
    } else if (phase == 1 && State() == dravik::kStatePaused) {
      phase = 2;
      end_time.start();
      ClickEnd();
    }
  });
  EXPECT_FALSE(timed_out);
  // Fatal, because end_time was started only in phase 2 and its elapsed time means nothing
  // otherwise.
  ASSERT_EQ(phase, 2);
  EXPECT_LT(end_time.elapsed(), 20000);
  EXPECT_TRUE(Controller().Ended());
  // The modal loop can return before the service's thread has stored the last answer. Once Done()
  // holds, the list no longer changes and back() is the final one.
  ASSERT_TRUE(service.Done() || WaitFor([&] { return service.Done(); }));
  EXPECT_EQ(service.Answers().back().eState, static_cast<DWORD>(CLIENT_ENDED));
  EXPECT_EQ(LastLogLine(), "MemTest ended, because CloseButton was clicked !!\n");
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart, kEventEnd}));
  EXPECT_EQ(State(), static_cast<DWORD>(dravik::kStateFinished));
}

TEST_F(DravikPipeRun, EndWhilePaused_ByASilentService_EndsWithinTheEndWait) {
  FakeService service;
  service.Start();
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  // The end wait can be set only on the real pipe client, so the handler has to be a RunwardenLink
  // here.
  auto* link = dynamic_cast<testprog::RunwardenLink*>(&app->Program().Handler());
  ASSERT_NE(link, nullptr);
  // Set before the loop runs, so that the short limit of 500 already holds when the end starts to
  // wait.
  link->Client().SetEndWaitLimit(500);
  int phase = 0;
  QElapsedTimer end_time;
  RunWith([&] {
    if (phase == 0 && Running()) {
      service.Queue(PAUSE);
      phase = 1;
    } else if (phase == 1 && State() == dravik::kStatePaused) {
      // Silenced before the click, so the end has to get by without regular polls.
      service.Silence();
      phase = 2;
      end_time.start();
      ClickEnd();
    }
  });
  EXPECT_FALSE(timed_out);
  ASSERT_EQ(phase, 2);
  // The bound is far above the end wait and well below the 60 s after which RunWith() would close
  // the dialog, so a hang is told apart from a slow machine.
  EXPECT_LT(end_time.elapsed(), 20000);
  EXPECT_TRUE(Controller().Ended());
  EXPECT_EQ(LastLogLine(), "MemTest ended, because CloseButton was clicked !!\n");
  // The record is finished although no final answer from the service's side is checked here.
  EXPECT_EQ(State(), static_cast<DWORD>(dravik::kStateFinished));
}

}  // namespace
