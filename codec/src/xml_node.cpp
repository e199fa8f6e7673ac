// XML data files through pugixml, with the reader's error numbers and messages.
#include "xml_node.h"

#include <algorithm>

#include "data_file.h"
#include "platform/text.h"

namespace glyphor {
namespace {

// Reads a data file whole, parses it with pugixml and hands out light node views for look-ups by
// name. XmlDocument::Load passes the text to Parse, which turns the parser's status into the
// reader's own error number and then picks the root element. The views own nothing: they point
// into the document and to its messages, so both must outlive them. A failed look-up gives a null
// view without messages.
bool TagStatus(pugi::xml_parse_status status) {
  return status == pugi::status_bad_start_element || status == pugi::status_bad_attribute ||
         status == pugi::status_bad_end_element;
}

// pugixml names what went wrong but not that the text simply ended; the position of the error
// tells that: no ">" after it (inside a tag), or the last byte (inside an element).
int ErrorNumber(const pugi::xml_parse_result& result, std::string_view text) {
  // The offset is signed in pugixml, so a negative one is raised to 0 before it becomes a size.
  auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(result.offset, 0));
  std::string_view rest = offset < text.size() ? text.substr(offset) : std::string_view{};
  switch (result.status) {
    case pugi::status_ok:
      return kXmlOk;
    case pugi::status_file_not_found:
      return kXmlNoFile;
    case pugi::status_out_of_memory:
      return kXmlOutOfMemory;
    case pugi::status_end_element_mismatch:
      return offset + 1 >= text.size() ? kXmlEndInElement : kXmlTagMismatch;
    default:
      // An attribute value cut off by the end of the text, as in version="1, has no ">" after the
      // error and gives kXmlEndInTag; version=1/> still has one and gives kXmlSyntax.
      if (TagStatus(result.status) && rest.find('>') == std::string_view::npos) {
        return kXmlEndInTag;
      }
      return kXmlSyntax;
  }
}

}  // namespace

std::vector<CXmlNode> CXmlNode::Children() const {
  std::vector<CXmlNode> children;
  for (pugi::xml_node child : node_.children()) {
    if (child.type() == pugi::node_element)
      children.emplace_back(child, *messages_);
  }
  return children;
}

CXmlNode CXmlNode::FindChild(std::string_view name, bool report) const {
  for (pugi::xml_node child : node_.children()) {
    if (child.type() == pugi::node_element && name == child.name()) {
      return CXmlNode(child, *messages_);
    }
  }
  // A view from a failed look-up has no messages, so in a chain of look-ups only the first miss is
  // reported.
  if (report && messages_ != nullptr) {
    *messages_->err << "Error reading xml-file. Tag \"" << name << "\" expected but not found!"
                    << std::endl;
  }
  return CXmlNode();
}

std::optional<std::string_view> CXmlNode::FindAttribute(std::string_view name, bool report) const {
  for (pugi::xml_attribute attribute : node_.attributes()) {
    if (platform::EqualsNoCase(attribute.name(), name)) {
      // The view points into the document's own storage and must not be kept beyond it;
      // GetAttribute returns a copy.
      return std::string_view(attribute.value());
    }
  }
  if (report && messages_ != nullptr) {
    *messages_->err << "Error reading xml-file. Attribute \"" << name
                    << "\" expected but not found!" << std::endl;
  }
  return std::nullopt;
}

std::string CXmlNode::GetAttribute(std::string_view name) const {
  return std::string(FindAttribute(name, true).value_or(std::string_view{}));
}

CXmlNode CXmlNode::FindChildWithAttribute(std::string_view attribute,
                                          std::string_view value) const {
  for (const CXmlNode& child : Children()) {
    // Not reported, because siblings without the attribute are simply passed over.
    auto found = child.FindAttribute(attribute, false);
    if (found && platform::EqualsNoCase(*found, value))
      return child;
  }
  return CXmlNode();
}

int XmlDocument::Parse(std::string_view text) {
  // Loading destroys the old tree, so the old root handle is dropped first; after a failed parse
  // Root() then gives a null node.
  root_ = pugi::xml_node();
  // A fragment keeps character data outside the root element, so that text before the first
  // element is seen and refused. Entities other than the predefined ones stay unexpanded.
  pugi::xml_parse_result result = document_.load_buffer(
      text.data(), text.size(), pugi::parse_default | pugi::parse_fragment, pugi::encoding_auto);
  int error = ErrorNumber(result, text);
  if (error == kXmlOk) {
    for (pugi::xml_node node : document_.children()) {
      if (node.type() == pugi::node_element) {
        root_ = node;
        break;
      }
      // Text ahead of the first element ends the search with no root, which becomes kXmlSyntax
      // below, as does a file holding only comments.
      if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
        break;
    }
    if (!root_)
      error = kXmlSyntax;
  }
  if (error != kXmlOk)
    *messages_.err << "err: " << error << std::endl;
  return error;
}

bool XmlDocument::Load(const std::filesystem::path& path) {
  std::string text;
  switch (ReadDataFile(path, text)) {
    case DataFileStatus::kOk:
      break;
    case DataFileStatus::kCannotOpen:
      *messages_.out << "open of " << path.string() << " failed\n" << std::flush;
      return false;
    case DataFileStatus::kCannotRead:
      *messages_.out << "read of " << path.string() << " failed\n" << std::flush;
      return false;
  }
  // Parse has already written the error number to the error stream; this line adds which file it
  // was.
  if (Parse(text) != kXmlOk) {
    *messages_.out << "read of " << path.string() << " failed\n" << std::flush;
    return false;
  }
  return true;
}

CXmlNode XmlDocument::Root() const {
  return CXmlNode(root_, messages_);
}

}  // namespace glyphor
