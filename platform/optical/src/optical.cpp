// The parts common to both backends: the drive list, the image specs, the removal lock count,
// aligned buffers and the ISO 9660 volume name.
#include "platform/optical.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>

#include "lock_count.h"
#include "platform/error.h"

namespace platform::optical {

// Supplies what both drive backends rely on and the ways to find drives. Image specs are split at
// ';' into drives and at ',' into settings, and each result carries an ImageMedium whose mutex
// guards the state shared by a test and the drives opened on it. Machine drives come from names in
// sysfs instead. Removal locks are counted twice, per handle in HandleLocks and per device in the
// one LockCount of the process, and the hardware is touched only when the device count leaves or
// reaches zero. Sense data maps to error codes by exact key and additional code.
DWORD CopyProtectionErrorOfSense(BYTE sense_key, BYTE asc, BYTE ascq) {
  // ILLEGAL REQUEST with additional sense 6Fh: the copy protection key exchange failures.
  if (sense_key != 0x05 || asc != 0x6F)
    return 0;
  switch (ascq) {
    case 0x00:
      return kCssAuthenticationFailure;
    case 0x01:
      return kCssKeyNotPresent;
    case 0x02:
      return kCssKeyNotEstablished;
    case 0x03:
      return kCssScrambledSector;
    case 0x04:
      return kCssRegionMismatch;
    case 0x05:
      return kResetsExhausted;
    default:
      // A qualifier outside the table, such as 0x06, still counts as a copy-protection failure
      // because key and additional code already matched.
      return kCopyProtectionFailure;
  }
}

// aligned_alloc wants a multiple of the alignment, so 5000 bytes become 8192 while size() still
// says 5000. Allocation failure leaves data() null instead of throwing, and callers have to check
// it.
AlignedBuffer::AlignedBuffer(std::size_t bytes)
    : data_(static_cast<BYTE*>(std::aligned_alloc(
          kReadAlignment, (bytes + kReadAlignment - 1) / kReadAlignment * kReadAlignment))),
      size_(bytes) {
  if (data_ != nullptr)
    std::memset(data_, 0, bytes);
}

AlignedBuffer::~AlignedBuffer() {
  std::free(data_);
}

// Returns a copy, so a drive works through one read with a consistent script even if a test
// replaces it meanwhile.
ImageScript ImageMedium::Script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

void ImageMedium::SetTray(TrayState tray) {
  std::lock_guard lock(mutex_);
  script_.tray = tray;
}

// Replaces all scripted settings, tray included, but keeps the lock state and the counters.
void ImageMedium::SetScript(ImageScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

bool ImageMedium::Locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

int ImageMedium::Ejects() const {
  std::lock_guard lock(mutex_);
  return ejects_;
}

void ImageMedium::SetLocked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

std::uint64_t ImageMedium::Reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// The image drive calls this after its tray check and before its fault checks, so failed reads of
// a ready disc count too.
void ImageMedium::CountRead() {
  std::lock_guard lock(mutex_);
  ++reads_;
}

void ImageMedium::CountEject() {
  std::lock_guard lock(mutex_);
  ++ejects_;
}

namespace {

// Empty parts are kept: "a;" gives "a" and "", and an empty text gives one empty part, so the
// result is never empty. The parts point into the text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos)
      end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Accepts decimal numbers only, each item read to its end. An empty list fails, so success means
// at least one number in the set; "3:7:3" gives 3 and 7.
bool ParseBlocks(std::string_view list, std::set<std::uint64_t>* blocks) {
  for (std::string_view item : Split(list, ':')) {
    std::uint64_t block = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), block);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size())
      return false;
    blocks->insert(block);
  }
  return true;
}

}  // namespace

// One bad setting rejects the whole text. Blank specs are skipped and use up no letter, so
// "a.iso;;b.iso" gives D and E, and an empty text gives an empty list rather than an error.
std::optional<std::vector<DriveEntry>> ParseImageDrives(std::string_view specs,
                                                        std::string* error) {
  std::vector<DriveEntry> drives;
  for (std::string_view spec : Split(specs, ';')) {
    spec = Trim(spec);
    if (spec.empty())
      continue;
    std::vector<std::string_view> fields = Split(spec, ',');
    ImageScript script;
    script.image = std::string(Trim(fields[0]));
    for (std::size_t i = 1; i < fields.size(); ++i) {
      std::string_view field = Trim(fields[i]);
      // Without '=' find returns npos and the key is the whole field, with an empty value.
      std::string_view key = field.substr(0, field.find('='));
      std::string_view value =
          field.find('=') == std::string_view::npos ? "" : field.substr(field.find('=') + 1);
      bool good = true;
      if (key == "audio" && value.empty()) {
        script.audio = true;
      } else if (key == "tray") {
        if (value == "open")
          script.tray = TrayState::kTrayOpen;
        else if (value == "nodisc")
          script.tray = TrayState::kNoDisc;
        else if (value == "notready")
          script.tray = TrayState::kNotReady;
        else if (value == "ok")
          script.tray = TrayState::kDiscOk;
        else
          good = false;
      } else if (key == "readfault") {
        good = ParseBlocks(value, &script.read_faults);
      } else if (key == "unstable") {
        good = ParseBlocks(value, &script.unstable);
      } else if (key == "flip") {
        // A given list replaces the default offsets instead of adding to them. rbegin() is the
        // largest offset, and it may be read only because ParseBlocks succeeded and left the set
        // non-empty.
        script.flips.clear();
        good = ParseBlocks(value, &script.flips) && *script.flips.rbegin() < kBlockSize;
      } else if (key == "shortread") {
        std::set<std::uint64_t> bytes;
        good = ParseBlocks(value, &bytes) && bytes.size() == 1 && *bytes.begin() >= 1 &&
               *bytes.begin() < kBlockSize;
        if (good)
          script.short_read = static_cast<DWORD>(*bytes.begin());
      } else if (key == "protected") {
        good = ParseBlocks(value, &script.protected_blocks);
      } else {
        good = false;
      }
      if (!good) {
        if (error)
          *error = "unknown image drive setting \"" + std::string(field) + "\"";
        return std::nullopt;
      }
    }
    if (script.image.empty()) {
      if (error)
        *error = "an image drive without an image file";
      return std::nullopt;
    }
    // Counts accepted drives: the 23rd gets 'D' + 22, which is 'Z', and a 24th is refused.
    char letter = static_cast<char>('D' + drives.size());
    if (letter > 'Z') {
      if (error)
        *error = "more image drives than letters";
      return std::nullopt;
    }
    DriveEntry entry;
    entry.letter = letter;
    // Must come before the next statement, which moves the script away.
    entry.device = script.image.string();
    entry.medium = std::make_shared<ImageMedium>(std::move(script));
    drives.push_back(std::move(entry));
  }
  return drives;
}

