// The classes of root\cimv2 that the provider serves, with the CIM types the operating system
// gives their properties, and their installation into the repository.
#include <cstddef>

#include "platform/com/guid.h"
#include "platform/wmi/cimv2.h"
#include "platform/wmi/status.h"

namespace platform::wmi::cimv2 {
namespace {

// One property row of the class table. Rows are filled by position, so reordering these fields
// changes the meaning of the rows; the defaults let a plain property be written as just name and
// type.
struct PropertySpec {
  const char* name;
  CimType type;
  bool key = false;
  // Stays empty except for CIM_REFERENCE properties, such as Antecedent, which points to
  // Win32_DiskPartition. Declare copies it to refClass in either case.
  const char* ref = "";  // class of a reference
};

// One class of the table, also filled by position. The association flag only adds a qualifier in
// Declare; the two ends of the association are ordinary rows with a reference type.
struct ClassSpec {
  const char* name;
  bool association;
  std::vector<PropertySpec> properties;
};

// Short names that keep the table rows readable. They are the plain CIM types, so an array type is
// still formed by adding CIM_FLAG_ARRAY, as ChassisTypes does.
constexpr CimType kString = CIM_STRING;
constexpr CimType kBool = CIM_BOOLEAN;
constexpr CimType kU16 = CIM_UINT16;
constexpr CimType kU32 = CIM_UINT32;
constexpr CimType kU64 = CIM_UINT64;
constexpr CimType kR64 = CIM_REAL64;
constexpr CimType kTime = CIM_DATETIME;

// Properties every device-like class shows.
std::vector<PropertySpec> With(std::vector<PropertySpec> own) {
  // None of these four is a key, and nothing checks for duplicates, so the rows passed in must not
  // repeat them. That is why classes keyed by Name, such as Win32_BIOS, spell out their whole
  // list, as does Win32_LogicalDisk, which has no Status.
  std::vector<PropertySpec> out = {
      {"Caption", kString}, {"Description", kString}, {"Name", kString}, {"Status", kString}};
  // The common properties come first and the class's own follow in the order given:
  // Win32_PCMCIAController ends up with 4 + 3 = 7 properties.
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

// The single source of the declared types. The same rows become the classes stored in the
// repository and the definitions against which CollectInstances coerces values, so changing a type
// here changes both. The table is built once, on the first call.
const std::vector<ClassSpec>& Specs() {
  // A class name here must also have a row in the provider's collector table, or asking for its
  // instances gives WBEM_E_INVALID_CLASS. Every property marked as a key needs a value from the
  // collector, because the keys identify the instance; Win32_BIOS has five, and Bioses sets all of
  // them even when the DMI fields are missing. A property that is declared but not collected, such
  // as Description of Win32_ComputerSystem, is simply absent from the instance.
  static const std::vector<ClassSpec> specs = {
      {"Win32_ComputerSystem",
       false,
       {{"Name", kString, true},
        {"Caption", kString},
        {"Description", kString},
        {"Status", kString},
        {"DNSHostName", kString},
        {"Domain", kString},
        {"Manufacturer", kString},
        {"Model", kString},
        {"SystemFamily", kString},
        {"SystemSKUNumber", kString},
        {"SystemType", kString},
        {"NumberOfProcessors", kU32},
        {"NumberOfLogicalProcessors", kU32},
        {"TotalPhysicalMemory", kU64}}},
      {"Win32_SystemEnclosure", false,
       With({{"Tag", kString, true},
             {"Manufacturer", kString},
             {"Model", kString},
             {"SerialNumber", kString},
             {"SMBIOSAssetTag", kString},
             {"Version", kString},
             {"ChassisTypes", kU16 | CIM_FLAG_ARRAY}})},
      {"Win32_BIOS",
       false,
       {{"Name", kString, true},
        {"SoftwareElementID", kString, true},
        {"SoftwareElementState", kU16, true},
        {"TargetOperatingSystem", kU16, true},
        {"Version", kString, true},
        {"Caption", kString},
        {"Description", kString},
        {"Status", kString},
        {"Manufacturer", kString},
        {"SMBIOSBIOSVersion", kString},
        {"SMBIOSMajorVersion", kU16},
        {"SMBIOSMinorVersion", kU16},
        {"ReleaseDate", kTime},
        {"SerialNumber", kString},
        {"PrimaryBIOS", kBool}}},
      {"Win32_BaseBoard", false,
       With({{"Tag", kString, true},
             {"Manufacturer", kString},
             {"Product", kString},
             {"SerialNumber", kString},
             {"Version", kString},
             {"HostingBoard", kBool}})},
      {"Win32_Processor", false,
       With({{"DeviceID", kString, true},
             {"Manufacturer", kString},
             {"ProcessorId", kString},
             {"ProcessorType", kU16},
             {"Architecture", kU16},
             {"AddressWidth", kU16},
             {"DataWidth", kU16},
             {"CurrentClockSpeed", kU32},
             {"MaxClockSpeed", kU32},
             {"NumberOfCores", kU32},
             {"NumberOfLogicalProcessors", kU32},
             {"ThreadCount", kU32},
             {"L2CacheSize", kU32},
             {"L3CacheSize", kU32},
             {"SocketDesignation", kString}})},
      {"Win32_PhysicalMemory", false,
       With({{"CreationClassName", kString, true},
             {"Tag", kString, true},
             {"BankLabel", kString},
             {"DeviceLocator", kString},
             {"Capacity", kU64},
             {"DataWidth", kU16},
             {"TotalWidth", kU16},
             {"Speed", kU32},
             {"ConfiguredClockSpeed", kU32},
             {"FormFactor", kU16},
             {"MemoryType", kU16},
             {"SMBIOSMemoryType", kU32},
             {"Manufacturer", kString},
             {"PartNumber", kString},
             {"SerialNumber", kString}})},
      {"Win32_DiskDrive", false, With({{"DeviceID", kString, true}, {"Index", kU32},
                                       {"Model", kString},          {"Manufacturer", kString},
                                       {"InterfaceType", kString},  {"MediaType", kString},
                                       {"MediaLoaded", kBool},      {"Size", kU64},
                                       {"BytesPerSector", kU32},    {"SectorsPerTrack", kU32},
                                       {"TracksPerCylinder", kU32}, {"TotalCylinders", kU64},
                                       {"TotalHeads", kU32},        {"TotalSectors", kU64},
                                       {"TotalTracks", kU64},       {"Partitions", kU32},
                                       {"SCSIBus", kU32},           {"SCSILogicalUnit", kU16},
                                       {"SCSIPort", kU16},          {"SCSITargetId", kU16},
                                       {"SerialNumber", kString},   {"FirmwareRevision", kString},
                                       {"PNPDeviceID", kString}})},
      {"Win32_DiskPartition", false,
       With({{"DeviceID", kString, true},
             {"DiskIndex", kU32},
             {"Index", kU32},
             {"Size", kU64},
             {"StartingOffset", kU64},
             {"NumberOfBlocks", kU64},
             {"BlockSize", kU64},
             {"Bootable", kBool},
             {"BootPartition", kBool},
             {"PrimaryPartition", kBool},
             {"Type", kString}})},
      {"Win32_LogicalDisk",
       false,
       {{"DeviceID", kString, true},
        {"Caption", kString},
        {"Description", kString},
        {"Name", kString},
        {"DriveType", kU32},
        {"MediaType", kU32},
        {"FileSystem", kString},
        {"Size", kU64},
        {"FreeSpace", kU64},
        {"VolumeName", kString},
        {"VolumeSerialNumber", kString},
        {"ProviderName", kString}}},
      {"Win32_LogicalDiskToPartition",
       true,
       {{"Antecedent", CIM_REFERENCE, true, "Win32_DiskPartition"},
        {"Dependent", CIM_REFERENCE, true, "Win32_LogicalDisk"},
        {"StartingAddress", kU64},
        {"EndingAddress", kU64}}},
      {"Win32_CDROMDrive", false,
       With({{"DeviceID", kString, true},
             {"Drive", kString},
             {"Id", kString},
             {"Manufacturer", kString},
             {"MediaType", kString},
             {"MediaLoaded", kBool},
             {"VolumeName", kString},
             {"VolumeSerialNumber", kString},
             {"Size", kU64},
             {"TransferRate", kR64},
             {"SCSIBus", kU32},
             {"SCSILogicalUnit", kU16},
             {"SCSIPort", kU16},
             {"SCSITargetId", kU16},
             {"PNPDeviceID", kString}})},
      {"Win32_VideoController", false,
       With({{"DeviceID", kString, true},
             {"AdapterCompatibility", kString},
             {"AdapterRAM", kU32},
             {"VideoProcessor", kString},
             {"DriverVersion", kString},
             {"InstalledDisplayDrivers", kString},
             {"PNPDeviceID", kString},
             {"CurrentHorizontalResolution", kU32},
             {"CurrentVerticalResolution", kU32},
             {"CurrentBitsPerPixel", kU32},
             {"CurrentRefreshRate", kU32},
             {"VideoModeDescription", kString}})},
      {"Win32_SoundDevice", false,
       With({{"DeviceID", kString, true},
             {"Manufacturer", kString},
             {"ProductName", kString},
             {"PNPDeviceID", kString}})},
      {"Win32_NetworkAdapter", false,
       With({{"DeviceID", kString, true},
             {"Index", kU32},
             {"InterfaceIndex", kU32},
             {"ProductName", kString},
             {"Manufacturer", kString},
             {"AdapterType", kString},
             {"MACAddress", kString},
             {"NetConnectionID", kString},
             {"NetConnectionStatus", kU16},
             {"NetEnabled", kBool},
             {"PhysicalAdapter", kBool},
             {"Speed", kU64},
             {"ServiceName", kString},
             {"PNPDeviceID", kString}})},
      {"Win32_PCMCIAController", false,
       With({{"DeviceID", kString, true}, {"Manufacturer", kString}, {"PNPDeviceID", kString}})},
      {"Win32_1394Controller", false,
       With({{"DeviceID", kString, true}, {"Manufacturer", kString}, {"PNPDeviceID", kString}})},
      {"Win32_OperatingSystem",
       false,
       {{"Name", kString, true},
        {"Caption", kString},
        {"Description", kString},
        {"Status", kString},
        {"Version", kString},
        {"BuildNumber", kString},
        {"OSArchitecture", kString},
        {"OSType", kU16},
        {"CSName", kString},
        {"Primary", kBool},
        {"LastBootUpTime", kTime},
        {"LocalDateTime", kTime},
        {"TotalVisibleMemorySize", kU64},
        {"FreePhysicalMemory", kU64},
        {"TotalVirtualMemorySize", kU64},
        {"FreeVirtualMemory", kU64},
        {"NumberOfProcesses", kU32}}},
  };
  return specs;
}

// Turns a table row into a full class definition. Flags of the row become qualifiers, which is how
// WMI expresses keys, associations and the link to a provider.
ClassDef Declare(const ClassSpec& spec) {
  ClassDef c;
  c.name = spec.name;
  // "dynamic" and "provider" together tell WMI to ask the named provider for instances instead of
  // looking for stored ones. The name must equal the Name of the registration written by
  // InstallSchema, which is why both use kProviderName.
  c.qualifiers.Set({"dynamic", Value::Boolean(true), kDefaultFlavor});
  c.qualifiers.Set({"provider", Value::String(kProviderName), kDefaultFlavor});
  if (spec.association)
    c.qualifiers.Set({"association", Value::Boolean(true), kDefaultFlavor});
  // Properties keep the order of the table row.
  for (const PropertySpec& p : spec.properties) {
    PropertyDef def;
    def.name = p.name;
    def.type = p.type;
    def.refClass = p.ref;
    // The qualifier is added only to keys; other properties carry no "key" at all instead of one
    // set to false.
    if (p.key)
      def.qualifiers.Set({"key", Value::Boolean(true), kDefaultFlavor});
    c.properties.push_back(std::move(def));
  }
  return c;
}

}  // namespace

// Builds a new list on each call and hands it over by value. InstallSchema uses it once and drops
// it, while the provider's Declaration keeps its own copy for the life of the process.
std::vector<ClassDef> ClassDeclarations() {
  std::vector<ClassDef> out;
  for (const ClassSpec& spec : Specs())
    out.push_back(Declare(spec));
  return out;
}

// Works in a fixed order: namespace, classes, then the provider registration. Classes and
// registration are written with create-or-update, so the function can run again on a repository
// that already holds them. The first failure is returned at once, and what was written before it
// is not rolled back here.
HRESULT InstallSchema(Repository& repository) {
  // The doubled backslash is C++ escaping; the namespace is root\cimv2.
  NamespaceName ns = *NamespaceName::Parse("root\\cimv2");
  HRESULT hr = repository.CheckNamespace(ns);
  // Only the "no such namespace" result leads to creation. Any other failure skips it and is
  // returned by the check below, which also covers a failed creation.
  if (hr == WBEM_E_INVALID_NAMESPACE)
    hr = repository.CreateNamespace(ns);
  if (FAILED(hr))
    return hr;
  // The loop runs over a temporary vector, which the range-for keeps alive until the last class is
  // written.
  for (const ClassDef& c : ClassDeclarations()) {
    hr = repository.PutClass(ns, c, WBEM_FLAG_CREATE_OR_UPDATE);
    if (FAILED(hr))
      return hr;
  }
  std::shared_ptr<const ClassDef> provider_class;
  // PutInstance needs the definition of __Win32Provider. That class is not in the table above, so
  // it must already be available in the namespace; if it is not, the function ends here with the
  // classes stored but no provider registered.
  hr = repository.GetClass(ns, "__Win32Provider", &provider_class);
  if (FAILED(hr))
    return hr;
  // This instance closes the chain from class to code: the "provider" qualifier of a class gives
  // the Name, the instance found by that name gives the CLSID, and Install has put the provider
  // object into the host under that same CLSID. Changing one of these without the others breaks
  // the link.
  Instance registration;
  registration.className = "__Win32Provider";
  registration.Set("Name", Value::String(kProviderName));
  // The property holds text, so the GUID is converted; using the constant itself keeps it equal to
  // the one Install passes to AddBuiltIn.
  registration.Set("CLSID", Value::String(platform::com::GuidToString(CLSID_Cimv2Provider)));
  registration.Set("HostingModel", Value::String("Builtin"));
  // The result of this last write is the result of the whole installation, so success means that
  // namespace, classes and registration are all in place.
  return repository.PutInstance(ns, *provider_class, registration, WBEM_FLAG_CREATE_OR_UPDATE);
}

}  // namespace platform::wmi::cimv2
