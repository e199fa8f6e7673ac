// Local file systems from mountinfo and sysfs, and the one drive letter map of the machine.
#include "platform/volumes.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace platform::volumes {
namespace fs = std::filesystem;
namespace {

// Blanks at both ends are trimmed, so a padded sysfs value such as "Spinner \n" reads as
// "Spinner". A file that cannot be opened and one that holds only blanks give the same empty
// result, which lets Describe put its defaults in with value_or.
std::optional<std::string> ReadText(const fs::path& path) {
  std::ifstream in(path);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start])))
    ++start;
  s.erase(0, start);
  if (s.empty())
    return std::nullopt;
  return s;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as three octal digits.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash counts as an escape only with three octal digits after it: "\040" is 0*64 + 4*8
    // + 0 = 32, a blank. Otherwise it is copied as it stands. The length test comes first in the
    // condition, so a backslash near the end does not read past the text.
    if (text[i] == '\\') {
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        if (i + k >= text.size() || text[i + k] < '0' || text[i + k] > '7')
          octal = false;
      }
      if (octal) {
        out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                 (text[i + 3] - '0'));
        // Together with the loop's own ++i this steps over the four characters of the escape.
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// One line of mountinfo. root is the path inside the file system that is mounted at point; it is
// "/" for a plain mount and a deeper folder for a bind mount of a subfolder.
struct Mount {
  std::string dev, root, point, fstype, source;
  bool read_only = false;
};

std::vector<Mount> ReadMounts(const Roots& roots) {
  std::vector<Mount> out;
  std::ifstream in(roots.proc / "self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields_in(line);
    std::vector<std::string> fields;
    for (std::string f; fields_in >> f;)
      fields.push_back(f);
    // The number of optional fields before the "-" varies from line to line, so type and source
    // are found by counting from the dash. A line needs six fields ahead of it and two after it,
    // or it is skipped.
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3 ||
        dash - fields.begin() < 6)
      continue;
    Mount m;
    m.dev = fields[2];
    m.root = Unescape(fields[3]);
    m.point = Unescape(fields[4]);
    // Commas on both sides make "ro" match only as a whole option: "ro,relatime" becomes
    // ",ro,relatime," and matches, while "errors=remount-ro" does not.
    std::string options = "," + fields[5] + ",";
    m.read_only = options.find(",ro,") != std::string::npos;
    m.fstype = *(dash + 1);
    m.source = Unescape(*(dash + 2));
    out.push_back(std::move(m));
  }
  return out;
}

// Takes digits only, so a sign gives the fallback. The limit of nine digits keeps the value at
// 999999999 or less, which a 32-bit int holds.
int ToInt(std::string_view text, int fallback) {
  if (text.empty() || text.size() > 9)
    return fallback;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return fallback;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The address is the last name in the target of the disk's "device" link: "0:0:1:0" is host 0,
// channel 0, target 1, lun 0. The fields are set only after all four parts have parsed, so a name
// like "nvme0" leaves every one at -1.
void ReadScsiAddress(const fs::path& disk_dir, BlockDevice& device) {
  std::error_code ec;
  fs::path target = fs::read_symlink(disk_dir / "device", ec);
  if (ec)
    return;
  std::string name = target.filename().string();
  int parts[4];
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t end = i < 3 ? name.find(':', pos) : name.size();
    if (end == std::string::npos)
      return;
    parts[i] = ToInt(std::string_view(name).substr(pos, end - pos), -1);
    if (parts[i] < 0)
      return;
    pos = end + 1;
  }
  device.scsi_host = parts[0];
  device.scsi_channel = parts[1];
  device.scsi_target = parts[2];
  device.scsi_lun = parts[3];
}

// The folder of a block device in sysfs, through its dev number; for the anonymous devices of
// file systems that span devices (dev 0:n), through the device named as the mount's source.
std::optional<fs::path> BlockFolder(const Roots& roots, const Mount& m) {
  std::error_code ec;
  if (m.dev.rfind("0:", 0) != 0) {
    fs::path link = roots.sys / "dev/block" / m.dev;
    if (fs::exists(link, ec))
      return fs::canonical(link, ec);
    return std::nullopt;
  }
  // Sources such as "proc", "tmpfs" or "files:/export" end here, which is how pseudo and network
  // file systems drop out of the list.
  if (m.source.rfind("/dev/", 0) != 0)
    return std::nullopt;
  fs::path link = roots.sys / "class/block" / fs::path(m.source).filename();
  if (fs::exists(link, ec))
    return fs::canonical(link, ec);
  return std::nullopt;
}

