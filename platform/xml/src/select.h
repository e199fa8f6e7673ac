// XPath 1.0 selection through pugixml, limited to the part of the tree the context lies in.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "tree.h"

namespace platform::xml {

// The nodes `expression` selects with `context`, in document order. E_FAIL for an expression
// pugixml rejects or one whose value is not a node set. Nodes outside the context's document
// (or detached fragment) are left out.
HRESULT EvaluateXPath(const Tree& tree, const NodeRef& context, const std::string& expression,
                      std::vector<NodeRef>* nodes);

}  // namespace platform::xml
