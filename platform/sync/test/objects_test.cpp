// Named object namespace, events, semaphores, critical sections and interlocked operations.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/testing.h"

namespace {

using SyncNames = platform::testing::MachineRootTest;
using SyncEvent = platform::testing::MachineRootTest;
using SyncSemaphore = platform::testing::MachineRootTest;
using SyncCriticalSection = platform::testing::MachineRootTest;

// Checks the rules for named objects over a table of kinds, then events, semaphores, critical
// sections and interlocked operations one by one. Each table entry pairs a create call with the
// matching open call, so one test body covers them all. States and counts serve as marks that tell
// which object a handle leads to. Tests that reuse a name close their handles first, because an
// object lives as long as a handle to it is open.
struct Kind {
  const char* label;
  std::function<HANDLE(const char*)> create;
  std::function<HANDLE(const char*)> open;
};

// The table is built once and handed out by reference, so an entry's address identifies it; the
// test of clashing kinds relies on that.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"mutex", [](const char* n) { return CreateMutexA(nullptr, FALSE, n); },
       [](const char* n) { return OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, n); }},
      {"event", [](const char* n) { return CreateEventA(nullptr, TRUE, FALSE, n); },
       [](const char* n) { return OpenEventA(EVENT_MODIFY_STATE, FALSE, n); }},
      {"semaphore", [](const char* n) { return CreateSemaphoreA(nullptr, 1, 1, n); },
       [](const char* n) { return OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, n); }},
      {"timer", [](const char* n) { return CreateWaitableTimerA(nullptr, TRUE, n); },
       [](const char* n) { return OpenWaitableTimerA(TIMER_ALL_ACCESS, FALSE, n); }},
  };
  return kinds;
}

TEST_F(SyncNames, SecondCreateOpensTheObjectWithAlreadyExists) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.label);
    // Puts a different error in place first, so the check for ERROR_SUCCESS passes only if the
    // create call really writes it.
    SetLastError(ERROR_INVALID_DATA);
    HANDLE first = kind.create("SyncTest_Twice");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The bare name and the forms with the Global and Local prefixes must all lead to one object.
    HANDLE second = kind.create("Global\\SyncTest_Twice");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE opened = kind.open("Local\\SyncTest_Twice");
    EXPECT_NE(opened, nullptr);
    // The next kind uses the same name, so it must be free again by then.
    for (HANDLE h : {first, second, opened})
      CloseHandle(h);
  }
}

// Opening must not create the object, and the error must be the same for each kind.
TEST_F(SyncNames, OpenOfMissingNameFailsWithFileNotFound) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.label);
    EXPECT_EQ(kind.open("SyncTest_Missing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
}

// All kinds share one set of names. Each of the four kinds holds the name in turn while the other
// three try to create and open it, which makes 12 pairs.
TEST_F(SyncNames, NameOfAnotherKindFailsWithInvalidHandle) {
  for (const Kind& holder : Kinds()) {
    HANDLE held = holder.create("SyncTest_Clash");
    ASSERT_NE(held, nullptr);
    for (const Kind& other : Kinds()) {
      // Compares addresses, which works because both loops take references into the same table.
      if (&other == &holder)
        continue;
      SCOPED_TRACE(std::string(other.label) + " over " + holder.label);
      EXPECT_EQ(other.create("SyncTest_Clash"), nullptr);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
      EXPECT_EQ(other.open("SyncTest_Clash"), nullptr);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Frees the name for the next holder, whose create call would otherwise fail with
    // ERROR_INVALID_HANDLE.
    CloseHandle(held);
  }
}

TEST_F(SyncNames, NamesAreCaseSensitiveAndWideFormsMeetNarrowOnes) {
  // The two events start in different states, one set and one not, so a wait of 0 ms tells which
  // of them a handle belongs to.
  HANDLE upper = CreateEventA(nullptr, TRUE, TRUE, "SyncTest_Case");
  HANDLE lower = CreateEventA(nullptr, TRUE, FALSE, "synctest_case");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(lower, 0), WAIT_TIMEOUT);
  HANDLE wide = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\SyncTest_Case");
  ASSERT_NE(wide, nullptr);
  // Set, so the wide name with its prefix reached the first event and not the one in small
  // letters.
  EXPECT_EQ(WaitForSingleObject(wide, 0), WAIT_OBJECT_0);
  for (HANDLE h : {upper, lower, wide})
    CloseHandle(h);
}

// An object lasts until its last handle is closed, not until its first one is. The initial state
// passed to the create calls shows which case applies: it is ignored while the event exists and
// takes effect once it is gone.
TEST_F(SyncNames, ClosingTheLastHandleMakesTheNextCreateFresh) {
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, "SyncTest_Fresh");
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandleInProcess(event, &copy));
  CloseHandle(event);
  // Still open through the duplicate: same object, still set.
  HANDLE again = CreateEventA(nullptr, TRUE, FALSE, "SyncTest_Fresh");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
  CloseHandle(again);
  CloseHandle(copy);

  // Both remaining handles are closed, so there is nothing left to open.
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "SyncTest_Fresh"), nullptr);
  HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, "SyncTest_Fresh");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
  // Closing the last handle also removes the file behind the object, so nothing piles up in the
  // folder.
  EXPECT_TRUE(std::filesystem::is_empty(machine_root() / "run" / "sync"));
}

