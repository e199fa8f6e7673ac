// The machine as a whole: Win32_ComputerSystem, Win32_SystemEnclosure, Win32_BIOS and
// Win32_BaseBoard from the DMI data of /sys/class/dmi/id, Win32_OperatingSystem from procfs and
// os-release.

#include <cctype>
#include <ctime>

#include "collectors.h"

namespace platform::wmi::cimv2 {
namespace {

// The relative "class/dmi/id" matters: operator/ of fs::path drops the left side when the right
// side is absolute, so a leading slash would bypass sources.sys.
fs::path DmiDir(const Sources& sources) {
  return sources.sys / "class/dmi/id";
}

// The field is the file name under the DMI directory. An unreadable file gives nullopt instead of
// an error, so one missing field does not cost the whole instance.
std::optional<std::string> Dmi(const Sources& sources, const char* field) {
  return ReadText(DmiDir(sources) / field);
}

bool HasDmi(const Sources& sources) {
  // The error_code overload keeps a missing or unreadable sysfs from throwing; the answer is then
  // false, and the enclosure, BIOS and board collectors give no instance.
  std::error_code ec;
  return fs::is_directory(DmiDir(sources), ec);
}

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 127 can be.
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "mm/dd/yyyy" as DMI gives a BIOS date, to a DMTF datetime at midnight, offset 0.
std::optional<std::string> BiosDate(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  unsigned month = 0, day = 0, year = 0;
  // All three numbers must parse, and month and day must be in range; otherwise the date is left
  // out instead of being passed on malformed.
  if (std::sscanf(text->c_str(), "%u/%u/%u", &month, &day, &year) != 3 || month < 1 || month > 12 ||
      day < 1 || day > 31) {
    return std::nullopt;
  }
  // Two-digit years pivot at 70: 69 becomes 2069, 70 becomes 1970 and 99 becomes 1999.
  if (year < 100)
    year += year < 70 ? 2000 : 1900;
  // A four-digit year needs 25 characters and the terminator; even a ten-digit unsigned year needs
  // just 31, so 32 is enough. "04/01/2014" comes out as 20140401000000.000000+000.
  char out[32];
  std::snprintf(out, sizeof out, "%04u%02u%02u000000.000000+000", year, month, day);
  return std::string(out);
}

// The SMBIOS version of the entry point structure ("_SM_" 2.x or "_SM3_" 3.x).
void SmbiosVersion(const Sources& sources, Instance& inst) {
  // Without a readable, recognized entry point both version properties stay unset, since Set is
  // reached only after one of the two layouts has matched.
  std::optional<std::string> entry =
      ReadBytes(sources.sys / "firmware/dmi/tables/smbios_entry_point");
  if (!entry)
    return;
  unsigned major = 0, minor = 0;
  // The size is checked first because bytes 6 and 7 are indexed directly. Bytes 2 and 8 there mean
  // version 2.8; the unsigned char casts keep values above 127 from turning negative.
  if (entry->size() >= 8 && entry->compare(0, 4, "_SM_") == 0) {
    major = static_cast<unsigned char>((*entry)[6]);
    minor = static_cast<unsigned char>((*entry)[7]);
  } else if (entry->size() >= 9 && entry->compare(0, 5, "_SM3_") == 0) {
    // The anchor is one character longer in this layout and the version sits one byte further on,
    // hence offsets 7 and 8 and a minimum of 9 bytes.
    major = static_cast<unsigned char>((*entry)[7]);
    minor = static_cast<unsigned char>((*entry)[8]);
  } else {
    return;
  }
  inst.Set("SMBIOSMajorVersion", Value::Unsigned(major));
  inst.Set("SMBIOSMinorVersion", Value::Unsigned(minor));
}

// Gives the number as the file states it, in kB. Each call reads the file again, so values from
// separate calls can belong to slightly different moments.
std::optional<std::uint64_t> MemInfo(const Sources& sources, std::string_view key) {
  std::optional<std::string> data = ReadBytes(sources.proc / "meminfo");
  if (!data)
    return std::nullopt;
  std::size_t pos = 0;
  while (pos < data->size()) {
    std::size_t end = data->find('\n', pos);
    // A last line without a newline still counts; pos then lands past the end and the loop stops.
    if (end == std::string::npos)
      end = data->size();
    std::string_view line = std::string_view(*data).substr(pos, end - pos);
    pos = end + 1;
    // The colon must follow the key directly, so that "Active" does not match the line
    // "Active(anon):". The strict size comparison makes the index of the colon valid.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string rest(line.substr(key.size() + 1));
      // For "MemTotal:   16384 kB" this hands "   16384 " to ToUnsigned, blanks included. On a
      // line without "kB", find gives npos and the whole rest is used.
      return ToUnsigned(rest.substr(0, rest.find("kB")));
    }
  }
  return std::nullopt;
}

}  // namespace

