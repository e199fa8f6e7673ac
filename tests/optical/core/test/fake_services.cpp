/*
 * Stands in for the services the drive engine calls and lets a test follow a run from its own
 * thread. Run records write into the RecordBook that made them; the book, the error log and the
 * run control each guard their data with a mutex. EngineTest ties them together: its constructor
 * puts them into the context, Image builds a drive over a file, List names and enumerates the
 * drives, Parameters fills the start values and WaitIdle sees the run out.
 */
#include "fake_services.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace rotavo::testing {

namespace {
// Blocks at the start of a test image that hold content.
constexpr std::uint64_t kContentBlocks = 16;
}  // namespace

// Keeps the index of its entry, not a pointer, because a later CreateRecord can move the vector's
// elements. The book must outlive the record, and must not be Reset while the record is still
// written to.
class FakeRecord : public IRunRecord {
 public:
  FakeRecord(RecordBook& book, std::size_t index) : book_(book), index_(index) {}
  void Init(LONG, LONG maxSubTests, LONG) override {
    Change([&](RecordEvents& r) { r.max_subtests = maxSubTests; });
  }
  void SetState(SHORT state) override {
    Change([&](RecordEvents& r) { r.states.push_back(state); });
  }
  void SetRound(LONG round, LONG, const std::string&) override {
    Change([&](RecordEvents& r) { r.rounds.push_back(round); });
  }
  void SetSubTest(LONG subtest, const std::string& action) override {
    Change([&](RecordEvents& r) { r.subtests.emplace_back(subtest, action); });
  }
  void SetProgress(LONG progress) override {
    Change([&](RecordEvents& r) { r.progress = progress; });
  }
  void ReportError(SHORT, DWORD code, const std::string& text) override {
    Change([&](RecordEvents& r) { r.errors.emplace_back(code, text); });
  }
  void ReportWarning(DWORD code, const std::string& text) override {
    Change([&](RecordEvents& r) { r.warnings.emplace_back(code, text); });
  }
  void Finish() override {
    Change([&](RecordEvents& r) { r.finished = true; });
  }

 private:
  template <class F>
  void Change(F change) {
    // The mutex is not recursive, so `change` must not call back into the book.
    std::lock_guard lock(book_.mutex_);
    change(book_.records_[index_]);
    book_.changed_.notify_all();
  }
  RecordBook& book_;
  std::size_t index_;
};

std::unique_ptr<IRunRecord> RecordBook::CreateRecord(DWORD id) {
  std::lock_guard lock(mutex_);
  records_.emplace_back();
  records_.back().id = id;
  return std::make_unique<FakeRecord>(*this, records_.size() - 1);
}

void RecordBook::Reset() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::vector<RecordEvents> RecordBook::Snapshot() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so the test can examine it while workers go on
  // recording.
  return records_;
}

bool RecordBook::WaitForSubtest(const std::string& name, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so a subtest that began earlier counts at once.
  // Names stay recorded until Reset: a second wait for the same name does not wait for a new
  // start.
  return changed_.wait_for(lock, limit, [&] {
    for (const RecordEvents& r : records_) {
      for (const auto& s : r.subtests) {
        if (s.second == name)
          return true;
      }
    }
    return false;
  });
}

void RecordingErrorLog::WriteToolError(DWORD toolError, const std::string& text) {
  std::lock_guard lock(mutex_);
  // An empty system error tells this entry from one of WriteSystemError, even one with code 0.
  entries_.push_back({std::nullopt, toolError, text});
}

void RecordingErrorLog::WriteSystemError(DWORD systemError, DWORD toolError,
                                         const std::string& text) {
  std::lock_guard lock(mutex_);
  entries_.push_back({systemError, toolError, text});
}

void RecordingErrorLog::Reset() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::vector<ErrorEntry> RecordingErrorLog::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void FakeRunControl::WaitWhilePaused() {
  std::unique_lock lock(mutex_);
  // Counted and announced before the wait, for WaitForPausedWorker. If the run is not paused, the
  // wait returns without releasing the mutex, so the count goes up and down unseen. Stop ends the
  // wait even while paused.
  ++waiting_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !paused_.load() || stopped_.load(); });
  --waiting_;
}

void FakeRunControl::Pause() {
  std::lock_guard lock(mutex_);
  paused_.store(true);
}

