// Win32_PhysicalMemory: one instance per installed memory device, from the SMBIOS memory
// device records (type 17) in /sys/firmware/dmi/entries, or from the memory properties that
// udev keeps for the DMI device when those records cannot be read.
#include <algorithm>
#include <cstring>

#include "collectors.h"

namespace platform::wmi::cimv2 {
namespace {

// SMBIOS form factors to the CIM values the class uses.
std::uint64_t FormFactor(unsigned smbios) {
  // SMBIOS and CIM number the same shapes differently: a DIMM is 0x09 in the record but 8 here,
  // and a SODIMM is 0x0D but 12. Codes without a case give 0, the CIM value for unknown.
  switch (smbios) {
    case 0x01:
      return 1;  // other
    case 0x03:
      return 7;  // SIMM
    case 0x04:
      return 2;  // SIP
    case 0x06:
      return 3;  // DIP
    case 0x07:
      return 4;  // ZIP
    case 0x08:
      return 6;  // proprietary card
    case 0x09:
      return 8;  // DIMM
    case 0x0A:
      return 9;  // TSOP
    case 0x0C:
      return 11;  // RIMM
    case 0x0D:
      return 12;  // SODIMM
    case 0x0E:
      return 13;  // SRIMM
    default:
      return 0;
  }
}

// SMBIOS memory types to the CIM values of MemoryType (0: unknown, as for the newer types).
std::uint64_t CimMemoryType(unsigned smbios) {
  // DDR5 (0x22) and the LPDDR codes fall to the default, so a client can tell them apart only by
  // SMBIOSMemoryType, which PhysicalMemories sets from the unmapped code beside this value.
  switch (smbios) {
    case 0x12:
      return 20;  // DDR
    case 0x13:
      return 21;  // DDR2
    case 0x14:
      return 22;  // DDR2 FB-DIMM
    case 0x18:
      return 24;  // DDR3
    case 0x19:
      return 25;  // FBD2
    case 0x1A:
      return 26;  // DDR4
    default:
      return 0;
  }
}

// The common form that both sources fill in, so that PhysicalMemories need not know which one was
// used. An empty optional means the source gave no value. The two codes differ in kind:
// form_factor already holds the CIM value, while smbios_type keeps the raw SMBIOS code and is
// mapped later.
struct Module {
  std::optional<std::uint64_t> capacity, data_width, total_width, speed, configured_speed;
  std::optional<std::uint64_t> form_factor, smbios_type;
  std::optional<std::string> locator, bank, manufacturer, serial, part;
};

// Little-endian, low byte first. The casts to unsigned char keep a byte of 0x80 or more from
// sign-extending into the upper bits. Nothing is checked here: the caller must know that at + 1
// lies inside r.
std::uint64_t Word(const std::string& r, std::size_t at) {
  return static_cast<unsigned char>(r[at]) |
         (static_cast<unsigned>(static_cast<unsigned char>(r[at + 1])) << 8);
}

// Word returns 64 bits, so shifting the upper half cannot overflow a signed type. The caller must
// vouch for four bytes from at.
std::uint64_t DWord(const std::string& r, std::size_t at) {
  return Word(r, at) | (Word(r, at + 2) << 16);
}

// The n-th (1-based) string after the formatted area; nullopt for 0 or a missing one.
std::optional<std::string> StringAt(const std::string& r, std::size_t length, unsigned n) {
  if (n == 0)
    return std::nullopt;
  // The strings start where the formatted area ends, so this relies on the length byte of the
  // record and not on a fixed offset.
  std::size_t pos = length;
  for (unsigned i = 1; pos < r.size(); ++i) {
    // An empty string marks the end of the list, so a number beyond the last string stops here, as
    // does text that lacks its closing NUL.
    std::size_t end = r.find('\0', pos);
    if (end == std::string::npos || end == pos)
      return std::nullopt;
    if (i == n) {
      std::string s = r.substr(pos, end - pos);
      // Firmware may pad strings with blanks. One made of blanks alone counts as missing.
      while (!s.empty() && s.back() == ' ')
        s.pop_back();
      if (s.empty())
        return std::nullopt;
      return s;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// One type-17 record; nullopt when the slot holds no device.
std::optional<Module> ParseRecord(const std::string& r) {
  // The minimum of 0x15 bytes covers the fixed offsets up to 0x14, so the fields read below
  // without a call to field() are known to exist.
  if (r.size() < 0x15 || static_cast<unsigned char>(r[0]) != 17)
    return std::nullopt;
  std::size_t length = static_cast<unsigned char>(r[1]);
  if (length < 0x15 || length > r.size())
    return std::nullopt;
  // Later SMBIOS versions append fields, so each one past 0x14 is tested against the record's own
  // length; bytes beyond that belong to the strings. A record of length 0x1B has the string
  // numbers at 0x17 (0x17 + 4 = 0x1B) but not the extended size at 0x1C.
  auto field = [&](std::size_t at, std::size_t size) { return at + size <= length; };
  Module m;
  std::uint64_t size = Word(r, 0x0C);
  if (size == 0)
    return std::nullopt;
  // 0x7FFF says that the size is too large for 16 bits and stands in the extended field, in
  // megabytes with the top bit reserved. There 0x10000 is 65536 MB, or 68719476736 bytes.
  if (size == 0x7FFF && field(0x1C, 4)) {
    m.capacity = (DWord(r, 0x1C) & 0x7FFFFFFF) << 20;
  } else if (size != 0xFFFF) {
    // Bit 15 selects kilobytes instead of megabytes: 0x4000 is 16384 MB, while 0x8200 is 512 KB,
    // or 524288 bytes. For 0xFFFF (unknown) the module is still returned, without a capacity.
    m.capacity = (size & 0x8000) ? (size & 0x7FFF) << 10 : size << 20;
  }
  if (std::uint64_t w = Word(r, 0x08); w != 0xFFFF)
    m.total_width = w;
  if (std::uint64_t w = Word(r, 0x0A); w != 0xFFFF)
    m.data_width = w;
  m.form_factor = FormFactor(static_cast<unsigned char>(r[0x0E]));
  m.locator = StringAt(r, length, static_cast<unsigned char>(r[0x10]));
  m.bank = StringAt(r, length, static_cast<unsigned char>(r[0x11]));
  m.smbios_type = static_cast<unsigned char>(r[0x12]);
  if (field(0x15, 2)) {
    if (std::uint64_t s = Word(r, 0x15); s != 0 && s != 0xFFFF)
      m.speed = s;
  }
  if (field(0x17, 4)) {
    // These are string numbers, not text. The single test above reaches through 0x1A and so covers
    // the three of them.
    m.manufacturer = StringAt(r, length, static_cast<unsigned char>(r[0x17]));
    m.serial = StringAt(r, length, static_cast<unsigned char>(r[0x18]));
    m.part = StringAt(r, length, static_cast<unsigned char>(r[0x1A]));
  }
  if (field(0x20, 2)) {
    if (std::uint64_t s = Word(r, 0x20); s != 0 && s != 0xFFFF)
      m.configured_speed = s;
  }
  return m;
}

std::vector<Module> FromSmbios(const Sources& sources) {
  std::vector<Module> out;
  fs::path entries = sources.sys / "firmware/dmi/entries";
  std::vector<std::pair<std::uint64_t, std::string>> records;
  for (const std::string& name : ListFolder(entries)) {
    if (name.rfind("17-", 0) != 0)
      continue;
    auto index = ToUnsigned(name.substr(3));
    if (index)
      records.emplace_back(*index, name);
  }
  // Sorting by the parsed number puts 17-10 after 17-2, which sorting by name would not. The Tag
  // numbers follow this order.
  std::sort(records.begin(), records.end());
  for (const auto& [index, name] : records) {
    std::optional<std::string> raw = ReadBytes(entries / name / "raw");
    if (!raw)
      continue;
    if (auto m = ParseRecord(*raw))
      out.push_back(std::move(*m));
  }
  return out;
}

std::uint64_t SmbiosTypeOf(const std::string& text) {
  // Turns the text back into the SMBIOS code, so that both sources share the mapping in
  // CimMemoryType. The match is exact, and 2 ends up there as MemoryType 0.
  static const std::pair<const char*, std::uint64_t> kTypes[] = {
      {"DDR", 0x12},    {"DDR2", 0x13},   {"DDR3", 0x18}, {"DDR4", 0x1A},
      {"LPDDR3", 0x1D}, {"LPDDR4", 0x1E}, {"DDR5", 0x22}, {"LPDDR5", 0x23},
  };
  for (const auto& [name, value] : kTypes) {
    if (text == name)
      return value;
  }
  return 2;  // unknown
}

std::vector<Module> FromUdev(const Sources& sources) {
  std::vector<Module> out;
  std::map<std::string, std::string> p = UdevProperties(sources, "+dmi:id");
  std::optional<std::string> slots = Property(p, "MEMORY_ARRAY_NUM_DEVICES");
  // Without a usable slot count 64 slots are probed, and the cap of 1024 bounds the loop whatever
  // number the property holds.
  std::uint64_t count = std::min<std::uint64_t>(slots ? ToUnsigned(*slots).value_or(64) : 64, 1024);
  for (unsigned n = 0; n < count; ++n) {
    std::string prefix = "MEMORY_DEVICE_" + std::to_string(n) + "_";
    auto get = [&](const char* field) { return Property(p, prefix + field); };
    auto number = [&](const char* field) {
      auto v = get(field);
      return v ? ToUnsigned(*v) : std::nullopt;
    };
    // Empty slots have no size (or say they hold nothing).
    if (get("PRESENT") == "0" || !number("SIZE"))
      continue;
    Module m;
    m.capacity = number("SIZE");
    m.total_width = number("TOTAL_WIDTH");
    m.data_width = number("DATA_WIDTH");
    m.speed = number("SPEED_MTS");
    m.configured_speed = number("CONFIGURED_SPEED_MTS");
    if (auto ff = get("FORM_FACTOR"))
      m.form_factor = *ff == "DIMM" ? 8 : *ff == "SODIMM" ? 12 : *ff == "Other" ? 1 : 0;
    if (auto type = get("TYPE"))
      m.smbios_type = SmbiosTypeOf(*type);
    m.locator = get("LOCATOR");
    m.bank = get("BANK_LOCATOR");
    m.manufacturer = get("MANUFACTURER");
    m.serial = get("SERIAL_NUMBER");
    m.part = get("PART_NUMBER");
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::vector<Instance> PhysicalMemories(const Sources& sources) {
  // The fallback is taken when no module came out of the records, whether they were absent,
  // unreadable or rejected. The two sources are not mixed.
  std::vector<Module> modules = FromSmbios(sources);
  if (modules.empty())
    modules = FromUdev(sources);
  std::vector<Instance> out;
  unsigned index = 0;
  for (const Module& m : modules) {
    Instance inst;
    inst.className = "Win32_PhysicalMemory";
    inst.Set("CreationClassName", Value::String("Win32_PhysicalMemory"));
    // The number counts the modules reported, not the slots: with slots 0 and 2 filled, the tags
    // end in 0 and 1.
    inst.Set("Tag", Value::String("Physical Memory " + std::to_string(index++)));
    inst.Set("Name", Value::String("Physical Memory"));
    inst.Set("Caption", Value::String("Physical Memory"));
    inst.Set("Description", Value::String("Physical Memory"));
    Put(inst, "Capacity", m.capacity);
    Put(inst, "DataWidth", m.data_width);
    Put(inst, "TotalWidth", m.total_width);
    Put(inst, "Speed", m.speed);
    Put(inst, "ConfiguredClockSpeed", m.configured_speed);
    Put(inst, "FormFactor", m.form_factor);
    if (m.smbios_type) {
      inst.Set("SMBIOSMemoryType", Value::Unsigned(*m.smbios_type));
      inst.Set("MemoryType", Value::Unsigned(CimMemoryType(static_cast<unsigned>(*m.smbios_type))));
    }
    Put(inst, "DeviceLocator", m.locator);
    Put(inst, "BankLabel", m.bank);
    Put(inst, "Manufacturer", m.manufacturer);
    Put(inst, "SerialNumber", m.serial);
    Put(inst, "PartNumber", m.part);
    out.push_back(std::move(inst));
  }
  return out;
}

}  // namespace platform::wmi::cimv2
