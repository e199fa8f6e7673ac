// One named section of an ELF file (32-bit or 64-bit, little-endian), read from the file
// without loading it: the version record and the resources of our binaries live in such
// sections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform {

// The section's bytes; ERROR_SUCCESS, the file's open error, ERROR_BAD_FORMAT for a file that is
// no ELF object, a damaged one or a section above `max_size`, ERROR_RESOURCE_TYPE_NOT_FOUND
// for an object without the section. `program`: the object is an executable.
DWORD ReadElfSection(const std::filesystem::path& path, std::string_view section,
                     std::uint64_t max_size, std::string& bytes, bool& program);

}  // namespace platform
