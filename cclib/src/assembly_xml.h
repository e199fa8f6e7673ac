// The XML reading of the component assembly: documents made by ProgID through COM, loaded from
// a file, and the few selections and attribute reads the configuration and feature list files
// need.
#pragma once

#include <string>
#include <vector>

#include "cclib/CCLibRevision.h"
#include "platform/com/ptr.h"
#include "platform/xml/dom.h"

namespace cclib::detail {

using platform::com::ComPtr;

// Why a load failed: the parser's line, column and reason.
struct XmlLoadError {
  LONG line = 0;
  LONG column = 0;
  std::string reason;
};

// The ProgID of the document class the revision uses.
const char* DocumentProgId(CCLibRevision revision);

// A new, empty document of that class.
HRESULT CreateDocument(CCLibRevision revision, ComPtr<IXMLDOMDocument>& document);

// Loads a local file; false with the parser's account of the error.
bool LoadDocument(IXMLDOMDocument* document, const std::string& path, XmlLoadError& error);

// The first node the expression selects from `context`; null when there is none or the
// expression is refused.
ComPtr<IXMLDOMNode> SelectSingleNode(IXMLDOMNode* context, const std::string& xpath);

// The nodes the expression selects, in document order.
std::vector<ComPtr<IXMLDOMNode>> SelectNodes(IXMLDOMNode* context, const std::string& xpath);

// The text of an element's attribute; empty when the attribute or the element is missing.
std::string AttributeOf(IXMLDOMNode* node, const char* name);

}  // namespace cclib::detail