// Converts kB to bytes, 16384 becoming 16777216, and passes on the absence of a value.
std::optional<std::uint64_t> MemoryTotal(const Sources& sources) {
  auto kb = MemInfo(sources, "MemTotal");
  return kb ? std::optional<std::uint64_t>(*kb * 1024) : std::nullopt;
}

// Unlike the purely DMI-based classes, this one always gives exactly one instance, even on a
// machine without DMI data.
std::vector<Instance> ComputerSystems(const Sources& sources) {
  Instance inst;
  inst.className = "Win32_ComputerSystem";
  std::optional<std::string> host = HostName(sources);
  // Name is the key and needs a value, so an unknown host becomes "LOCALHOST". DNSHostName below
  // gets the host name in its own case and without this fallback.
  std::string name = Upper(host.value_or("localhost"));
  inst.Set("Name", Value::String(name));
  inst.Set("Caption", Value::String(name));
  Put(inst, "DNSHostName", host);
  std::optional<std::string> domain = ReadText(sources.proc / "sys/kernel/domainname");
  // Linux reports "(none)" when no domain name has been set; that placeholder must not show up as
  // a domain.
  if (domain && *domain != "(none)")
    inst.Set("Domain", Value::String(*domain));
  inst.Set("Status", Value::String("OK"));
  Put(inst, "Manufacturer", Dmi(sources, "sys_vendor"));
  Put(inst, "Model", Dmi(sources, "product_name"));
  Put(inst, "SystemFamily", Dmi(sources, "product_family"));
  Put(inst, "SystemSKUNumber", Dmi(sources, "product_sku"));
  CpuSummary cpus = SummarizeCpus(sources);
  // Zero logical processors means the summary found nothing, so counts and system type are left
  // out instead of reported as 0.
  if (cpus.logical > 0) {
    inst.Set("NumberOfProcessors", Value::Unsigned(cpus.packages));
    inst.Set("NumberOfLogicalProcessors", Value::Unsigned(cpus.logical));
    // The order decides: a summary with both x64 and x86 set is reported as x64.
    if (cpus.x64) {
      inst.Set("SystemType", Value::String("x64-based PC"));
    } else if (cpus.x86) {
      inst.Set("SystemType", Value::String("X86-based PC"));
    } else if (cpus.arm64) {
      inst.Set("SystemType", Value::String("ARM64-based PC"));
    }
  }
  Put(inst, "TotalPhysicalMemory", MemoryTotal(sources));
  return {std::move(inst)};
}

std::vector<Instance> SystemEnclosures(const Sources& sources) {
  if (!HasDmi(sources))
    return {};
  Instance inst;
  inst.className = "Win32_SystemEnclosure";
  // Tag is the key. A constant is enough because at most one enclosure is returned.
  inst.Set("Tag", Value::String("System Enclosure 0"));
  inst.Set("Name", Value::String("System Enclosure"));
  inst.Set("Caption", Value::String("System Enclosure"));
  inst.Set("Description", Value::String("System Enclosure"));
  Put(inst, "Manufacturer", Dmi(sources, "chassis_vendor"));
  Put(inst, "SerialNumber", Dmi(sources, "chassis_serial"));
  Put(inst, "SMBIOSAssetTag", Dmi(sources, "chassis_asset_tag"));
  Put(inst, "Version", Dmi(sources, "chassis_version"));
  // ChassisTypes is declared as an array of uint16, so the single number is wrapped: 3 becomes the
  // array {3}.
  if (auto type = ReadUnsigned(DmiDir(sources) / "chassis_type"))
    inst.Set("ChassisTypes", Value::MakeArray({Value::Unsigned(*type)}));
  return {std::move(inst)};
}

std::vector<Instance> Bioses(const Sources& sources) {
  if (!HasDmi(sources))
    return {};
  Instance inst;
  inst.className = "Win32_BIOS";
  std::optional<std::string> version = Dmi(sources, "bios_version");
  std::optional<std::string> vendor = Dmi(sources, "bios_vendor");
  // The key properties must have values: the BIOS version names the BIOS.
  std::string name = version.value_or("");
  inst.Set("Name", Value::String(name));
  inst.Set("Caption", Value::String(name));
  inst.Set("Description", Value::String(name));
  inst.Set("SoftwareElementID", Value::String(name));
  inst.Set("SoftwareElementState", Value::Unsigned(3));  // running
  inst.Set("TargetOperatingSystem", Value::Unsigned(0));
  // Version is a key too and is set even when empty. Vendor "Acme" and release "1.2" give "Acme -
  // 1.2"; without a vendor it is "1.2", with no dangling separator.
  std::string full = vendor.value_or("");
  if (auto release = Dmi(sources, "bios_release"))
    full += (full.empty() ? "" : " - ") + *release;
  inst.Set("Version", Value::String(full));
  inst.Set("Status", Value::String("OK"));
  inst.Set("PrimaryBIOS", Value::Boolean(true));
  Put(inst, "Manufacturer", vendor);
  Put(inst, "SMBIOSBIOSVersion", version);
  Put(inst, "ReleaseDate", BiosDate(Dmi(sources, "bios_date")));
  Put(inst, "SerialNumber", Dmi(sources, "product_serial"));
  SmbiosVersion(sources, inst);
  return {std::move(inst)};
}

