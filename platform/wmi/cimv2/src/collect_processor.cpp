// Win32_Processor: one instance per processor package, from /proc/cpuinfo, with clock speeds
// from cpufreq and cache sizes from the cache folders of sysfs.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "collectors.h"

namespace platform::wmi::cimv2 {
namespace {

using Block = std::map<std::string, std::string>;

// The processor records of /proc/cpuinfo, blank-line separated "key : value" lines.
std::vector<Block> ReadCpuInfo(const Sources& sources) {
  // An unreadable file gives an empty list, which the callers treat as no processors.
  std::vector<Block> blocks;
  std::optional<std::string> data = ReadBytes(sources.proc / "cpuinfo");
  if (!data)
    return blocks;
  Block current;
  std::size_t pos = 0;
  // Closes the current record. A block without a "processor" key, such as a trailer with facts
  // about the whole machine, is dropped and does not count as a processor. The clear() matters in
  // both cases: it discards the dropped keys and gives the moved-from map a known state.
  auto flush = [&] {
    if (current.count("processor") != 0)
      blocks.push_back(std::move(current));
    current.clear();
  };
  // The <= lets text that ends in a newline make one last pass with an empty line, and pos then
  // becomes size + 1, which ends the loop.
  while (pos <= data->size()) {
    std::size_t end = data->find('\n', pos);
    if (end == std::string::npos)
      end = data->size();
    std::string_view line = std::string_view(*data).substr(pos, end - pos);
    pos = end + 1;
    std::size_t colon = line.find(':');
    // A blank line ends the record. Other lines without a colon are skipped and leave the record
    // open.
    if (colon == std::string_view::npos) {
      if (line.find_first_not_of(" \t\r") == std::string_view::npos)
        flush();
      continue;
    }
    std::string key(line.substr(0, colon));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
      key.pop_back();
    std::string value(line.substr(colon + 1));
    // For a value of blanks alone the search gives npos, and the erase then empties the string.
    // Field later reports such a value as missing.
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
      value.pop_back();
    current[key] = value;
  }
  flush();
  return blocks;
}

std::optional<std::string> Field(const Block& b, const char* key) {
  auto it = b.find(key);
  // A key with an empty value is treated like an absent key, so callers have one case to handle.
  if (it == b.end() || it->second.empty())
    return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> FieldNumber(const Block& b, const char* key) {
  auto v = Field(b, key);
  return v ? ToUnsigned(*v, 0) : std::nullopt;
}

bool HasFlag(const Block& b, std::string_view flag) {
  auto flags = Field(b, "flags");
  if (!flags)
    return false;
  // The blanks on both sides make this a whole-word match. Without them "lm" would also be found
  // inside "lahf_lm", and Architecture would take a 32-bit processor for a 64-bit one.
  std::string padded = " " + *flags + " ";
  return padded.find(" " + std::string(flag) + " ") != std::string::npos;
}

// The cpus point into the vector of blocks given to Packages, so that vector must outlive the
// package and must not grow meanwhile. There is at least one entry, which Processors relies on
// when it calls front().
struct Package {
  std::uint64_t id = 0;
  std::vector<const Block*> cpus;
};

std::vector<Package> Packages(const std::vector<Block>& blocks) {
  std::map<std::uint64_t, Package> by_id;
  for (const Block& b : blocks) {
    // Processors without a "physical id" share package 0, so a machine that reports none shows up
    // as a single package.
    std::uint64_t id = FieldNumber(b, "physical id").value_or(0);
    Package& p = by_id[id];
    p.id = id;
    p.cpus.push_back(&b);
  }
  // The map orders the packages by id, which keeps the DeviceID numbers steady from one query to
  // the next.
  std::vector<Package> out;
  for (auto& [id, p] : by_id)
    out.push_back(std::move(p));
  return out;
}

// The sum of the distinct caches of `level` that the package's processors use, in KB.
std::optional<std::uint64_t> CacheSize(const Sources& sources, const Package& package,
                                       unsigned level) {
  // Processors that share a cache each list it, so it is counted once, by its list of sharers.
  // With four cores of two threads and 512K of L2 per core, eight entries carry four distinct
  // lists, and the total is 2048.
  std::set<std::string> seen;
  std::uint64_t total = 0;
  bool any = false;
  for (const Block* cpu : package.cpus) {
    auto number = FieldNumber(*cpu, "processor");
    if (!number)
      continue;
    fs::path caches =
        sources.sys / "devices/system/cpu" / ("cpu" + std::to_string(*number)) / "cache";
    for (const std::string& index : ListFolder(caches)) {
      if (index.rfind("index", 0) != 0)
        continue;
      fs::path dir = caches / index;
      // An unreadable level compares unequal and is skipped, while an unreadable type is accepted.
      if (ReadUnsigned(dir / "level") != level || ReadText(dir / "type") == "Instruction")
        continue;
      std::optional<std::string> size = ReadText(dir / "size");
      // Without a sharing list the key names this one processor, so the cache counts as private to
      // it.
      std::string shared =
          ReadText(dir / "shared_cpu_list").value_or(index + "@" + std::to_string(*number));
      // The order of the two tests matters: a cache whose size cannot be read is not marked as
      // seen, so another processor that shares it can still supply the size.
      if (!size || !seen.insert(shared).second)
        continue;
      std::string digits = *size;
      std::uint64_t scale = 1;
      // "512K" counts as 512 and "8M" as 8 * 1024 = 8192. A number without a suffix is taken as
      // KB.
      if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) {
        digits.pop_back();
      } else if (!digits.empty() && digits.back() == 'M') {
        digits.pop_back();
        scale = 1024;
      }
      if (auto kb = ToUnsigned(digits)) {
        total += *kb * scale;
        any = true;
      }
    }
  }
  // Keeps "nothing found" apart from a sum of zero, so the property is left out rather than set to
  // 0.
  return any ? std::optional<std::uint64_t>(total) : std::nullopt;
}

std::optional<std::uint64_t> FrequencyMhz(const Sources& sources, const Package& package,
                                          const char* file) {
  // Takes the first processor of the package that has the file, not an average or a maximum.
  for (const Block* cpu : package.cpus) {
    auto number = FieldNumber(*cpu, "processor");
    if (!number)
      continue;
    auto khz = ReadUnsigned(sources.sys / "devices/system/cpu" / ("cpu" + std::to_string(*number)) /
                            "cpufreq" / file);
    // cpufreq reports kHz, and adding 500 rounds to the nearest MHz: 2399999 becomes 2400, where
    // plain division would give 2399.
    if (khz)
      return (*khz + 500) / 1000;
  }
  return std::nullopt;
}

// Returns the codes of Win32_Processor: 9 for x64, 0 for x86, 12 for ARM64 and 5 for ARM. The flag
// has to be tested first, because 64-bit x86 records carry a vendor_id as well.
std::optional<std::uint64_t> Architecture(const Block& b) {
  if (HasFlag(b, "lm"))
    return 9;
  if (Field(b, "vendor_id"))
    return 0;
  auto arch = FieldNumber(b, "CPU architecture");
  if (arch == 8)
    return 12;
  if (arch == 7)
    return 5;
  return std::nullopt;
}

}  // namespace

CpuSummary SummarizeCpus(const Sources& sources) {
  CpuSummary s;
  std::vector<Block> blocks = ReadCpuInfo(sources);
  // There is one block per logical processor, so their number is the logical count.
  s.logical = static_cast<unsigned>(blocks.size());
  s.packages = static_cast<unsigned>(Packages(blocks).size());
  // The first processor speaks for the machine. For 32-bit ARM or an unknown architecture the
  // three flags come out false.
  if (!blocks.empty()) {
    auto arch = Architecture(blocks.front());
    s.x64 = arch == 9;
    s.x86 = arch == 0;
    s.arm64 = arch == 12;
  }
  return s;
}

std::vector<Instance> Processors(const Sources& sources) {
  // This vector must stay alive and unchanged through the loop, since the packages hold pointers
  // into it.
  std::vector<Block> blocks = ReadCpuInfo(sources);
  std::vector<Instance> out;
  unsigned index = 0;
  for (const Package& package : Packages(blocks)) {
    const Block& first = *package.cpus.front();
    Instance inst;
    inst.className = "Win32_Processor";
    inst.Set("DeviceID", Value::String("CPU" + std::to_string(index++)));
    Put(inst, "Name", Field(first, "model name"));
    Put(inst, "Manufacturer", Field(first, "vendor_id"));
    std::optional<std::uint64_t> arch = Architecture(first);
    Put(inst, "Architecture", arch);
    if (arch) {
      std::uint64_t width = (*arch == 9 || *arch == 12) ? 64 : 32;
      Put(inst, "AddressWidth", std::optional<std::uint64_t>(width));
      Put(inst, "DataWidth", std::optional<std::uint64_t>(width));
    }
    auto family = Field(first, "cpu family");
    auto model = Field(first, "model");
    auto stepping = Field(first, "stepping");
    // The caption is built only for x86 and x64, and only when the three numbers are present,
    // giving for example "Intel64 Family 6 Model 158 Stepping 10". Otherwise Caption and
    // Description are left out.
    if (arch && (*arch == 9 || *arch == 0) && family && model && stepping) {
      std::string kind = *arch == 0                                    ? "x86"
                         : Field(first, "vendor_id") == "AuthenticAMD" ? "AMD64"
                                                                       : "Intel64";
      std::string caption =
          kind + " Family " + *family + " Model " + *model + " Stepping " + *stepping;
      inst.Set("Caption", Value::String(caption));
      inst.Set("Description", Value::String(caption));
    }
    inst.Set("ProcessorType", Value::Unsigned(3));  // central processor
    inst.Set("Status", Value::String("OK"));
    // "siblings" is the kernel's thread count for the package; without it the records grouped into
    // the package are counted.
    std::uint64_t logical = FieldNumber(first, "siblings").value_or(package.cpus.size());
    std::optional<std::uint64_t> cores = FieldNumber(first, "cpu cores");
    if (!cores) {
      // Threads of one core share a "core id", so the distinct ids give the cores. A processor
      // without an id is entered by its own number and so counts as a core of its own.
      std::set<std::string> core_ids;
      for (const Block* cpu : package.cpus)
        core_ids.insert(Field(*cpu, "core id").value_or(Field(*cpu, "processor").value_or("")));
      cores = core_ids.size();
    }
    Put(inst, "NumberOfCores", cores);
    Put(inst, "NumberOfLogicalProcessors", std::optional<std::uint64_t>(logical));
    Put(inst, "ThreadCount", std::optional<std::uint64_t>(logical));
    // cpufreq comes first; the "cpu MHz" line serves where it is missing, as in many virtual
    // machines. There "2399.998" is rounded to 2400, and text that is not a number, or not above
    // zero, leaves the speed out.
    std::optional<std::uint64_t> current = FrequencyMhz(sources, package, "scaling_cur_freq");
    if (!current) {
      if (auto mhz = Field(first, "cpu MHz")) {
        char* end = nullptr;
        double v = std::strtod(mhz->c_str(), &end);
        if (end != mhz->c_str() && v > 0)
          current = static_cast<std::uint64_t>(std::llround(v));
      }
    }
    Put(inst, "CurrentClockSpeed", current);
    Put(inst, "MaxClockSpeed", FrequencyMhz(sources, package, "cpuinfo_max_freq"));
    Put(inst, "L2CacheSize", CacheSize(sources, package, 2));
    Put(inst, "L3CacheSize", CacheSize(sources, package, 3));
    out.push_back(std::move(inst));
  }
  return out;
}

}  // namespace platform::wmi::cimv2
