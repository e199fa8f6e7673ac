// Source reading helpers.
#include "sources.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace platform::wmi::cimv2 {

namespace {

// Turns small kernel, udev and os-release files into optional strings, numbers and maps, so a
// collector can fill instance properties without handling errors itself. File contents come in
// through ReadBytes, and the text, number and key=value readers build on it. A failed read, blank
// text or malformed number becomes nullopt or an empty container, and Put then leaves that
// property unset. The roots come from Sources, so the same code can read another folder tree.
constexpr std::size_t kMaxFile = 1u << 20;

// Trailing NULs go along with white space, but leading ones stay. The casts matter because isspace
// is undefined for negative char values.
std::string Trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
    ++begin;
  while (end > begin &&
         (std::isspace(static_cast<unsigned char>(text[end - 1])) || text[end - 1] == 0)) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

// A variable set to an empty string counts as unset, so it cannot replace a root with an empty
// path.
std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == 0)
    return std::nullopt;
  return std::string(value);
}

}  // namespace

Sources Sources::FromEnvironment() {
  Sources s;
  if (auto v = Env("WENDREL_SYSFS_ROOT"))
    s.sys = *v;
  if (auto v = Env("WENDREL_PROCFS_ROOT"))
    s.proc = *v;
  if (auto v = Env("WENDREL_UDEV_ROOT"))
    s.udev = *v;
  if (auto v = Env("WENDREL_ETC_ROOT"))
    s.etc = *v;
  return s;
}

std::optional<std::string> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  // The buffer has the full limit because procfs and sysfs do not report true content lengths. A
  // longer file is cut at the limit without an error.
  std::string data(kMaxFile, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer sets eof and fail, which is the normal case here, so bad alone
  // signals an error.
  if (in.bad())
    return std::nullopt;
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

std::optional<std::string> ReadText(const fs::path& path) {
  std::optional<std::string> data = ReadBytes(path);
  if (!data)
    return std::nullopt;
  std::string text = Trim(*data);
  if (text.empty())
    return std::nullopt;
  return text;
}

std::vector<std::string> ListFolder(const fs::path& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error while opening or advancing ends the loop through ec instead of throwing, and names
  // already gathered are kept.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order is unspecified. The sort compares text, so "sda10" comes before "sda2".
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> LinkName(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still yields its target's name. A
  // "subsystem" link to ".../bus/pci" gives "pci".
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path target = fs::read_symlink(path, ec);
    if (ec)
      return std::nullopt;
    return target.filename().string();
  }
  if (!fs::exists(path, ec))
    return std::nullopt;
  return path.filename().string();
}

std::optional<fs::path> Resolve(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec)
    return std::nullopt;
  return p;
}

std::optional<std::uint64_t> ToUnsigned(std::string_view text, int base) {
  std::string s = Trim(text);
  // strtoull would accept "-1" and wrap it to a huge number, so a minus sign is refused first.
  if (s.empty() || s[0] == '-')
    return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, base);
  // Rejects overflow, text without digits and trailing characters such as "12 kB". With base 16 an
  // "0x" prefix is accepted, so "0x8086" gives 32902.
  if (errno != 0 || end == s.c_str() || *end != 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<std::uint64_t> ReadUnsigned(const fs::path& path, int base) {
  std::optional<std::string> text = ReadText(path);
  return text ? ToUnsigned(*text, base) : std::nullopt;
}

std::map<std::string, std::string> ReadAssignments(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::optional<std::string> data = ReadBytes(path);
  if (!data)
    return out;
  std::size_t pos = 0;
  while (pos < data->size()) {
    std::size_t end = data->find('\n', pos);
    if (end == std::string::npos)
      end = data->size();
    std::string line = Trim(std::string_view(*data).substr(pos, end - pos));
    pos = end + 1;
    // The first '=' splits the line, so a value may contain further ones.
    std::size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos)
      continue;
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    // The length check keeps a lone quote character from being taken as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A key that occurs again replaces the earlier value.
    out[Trim(std::string_view(line).substr(0, eq))] = value;
  }
  return out;
}

