// The update description as a DOM document of the platform's "MSXML.DOMDocument" class, loaded
// from the bytes that were read (and, for a server copy, checked against its signature), so that
// what is checked is exactly what is used.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/com/ptr.h"
#include "platform/xml/dom.h"
#include "platform/xml/literal.h"

namespace novrel {

using platform::com::ComPtr;

using platform::xml::XPathLiteral;

class DescriptionDocument {
 public:
  // The file's bytes, UTF-8 or (with its byte-order mark) UTF-16. Null when the class cannot be
  // created or the text is no well-formed XML.
  static std::shared_ptr<DescriptionDocument> Parse(const std::string& bytes);

  // The nodes the query selects on the document element (empty on any failure).
  ComPtr<IXMLDOMNodeList> SelectNodes(const std::string& query) const;
  // The text of the first node the query selects; empty when there is none.
  std::string SelectText(const std::string& query) const;

 private:
  explicit DescriptionDocument(ComPtr<IXMLDOMDocument> document, ComPtr<IXMLDOMElement> root)
      : m_pDocument(std::move(document)), m_pRoot(std::move(root)) {}
  ComPtr<IXMLDOMDocument> m_pDocument;
  ComPtr<IXMLDOMElement> m_pRoot;
};

// The attribute of an element read from its attribute map; empty when it is missing.
std::string AttributeText(IXMLDOMNode* node, const char* name);

// The whole of a (small) file; false when it cannot be read or is larger than `limit`.
bool ReadWholeFile(const std::string& path, std::string& out, std::size_t limit = 16u << 20);

}  // namespace novrel
