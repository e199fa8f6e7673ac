// The shared test support of the dialog test programs.
#include "testprog/testing/ProgramTesting.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/affinity.h"
#include "toolclient/ToolProgram.h"

// POSIX leaves this declaration to the program; RunProcess builds the child's environment from it.
extern char** environ;

namespace testprog::testing {

namespace {

// One Qt application for the test program, on the offscreen platform unless the test's run keeps
// the one it names (a run on a virtual X server, as a user meets the windows).
class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // This has to happen before the QApplication is made, because Qt picks its platform plugin in
    // that constructor; an existing QT_QPA_PLATFORM is overwritten.
    if (std::getenv("WENDREL_TEST_KEEP_QPA") == nullptr)
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv for its whole life, so they are static rather
    // than locals of this call.
    static int argc = 1;
    static char name[] = "testprog_test";
    static char* argv[] = {name, nullptr};
    m_pApplication = std::make_unique<QApplication>(argc, argv);
  }
  // Destroys the application while main still runs, not during static destruction, when things Qt
  // relies on may be gone.
  void TearDown() override { m_pApplication.reset(); }

 private:
  std::unique_ptr<QApplication> m_pApplication;
};

// Registered during static initialization, so it is in place before the tests run. GoogleTest owns
// and deletes the object; the pointer exists only to make the registration happen.
[[maybe_unused]] ::testing::Environment* const g_pQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

std::string Trim(const std::string& text) {
  // Tabs are kept. A text of nothing but blanks finds no begin and yields an empty string.
  std::size_t begin = text.find_first_not_of(" \r\n");
  std::size_t end = text.find_last_not_of(" \r\n");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// ---- ManualClock ----

LocalTime AddSeconds(const LocalTime& time, long long seconds) {
  // The fields are treated as UTC in both directions, so no daylight saving step can shift the
  // result. timegm and gmtime_r carry over minutes, days, months and years: 31.12.2026 23:59:50
  // plus 20 seconds gives 01.01.2027 00:00:10.
  std::tm fields{};
  fields.tm_year = time.year - 1900;
  fields.tm_mon = time.month - 1;
  fields.tm_mday = time.day;
  fields.tm_hour = time.hour;
  fields.tm_min = time.minute;
  fields.tm_sec = time.second;
  std::time_t t = ::timegm(&fields) + static_cast<std::time_t>(seconds);
  std::tm out{};
  ::gmtime_r(&t, &out);
  return LocalTime{out.tm_mday, out.tm_mon + 1, out.tm_year + 1900,
                   out.tm_hour, out.tm_min,     out.tm_sec};
}

ManualClock::ManualClock(LocalTime start) : m_Start(start) {}

bool ManualClock::SetTimer(UINT id, ULONGLONG milliseconds) {
  // An interval of 0 becomes 1 ms; with 0, Advance would find the same timer due again forever.
  // Setting an id that is already set replaces its interval and counts afresh from now.
  ULONGLONG interval = milliseconds == 0 ? 1 : milliseconds;
  m_Timers[id] = Timer{interval, m_nNow + interval};
  return true;
}

// Only the timer goes; its message count stays readable through Messages. An id that is not set is
// ignored.
void ManualClock::KillTimer(UINT id) {
  m_Timers.erase(id);
}

LocalTime ManualClock::Now() {
  // Whole seconds only: at 1999 ms the clock shows one second past the start.
  return AddSeconds(m_Start, static_cast<long long>(m_nNow / 1000));
}

std::optional<ULONGLONG> ManualClock::Interval(UINT id) const {
  auto it = m_Timers.find(id);
  if (it == m_Timers.end())
    return std::nullopt;
  return it->second.interval;
}

int ManualClock::Messages(UINT id) const {
  auto it = m_Messages.find(id);
  return it == m_Messages.end() ? 0 : it->second;
}

// Repeatedly takes the earliest timer due up to and including the target. With timer 1 every 100
// ms and timer 2 every 250 ms, Advance(300) from 0 delivers 1 at 100, 1 at 200, 2 at 250 and 1 at
// 300.
void ManualClock::Advance(ULONGLONG milliseconds) {
  const ULONGLONG target = m_nNow + milliseconds;
  for (;;) {
    auto next = m_Timers.end();
    for (auto it = m_Timers.begin(); it != m_Timers.end(); ++it) {
      // The strict comparison over an ordered map gives the lower id the first turn when two
      // timers fall due together.
      if (it->second.due <= target && (next == m_Timers.end() || it->second.due < next->second.due))
        next = it;
    }
    if (next == m_Timers.end())
      break;
    // The id is copied and the next due time stored before the sink runs, because OnTimer may kill
    // or reset this very timer and leave `next` invalid. The search then starts over, so timers
    // changed by the sink or by `between` count at once.
    const UINT id = next->first;
    m_nNow = next->second.due;
    next->second.due += next->second.interval;
    ++m_Messages[id];
    if (m_pSink != nullptr)
      m_pSink->OnTimer(id);
    if (between)
      between();
  }
  // The last message may have come before the target, so the rest of the time is added here.
  m_nNow = target;
}

// ---- files, events, processes ----

std::vector<ErrorRecord> ReadErrorRecords(const std::filesystem::path& error_log) {
  std::vector<ErrorRecord> records;
  for (const std::string& raw : Lines(ReadFile(error_log))) {
    std::string line = Trim(raw);
    // The size test keeps an empty "[]" from opening a record.
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      records.push_back(ErrorRecord{line.substr(1, line.size() - 2), "", ""});
    } else if (!records.empty() && line.rfind("ErrCode=", 0) == 0) {
      // "ErrCode=" is 8 characters long, so "ErrCode=0x506" leaves "0x506". Keys ahead of the
      // first section are skipped, and a repeated key overwrites the earlier value.
      records.back().code = line.substr(8);
    } else if (!records.empty() && line.rfind("ErrMsg=", 0) == 0) {
      records.back().message = line.substr(7);
    }
  }
  return records;
}

