// Node lists and attribute maps: the result of a selection (fixed when it is made), the
// children of a node and the attributes of an element (both live, following later changes),
// and the attribute operations elements and attribute maps share.
#pragma once

#include <string_view>
#include <vector>

#include "objects.h"

namespace platform::xml {

HRESULT NewNodeList(std::vector<platform::com::ComPtr<IXMLDOMNode>> items, IXMLDOMNodeList** out);
HRESULT NewChildList(IXMLDOMNode* parent, IXMLDOMNodeList** out);
HRESULT NewAttributeMap(IXMLDOMNode* element, IXMLDOMNamedNodeMap** out);

// Attributes of the element of `c`, the object asked for `riid`. S_FALSE and null when the
// element has no attribute of that name.
HRESULT GetAttributeNode(const NodeContext& c, std::string_view name, REFIID riid, void** out);
// Gives the element a detached attribute node; the one it replaces (of the same name) comes
// back in `replaced`. E_FAIL for an attribute that another element has.
HRESULT SetAttributeNode(const NodeContext& c, IUnknown* attribute, REFIID riid, void** replaced);
// Detaches the attribute of that name; S_FALSE when there is none.
HRESULT RemoveAttributeNamed(const NodeContext& c, std::string_view name, REFIID riid,
                             void** removed);

}  // namespace platform::xml
