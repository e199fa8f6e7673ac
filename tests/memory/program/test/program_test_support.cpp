// The shared test support of the Dravik program tests.
#include "program_test_support.h"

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
#include <sstream>
#include <thread>

#include "dravik/MemTestFormat.h"
#include "platform/affinity.h"
#include "platform/qt_testing.h"
#include "toolclient/ToolProgram.h"

extern char** environ;

namespace dravik::program::testing {

namespace {

[[maybe_unused]] ::testing::Environment* const g_pQtEnvironment =
    ::testing::AddGlobalTestEnvironment(
        new platform::testing::OffscreenQtEnvironment("dravik_program_test"));

std::string Trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \r\n");
  std::size_t end = text.find_last_not_of(" \r\n");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

}  // namespace

// ---- ManualClock ----

LocalTime AddSeconds(const LocalTime& time, long long seconds) {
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
  ULONGLONG interval = milliseconds == 0 ? 1 : milliseconds;
  m_Timers[id] = Timer{interval, m_nNow + interval};
  return true;
}

void ManualClock::KillTimer(UINT id) {
  m_Timers.erase(id);
}

LocalTime ManualClock::Now() {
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

void ManualClock::Advance(ULONGLONG milliseconds) {
  const ULONGLONG target = m_nNow + milliseconds;
  for (;;) {
    auto next = m_Timers.end();
    for (auto it = m_Timers.begin(); it != m_Timers.end(); ++it) {
      if (it->second.due <= target && (next == m_Timers.end() || it->second.due < next->second.due))
        next = it;
    }
    if (next == m_Timers.end())
      break;
    const UINT id = next->first;
    m_nNow = next->second.due;
    next->second.due += next->second.interval;
    ++m_Messages[id];
    if (m_pSink != nullptr)
      m_pSink->OnTimer(id);
    if (between)
      between();
  }
  m_nNow = target;
}

// ---- RecordingRecords ----

class RecordingRecords::Record final : public dravik::IMemTestRecord {
 public:
  Record(RecordingRecords& owner, std::shared_ptr<RecordTrace> trace)
      : m_Owner(owner), m_pTrace(std::move(trace)) {}

  void SetId(DWORD id) override {
    Change([&](RecordTrace& t) { t.id = id; });
  }
  void Init(DWORD max_progress, DWORD max_subtests, DWORD max_rounds) override {
    Change([&](RecordTrace& t) {
      t.initialised = true;
      t.max_progress = max_progress;
      t.max_subtests = max_subtests;
      t.max_rounds = max_rounds;
      t.states.push_back(kStateRunning);
    });
  }
  void SetState(DWORD state) override {
    Change([&](RecordTrace& t) { t.states.push_back(state); });
  }
  void SetRound(DWORD, DWORD, const std::string&) override {}
  void SetProgress(DWORD progress) override {
    Change([&](RecordTrace& t) { t.progress = progress; });
  }
  void ReportError(DWORD, DWORD code, const std::string& text) override {
    Change([&](RecordTrace& t) { t.errors.emplace_back(code, text); });
  }
  void ReportWarning(DWORD, DWORD code, const std::string& text) override {
    Change([&](RecordTrace& t) { t.warnings.emplace_back(code, text); });
  }
  void Finish() override {
    Change([&](RecordTrace& t) { t.finished = true; });
  }

 private:
  template <class F>
  void Change(F change) {
    std::lock_guard lock(m_Owner.m_Mutex);
    change(*m_pTrace);
  }

  RecordingRecords& m_Owner;
  std::shared_ptr<RecordTrace> m_pTrace;
};

std::unique_ptr<dravik::IMemTestRecord> RecordingRecords::CreateRecord() {
  std::lock_guard lock(m_Mutex);
  m_Records.push_back(std::make_shared<RecordTrace>());
  return std::make_unique<Record>(*this, m_Records.back());
}

std::vector<RecordTrace> RecordingRecords::Snapshot() const {
  std::lock_guard lock(m_Mutex);
  std::vector<RecordTrace> out;
  for (const auto& record : m_Records)
    out.push_back(*record);
  return out;
}

DWORD RecordingRecords::LastState(DWORD id) const {
  for (const RecordTrace& record : Snapshot()) {
    if (record.id == id && !record.states.empty())
      return record.states.back();
  }
  return 0;
}

bool RecordingRecords::HadState(DWORD id, DWORD state) const {
  for (const RecordTrace& record : Snapshot()) {
    if (record.id != id)
      continue;
    for (DWORD s : record.states) {
      if (s == state)
        return true;
    }
  }
  return false;
}

// ---- helpers ----

dravik::MemoryFigureSource FixedMemory(ULONGLONG bytes) {
  return [bytes]() -> std::optional<ULONGLONG> { return bytes; };
}

DWORD LowestProcessorMask() {
  DWORD mask = static_cast<DWORD>(platform::ProcessAffinity());
  return mask & (~mask + 1);
}

std::string AffinityArgument(DWORD mask) {
  return dravik::Format("-AFFINITY=0x%08X", static_cast<unsigned>(mask));
}

int RunProcess(const std::vector<std::string>& argv, int limit_ms,
               const std::vector<std::string>& drop_environment,
               const std::filesystem::path& output) {
  std::vector<std::string> argv_text = argv;
  std::vector<char*> args;
  for (std::string& arg : argv_text)
    args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool dropped = false;
    for (const std::string& name : drop_environment)
      dropped = dropped || entry.rfind(name + "=", 0) == 0;
    if (!dropped)
      env_text.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : env_text)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReadFile(const std::filesystem::path& path) {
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
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// ---- DravikTest ----

void DravikTest::SetUp() {
  toolclient::ToolProgram::Instance().Reset();
  std::filesystem::create_directories(program_folder());
  std::filesystem::create_directories(logfiles());
  toolclient::ToolProgram::Instance().SetProgramFolder(program_folder());
}

void DravikTest::TearDown() {
  FinishProgram();
  toolclient::ToolProgram::Instance().Reset();
}

void DravikTest::WriteIni(const std::string& text) {
  WriteFile(program_folder() / "Crondel.ini", text);
}

void DravikTest::WriteIdleIni(const std::string& extra) {
  WriteIni(
      "[MemTest]\nMemTest=1\nHouseNrTest=0\nLineBounceTest=0\nWRTest=0\nRandomTest=0\n"
      "RandomAddrTest=0\nFSBTest=0\nButterflyTest=0\n" +
      extra);
}

std::vector<std::string> DravikTest::Args(std::initializer_list<std::string> extra) {
  std::vector<std::string> args = {"Dravik", AffinityArgument(LowestProcessorMask())};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void DravikTest::WriteEnabledIni() {
  WriteIni("[MemTest]\nMemTest=1\n");
}

std::string DravikTest::MemTestLog() const {
  return ReadFile(logfiles() / "MemTest.log");
}

std::string DravikTest::ResultFile() const {
  return ReadFile(logfiles() / "DravikOk.log");
}

std::vector<ErrorRecord> DravikTest::ErrorRecords() const {
  std::vector<ErrorRecord> records;
  for (const std::string& raw : Lines(ReadFile(logfiles() / "Error.log"))) {
    std::string line = Trim(raw);
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      records.push_back(ErrorRecord{line.substr(1, line.size() - 2), "", ""});
    } else if (!records.empty() && line.rfind("ErrCode=", 0) == 0) {
      records.back().code = line.substr(8);
    } else if (!records.empty() && line.rfind("ErrMsg=", 0) == 0) {
      records.back().message = line.substr(7);
    }
  }
  return records;
}

bool DravikTest::HasError(const std::string& code, const std::string& message) const {
  for (const ErrorRecord& record : ErrorRecords()) {
    if (record.section == "DRAVIK" && record.code == code && record.message == Trim(message))
      return true;
  }
  return false;
}

std::vector<platform::eventlog::EventRecord> DravikTest::Events() const {
  std::vector<platform::eventlog::EventRecord> events;
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<platform::eventlog::LogStore> store =
      platform::eventlog::LogStore::OpenLog("Application", error);
  if (!store)
    return events;
  ULONGLONG generation = 0;
  store->Scan(1, true, generation, [&](const platform::eventlog::EventRecord& record) {
    events.push_back(record);
    return true;
  });
  return events;
}

std::vector<DWORD> DravikTest::EventIds() const {
  std::vector<DWORD> ids;
  for (const auto& event : Events())
    ids.push_back(event.event_id);
  return ids;
}

DravikEnvironment DravikTest::Environment(std::vector<std::string> arguments) {
  DravikEnvironment environment;
  environment.arguments = std::move(arguments);
  environment.handler = &handler;
  environment.timers = &clock;
  environment.clock = &clock;
  environment.records = &records;
  environment.memory_figures = FixedMemory(4 * 1048576);
  environment.message_sink = [this](const std::string& caption, const std::string& text) {
    messages.emplace_back(caption, text);
  };
  return environment;
}

bool DravikTest::StartDialog(std::vector<std::string> arguments) {
  return StartDialog(Environment(std::move(arguments)));
}

bool DravikTest::StartDialog(const DravikEnvironment& environment) {
  app = std::make_unique<CViewApp>(environment);
  if (!app->StartUp())
    return false;
  dialog = app->CreateDialog();
  dialog->Controller().OnInitDialog();
  clock.between = [] { ProcessEvents(); };
  return true;
}

void DravikTest::ProcessEvents() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

bool DravikTest::WaitFor(const std::function<bool()>& condition, int limit_ms) {
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    ProcessEvents();
    if (condition())
      return true;
    if (timer.elapsed() > limit_ms)
      return false;
    QThread::msleep(5);
  }
}

bool DravikTest::WaitForStatusTimer() {
  return WaitFor([this] { return clock.IsSet(kStatusTimerId); });
}

void DravikTest::Advance(ULONGLONG milliseconds) {
  clock.Advance(milliseconds);
  ProcessEvents();
}

void DravikTest::FinishProgram() {
  clock.between = nullptr;
  dialog.reset();
  if (app) {
    app->ShutDown();
    app.reset();
  }
}

}  // namespace dravik::program::testing