std::map<std::string, std::string> UdevProperties(const Sources& sources, std::string_view id) {
  std::map<std::string, std::string> out;
  std::optional<std::string> data = ReadBytes(sources.udev / "data" / std::string(id));
  if (!data)
    return out;
  std::size_t pos = 0;
  while (pos < data->size()) {
    std::size_t end = data->find('\n', pos);
    if (end == std::string::npos)
      end = data->size();
    std::string_view line = std::string_view(*data).substr(pos, end - pos);
    pos = end + 1;
    // Records of other kinds are skipped. In "E:ID_FS_LABEL=Data" the '=' is at 13, so the name is
    // the 11 characters from position 2.
    if (line.size() < 3 || line.substr(0, 2) != "E:")
      continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      continue;
    out[std::string(line.substr(2, eq - 2))] = std::string(line.substr(eq + 1));
  }
  return out;
}

std::optional<std::string> Property(const std::map<std::string, std::string>& properties,
                                    std::string_view name) {
  auto it = properties.find(std::string(name));
  // A property holding nothing but white space counts as missing, so a caller can move on to
  // another source.
  if (it == properties.end() || Trim(it->second).empty())
    return std::nullopt;
  return Trim(it->second);
}

void Put(Instance& inst, std::string_view name, const std::optional<std::string>& value) {
  if (value)
    inst.Set(name, Value::String(*value));
}

void Put(Instance& inst, std::string_view name, const std::optional<std::uint64_t>& value) {
  if (value)
    inst.Set(name, Value::Unsigned(*value));
}

void PutBool(Instance& inst, std::string_view name, const std::optional<bool>& value) {
  if (value)
    inst.Set(name, Value::Boolean(*value));
}

std::string DmtfTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The offset is in minutes, with the sign printed apart from the magnitude: 3600 seconds east
  // gives "+060", 18000 west gives "-300".
  long offset = tm.tm_gmtoff / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000000%c%03ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                offset < 0 ? -offset : offset);
  return text;
}

std::optional<std::string> PnpDeviceId(const fs::path& device) {
  std::optional<std::string> subsystem = LinkName(device / "subsystem");
  std::optional<std::string> slot = LinkName(device);
  char text[160];
  if (subsystem == "pci") {
    auto vendor = ReadUnsigned(device / "vendor", 16);
    auto id = ReadUnsigned(device / "device", 16);
    if (!vendor || !id)
      return std::nullopt;
    // Missing subsystem ids or revision print as zeros, while a missing vendor or device id gives
    // no result at all.
    auto sub_vendor = ReadUnsigned(device / "subsystem_vendor", 16).value_or(0);
    auto sub_device = ReadUnsigned(device / "subsystem_device", 16).value_or(0);
    auto revision = ReadUnsigned(device / "revision", 16).value_or(0);
    // The subsystem device comes before its vendor: 0x07a8 and 0x1028 give SUBSYS_07A81028.
    std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X\\%s",
                  static_cast<unsigned>(*vendor), static_cast<unsigned>(*id),
                  static_cast<unsigned>(sub_device), static_cast<unsigned>(sub_vendor),
                  static_cast<unsigned>(revision), slot.value_or("").c_str());
    return std::string(text);
  }
  if (subsystem == "usb") {
    // An interface's ids are those of the device one level up.
    fs::path usb = device;
    // parent_path works on the path's text, so for an interface the caller must pass its real
    // folder, not a link to it.
    if (!ReadText(usb / "idVendor"))
      usb = device.parent_path();
    auto vendor = ReadUnsigned(usb / "idVendor", 16);
    auto product = ReadUnsigned(usb / "idProduct", 16);
    if (!vendor || !product)
      return std::nullopt;
    // A device without a serial number is told apart by its folder name instead.
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\%s", static_cast<unsigned>(*vendor),
                  static_cast<unsigned>(*product),
                  ReadText(usb / "serial").value_or(slot.value_or("")).c_str());
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> HostName(const Sources& sources) {
  return ReadText(sources.proc / "sys/kernel/hostname");
}

}  // namespace platform::wmi::cimv2