TEST_F(SyncNames, AnyNameStaysInsideTheSyncFolder) {
  // Besides path tricks, the list holds pairs that a careless mapping to file names would merge:
  // two long names that differ only after 1000 characters, and a slash next to its percent-encoded
  // form.
  const std::vector<std::string> names = {"..\\..\\escape",
                                          "../../escape",
                                          "/etc/passwd",
                                          "a/b\\c",
                                          "\\",
                                          ".",
                                          "..",
                                          "CCVeskTrace_PID_00001234_C:\\Logs\\trace.trc",
                                          "Grüße \"quoted\" *?|<>",
                                          std::string(1000, 'x'),
                                          std::string(1000, 'x') + "y",
                                          "%2F",
                                          "/"};
  std::vector<HANDLE> handles;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // The index serves as the initial count and so marks the object. The largest is 12, so a
    // maximum of 100 leaves room for the release below.
    HANDLE semaphore = CreateSemaphoreA(nullptr, static_cast<LONG>(i), 100, names[i].c_str());
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // every name is an object of its own
    handles.push_back(semaphore);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    HANDLE opened = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, names[i].c_str());
    ASSERT_NE(opened, nullptr);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(opened, 1, &previous));
    // The previous count equals the index only if the name led back to its own semaphore.
    EXPECT_EQ(previous, static_cast<LONG>(i));
    CloseHandle(opened);
  }
  const std::filesystem::path sync_dir = machine_root() / "run" / "sync";
  // Walks the whole machine root while the handles are still open, since closing them would remove
  // the files. Any file outside the sync folder means that a name was taken as a path.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_root())) {
    if (entry.is_directory())
      continue;
    EXPECT_EQ(entry.path().parent_path(), sync_dir) << entry.path();
  }
  for (HANDLE h : handles)
    CloseHandle(h);
}

TEST_F(SyncNames, LeftoversAreStartedAfreshAndPlantedLinksRefused) {
  const std::filesystem::path sync_dir = machine_root() / "run" / "sync";
  std::filesystem::create_directories(sync_dir);
  // What a process killed while creating an object leaves behind.
  std::ofstream(sync_dir / "n-SyncTest_Stale") << "garbage left by a dead process";
  std::ofstream(machine_root() / "target") << "keep";
  std::filesystem::create_symlink(machine_root() / "target", sync_dir / "n-SyncTest_Link");

  // The garbage does not count as an existing object: the create call succeeds with ERROR_SUCCESS,
  // and the event starts unset as asked.
  HANDLE stale = CreateEventA(nullptr, TRUE, FALSE, "SyncTest_Stale");
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(stale, 0), WAIT_TIMEOUT);
  CloseHandle(stale);

  // A symbolic link in place of the object's file is refused, not followed, and the target's
  // content below shows that nothing was written through it.
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "SyncTest_Link"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  std::string content;
  std::ifstream(machine_root() / "target") >> content;
  EXPECT_EQ(content, "keep");
}

// A manual-reset event stays set and lets all three waiters through, while an auto-reset event
// lets one through for each set. The manual case is named and the other unnamed, so both forms are
// covered.
TEST_F(SyncEvent, ManualResetWakesEveryWaiterAutoResetExactlyOne) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    HANDLE event = CreateEventA(nullptr, manual, FALSE, manual ? "SyncTest_Manual" : nullptr);
    ASSERT_NE(event, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (WaitForSingleObject(event, 10000) == WAIT_OBJECT_0)
          ++woken;
      });
    }
    // Gives the waiters time to block, so that waking is tested and not just finding the event
    // already set.
    Sleep(50);
    SetEvent(event);
    if (manual) {
      for (std::thread& t : waiters)
        t.join();
      EXPECT_EQ(woken.load(), 3);
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    } else {
      // Polls for up to about a second, so a slow machine does not fail the test.
      for (int i = 0; i < 500 && woken < 1; ++i)
        Sleep(2);
      // Leaves time for a second waiter to get through by mistake before the count is checked.
      Sleep(50);
      EXPECT_EQ(woken.load(), 1);
      // Each further set releases one more waiter.
      for (int expected = 2; expected <= 3; ++expected) {
        // Set again only after the previous waiter has been counted, because two sets with no wait
        // between them would merge into one.
        SetEvent(event);
        for (int i = 0; i < 500 && woken < expected; ++i)
          Sleep(2);
        EXPECT_EQ(woken.load(), expected);
      }
      for (std::thread& t : waiters)
        t.join();
      EXPECT_EQ(woken.load(), 3);
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    }
    CloseHandle(event);
  }
}

