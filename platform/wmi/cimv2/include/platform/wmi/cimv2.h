// The root\cimv2 provider: the operating system's hardware classes (Win32_ComputerSystem,
// Win32_Processor, Win32_DiskDrive, ...) answered from /sys, /proc, the DMI data in
// /sys/class/dmi/id and the udev database. It is built into wmid: wmid creates the classes and
// the provider registration in root\cimv2 when it starts, and the provider host calls the
// provider directly. Values this machine does not have are left NULL.
//
// The sources are found under roots that tests point at fake trees.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/com/guid.h"
#include "platform/wmi/hosting/provider_host.h"
#include "platform/wmi/repository.h"

namespace platform::wmi::cimv2 {

struct Sources {
  std::filesystem::path sys = "/sys";
  std::filesystem::path proc = "/proc";
  std::filesystem::path udev = "/run/udev";  // holds data/<device id>
  std::filesystem::path etc = "/etc";        // holds os-release

  // The defaults, or WENDREL_SYSFS_ROOT, WENDREL_PROCFS_ROOT, WENDREL_UDEV_ROOT and
  // WENDREL_ETC_ROOT where they are set.
  static Sources FromEnvironment();
};

// The name of the provider's __Win32Provider registration, and its CLSID.
inline constexpr char kProviderName[] = "CIMWin32";
// {4E6E7B44-79B1-480C-8939-E65FB3A93A10}
inline constexpr CLSID CLSID_Cimv2Provider = {
    0x4E6E7B44, 0x79B1, 0x480C, {0x89, 0x39, 0xE6, 0x5F, 0xB3, 0xA9, 0x3A, 0x10}};

// The class declarations the provider serves, each [dynamic, provider("CIMWin32")].
std::vector<ClassDef> ClassDeclarations();

// Creates or updates the classes and the provider registration in root\cimv2.
HRESULT InstallSchema(Repository& repository);

// The instances of one class as this machine has them, with the values of the class's declared
// types; WBEM_E_INVALID_CLASS for a class the provider does not serve.
HRESULT CollectInstances(const Sources& sources, std::string_view className,
                         std::vector<Instance>* out);

std::shared_ptr<hosting::BuiltInProvider> MakeProvider(Sources sources);

// InstallSchema, and the provider registered with the host under CLSID_Cimv2Provider.
HRESULT Install(Repository& repository, hosting::ProviderHost& host, Sources sources);

}  // namespace platform::wmi::cimv2
