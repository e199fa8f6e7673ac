// Event logs: reporting and reading back in every direction, the record layout, small buffers,
// numbering across processes, clear and backup, change notification, message catalogs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "platform/child_process.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/test_user.h"
#include "platform/testing.h"

// Drives the event log calls end to end: a test registers a source, reports records through it,
// then opens a log and compares what comes back. ReadAll repeats the read call until it fails and
// hands each raw record to Unpack, which checks the byte layout while decoding it into an
// EventRecord. SpawnReporter and WaitChild bring in a second process that reports through the same
// calls. The tests expect exact counts and record numbers starting at 1, so each one needs a
// machine root whose logs are still empty. Tests that need other local users skip themselves when
// none can be had.
extern char** environ;

namespace {

using platform::eventlog::EventRecord;

// Returns as soon as the child is started, so that several reporters can run at once; the caller
// collects each with WaitChild. The result is -1 when the spawn fails.
pid_t SpawnReporter(const std::string& source, int count, const std::string& tag) {
  std::string program = WENDREL_HELPER_PLATFORM_EVENTLOG_CHILD;
  std::vector<std::string> args = {program, "report", source, std::to_string(count), tag};
  // These pointers lead into the strings of `args`, which must therefore stay alive and unchanged
  // until posix_spawn has returned.
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno. Passing `environ` gives the
  // child this process's environment, including variables set at run time.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  return pid;
}

// Polls every 5 ms for about 20 seconds, so that a hung child fails a test instead of stalling the
// run. Gives the exit code, or -1 when the child died of a signal or ran out of time; a test that
// expects 0 thus fails on both.
int WaitChild(pid_t pid) {
  for (int waited = 0; waited < 20000; waited += 5) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(5000);
  }
  // After the kill, a blocking wait reaps the child so that no zombie is left behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Takes one EVENTLOGRECORD apart, checking its layout on the way.
EventRecord Unpack(const BYTE* bytes, DWORD available) {
  EventRecord record;
  EVENTLOGRECORD head;
  // Copied out because a byte pointer promises no alignment for the struct. The EXPECT checks
  // below do not stop the function, so decoding goes on after a mismatch.
  std::memcpy(&head, bytes, sizeof head);
  EXPECT_LE(head.Length, available);
  EXPECT_EQ(head.Length % 4, 0u);
  EXPECT_EQ(head.Reserved, 0x654c664cu);
  DWORD trailing = 0;
  // The length is stored a second time in the record's last four bytes, which lets a reader
  // walking backwards find where the record starts.
  std::memcpy(&trailing, bytes + head.Length - 4, 4);
  EXPECT_EQ(trailing, head.Length);
  EXPECT_EQ(head.UserSidOffset % 4, 0u);
  record.number = head.RecordNumber;
  record.time_generated = head.TimeGenerated;
  record.time_written = head.TimeWritten;
  record.event_id = head.EventID;
  record.type = head.EventType;
  record.category = head.EventCategory;
  // The source and computer names follow the fixed header directly, each ending in a NUL. "Dravik"
  // takes 7 bytes, so the computer name starts 7 bytes after the header.
  const char* text = reinterpret_cast<const char*>(bytes + sizeof(EVENTLOGRECORD));
  record.source = text;
  record.computer = text + record.source.size() + 1;
  // A record without a SID has length 0, which makes this an empty range and leaves `sid` empty.
  record.sid.assign(bytes + head.UserSidOffset, bytes + head.UserSidOffset + head.UserSidLength);
  const char* strings = reinterpret_cast<const char*>(bytes + head.StringOffset);
  for (WORD i = 0; i < head.NumStrings; ++i) {
    record.strings.emplace_back(strings);
    // The strings lie back to back and an empty one still takes its NUL: "a", "" and "third"
    // advance the pointer by 2, 1 and 6 bytes.
    strings += record.strings.back().size() + 1;
  }
  // After the last string the pointer must stand exactly at the data, so no padding is allowed
  // between the two. With no strings at all, both offsets must be equal.
  EXPECT_EQ(reinterpret_cast<const BYTE*>(strings), bytes + head.DataOffset);
  record.data.assign(bytes + head.DataOffset, bytes + head.DataOffset + head.DataLength);
  return record;
}

// Every record one read call after another gives, until the read fails; `error` is its code.
std::vector<EventRecord> ReadAll(HANDLE log, DWORD flags, DWORD offset, DWORD size, DWORD* error) {
  // The loop has no other way out than a failed read, so `error` is set whenever this returns.
  // `size` must hold the largest record, or the reading ends early with ERROR_INSUFFICIENT_BUFFER
  // instead of ERROR_HANDLE_EOF.
  std::vector<EventRecord> records;
  std::vector<BYTE> buffer(size);
  for (;;) {
    DWORD read = 0;
    DWORD needed = 0;
    if (!ReadEventLogA(log, flags, offset, buffer.data(), size, &read, &needed)) {
      *error = GetLastError();
      return records;
    }
    // One call may fill the buffer with several records. Each begins with its own length, which is
    // the step to the next; as lengths are multiples of 4, every record also starts at a multiple
    // of 4.
    for (DWORD at = 0; at < read;) {
      records.push_back(Unpack(buffer.data() + at, read - at));
      at += *reinterpret_cast<const DWORD*>(buffer.data() + at);
    }
    // Only the first call may seek. With the seek flag kept, a read from record 2 would begin at
    // record 2 every time and never reach the end; the later calls go on from the handle's
    // position, in the same direction.
    flags = (flags & ~EVENTLOG_SEEK_READ) | EVENTLOG_SEQUENTIAL_READ;
  }
}

// Keeps the order of reading, so a backwards read of three records shows as 3, 2, 1.
std::vector<DWORD> Numbers(const std::vector<EventRecord>& records) {
  std::vector<DWORD> numbers;
  for (const EventRecord& record : records)
    numbers.push_back(record.number);
  return numbers;
}

class EventLogTest : public platform::testing::MachineRootTest {
 protected:
  // Uses the fixed category 7, which the first test expects to read back. A failed ASSERT leaves
  // only this function, not the calling test, which then fails later on a missing record as well.
  static void Report(HANDLE source, WORD type, DWORD id, std::vector<const char*> strings,
                     std::vector<BYTE> data = {}) {
    ASSERT_TRUE(ReportEventA(source, type, 7, id, nullptr, static_cast<WORD>(strings.size()),
                             static_cast<DWORD>(data.size()), strings.data(),
                             data.empty() ? nullptr : data.data()))
        << GetLastError();
  }
  std::string Path(const std::string& name) const { return (machine_root() / name).string(); }
};

// A read needs both a way of positioning and a direction; the sequential flag alone is refused
// with ERROR_INVALID_PARAMETER, as a case below shows.
constexpr DWORD kForwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
constexpr DWORD kBackwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;

TEST_F(EventLogTest, ReportAndReadBack_ForwardsBackwardsAndSeek) {
  HANDLE source = RegisterEventSourceA(nullptr, "Dravik");
  ASSERT_NE(source, nullptr);
  // The top two bits of an event id carry its severity: 0x4 at the front is informational, 0x8 a
  // warning and 0xC an error, matching the types given here. The three records also cover one
  // string, several with an empty one among them plus data of odd length, and neither strings nor
  // data.
  Report(source, EVENTLOG_INFORMATION_TYPE, 0x40000001, {"Memory Test"});
  Report(source, EVENTLOG_WARNING_TYPE, 0x80000005, {"a", "", "third"}, {1, 2, 3, 4, 5});
  Report(source, EVENTLOG_ERROR_TYPE, 0xC0000004, {});
  ASSERT_TRUE(DeregisterEventSource(source));

  HANDLE log = OpenEventLogA(nullptr, "Application");
  ASSERT_NE(log, nullptr);
  DWORD count = 0;
  DWORD oldest = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(oldest, 1u);

  DWORD error = 0;
  std::vector<EventRecord> records = ReadAll(log, kForwards, 0, 4096, &error);
  EXPECT_EQ(error, ERROR_HANDLE_EOF);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].event_id, 0x40000001u);
  EXPECT_EQ(records[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(records[0].category, 7);
  EXPECT_EQ(records[0].source, "Dravik");
  EXPECT_FALSE(records[0].computer.empty());
  EXPECT_EQ(records[0].strings, std::vector<std::string>{"Memory Test"});
  EXPECT_LE(records[0].time_generated, records[0].time_written);
  EXPECT_EQ(records[1].strings, (std::vector<std::string>{"a", "", "third"}));
  EXPECT_EQ(records[1].data, (std::vector<BYTE>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(records[2].strings.empty());
  EXPECT_TRUE(records[2].sid.empty());

  // Seeking starts at the named record and includes it. Seeking to 9 in a log of three is an
  // invalid parameter, not the end of the log, and so are both positioning flags together or no
  // direction.
  struct Read {
    DWORD flags;
    DWORD offset;
    std::vector<DWORD> numbers;
    DWORD error;
  } reads[] = {
      {kBackwards, 0, {3, 2, 1}, ERROR_HANDLE_EOF},
      {EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 2, {2, 3}, ERROR_HANDLE_EOF},
      {EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, 2, {2, 1}, ERROR_HANDLE_EOF},
      {EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 9, {}, ERROR_INVALID_PARAMETER},
      {EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ,
       1,
       {},
       ERROR_INVALID_PARAMETER},
      {EVENTLOG_SEQUENTIAL_READ, 0, {}, ERROR_INVALID_PARAMETER},
  };
  for (const Read& read : reads) {
    // The read position belongs to the handle, so each case opens its own and starts afresh. The
    // lower-case name also shows that log names ignore case.
    HANDLE fresh = OpenEventLogA(nullptr, "application");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(Numbers(ReadAll(fresh, read.flags, read.offset, 4096, &error)), read.numbers)
        << read.flags << " " << read.offset;
    EXPECT_EQ(error, read.error) << read.flags << " " << read.offset;
    CloseEventLog(fresh);
  }
  EXPECT_TRUE(CloseEventLog(log));
  // A second close must be recognised as an invalid handle. Nothing is opened between the two
  // calls, so the value cannot have been handed out again.
  EXPECT_FALSE(CloseEventLog(log));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(EventLogTest, EventTypesKeepTheirValues) {
  HANDLE source = RegisterEventSourceA(nullptr, "Types");
  struct Case {
    WORD type;
    WORD value;
  } cases[] = {{EVENTLOG_SUCCESS, 0},       {EVENTLOG_ERROR_TYPE, 1},
               {EVENTLOG_WARNING_TYPE, 2},  {EVENTLOG_INFORMATION_TYPE, 4},
               {EVENTLOG_AUDIT_SUCCESS, 8}, {EVENTLOG_AUDIT_FAILURE, 16}};
  for (const Case& c : cases) {
    // Compares the constants with literal numbers, so that a changed definition is noticed even
    // though writing and reading would still agree with each other.
    EXPECT_EQ(c.type, c.value);
    Report(source, c.type, c.value, {});
  }
  // 3 is a combination of two type bits, not a type of its own, and is refused.
  EXPECT_FALSE(ReportEventA(source, 3, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The count of 2 covers the null pointer, so the whole report is refused rather than written
  // with one string.
  LPCSTR with_null[] = {"ok", nullptr};
  EXPECT_FALSE(ReportEventA(source, 1, 0, 1, nullptr, 2, 0, with_null, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HANDLE log = OpenEventLogA(nullptr, "Application");
  DWORD error = 0;
  std::vector<EventRecord> records = ReadAll(log, kForwards, 0, 4096, &error);
  // Exactly the six accepted reports may be there; a record left by either refused call would make
  // the count wrong.
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(records[i].type, cases[i].value);
  CloseEventLog(log);
  DeregisterEventSource(source);
}

TEST_F(EventLogTest, SmallBuffer_InsufficientWithTheSizeNeeded) {
  HANDLE source = RegisterEventSourceA(nullptr, "Sizes");
  Report(source, EVENTLOG_INFORMATION_TYPE, 1, {"0123456789"});
  Report(source, EVENTLOG_INFORMATION_TYPE, 2, {"0123456789"});
  DeregisterEventSource(source);
  HANDLE log = OpenEventLogA(nullptr, "Application");

  BYTE buffer[1024];
  DWORD read = 0;
  DWORD needed = 0;
  // 16 bytes cannot even hold the fixed header. The failed call must report nothing read and put
  // the whole size of the next record into `needed`.
  EXPECT_FALSE(ReadEventLogA(log, kForwards, 0, buffer, 16, &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(read, 0u);
  ASSERT_GT(needed, sizeof(EVENTLOGRECORD));
  // Exactly the size needed gives one record; the position did not move before.
  DWORD size = needed;
  ASSERT_TRUE(ReadEventLogA(log, kForwards, 0, buffer, size, &read, &needed));
  EXPECT_EQ(read, size);
  EXPECT_EQ(Unpack(buffer, read).number, 1u);
  // Room for one and a half records gives one.
  DWORD one = read;
  // Both records have the same source and an equally long string, so they are the same size and
  // `one` fits the second as well. A record is never split to fill the remaining half.
  ASSERT_TRUE(ReadEventLogA(log, kForwards, 0, buffer, one + one / 2, &read, &needed));
  EXPECT_EQ(read, one);
  EXPECT_EQ(Unpack(buffer, read).number, 2u);
  // The buffer is now ample, so this failure can only mean that both records have been read.
  EXPECT_FALSE(ReadEventLogA(log, kForwards, 0, buffer, sizeof buffer, &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  CloseEventLog(log);
}

TEST_F(EventLogTest, NumberingAcrossProcesses) {
  constexpr int kEach = 100;
  // Both children are started before either is waited for, so that their reports can interleave.
  pid_t first = SpawnReporter("One", kEach, "one");
  pid_t second = SpawnReporter("Two", kEach, "two");
  // To waitpid and kill a pid of -1 means more than one process, so a failed spawn must stop the
  // test before WaitChild is called.
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitChild(first), 0);
  EXPECT_EQ(WaitChild(second), 0);

  HANDLE log = OpenEventLogA(nullptr, "Application");
  DWORD error = 0;
  std::vector<EventRecord> records = ReadAll(log, kForwards, 0, 65536, &error);
  ASSERT_EQ(records.size(), 2u * kEach);
  DWORD next_one = 1;
  DWORD next_two = 1;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Numbers run from 1 to 200 without gap or repeat, however the two writers were interleaved.
    EXPECT_EQ(records[i].number, i + 1);
    // Each process's records keep their order.
    DWORD& next = records[i].source == "One" ? next_one : next_two;
    EXPECT_EQ(records[i].event_id, next++);
  }
  CloseEventLog(log);
}

TEST_F(EventLogTest, ClearWithBackup_TheBackupReadsBack) {
  HANDLE source = RegisterEventSourceA(nullptr, "Clearing");
  for (DWORD id = 1; id <= 3; ++id)
    Report(source, EVENTLOG_INFORMATION_TYPE, id, {"x"});
  HANDLE log = OpenEventLogA(nullptr, "Application");
  DWORD error = 0;
  // Reading to the end leaves this handle positioned behind record 3. That matters below: after
  // the clear, the same handle must find the new record 1 and not look for a record 4.
  ASSERT_EQ(ReadAll(log, kForwards, 0, 4096, &error).size(), 3u);

  std::string backup = Path("saved.evt");
  ASSERT_TRUE(ClearEventLogA(log, backup.c_str())) << GetLastError();
  // Starts at 9, as `oldest` does below, so that a call that succeeds without filling in its
  // result does not pass for a zero.
  DWORD count = 9;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  EXPECT_EQ(count, 0u);
  DWORD oldest = 9;
  ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
  EXPECT_EQ(oldest, 0u);

  // After a clear, numbering starts again and a reader starts from the new first record.
  Report(source, EVENTLOG_WARNING_TYPE, 4, {"y"});
  std::vector<EventRecord> after = ReadAll(log, kForwards, 0, 4096, &error);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].number, 1u);
  EXPECT_EQ(after[0].event_id, 4u);

  // An existing backup file is never overwritten, and then nothing is cleared.
  EXPECT_FALSE(ClearEventLogA(log, backup.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(BackupEventLogA(log, backup.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  std::string second = Path("second.evt");
  ASSERT_TRUE(BackupEventLogA(log, second.c_str()));
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  // A plain backup copies the log and leaves its record in place, unlike the clear above.
  EXPECT_EQ(count, 1u);

  struct Case {
    std::string file;
    std::vector<DWORD> ids;
  } cases[] = {{backup, {1, 2, 3}}, {second, {4}}};
  for (const Case& c : cases) {
    HANDLE saved = OpenBackupEventLogA(nullptr, c.file.c_str());
    ASSERT_NE(saved, nullptr) << GetLastError();
    std::vector<DWORD> ids;
    for (const EventRecord& record : ReadAll(saved, kForwards, 0, 4096, &error)) {
      ids.push_back(record.event_id);
      EXPECT_EQ(record.source, "Clearing");
    }
    EXPECT_EQ(ids, c.ids);
    // A saved log can be read but not cleared.
    EXPECT_FALSE(ClearEventLogA(saved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseEventLog(saved);
  }

  // The temporary stream is destroyed at the end of the statement, so the text is on file before
  // the open below looks at it.
  std::ofstream(Path("not-a-log")) << "plain text";
  EXPECT_EQ(OpenBackupEventLogA(nullptr, Path("not-a-log").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_EQ(OpenBackupEventLogA(nullptr, Path("missing").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Without a file name the records are dropped and no backup is made.
  ASSERT_TRUE(ClearEventLogA(log, nullptr));
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  EXPECT_EQ(count, 0u);
  CloseEventLog(log);
  DeregisterEventSource(source);
}

TEST_F(EventLogTest, ChangeNotification_FromThisAndOtherProcesses) {
  HANDLE log = OpenEventLogA(nullptr, "Application");
  // The first FALSE makes the event auto-reset: each successful wait consumes the signal, so the
  // next wait can succeed only after a new one.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(NotifyChangeEventLog(log, event));
  // Asking for notification must not signal by itself; otherwise the first wait below would prove
  // nothing.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

  HANDLE source = RegisterEventSourceA(nullptr, "Watched");
  Report(source, EVENTLOG_INFORMATION_TYPE, 1, {});
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);

  pid_t child = SpawnReporter("Elsewhere", 1, "x");
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);

  // A record of another log does not count.
  ASSERT_EQ(platform::eventlog::RegisterSource("System", "Kernel", "", 7), ERROR_SUCCESS);
  HANDLE system_source = RegisterEventSourceA(nullptr, "Kernel");
  Report(system_source, EVENTLOG_INFORMATION_TYPE, 1, {});
  // Absence can only be checked for a limited time, and this wait always runs its full 200 ms when
  // the test passes. The waits for a signal get 10 seconds because they return as soon as it
  // comes.
  EXPECT_EQ(WaitForSingleObject(event, 200), WAIT_TIMEOUT);

  // A source handle is a valid handle but not an event, so it is refused.
  EXPECT_FALSE(NotifyChangeEventLog(log, source));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseEventLog(log);
  CloseHandle(event);
  DeregisterEventSource(source);
  DeregisterEventSource(system_source);
}

TEST_F(EventLogTest, SourcesAndLogNames) {
  ASSERT_EQ(platform::eventlog::RegisterSource("System", "Disk", "", 7), ERROR_SUCCESS);
  struct Case {
    const char* requested;
    const char* log;
  } logs[] = {{"System", "System"},
              {"SYSTEM", "System"},
              {"ANWENDUNG", "Application"},
              {"../../etc", "Application"},
              {"Security", "Security"}};
  // Known logs are found in any case and returned in their own spelling; any other name here, even
  // one shaped like a path, falls back to Application.
  for (const Case& c : logs)
    EXPECT_EQ(platform::eventlog::ResolveLog(c.requested), c.log);
  EXPECT_EQ(platform::eventlog::LogOfSource("Disk"), "System");
  EXPECT_EQ(platform::eventlog::LogOfSource("disk"), "System");
  EXPECT_EQ(platform::eventlog::LogOfSource("Unregistered"), "Application");
  // Were the leading part stripped as a folder, this would find the source "Disk" and answer
  // "System".
  EXPECT_EQ(platform::eventlog::LogOfSource("..\\Disk"), "Application");
  // The name must not lead out of the log folder.
  EXPECT_EQ(platform::eventlog::LogFile("../x").parent_path(), machine_root() / "eventlog");

  // The source is registered under System, so its record must land there although the caller names
  // no log. "ANWENDUNG" opens Application, which must stay empty.
  HANDLE source = RegisterEventSourceA(nullptr, "Disk");
  Report(source, EVENTLOG_ERROR_TYPE, 11, {});
  DeregisterEventSource(source);
  HANDLE system = OpenEventLogA(nullptr, "SYSTEM");
  HANDLE application = OpenEventLogA(nullptr, "ANWENDUNG");
  DWORD count = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(system, &count));
  EXPECT_EQ(count, 1u);
  ASSERT_TRUE(GetNumberOfEventLogRecords(application, &count));
  EXPECT_EQ(count, 0u);
  CloseEventLog(system);
  CloseEventLog(application);

  // A server name is refused with or without the leading backslashes.
  EXPECT_EQ(RegisterEventSourceA("\\\\elsewhere", "Disk"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  EXPECT_EQ(OpenEventLogA("elsewhere", "System"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(EventLogTest, InsertionStringsWithACatalog) {
  std::string catalog = Path("Wendrel.msg");
  // Ids may be hexadecimal or decimal: 1073741827 is 0x40000003, the id of the second report
  // below. The text also mixes in a CRLF line end, a blank line and both comment signs, none of
  // which may disturb the entries.
  std::ofstream(catalog) << "# the suite's messages\n"
                            "0x40000001=%1 started.\n"
                            "1073741827=%1 ended.%n(%2, 100%%)\r\n"
                            "\n"
                            "; more later\n";
  ASSERT_EQ(platform::eventlog::RegisterSource("Application", "Wendrel", catalog, 7),
            ERROR_SUCCESS);
  EXPECT_EQ(platform::eventlog::MessageFilesOf("Application", "Wendrel"),
            std::vector<std::string>{catalog});

  HANDLE source = RegisterEventSourceA(nullptr, "Wendrel");
  Report(source, EVENTLOG_INFORMATION_TYPE, 0x40000001, {"Memory Test"});
  Report(source, EVENTLOG_INFORMATION_TYPE, 0x40000003, {"Memory Test"});
  Report(source, EVENTLOG_INFORMATION_TYPE, 0x40000009, {"Memory Test"});
  DeregisterEventSource(source);
  HANDLE log = OpenEventLogA(nullptr, "Application");
  DWORD error = 0;
  std::vector<EventRecord> records = ReadAll(log, kForwards, 0, 4096, &error);
  CloseEventLog(log);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(platform::eventlog::FormatRecordMessage("Application", records[0]),
            "Memory Test started.");
  // %1 takes the first string, %n becomes CR LF and %% a single percent sign. The record has no
  // second string, so %2 stays as written.
  EXPECT_EQ(platform::eventlog::FormatRecordMessage("Application", records[1]),
            "Memory Test ended.\r\n(%2, 100%)");
  // The id is not in the catalog, which gives no message rather than an empty one.
  EXPECT_EQ(platform::eventlog::FormatRecordMessage("Application", records[2]), std::nullopt);

  struct Bad {
    const char* text;
    const char* problem;
  } bad[] = {{"1=a\n1=b\n", "line 2: message id 1 given twice"},
             {"x1=a\n", "line 1: bad message id \"x1\""},
             {"# fine\nno equals sign\n", "line 2: no '=' after the message id"}};
  for (const Bad& b : bad) {
    std::string problem;
    EXPECT_FALSE(platform::eventlog::MessageCatalog::Parse(b.text, &problem));
    EXPECT_EQ(problem, b.problem);
  }
}

// Whoever can open a database's side files can hold a lock in them that blocks every writer:
// the registry's and the event logs' open to root alone, also where an older layout left them
// readable, and root's writes go on while another user tries. The user still reads HKLM.
TEST_F(EventLogTest, SideFileLocksOfAnotherUser_BlockNoRootWrite) {
  platform::testing::ScopedTestUser user;
  if (!user.valid())
    GTEST_SKIP() << "no second local user: " << user.why();
  ::chmod(machine_root().c_str(), 0711);
  // Each call is a process of its own, so every write opens the registry's database anew.
  auto reg_add = [](const char* data) {
    return platform::testing::Run({WENDREL_HELPER_REG, "add", "HKLM\\SOFTWARE\\Locked", "/v",
                                   "Name", "/d", data, "/f"})
        .exit_code;
  };
  ASSERT_EQ(reg_add("first"), 0);
  ASSERT_EQ(WaitChild(SpawnReporter("Locked", 1, "first")), 0);
  // Held open here, so that their side files stay while the children come and go.
  platform::registry::Key machine;
  ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
            ERROR_SUCCESS);
  std::vector<std::string> names;
  // SQLite opens the side files of a write-ahead database at its first use, so each database is
  // actually read here, not merely opened.
  ASSERT_EQ(machine.SubKeyNames(names), ERROR_SUCCESS);
  HANDLE log = OpenEventLogA(nullptr, "Application");
  ASSERT_NE(log, nullptr);
  DWORD count = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));

  std::vector<std::string> files;
  for (const std::filesystem::path& db :
       {machine_root() / "registry/registry.db", platform::eventlog::LogFile("Application")}) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      files.push_back(db.string() + suffix);
      ::chmod(files.back().c_str(), 0644);  // as an older layout left them
    }
  }
  // The next process that opens them puts them right.
  ASSERT_EQ(reg_add("second"), 0);
  ASSERT_EQ(WaitChild(SpawnReporter("Locked", 1, "second")), 0);

  platform::testing::HeldByUser holder(user, [&files] {
    int locked = 0;
    for (const std::string& file : files) {
      // A shared lock needs no more than read access to the file, yet it keeps a writer from
      // taking its exclusive lock on the same byte. Being able to read the file is therefore
      // already enough to block writes.
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 120;  // where the writers' lock of a WAL index is
      lock.l_len = 1;
      if (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0)
        ++locked;  // kept open, and locked, until the release
    }
    return locked;
  });
  // None of the six files, two databases with two side files each, may have been opened and locked
  // by the user.
  EXPECT_EQ(holder.Ready(), 0) << "files the user could open and lock";
  EXPECT_EQ(reg_add("third"), 0);
  EXPECT_EQ(WaitChild(SpawnReporter("Locked", 1, "third")), 0);
  EXPECT_EQ(user.RunAs([] {
    platform::testing::ChildResult read = platform::testing::Run(
        {WENDREL_HELPER_REG, "query", "HKLM\\SOFTWARE\\Locked", "/v", "Name"});
    // Looking for "third" shows that the user gets the newest value, written while the holder was
    // active, and not an older state.
    return read.exit_code == 0 && read.out.find("third") != std::string::npos ? 0 : 1;
  }),
            0)
      << "the user reads what root wrote last";
  EXPECT_EQ(holder.Release(), 0);
  CloseEventLog(log);
}

// Backups in a folder that another user may write: whatever that user planted beside the name
// (a link to someone's file named as a side file SQLite would keep there) is never opened,
// neither when root makes a backup there (root's own new file, or refused where the name is
// taken) nor when root reads one the user made.
TEST_F(EventLogTest, BackupIntoAFolderAUserWrites_TouchesNothingPlanted) {
  // One user owns the folder and plants the links, the other owns the notes. As neither is root,
  // anything root does to the notes shows up in their owner, mode or content.
  platform::testing::ScopedTestUser user;
  platform::testing::ScopedTestUser other;
  if (!user.valid() || !other.valid())
    GTEST_SKIP() << "no second and third local user: " << user.why() << other.why();
  ::chmod(machine_root().c_str(), 0711);
  HANDLE source = RegisterEventSourceA(nullptr, "Backups");
  Report(source, EVENTLOG_INFORMATION_TYPE, 1, {"x"});
  HANDLE log = OpenEventLogA(nullptr, "Application");
  ASSERT_NE(log, nullptr);
  const std::filesystem::path shared = machine_root() / "shared";
  ASSERT_TRUE(std::filesystem::create_directory(shared));
  ::chmod(shared.c_str(), 01777);
  const std::filesystem::path folder = shared / "users-folder";
  const std::filesystem::path notes = shared / "notes";
  ASSERT_EQ(user.RunAs([&] { return ::mkdir(folder.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  ::chmod(folder.c_str(), 0777);
  ASSERT_EQ(other.RunAs([&] {
    // O_EXCL ensures a new file owned by this user, and fchmod undoes the umask. Mode 0666 also
    // matters for the links: Linux with protected hard links lets a user link to another's file
    // only if they may read and write it.
    int fd = ::open(notes.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::write(fd, "the other's notes", 17) == 17 ? 0
                                                                                            : 1;
  }),
            0);
  struct Case {
    const char* name;     // of the backup
    const char* planted;  // what the user links to the notes beforehand
    bool made;            // whether root makes the backup
  };
  // A name planted beside the backup must not hinder it, while a taken backup name must make root
  // refuse.
  const Case cases[] = {{"a.evt", "a.evt-journal", true},
                        {"b.evt", "b.evt-wal", true},
                        {"c.evt", "c.evt", false}};
  for (const Case& c : cases) {
    std::filesystem::path backup = folder / c.name;
    ASSERT_EQ(user.RunAs([&] {
      // A hard link is a second name for the same file, so a write, chmod or chown through the
      // planted name would be visible on the notes.
      return ::link(notes.c_str(), (folder / c.planted).c_str()) == 0 ? 0 : 1;
    }),
              0)
        << c.planted;
    EXPECT_EQ(BackupEventLogA(log, backup.c_str()), c.made ? TRUE : FALSE) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(notes.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other.uid()) << c.planted;
    EXPECT_EQ(st.st_mode & 07777, 0666u) << c.planted;
    std::ifstream in(notes);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text == "the other's notes") << c.planted;
    if (!c.made)
      continue;
    // lstat does not follow a symbolic link. Owner 0 and a link count of 1 together show a new
    // file of root's own, not another name for something that was there before.
    ASSERT_EQ(::lstat(backup.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_nlink, 1u) << c.name;
    HANDLE saved = OpenBackupEventLogA(nullptr, backup.c_str());
    ASSERT_NE(saved, nullptr) << c.name << ": " << GetLastError();
    DWORD count = 0;
    EXPECT_TRUE(GetNumberOfEventLogRecords(saved, &count));
    EXPECT_EQ(count, 1u) << c.name;
    CloseEventLog(saved);
  }
  // A backup the user made, of the write-ahead log's kind, with its index a link to the notes:
  // root reads it and leaves the notes alone.
  std::ifstream made(folder / "a.evt", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(made)), std::istreambuf_iterator<char>());
  // An SQLite file starts with a 100-byte header, so this also makes sure that the bytes changed
  // next exist.
  ASSERT_GT(bytes.size(), 100u);
  // Bytes 18 and 19 of the SQLite header are the write and read versions of the file format; 2 in
  // both marks a write-ahead log database, which makes SQLite look for the `-wal` and `-shm`
  // files.
  bytes[18] = bytes[19] = 2;
  const std::filesystem::path users_backup = folder / "w.evt";
  ASSERT_EQ(user.RunAs([&] {
    std::ofstream(users_backup, std::ios::binary) << bytes;
    return ::link(notes.c_str(), (folder / "w.evt-shm").c_str()) == 0 ? 0 : 1;
  }),
            0);
  // Either outcome of the open is accepted; what counts is the state of the notes afterwards.
  HANDLE saved = OpenBackupEventLogA(nullptr, users_backup.c_str());
  if (saved != nullptr) {
    DWORD count = 0;
    EXPECT_TRUE(GetNumberOfEventLogRecords(saved, &count));
    CloseEventLog(saved);
  }
  struct stat st {};
  ASSERT_EQ(::stat(notes.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other.uid()) << "a backup's index planted as a link";
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  std::ifstream in(notes);
  EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) ==
              "the other's notes");
  CloseEventLog(log);
  DeregisterEventSource(source);
}

// Root in a machine root that another user made: no event is written, and nothing of root's
// appears in it.
TEST(EventLogMachineRoot, MadeByAnotherUser_RootWritesNothingThere) {
  platform::testing::ScopedTestUser user;
  if (!user.valid())
    GTEST_SKIP() << "no second local user: " << user.why();
  // The process id keeps runs at the same time from sharing a folder. It lies in the temporary
  // folder because the user, not root, has to create it.
  const std::filesystem::path planted =
      std::filesystem::temp_directory_path() / ("wendrel-planted-log-" + std::to_string(::getpid()));
  ASSERT_EQ(user.RunAs([&] { return ::mkdir(planted.c_str(), 0755) == 0 ? 0 : 1; }), 0);
  const char* previous = std::getenv("WENDREL_MACHINE");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string restore = previous != nullptr ? previous : "";
  ::setenv("WENDREL_MACHINE", planted.c_str(), 1);
  HANDLE source = RegisterEventSourceA(nullptr, "Planted");
  // The refusal may come at registering or at reporting; a null source counts as not reported.
  BOOL reported = source != nullptr && ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1,
                                                    nullptr, 0, 0, nullptr, nullptr);
  if (source != nullptr)
    DeregisterEventSource(source);
  HANDLE log = OpenEventLogA(nullptr, "Application");
  if (log != nullptr)
    CloseEventLog(log);
  ::setenv("WENDREL_MACHINE", restore.c_str(), 1);
  // The checks wait until the environment is restored, and no ASSERT stands in between that could
  // leave the test with the planted folder still set.
  EXPECT_FALSE(reported);
  EXPECT_EQ(log, nullptr);
  std::error_code ec;
  // With an error code given, is_empty answers false on failure instead of throwing, so a folder
  // that cannot be examined fails the test too.
  EXPECT_TRUE(std::filesystem::is_empty(planted, ec)) << "root wrote into the user's machine root";
  std::filesystem::remove_all(planted, ec);
}

}  // namespace