std::vector<Instance> BaseBoards(const Sources& sources) {
  if (!HasDmi(sources))
    return {};
  Instance inst;
  inst.className = "Win32_BaseBoard";
  inst.Set("Tag", Value::String("Base Board"));
  inst.Set("Name", Value::String("Base Board"));
  inst.Set("Caption", Value::String("Base Board"));
  inst.Set("Description", Value::String("Base Board"));
  inst.Set("HostingBoard", Value::Boolean(true));
  inst.Set("Status", Value::String("OK"));
  Put(inst, "Manufacturer", Dmi(sources, "board_vendor"));
  Put(inst, "Product", Dmi(sources, "board_name"));
  Put(inst, "SerialNumber", Dmi(sources, "board_serial"));
  Put(inst, "Version", Dmi(sources, "board_version"));
  return {std::move(inst)};
}

std::vector<Instance> OperatingSystems(const Sources& sources) {
  Instance inst;
  inst.className = "Win32_OperatingSystem";
  std::map<std::string, std::string> release = ReadAssignments(sources.etc / "os-release");
  // Testing with count first matters, since operator[] would insert an empty entry for a missing
  // name.
  std::string caption = release.count("PRETTY_NAME") ? release["PRETTY_NAME"]
                        : release.count("NAME")      ? release["NAME"]
                                                     : "Linux";
  inst.Set("Name", Value::String(caption));
  inst.Set("Caption", Value::String(caption));
  inst.Set("Description", Value::String(caption));
  inst.Set("Status", Value::String("OK"));
  inst.Set("Primary", Value::Boolean(true));
  inst.Set("OSType", Value::Unsigned(36));  // LINUX in the CIM enumeration
  Put(inst, "Version", ReadText(sources.proc / "sys/kernel/osrelease"));
  if (release.count("BUILD_ID"))
    inst.Set("BuildNumber", Value::String(release["BUILD_ID"]));
  CpuSummary cpus = SummarizeCpus(sources);
  if (cpus.x64 || cpus.arm64) {
    inst.Set("OSArchitecture", Value::String("64-bit"));
  } else if (cpus.x86) {
    inst.Set("OSArchitecture", Value::String("32-bit"));
  }
  // The same uppercase form as Name of Win32_ComputerSystem, so the two can be matched; here an
  // unknown host leaves the property out.
  if (auto host = HostName(sources)) {
    std::string upper = Upper(*host);
    inst.Set("CSName", Value::String(upper));
  }
  std::optional<std::string> stat = ReadBytes(sources.proc / "stat");
  if (stat) {
    // The leading newline ties the match to the start of a line. It is part of the 7 characters
    // skipped below, and the search for the end starts at + 1 so as not to find it again.
    std::size_t at = stat->find("\nbtime ");
    if (at != std::string::npos) {
      std::size_t end = stat->find('\n', at + 1);
      // With the match at 100 and the next newline at 117, this takes the 10 digits from 107. If
      // no newline follows, the length is huge and substr cuts it at the end of the data.
      if (auto boot = ToUnsigned(stat->substr(at + 7, end - at - 7)))
        inst.Set("LastBootUpTime", Value::String(DmtfTime(static_cast<std::int64_t>(*boot))));
    }
  }
  inst.Set("LocalDateTime", Value::String(DmtfTime(std::time(nullptr))));
  // These four stay in kB, unlike TotalPhysicalMemory of Win32_ComputerSystem, which is in bytes.
  auto total = MemInfo(sources, "MemTotal");
  auto available = MemInfo(sources, "MemAvailable");
  auto swap_total = MemInfo(sources, "SwapTotal");
  auto swap_free = MemInfo(sources, "SwapFree");
  Put(inst, "TotalVisibleMemorySize", total);
  Put(inst, "FreePhysicalMemory", available);
  // A sum is given only when both parts are known: 8000 kB of memory and 2000 kB of swap give
  // 10000, but memory alone would pass for the whole.
  if (total && swap_total)
    inst.Set("TotalVirtualMemorySize", Value::Unsigned(*total + *swap_total));
  if (available && swap_free)
    inst.Set("FreeVirtualMemory", Value::Unsigned(*available + *swap_free));
  std::uint64_t processes = 0;
  for (const std::string& entry : ListFolder(sources.proc)) {
    // Process folders in procfs are named by their number, so "1234" counts while "self" and "sys"
    // do not.
    if (!entry.empty() && entry.find_first_not_of("0123456789") == std::string::npos)
      ++processes;
  }
  // A running system has at least one process; zero means the folder could not be listed, and the
  // property is left out.
  if (processes > 0)
    inst.Set("NumberOfProcesses", Value::Unsigned(processes));
  return {std::move(inst)};
}

}  // namespace platform::wmi::cimv2
