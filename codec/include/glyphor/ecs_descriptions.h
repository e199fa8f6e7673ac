// The decoder's descriptions of locations and details per extended error code, from
// "ExtEcs.xml": error code elements (attribute "Code") holding "Locations" and "Details", whose
// children map a "Code" number to a "Description".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "glyphor/messages.h"
#include "glyphor/xml_folder.h"

namespace glyphor {

enum class DescriptionKind { kLocations, kDetails };

class EcsDescriptions {
 public:
  EcsDescriptions();
  ~EcsDescriptions();
  EcsDescriptions(const EcsDescriptions&) = delete;
  EcsDescriptions& operator=(const EcsDescriptions&) = delete;

  // Reads "ExtEcs.xml" in the folder as it is now (no folder search). A missing or unreadable
  // file leaves every description empty (and says so on the standard output).
  void Load(const XmlFolder& folder, const Messages& messages = {});

  // The description of `number` of the given kind under the error code element whose "Code"
  // equals `ecs` (ignoring case); empty when any step finds nothing.
  std::string Lookup(std::string_view ecs, DescriptionKind kind, unsigned number) const;

 private:
  struct Document;
  std::unique_ptr<Document> document_;
};

}  // namespace glyphor
