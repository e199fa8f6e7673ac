// Names, values and texts of nodes as the DOM reads and writes them, with the checks that keep
// what a caller sets from breaking the markup a save writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"
#include "platform/xml/dom.h"
#include "tree.h"

namespace platform::xml {

// "#document", "#text", "#cdata-section", "#comment", or the node's own name.
std::string NameOf(const Tree& tree, const NodeRef& ref);
DOMNodeType TypeOf(const Tree& tree, const NodeRef& ref);
// The text of a node; of an element or the document, that of all text below it, trimmed of
// surrounding white space unless `preserve_white_space`.
std::string TextOf(const Tree& tree, const NodeRef& ref, bool preserve_white_space);

// The elements below `top` (not `top` itself) named `name`, or all for "*", in document order.
std::vector<NodeRef> ElementsByTagName(const Tree& tree, pugi::xml_node top, std::string_view name);

// A VARIANT as text (numbers in the C locale); the conversion's failure otherwise.
HRESULT VariantText(const VARIANT& value, std::string* text);

// E_INVALIDARG for text holding a character XML does not allow.
HRESULT CheckText(std::string_view text);
// E_INVALIDARG for a name that is not an XML name.
HRESULT CheckName(std::string_view name);
// Sets the value of an attribute, text, CDATA section, comment or processing instruction.
// E_INVALIDARG for text the node cannot hold ("--" in a comment, "?>" in a processing
// instruction, a character XML does not allow); E_FAIL for elements and the document.
HRESULT SetNodeValue(const NodeRef& ref, std::string_view text);

// The node value a VARIANT out parameter receives: VT_BSTR with S_OK.
HRESULT ReturnVariantText(std::string_view text, VARIANT* out);

}  // namespace platform::xml