std::vector<platform::eventlog::EventRecord> ReadApplicationEvents() {
  std::vector<platform::eventlog::EventRecord> events;
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<platform::eventlog::LogStore> store =
      platform::eventlog::LogStore::OpenLog("Application", error);
  // A log that cannot be opened reads as one without entries; the error code is not passed on.
  if (!store)
    return events;
  ULONGLONG generation = 0;
  store->Scan(1, true, generation, [&](const platform::eventlog::EventRecord& record) {
    events.push_back(record);
    return true;
  });
  return events;
}

DWORD LowestProcessorMask() {
  DWORD mask = static_cast<DWORD>(platform::ProcessAffinity());
  // ~mask + 1 is the two's complement negative, which shares only the lowest set bit with mask:
  // 0x0C & 0xFFFFFFF4 is 0x04. A mask of 0 stays 0.
  return mask & (~mask + 1);
}

std::string AffinityArgument(DWORD mask) {
  char text[32];
  std::snprintf(text, sizeof text, "-AFFINITY=0x%08X", static_cast<unsigned>(mask));
  return text;
}

int RunProcess(const std::vector<std::string>& argv, int limit_ms,
               const std::vector<std::string>& drop_environment,
               const std::filesystem::path& output) {
  // The argument array needs writable char pointers, so it points into this copy, which must
  // outlive the spawn.
  std::vector<std::string> argv_text = argv;
  std::vector<char*> args;
  for (std::string& arg : argv_text)
    args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool dropped = false;
    // The "=" makes the whole name match: dropping "PATH" leaves "PATH_EXTRA" in place.
    for (const std::string& name : drop_environment)
      dropped = dropped || entry.rfind(name + "=", 0) == 0;
    if (!dropped)
      env_text.push_back(entry);
  }
  // Pointers are taken only once env_text is complete; a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (std::string& entry : env_text)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is opened first and then duplicated to 2, so both streams share one file offset
  // and do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // args[0] is used as a path, without a search of PATH, so argv must hold at least the program.
  // Failure comes back as the return value, not in errno.
  int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, which lets the loop watch the deadline.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The blocking wait after the kill has collected the child, so no zombie remains.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file. Binary mode
  // keeps the line ends as written.
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The end is moved past the line feed so that it stays with its line: "a\nb" gives "a\n" and
    // "b", and an empty text gives no lines.
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// ---- ProgramTest ----

void ProgramTest::SetUp() {
  // The reset comes first so that the program folder is set on fresh state and nothing from an
  // earlier test carries over.
  toolclient::ToolProgram::Instance().Reset();
  std::filesystem::create_directories(program_folder());
  std::filesystem::create_directories(logfiles());
  toolclient::ToolProgram::Instance().SetProgramFolder(program_folder());
}

void ProgramTest::TearDown() {
  toolclient::ToolProgram::Instance().Reset();
}

void ProgramTest::WriteIni(const std::string& text) {
  WriteFile(program_folder() / "Crondel.ini", text);
}

std::vector<ErrorRecord> ProgramTest::ErrorRecords() const {
  return ReadErrorRecords(logfiles() / "Error.log");
}

bool ProgramTest::HasError(const std::string& section, const std::string& code,
                           const std::string& message) const {
  for (const ErrorRecord& record : ErrorRecords()) {
    // Lines were trimmed when read, so the expected message is trimmed too and may be given with
    // its line end.
    if (record.section == section && record.code == code && record.message == Trim(message))
      return true;
  }
  return false;
}

std::vector<platform::eventlog::EventRecord> ProgramTest::Events() const {
  return ReadApplicationEvents();
}

std::vector<DWORD> ProgramTest::EventIds() const {
  std::vector<DWORD> ids;
  for (const auto& event : Events())
    ids.push_back(event.event_id);
  return ids;
}

void ProgramTest::ProcessEvents() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

bool ProgramTest::WaitFor(const std::function<bool()>& condition, int limit_ms) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested after each round of events and before the time limit, so it is tested
  // at least once even with a limit of 0. A condition that is never true turns this into
  // processing events for a fixed time.
  for (;;) {
    ProcessEvents();
    if (condition())
      return true;
    if (timer.elapsed() > limit_ms)
      return false;
    QThread::msleep(5);
  }
}

}  // namespace testprog::testing
