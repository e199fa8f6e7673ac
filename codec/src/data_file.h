// Reading the small XML data files whole. Only regular files count: a FIFO or a device in their
// place is refused at once rather than waited on.
#pragma once

#include <filesystem>
#include <string>

namespace glyphor {

inline constexpr std::size_t kMaxDataFileBytes = 4u << 20;

enum class DataFileStatus { kOk, kCannotOpen, kCannotRead };

bool CanOpenForReading(const std::filesystem::path& path);
DataFileStatus ReadDataFile(const std::filesystem::path& path, std::string& contents);

}  // namespace glyphor
