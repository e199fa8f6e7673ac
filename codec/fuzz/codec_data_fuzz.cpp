// The result code objects' data files as an installation may hold them: the first byte picks
// "Versions.xml" or "ExtEcs.xml", the rest is the file, read from a folder of the target's own
// and looked up as the encoder and the decoder's description do.
#include <string>

#include "fuzz_target.h"
#include "glyphor/ecs_descriptions.h"
#include "glyphor/version_table.h"
#include "glyphor/xml_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = [] {
    std::filesystem::path path = wendrel::fuzz::MachineRoot() / "codec";
    std::filesystem::create_directories(path);
    return path;
  }();
  static glyphor::XmlFolder folder{dir};
  folder.Set(dir.string());
  wendrel::fuzz::Input input(data, size);
  const bool versions = (input.Byte() & 1) != 0;
  const std::string bytes = input.RestText();
  wendrel::fuzz::WriteFile(dir / (versions ? glyphor::kVersionsFile : glyphor::kExtEcsFile), bytes);
  // Lookups by names and numbers the file itself may hold.
  if (versions) {
    glyphor::CVersionTable table;
    table.Load(folder);
    for (const auto& entry : table.entries())
      (void)table.FindTranslation(table.FindVersion(entry.translation));
    for (unsigned v = 0; v < 256; v += 17)
      (void)table.FindTranslation(static_cast<std::uint8_t>(v));
  } else {
    glyphor::EcsDescriptions descriptions;
    descriptions.Load(folder);
    for (const char* ecs : {"M01", "GXX", "", "m01"}) {
      for (unsigned n = 0; n < 16; ++n) {
        (void)descriptions.Lookup(ecs, glyphor::DescriptionKind::kLocations, n);
        (void)descriptions.Lookup(ecs, glyphor::DescriptionKind::kDetails, n);
      }
    }
  }
  return 0;
}
