// The tool version table of "Versions.xml": which 7-bit tool version a feature ("name_version")
// is carried as in a result code, and back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "glyphor/messages.h"
#include "glyphor/xml_folder.h"

namespace glyphor {

class CVersionTable {
 public:
  struct Entry {
    std::uint8_t version;
    std::string translation;
  };

  // Runs the folder search for "Versions.xml" and reads it. A missing or unreadable file
  // leaves the table empty (and says so on the standard output). Entries whose "version" is not
  // a decimal number from 0 to 255 are left out.
  void Load(XmlFolder& folder, const Messages& messages = {});

  // The version of the first entry whose translation equals `translation` exactly; 0 when there
  // is none.
  std::uint8_t FindVersion(std::string_view translation) const;

  // The translation of the first entry of `version`; empty when there is none.
  std::string FindTranslation(std::uint8_t version) const;

  const std::string& file_version() const { return file_version_; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string file_version_;
  std::vector<Entry> entries_;
};

}  // namespace glyphor
