// The data files' XML tree: a document read whole with pugixml and a light node view with the
// look-ups the readers need (child by exact name, attribute by name without case) and the
// reader's error texts.
#pragma once

#include <pugixml.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glyphor/messages.h"

namespace glyphor {

// Error numbers of the reader, written to the error stream as "err: N".
inline constexpr int kXmlOk = 0;
inline constexpr int kXmlNoFile = 1;
inline constexpr int kXmlOutOfMemory = 2;
inline constexpr int kXmlSyntax = 3;
inline constexpr int kXmlEndInTag = 4;
inline constexpr int kXmlEndInElement = 11;
inline constexpr int kXmlTagMismatch = 13;

class CXmlNode {
 public:
  CXmlNode() = default;
  CXmlNode(pugi::xml_node node, const Messages& messages) : node_(node), messages_(&messages) {}

  explicit operator bool() const { return static_cast<bool>(node_); }
  std::string_view Name() const { return node_.name(); }

  // The child elements, in document order.
  std::vector<CXmlNode> Children() const;

  // The first child element whose name equals `name` exactly.
  CXmlNode FindChild(std::string_view name, bool report) const;

  // The first attribute whose name equals `name` ignoring case.
  std::optional<std::string_view> FindAttribute(std::string_view name, bool report) const;

  // The attribute's value, empty (and reported) when it is missing.
  std::string GetAttribute(std::string_view name) const;

  // The first child element with the attribute whose value equals `value` ignoring case.
  CXmlNode FindChildWithAttribute(std::string_view attribute, std::string_view value) const;

 private:
  pugi::xml_node node_;
  const Messages* messages_ = nullptr;
};

class XmlDocument {
 public:
  explicit XmlDocument(const Messages& messages) : messages_(messages) {}
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Parses a whole file's text; returns kXmlOk or an error number, which is also written to the
  // error stream. Only white space, processing instructions, comments and declarations may come
  // before the first element.
  int Parse(std::string_view text);

  // Reads a data file. A file that cannot be opened gives "open of %s failed", one that cannot
  // be read or parsed "read of %s failed", both on the standard output.
  bool Load(const std::filesystem::path& path);

  // The document's first element (null before a successful Parse).
  CXmlNode Root() const;

 private:
  const Messages& messages_;
  pugi::xml_document document_;
  pugi::xml_node root_;
};

}  // namespace glyphor
