// The few DOM operations the data model needs, over the document class "MSXML.DOMDocument".
// Every DOM failure while reading reads as an absent node or attribute.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/xml/dom.h"

namespace handlers {

using platform::com::ComPtr;

// A new document made by the ProgID "MSXML.DOMDocument" in any server context.
HRESULT CreateDomDocument(IXMLDOMDocument** document);

// Loads a file synchronously; false when it does not load.
bool LoadDocument(IXMLDOMDocument* document, const std::string& path);

// Writes the document to the file; the DOM's result.
HRESULT SaveDocument(IXMLDOMDocument* document, const std::string& path);

ComPtr<IXMLDOMNode> DocumentElement(IXMLDOMDocument* document);

// The nodes the expression selects from `context`, in document order; none when it fails.
std::vector<ComPtr<IXMLDOMNode>> SelectNodes(IXMLDOMNode* context, const std::string& xpath);
ComPtr<IXMLDOMNode> SelectSingleNode(IXMLDOMNode* context, const std::string& xpath);

// An attribute of an element; nothing when the node is no element or lacks it.
std::optional<std::string> GetAttribute(IXMLDOMNode* node, const char* name);
// The same with an absent attribute as the empty text.
std::string GetAttributeText(IXMLDOMNode* node, const char* name);
// The text of the node and its descendants.
std::string GetNodeText(IXMLDOMNode* node);

// Sets the attribute of an element, creating it when it is missing.
HRESULT SetAttribute(IXMLDOMNode* node, const char* name, const std::string& value);

}  // namespace handlers