void FakeRunControl::Resume() {
  // The flags are atomic for the lock-free IsPaused and IsStopped, yet change under the mutex:
  // otherwise the change could fall between a worker's test of the condition and its sleep, and
  // the wake-up would be lost.
  std::lock_guard lock(mutex_);
  paused_.store(false);
  changed_.notify_all();
}

void FakeRunControl::Stop() {
  std::lock_guard lock(mutex_);
  stopped_.store(true);
  changed_.notify_all();
}

// Wakes nobody and leaves the count of waiting workers alone; a worker still waiting is released
// by Resume or Stop.
void FakeRunControl::Reset() {
  std::lock_guard lock(mutex_);
  paused_.store(false);
  stopped_.store(false);
}

bool FakeRunControl::WaitForPausedWorker(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
}

std::optional<DriveInfo> MapInfoSource::Lookup(const std::string& device) {
  auto it = rows.find(device);
  if (it == rows.end())
    return std::nullopt;
  return it->second;
}

// The context points at members of this fixture, so a list built from it must be gone before the
// fixture is.
EngineTest::EngineTest() {
  context_.test_id = 0x900;
  context_.errors = &errors_;
  context_.control = &control_;
  context_.records = &records_;
  context_.info = &info_;
}

platform::optical::DriveEntry EngineTest::Image(const std::string& name,
                                                platform::optical::ImageScript script,
                                                std::uint64_t bytes) {
  // Replaces any path in the caller's script. Names must differ within a test, as opening the same
  // one again truncates the earlier image.
  script.image = machine_root() / name;
  int fd = ::open(script.image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  // EXPECT, not ASSERT: a failing ASSERT returns without a value, which this function cannot do.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  // The first blocks (where the tests put their faults) hold content that differs from byte to
  // byte and from block to block, so that a read into the wrong buffer or at the wrong place
  // shows; the rest of the medium stays sparse.
  std::vector<BYTE> content(std::min<std::uint64_t>(bytes, kContentBlocks * kBlock));
  // The shifted terms keep the pattern from repeating every 256 bytes: byte 0 is 0x5A, while byte
  // 256 is 0x00 ^ 1 ^ 0x5A = 0x5B.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<BYTE>((i * 131u) ^ (i >> 8) ^ (i >> 16) * 29u ^ 0x5Au);
  EXPECT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  ::close(fd);
  platform::optical::DriveEntry entry;
  // Must be read before the script is moved into the medium below.
  entry.device = script.image.string();
  entry.medium = std::make_shared<platform::optical::ImageMedium>(std::move(script));
  return entry;
}

std::unique_ptr<CDriveList> EngineTest::List(
    const std::vector<platform::optical::DriveEntry>& drives) {
  std::vector<platform::optical::DriveEntry> lettered = drives;
  // Letters and names follow the position: the first entry becomes D, "Wendrel Optical 1" with
  // serial 5EED0, the second E with 5EED1. The rows are keyed by device and stand ready before
  // Enumerate runs.
  for (std::size_t i = 0; i < lettered.size(); ++i) {
    lettered[i].letter = static_cast<char>('D' + i);
    DriveInfo row;
    row.caption = "Wendrel Optical " + std::to_string(i + 1);
    row.media_type = "DVD-ROM";
    row.volume_serial = "5EED" + std::to_string(i);
    info_.rows[lettered[i].device] = row;
  }
  auto list = std::make_unique<CDriveList>(context_);
  list->Enumerate(lettered);
  return list;
}

StartParameters EngineTest::Parameters(Selection selection, LONG cycle_limit) {
  StartParameters p;
  p.selection = std::move(selection);
  // Callers pass the flags alone: {1, 0, 1} becomes {1, 0, 1, -1}.
  p.selection.push_back(-1);
  p.duration = 0;
  p.cycle_limit = cycle_limit;
  p.priority = 0;
  p.read_performance_mutex = platform::sync::Mutex::Create(kReadPerformanceMutexName, false).object;
  return p;
}

// Polls every 5 ms against a steady clock, which changes of the system time do not affect. On a
// timeout it returns false and reaps nothing; otherwise it reaps all slots, used or not, once no
// drive runs.
bool EngineTest::WaitIdle(CDriveList& list) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (list.AnyRunning()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < kSlotCount; ++i)
    list.Slot(i).Reap();
  return true;
}

}  // namespace rotavo::testing