std::vector<DriveEntry> ListMachineDrives() {
  std::filesystem::path sys = "/sys";
  if (const char* root = std::getenv("WENDREL_SYSFS_ROOT"); root != nullptr && *root != '\0')
    sys = root;
  // Sorted by number, so sr10 comes after sr2, which the directory order or a sort by name would
  // not give.
  std::map<int, std::string> numbered;
  std::error_code ec;
  // With the error code passed, a missing block directory gives an empty list instead of an
  // exception.
  for (const auto& item : std::filesystem::directory_iterator(sys / "block", ec)) {
    std::string name = item.path().filename().string();
    if (name.size() < 3 || name.compare(0, 2, "sr") != 0)
      continue;
    int number = 0;
    auto [end, err] = std::from_chars(name.data() + 2, name.data() + name.size(), number);
    if (err != std::errc() || end != name.data() + name.size())
      continue;
    numbered[number] = name;
  }
  std::vector<DriveEntry> drives;
  for (const auto& [number, name] : numbered) {
    // 'Z' - 'D' is 22. The map is in ascending order, so all later numbers are too large as well.
    // The letter follows the number, not the position: a lone sr1 is E.
    if (number > 'Z' - 'D')
      break;
    DriveEntry entry;
    entry.letter = static_cast<char>('D' + number);
    entry.device = "/dev/" + name;
    drives.push_back(std::move(entry));
  }
  return drives;
}

std::string ReadVolumeName(Drive& drive) {
  // The primary volume descriptor is sector 16 of 2048 bytes; its volume identifier is 32
  // characters at offset 40.
  AlignedBuffer buffer(kReadAlignment * 9);
  if (buffer.data() == nullptr)
    return {};
  DWORD error = 0;
  // 32768 is 16 * 2048. Two sectors are asked for although one is needed, because 4096 bytes fit
  // the alignment of unbuffered reads.
  DWORD got = drive.ReadAt(32768, buffer.data(), 2048 * 2, &error);
  // Covers a failed read too, which returns 0.
  if (got < 2048)
    return {};
  const BYTE* pvd = buffer.data();
  if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
    return {};
  std::string name(reinterpret_cast<const char*>(pvd + 40), 32);
  // Trimming comes before the replacement below, or trailing NUL bytes would turn into question
  // marks.
  while (!name.empty() && (name.back() == ' ' || name.back() == '\0'))
    name.pop_back();
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      c = '?';
  }
  return name;
}

namespace detail {

// The callback runs under the mutex, so two threads cannot both see zero and lock the device
// twice. If it fails, an entry with count 0 stays behind, which Release treats as no lock.
bool LockCount::Acquire(const std::string& device, const std::function<bool()>& lock) {
  std::lock_guard guard(mutex_);
  int& count = counts_[device];
  if (count == 0 && !lock())
    return false;
  ++count;
  return true;
}

bool LockCount::Release(const std::string& device, const std::function<bool()>& unlock) {
  std::lock_guard guard(mutex_);
  auto it = counts_.find(device);
  if (it == counts_.end() || it->second == 0)
    return false;
  // A failed unlock leaves the count at 1, so the lock is still on record and can be released
  // again later.
  if (it->second == 1 && !unlock())
    return false;
  if (--it->second == 0)
    counts_.erase(it);
  return true;
}

// Stops at the first refusal, so a device that will not unlock cannot keep the destructor looping.
HandleLocks::~HandleLocks() {
  while (Held() > 0 && Set(false)) {
  }
}

// Takes the handle's mutex and then the process-wide one, and apply_ runs under both. It must not
// call back into this handle or the process locks, as neither mutex is recursive.
bool HandleLocks::Set(bool prevent) {
  std::lock_guard guard(mutex_);
  auto apply = [&] { return apply_(prevent); };
  if (prevent) {
    if (!ProcessLocks().Acquire(device_, apply))
      return false;
    ++held_;
    return true;
  }
  // The handle's own count is checked first, so it cannot release another's lock. With one lock
  // each on handles A and B the device count is 2; A's release makes it 1 without touching the
  // drive, and B's unlocks it.
  if (held_ == 0 || !ProcessLocks().Release(device_, apply))
    return false;
  --held_;
  return true;
}

int HandleLocks::Held() const {
  std::lock_guard guard(mutex_);
  return held_;
}

// One instance for the process, created on first use; C++ makes that initialization thread-safe.
LockCount& ProcessLocks() {
  static LockCount locks;
  return locks;
}

}  // namespace detail

}  // namespace platform::optical
