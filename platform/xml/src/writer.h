// Writing a tree out: the markup of one node, and a whole document saved to a file as UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "tree.h"

namespace platform::xml {

// The node and its descendants as markup, without indentation; a document gives its top-level
// nodes, each followed by a line end.
std::string NodeMarkup(const Tree& tree, const NodeRef& ref);

// Writes the document to `path` as UTF-8 without a byte order mark. The declaration is kept,
// its encoding becoming UTF-8. `indent` lays elements out one per line, for documents whose
// white-space text was dropped on loading. The file is replaced whole: the text goes to a
// temporary file beside it first, and an existing file keeps its mode and owner.
HRESULT SaveDocument(const Tree& tree, std::string_view path, bool indent);

}  // namespace platform::xml
