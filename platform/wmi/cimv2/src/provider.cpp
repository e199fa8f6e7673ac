// The provider object: a class name picks its collector, and the values are coerced to the
// declared types before they leave.
#include <map>

#include "collectors.h"
#include "platform/wmi/status.h"

namespace platform::wmi::cimv2 {
namespace {

using Collector = std::vector<Instance> (*)(const Sources&);

// A class is served only if it has a row here and a declaration in the schema. The lookup by
// string_view relies on NameLess being a transparent comparator.
const std::map<std::string, Collector, NameLess>& Collectors() {
  static const std::map<std::string, Collector, NameLess> table = {
      {"Win32_ComputerSystem", &ComputerSystems},
      {"Win32_SystemEnclosure", &SystemEnclosures},
      {"Win32_BIOS", &Bioses},
      {"Win32_BaseBoard", &BaseBoards},
      {"Win32_OperatingSystem", &OperatingSystems},
      {"Win32_Processor", &Processors},
      {"Win32_PhysicalMemory", &PhysicalMemories},
      {"Win32_DiskDrive", &DiskDrives},
      {"Win32_DiskPartition", &DiskPartitions},
      {"Win32_LogicalDisk", &LogicalDisks},
      {"Win32_LogicalDiskToPartition", &LogicalDiskToPartitions},
      {"Win32_CDROMDrive", &CdromDrives},
      {"Win32_VideoController", &VideoControllers},
      {"Win32_SoundDevice", &SoundDevices},
      {"Win32_NetworkAdapter", &NetworkAdapters},
      {"Win32_PCMCIAController", &PcmciaControllers},
      {"Win32_1394Controller", &FirewireControllers},
  };
  return table;
}

// The declarations are built once, on the first call. The pointer refers into that static vector,
// so it stays valid after the return; nullptr means an undeclared name.
const ClassDef* Declaration(std::string_view name) {
  static const std::vector<ClassDef> declarations = ClassDeclarations();
  for (const ClassDef& c : declarations) {
    if (NameEquals(c.name, name))
      return &c;
  }
  return nullptr;
}

class Provider : public hosting::BuiltInProvider {
 public:
  explicit Provider(Sources sources) : sources_(std::move(sources)) {}

  // Only the name of cls is used: the property types come from the built-in declarations, not from
  // the definition passed in.
  HRESULT EnumInstances(const hosting::CallInfo&, const ClassDef& cls,
                        std::vector<Instance>* out) override {
    return CollectInstances(sources_, cls.name, out);
  }

 private:
  Sources sources_;
};

}  // namespace

// Both lookups come before out is cleared, so an invalid class leaves the caller's vector as it
// was. An empty result from a collector is still a success.
HRESULT CollectInstances(const Sources& sources, std::string_view className,
                         std::vector<Instance>* out) {
  auto it = Collectors().find(className);
  const ClassDef* declared = Declaration(className);
  if (it == Collectors().end() || declared == nullptr)
    return WBEM_E_INVALID_CLASS;
  out->clear();
  for (Instance& collected : it->second(sources)) {
    Instance inst;
    // Class and property names take the declared spelling, whatever spelling the caller or the
    // collector used.
    inst.className = declared->name;
    for (PropertyValue& v : collected.values) {
      const PropertyDef* p = declared->FindProperty(v.name);
      // Properties that the class does not declare are dropped without an error, so a new property
      // needs a row in the schema as well as a Set in its collector.
      if (p == nullptr)
        continue;
      // A value that does not fit its type (a number out of range) is left NULL.
      if (std::optional<Value> coerced = CoerceValue(v.value, p->type))
        inst.values.push_back({p->name, std::move(*coerced)});
    }
    out->push_back(std::move(inst));
  }
  return WBEM_S_NO_ERROR;
}

std::shared_ptr<hosting::BuiltInProvider> MakeProvider(Sources sources) {
  return std::make_shared<Provider>(std::move(sources));
}

HRESULT Install(Repository& repository, hosting::ProviderHost& host, Sources sources) {
  // The provider takes over the sources and is registered with the host before the schema names
  // it. The result reports the schema step alone, and a failure there does not undo this
  // registration.
  host.AddBuiltIn(CLSID_Cimv2Provider, MakeProvider(std::move(sources)));
  return InstallSchema(repository);
}

}  // namespace platform::wmi::cimv2
