// Reading the provider's sources: small text files of sysfs and procfs, folder listings,
// symbolic link targets, key=value files and the udev database's property records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wmi/cimv2.h"
#include "platform/wmi/model.h"

namespace platform::wmi::cimv2 {

namespace fs = std::filesystem;

// A file's text without surrounding white space; nullopt when it is missing, unreadable or
// empty. Files are read up to 1 MiB.
std::optional<std::string> ReadText(const fs::path& path);
// A file's bytes as they are (binary records).
std::optional<std::string> ReadBytes(const fs::path& path);
// The names in a folder, in name order; empty when it cannot be read.
std::vector<std::string> ListFolder(const fs::path& path);
// The last part of the target of a symbolic link (for a folder that is no link, its own name);
// nullopt when the path does not exist.
std::optional<std::string> LinkName(const fs::path& path);
// The canonical target of a path, with links resolved; nullopt when it does not exist.
std::optional<fs::path> Resolve(const fs::path& path);

std::optional<std::uint64_t> ToUnsigned(std::string_view text, int base = 10);
std::optional<std::uint64_t> ReadUnsigned(const fs::path& path, int base = 10);

// "KEY=value" lines (os-release): quotes around the value removed.
std::map<std::string, std::string> ReadAssignments(const fs::path& path);

// The properties ("E:NAME=value") of a device in the udev database, by its udev id
// ("b8:0", "n2", "+pci:0000:00:02.0", "+dmi:id").
std::map<std::string, std::string> UdevProperties(const Sources& sources, std::string_view id);
std::optional<std::string> Property(const std::map<std::string, std::string>& properties,
                                    std::string_view name);

// Instance building: a value that is not there leaves the property NULL.
void Put(Instance& inst, std::string_view name, const std::optional<std::string>& value);
void Put(Instance& inst, std::string_view name, const std::optional<std::uint64_t>& value);
void PutBool(Instance& inst, std::string_view name, const std::optional<bool>& value);

// A DMTF datetime of a moment in local time ("yyyymmddHHMMSS.mmmmmm+UUU").
std::string DmtfTime(std::int64_t seconds_since_epoch);

// The PnP device id of a PCI or USB device folder in sysfs ("PCI\VEN_8086&DEV_1237&...").
std::optional<std::string> PnpDeviceId(const fs::path& device);

// The machine's host name from procfs.
std::optional<std::string> HostName(const Sources& sources);

}  // namespace platform::wmi::cimv2
