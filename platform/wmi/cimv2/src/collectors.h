// The collectors of the provider: each gives the instances of one class from the sources,
// with values of roughly the right kind (the provider coerces them to the declared types).
#pragma once

#include <vector>

#include "sources.h"

namespace platform::wmi::cimv2 {

std::vector<Instance> ComputerSystems(const Sources& sources);
std::vector<Instance> SystemEnclosures(const Sources& sources);
std::vector<Instance> Bioses(const Sources& sources);
std::vector<Instance> BaseBoards(const Sources& sources);
std::vector<Instance> OperatingSystems(const Sources& sources);

std::vector<Instance> Processors(const Sources& sources);
std::vector<Instance> PhysicalMemories(const Sources& sources);

std::vector<Instance> DiskDrives(const Sources& sources);
std::vector<Instance> DiskPartitions(const Sources& sources);
std::vector<Instance> LogicalDisks(const Sources& sources);
std::vector<Instance> LogicalDiskToPartitions(const Sources& sources);
std::vector<Instance> CdromDrives(const Sources& sources);

std::vector<Instance> VideoControllers(const Sources& sources);
std::vector<Instance> SoundDevices(const Sources& sources);
std::vector<Instance> NetworkAdapters(const Sources& sources);
std::vector<Instance> PcmciaControllers(const Sources& sources);
std::vector<Instance> FirewireControllers(const Sources& sources);

// Shared with the system classes.
struct CpuSummary {
  unsigned packages = 0;
  unsigned logical = 0;
  bool x64 = false;
  bool arm64 = false;
  bool x86 = false;
};
CpuSummary SummarizeCpus(const Sources& sources);
// MemTotal of /proc/meminfo in bytes.
std::optional<std::uint64_t> MemoryTotal(const Sources& sources);

}  // namespace platform::wmi::cimv2
