// Location and detail descriptions from "ExtEcs.xml".
#include "glyphor/ecs_descriptions.h"

#include <optional>

#include "xml_node.h"

namespace glyphor {

// Loads the description file into a private document and answers lookups by walking from the ECS
// code to its group and then to the numbered item. Load must come first; without a loaded
// document, or when a step finds nothing, the lookup gives an empty text.
struct EcsDescriptions::Document {
  explicit Document(const Messages& m) : messages(m), xml(messages) {}
  // Must stay ahead of xml, which is constructed from this member: members are initialised in
  // declaration order.
  Messages messages;
  XmlDocument xml;
  bool loaded = false;
};

EcsDescriptions::EcsDescriptions() = default;
// Defined here because destroying the owned Document needs its complete type.
EcsDescriptions::~EcsDescriptions() = default;

void EcsDescriptions::Load(const XmlFolder& folder, const Messages& messages) {
  document_ = std::make_unique<Document>(messages);
  document_->loaded = document_->xml.Load(folder.PathOf(kExtEcsFile));
}

std::string EcsDescriptions::Lookup(std::string_view ecs, DescriptionKind kind,
                                    unsigned number) const {
  if (!document_ || !document_->loaded)
    return {};
  CXmlNode code = document_->xml.Root().FindChildWithAttribute("Code", ecs);
  if (!code)
    return {};
  CXmlNode group =
      code.FindChild(kind == DescriptionKind::kLocations ? "Locations" : "Details", false);
  if (!group)
    return {};
  CXmlNode item = group.FindChildWithAttribute("Code", std::to_string(number));
  if (!item)
    return {};
  return std::string(item.FindAttribute("Description", false).value_or(std::string_view{}));
}

}  // namespace glyphor