// The folder has to be the resolved one, not a link under dev/block: a partition's folder lies
// inside its disk's folder, and parent_path finds the disk only there.
BlockDevice Describe(const fs::path& folder) {
  BlockDevice device;
  device.dev = ReadText(folder / "dev").value_or("");
  fs::path disk = folder;
  if (auto number = ReadText(folder / "partition")) {
    device.partition = folder.filename().string();
    device.partition_number = ToInt(*number, -1);
    disk = folder.parent_path();
  }
  // A device-mapper or md volume: described by the first device below it.
  std::error_code ec;
  if (fs::is_directory(disk / "slaves", ec)) {
    std::vector<fs::path> below;
    for (const auto& entry : fs::directory_iterator(disk / "slaves", ec))
      below.push_back(entry.path());
    // A directory is listed in no fixed order; sorting makes the same lower device describe the
    // volume on each run.
    std::sort(below.begin(), below.end());
    if (!below.empty()) {
      BlockDevice lower = Describe(fs::canonical(below.front(), ec));
      if (!ec) {
        // The upper volume keeps its own dev number, because LocalVolumes tells file systems apart
        // by it. With the lower number, two logical volumes on one disk would merge into one
        // entry.
        lower.dev = device.dev;
        return lower;
      }
    }
  }
  device.disk = disk.filename().string();
  device.removable = ReadText(disk / "removable").value_or("0") != "0";
  std::string model = ReadText(disk / "device/model").value_or("");
  std::string vendor = ReadText(disk / "device/vendor").value_or("");
  // SATA disks report the generic vendor "ATA", which says nothing of the maker and is dropped.
  // Other vendors go in front: "Kingo" and "Stick" give "Kingo Stick".
  if (!model.empty() && !vendor.empty() && vendor != "ATA")
    model = vendor + " " + model;
  device.model = model;
  ReadScsiAddress(disk, device);
  return device;
}

// A mount of the file system's root beats a mount of a subfolder, whatever their lengths; between
// equals the shorter path wins. On a tie the answer is false, so the mount read first stays.
bool Better(const Mount& candidate, const Mount& held) {
  bool candidate_root = candidate.root == "/";
  bool held_root = held.root == "/";
  if (candidate_root != held_root)
    return candidate_root;
  return candidate.point.size() < held.point.size();
}

}  // namespace

Roots Roots::FromEnvironment() {
  Roots roots;
  // A variable that is set but empty counts as unset and leaves the default in place.
  if (const char* p = std::getenv("WENDREL_PROCFS_ROOT"); p && *p)
    roots.proc = p;
  if (const char* s = std::getenv("WENDREL_SYSFS_ROOT"); s && *s)
    roots.sys = s;
  return roots;
}

std::vector<Volume> LocalVolumes(const Roots& roots) {
  std::map<std::string, std::pair<Mount, BlockDevice>> chosen;  // by device
  for (const Mount& m : ReadMounts(roots)) {
    std::optional<fs::path> folder = BlockFolder(roots, m);
    if (!folder)
      continue;
    BlockDevice device = Describe(*folder);
    // The key is the dev number from sysfs, not the one in mountinfo. A btrfs mounted as 0:45 from
    // /dev/sdc1 is thus held under 8:33, and further mounts from that source fall on the same
    // entry even if their anonymous numbers differ.
    std::string key = device.dev.empty() ? folder->string() : device.dev;
    auto it = chosen.find(key);
    if (it == chosen.end() || Better(m, it->second.first))
      chosen[key] = {m, device};
  }
  std::vector<Volume> out;
  for (auto& [key, entry] : chosen) {
    Volume v;
    v.mount_point = entry.first.point;
    v.fstype = entry.first.fstype;
    v.source = entry.first.source;
    v.read_only = entry.first.read_only;
    v.device = entry.second;
    out.push_back(std::move(v));
  }
  // Letters depend on this order alone, the map's order by dev text being discarded. "/" comes
  // first and the rest follow by bytes, so a new mount at "/boot" would take D from "/data" and
  // move the later letters up by one.
  std::sort(out.begin(), out.end(), [](const Volume& a, const Volume& b) {
    if ((a.mount_point == "/") != (b.mount_point == "/"))
      return a.mount_point == "/";
    return a.mount_point < b.mount_point;
  });
  // Without a root file system among them, the letters still begin at C.
  char letter = 'C';
  // C to Z are 24 letters; from the 25th volume on, letter stays 0 and the volume can be found
  // only by its mount path.
  for (Volume& v : out) {
    if (letter > 'Z')
      break;
    v.letter = letter++;
  }
  return out;
}

// The result points into the caller's vector and is good only as long as that vector is neither
// changed nor destroyed.
const Volume* FindVolume(const std::vector<Volume>& volumes, std::string_view selector) {
  if (selector.empty())
    return nullptr;
  bool letter_form = std::isalpha(static_cast<unsigned char>(selector[0])) &&
                     (selector.size() == 1 || (selector.size() == 2 && selector[1] == ':'));
  // A selector of this form is never tried as a path, so an unassigned letter gives null at once.
  if (letter_form) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(selector[0])));
    for (const Volume& v : volumes) {
      if (v.letter == letter)
        return &v;
    }
    return nullptr;
  }
  std::string path(selector);
  // "/pool/" is looked up as "/pool"; the size test keeps "/" itself from becoming empty.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  for (const Volume& v : volumes) {
    if (v.mount_point == path)
      return &v;
  }
  return nullptr;
}

std::string LetterName(char letter) {
  if (letter == 0)
    return {};
  return std::string(1, letter) + ":";
}

std::optional<Space> QuerySpace(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return std::nullopt;
  Space space;
  // The block counts are in units of f_frsize, not f_bsize. Widening before the multiplication
  // keeps large file systems from wrapping where the count type is narrower: 2000000 blocks of
  // 4096 bytes are already 8192000000 bytes.
  space.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  space.free_for_caller = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  space.total_free = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
  return space;
}

}  // namespace platform::volumes