TEST_F(SyncEvent, InitialStateAndReset) {
  struct Case {
    BOOL manual;
    // What a second wait gives: a manual-reset event is still set, an auto-reset one was used up
    // by the first wait.
    DWORD second_wait;
  };
  for (Case c : {Case{TRUE, WAIT_OBJECT_0}, Case{FALSE, WAIT_TIMEOUT}}) {
    HANDLE event = CreateEventA(nullptr, c.manual, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.second_wait);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(ResetEvent(event));
    // For both kinds, a reset takes back a set that nobody has waited for.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
  }
}

// A pulse reaches only the threads waiting at that moment, so it is repeated until both have been
// counted, at most 500 times with 10 ms between.
TEST_F(SyncEvent, PulseReleasesWaitersAndLeavesTheEventReset) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, 10000) == WAIT_OBJECT_0)
        ++woken;
    });
  }
  for (int i = 0; i < 500 && woken < 2; ++i) {
    EXPECT_TRUE(PulseEvent(event));
    Sleep(10);
  }
  for (std::thread& t : waiters)
    t.join();
  EXPECT_EQ(woken.load(), 2);
  // The event is manual-reset, so only the pulse itself can have left it unset.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

// Covers two ways for a handle to be wrong: it leads to an object of another kind, or it has been
// closed. Both give the same error.
TEST_F(SyncEvent, CallsOnOtherHandlesFailWithInvalidHandle) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  EXPECT_FALSE(SetEvent(mutex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReleaseSemaphore(mutex, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(mutex);
  EXPECT_FALSE(SetEvent(mutex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The count goes from 2 to 0 by waits, to 1 by the first release and to 3 by the release of 2,
// which is the maximum.
TEST_F(SyncSemaphore, CountsDownAndRefusesPostsBeyondTheMaximum) {
  HANDLE semaphore = CreateSemaphoreA(nullptr, 2, 3, "SyncTest_Sem");
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);

  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(previous, 0);
  previous = -1;
  // 1 + 3 would exceed the maximum of 3, so the whole release is refused: nothing is added, and
  // the previous count is not written, which the -1 shows.
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 3, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(previous, -1);
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);

  // A second handle (as a module takes over a trace's line lock) shares the count.
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandleInProcess(semaphore, &copy));
  // Takes all three through the copy; the original handle then finds the count at 0.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  CloseHandle(copy);
  CloseHandle(semaphore);
}

TEST_F(SyncSemaphore, BadCountsAreRefused) {
  struct Case {
    LONG initial;
    LONG maximum;
  };
  // In order: a negative initial count, an initial count above the maximum, a maximum of zero and
  // a negative maximum.
  for (Case c : {Case{-1, 1}, Case{2, 1}, Case{0, 0}, Case{0, -5}}) {
    EXPECT_EQ(CreateSemaphoreA(nullptr, c.initial, c.maximum, "SyncTest_Bad"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  // A release must add at least one, even though adding zero would stay within the maximum.
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(semaphore);
}

TEST_F(SyncSemaphore, ReleaseWakesABlockedWaiter) {
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, "SyncTest_Wake");
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForSingleObject(semaphore, 10000); });
  Sleep(30);
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  // The woken waiter has taken the one count that was released.
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  CloseHandle(semaphore);
}

// The owner enters twice and must leave twice. The attempts by others run on threads of their own,
// because the owner's attempt would succeed.
TEST_F(SyncCriticalSection, RecursiveForTheOwnerExclusiveForOthers) {
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&section)); }).join();
  LeaveCriticalSection(&section);
  // One of the two entries is still open, so others stay shut out.
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&section)); }).join();
  LeaveCriticalSection(&section);
  std::thread([&] {
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
  }).join();
  DeleteCriticalSection(&section);
}

// Increment and decrement return the new value, while exchange, exchange-add and compare-exchange
// return the old one. The value goes 5, 6, 5, 9, 12 and finally 1.
TEST_F(SyncCriticalSection, InterlockedOperationsReturnWhatWindowsReturns) {
  volatile LONG value = 5;
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
  EXPECT_EQ(value, 12);
  // The new value comes before the one compared with: 12 is not 7, so 1 is not stored.
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12);  // no match: unchanged
  EXPECT_EQ(value, 12);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
  EXPECT_EQ(value, 1);

  volatile LONG counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i)
        InterlockedIncrement(&counter);
    });
  }
  for (std::thread& t : threads)
    t.join();
  // 4 threads times 10,000 increments; a lost update would leave the sum lower.
  EXPECT_EQ(counter, 40000);
}

}  // namespace
