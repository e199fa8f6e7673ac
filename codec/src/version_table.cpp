// Reading "Versions.xml": the root's "version" attribute and the entries of every
// "ToolVersionTranslation" element, in file order.
#include "glyphor/version_table.h"

#include <charconv>
#include <optional>

#include "xml_node.h"

namespace glyphor {
namespace {

// Fills the version table from the XML file that the folder search finds, then answers look-ups in
// both directions by scanning the entries in file order, so the first match wins. Load clears the
// old contents before it reads, so a failed load leaves the table empty. An empty table answers
// like an unknown key: version 0, or an empty translation.
constexpr std::string_view kTranslationGroup = "ToolVersionTranslation";

// A version that does not fit 8 bits must not wrap into another, valid-looking one.
std::optional<std::uint8_t> ParseVersion(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars stops at the first character it cannot use, so the end check refuses "12a"; 300 is
  // refused here too, where the cast alone would give 44.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 255) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

void CVersionTable::Load(XmlFolder& folder, const Messages& messages) {
  file_version_.clear();
  entries_.clear();
  // The search may move the folder to where it found the file. Its result code needs no check: if
  // nothing was found, opening the returned path fails and is reported by the document's Load.
  XmlFolder::Resolution resolution = folder.Resolve(kVersionsFile);
  XmlDocument document(messages);
  if (!document.Load(resolution.file))
    return;
  CXmlNode root = document.Root();
  file_version_ = root.GetAttribute("version");
  for (const CXmlNode& group : root.Children()) {
    if (group.Name() != kTranslationGroup)
      continue;
    for (const CXmlNode& entry : group.Children()) {
      std::optional<std::uint8_t> version = ParseVersion(entry.GetAttribute("version"));
      if (version)
        entries_.push_back({*version, entry.GetAttribute("translation")});
    }
  }
}

std::uint8_t CVersionTable::FindVersion(std::string_view translation) const {
  for (const Entry& entry : entries_) {
    if (entry.translation == translation)
      return entry.version;
  }
  // An entry whose version is 0 gives the same answer as a missing one.
  return 0;
}

std::string CVersionTable::FindTranslation(std::uint8_t version) const {
  for (const Entry& entry : entries_) {
    if (entry.version == version)
      return entry.translation;
  }
  return {};
}

}  // namespace glyphor
