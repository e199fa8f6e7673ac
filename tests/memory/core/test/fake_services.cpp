// The recorders of the memory engine's tests.
#include "fake_services.h"

#include "dravik/MemTestTables.h"

namespace dravik::testing {

// Turns the calls a worker makes on its record into entries a test can read back later. Each
// FakeRecord holds only a reference to its RecordBook and an index, so the book must outlive the
// records it hands out. Every setter goes through Edit, which changes the matching RecordEvents
// under the book's mutex, while tests read copies through Snapshot or LastState.
class FakeRecord : public IMemTestRecord {
 public:
  FakeRecord(RecordBook& book, std::size_t index) : m_Book(book), m_nIndex(index) {}

  void SetId(DWORD id) override {
    Edit([&](RecordEvents& r) { r.id = id; });
  }
  void Init(DWORD maxProgress, DWORD maxSubTests, DWORD maxRounds) override {
    Edit([&](RecordEvents& r) {
      r.max_progress = maxProgress;
      r.max_subtests = maxSubTests;
      r.max_rounds = maxRounds;
    });
  }
  void SetState(DWORD state) override {
    Edit([&](RecordEvents& r) { r.states.push_back(state); });
  }
  void SetRound(DWORD, DWORD, const std::string& action) override {
    Edit([&](RecordEvents& r) { r.rounds.push_back(action); });
    // Runs after Edit has released the mutex, so the callback may call Snapshot or LastState;
    // under the lock that would deadlock, as std::mutex is not recursive.
    if (m_Book.on_round)
      m_Book.on_round(m_nIndex);
  }
  void SetProgress(DWORD progress) override {
    Edit([&](RecordEvents& r) { r.progress = progress; });
  }
  void ReportError(DWORD, DWORD code, const std::string& text) override {
    Edit([&](RecordEvents& r) { r.errors.push_back({code, text}); });
  }
  void ReportWarning(DWORD, DWORD code, const std::string& text) override {
    Edit([&](RecordEvents& r) { r.warnings.push_back({code, text}); });
  }
  void Finish() override {
    Edit([&](RecordEvents& r) { r.finished = true; });
  }

 private:
  template <class F>
  void Edit(F change) {
    std::lock_guard lock(m_Book.m_Mutex);
    // Looked up by index each time, because a later CreateRecord can reallocate the vector and
    // would leave a stored reference dangling.
    change(m_Book.m_Records[m_nIndex]);
  }

  RecordBook& m_Book;
  std::size_t m_nIndex;
};

std::unique_ptr<IMemTestRecord> RecordBook::CreateRecord() {
  std::lock_guard lock(m_Mutex);
  m_Records.emplace_back();
  // The index is taken under the same lock as the append, so records created on different threads
  // get distinct slots.
  return std::make_unique<FakeRecord>(*this, m_Records.size() - 1);
}

std::vector<RecordEvents> RecordBook::Snapshot() const {
  std::lock_guard lock(m_Mutex);
  return m_Records;
}

std::optional<DWORD> RecordBook::LastState(std::size_t record) const {
  std::lock_guard lock(m_Mutex);
  // An index with no record yet and a record with no state both give nullopt.
  if (record >= m_Records.size() || m_Records[record].states.empty())
    return std::nullopt;
  return m_Records[record].states.back();
}

void RecordingErrorLog::WriteToolError(DWORD toolError, const std::string& text) {
  std::lock_guard lock(m_Mutex);
  m_Entries.push_back({std::nullopt, toolError, text});
}

void RecordingErrorLog::WriteSystemError(DWORD systemError, DWORD toolError,
                                         const std::string& text) {
  std::lock_guard lock(m_Mutex);
  m_Entries.push_back({systemError, toolError, text});
}

void RecordingErrorLog::WriteMessage(const std::string& text) {
  std::lock_guard lock(m_Mutex);
  m_Entries.push_back({std::nullopt, std::nullopt, text});
}

std::vector<ErrorEntry> RecordingErrorLog::Entries() const {
  std::lock_guard lock(m_Mutex);
  return m_Entries;
}

bool RecordingErrorLog::Contains(DWORD toolError, const std::string& text_part) const {
  std::lock_guard lock(m_Mutex);
  for (const ErrorEntry& entry : m_Entries) {
    // An entry from WriteMessage has no tool error and never matches, not even for code 0.
    if (entry.tool_error == toolError && entry.text.find(text_part) != std::string::npos)
      return true;
  }
  return false;
}

void RecordingLog::Write(bool, std::string_view text) {
  std::lock_guard lock(m_Mutex);
  // Copies the characters, since the view may not outlive the call.
  m_Lines.emplace_back(text);
}

std::vector<std::string> RecordingLog::Lines() const {
  std::lock_guard lock(m_Mutex);
  return m_Lines;
}

// Counts matching writes, not occurrences: "abab" searched for "ab" adds 1.
int RecordingLog::Count(const std::string& text_part) const {
  std::lock_guard lock(m_Mutex);
  int count = 0;
  for (const std::string& line : m_Lines)
    count += line.find(text_part) != std::string::npos ? 1 : 0;
  return count;
}

std::string RecordingLog::Text() const {
  std::lock_guard lock(m_Mutex);
  std::string text;
  for (const std::string& line : m_Lines)
    text += line;
  return text;
}

bool FakeHost::StopRequested() {
  ++stop_calls;
  // With stop_after = 2, calls 1 and 2 answer false and call 3 onwards true; 0 stops at the first
  // call.
  return stop_after >= 0 && stop_calls > stop_after;
}

std::span<const std::byte> FakeHost::LoadStressPattern() {
  if (pattern_missing)
    return {};
  return FindBinaryResource("SisStress128k", "BINARY_PATTERN");
}

}  // namespace dravik::testing
