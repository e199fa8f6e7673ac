// Names, values and texts of nodes.
#include "values.h"

#include "platform/com/ptr.h"
#include "xml_text.h"

namespace platform::xml {

// Translates between pugixml nodes and DOM names, types and texts. Reading functions test for an
// attribute first, because its reference also carries the owning element, and then for the root.
// Walks over a subtree combine the tree's FirstChild with NextInSubtree and stop at the hidden
// area. Writing goes through CheckText before a node is changed.
std::string NameOf(const Tree& tree, const NodeRef& ref) {
  if (ref.IsAttribute())
    return ref.attr.name();
  if (ref.node == tree.root())
    return "#document";
  switch (ref.node.type()) {
    case pugi::node_pcdata:
      return "#text";
    case pugi::node_cdata:
      return "#cdata-section";
    case pugi::node_comment:
      return "#comment";
    default:
      return ref.node.name();
  }
}

DOMNodeType TypeOf(const Tree& tree, const NodeRef& ref) {
  if (ref.IsAttribute())
    return NODE_ATTRIBUTE;
  if (ref.node == tree.root())
    return NODE_DOCUMENT;
  switch (ref.node.type()) {
    case pugi::node_element:
      return NODE_ELEMENT;
    case pugi::node_pcdata:
      return NODE_TEXT;
    case pugi::node_cdata:
      return NODE_CDATA_SECTION;
    case pugi::node_comment:
      return NODE_COMMENT;
    case pugi::node_pi:
    case pugi::node_declaration:
      return NODE_PROCESSING_INSTRUCTION;
    default:
      return NODE_INVALID;
  }
}

// For <a>x<b>y</b></a> the text of a is "xy": text and CDATA at any depth are joined, while
// comments add nothing. Nodes other than elements and the root return their own value.
std::string TextOf(const Tree& tree, const NodeRef& ref, bool preserve_white_space) {
  if (ref.IsAttribute())
    return ref.attr.value();
  pugi::xml_node top = ref.node;
  if (top.type() != pugi::node_element && top != tree.root())
    return top.value();
  std::string text;
  for (pugi::xml_node node = tree.FirstChild(top); node; node = NextInSubtree(node, top)) {
    // NextInSubtree does not skip the detached area. As that is the document's last child, nothing
    // visible follows and the walk can end.
    if (tree.IsHidden(node))
      break;
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
      text += node.value();
  }
  if (preserve_white_space)
    return text;
  return std::string(TrimXmlSpace(text));
}

// The walk starts below `top`, so `top` itself is not in the result, which comes in document
// order.
std::vector<NodeRef> ElementsByTagName(const Tree& tree, pugi::xml_node top,
                                       std::string_view name) {
  std::vector<NodeRef> found;
  const bool any = name == "*";
  for (pugi::xml_node node = tree.FirstChild(top); node; node = NextInSubtree(node, top)) {
    if (tree.IsHidden(node))
      break;
    if (node.type() == pugi::node_element && (any || name == node.name())) {
      found.push_back({node, {}});
    }
  }
  return found;
}

HRESULT VariantText(const VARIANT& value, std::string* text) {
  platform::com::ComVariant copy;
  // Follows a by-reference variant to its value and leaves the caller's variant untouched by the
  // conversion below.
  HRESULT hr = VariantCopyInd(&copy, &value);
  if (FAILED(hr))
    return hr;
  if (copy.vt != VT_BSTR) {
    hr = VariantChangeType(&copy, &copy, 0, VT_BSTR);
    if (FAILED(hr))
      return hr;
  }
  *text = Utf8(copy.bstrVal);
  return S_OK;
}

HRESULT CheckText(std::string_view text) {
  bool encoding_error = false;
  return FindInvalidCharacter(text, &encoding_error) == std::string_view::npos ? S_OK
                                                                               : E_INVALIDARG;
}

HRESULT CheckName(std::string_view name) {
  return IsValidName(name) ? S_OK : E_INVALIDARG;
}

HRESULT SetNodeValue(const NodeRef& ref, std::string_view text) {
  HRESULT hr = CheckText(text);
  if (FAILED(hr))
    return hr;
  const std::string value(text);
  pugi::xml_attribute attribute = ref.attr;
  pugi::xml_node node = ref.node;
  if (attribute)
    return attribute.set_value(value.c_str()) ? S_OK : E_OUTOFMEMORY;
  switch (node.type()) {
    case pugi::node_comment:
      // A comment must not contain "--", and a final "-" would join the closing mark to form
      // "--->".
      if (text.find("--") != std::string_view::npos || text.ends_with('-'))
        return E_INVALIDARG;
      break;
    case pugi::node_pi:
      // This sequence would end the instruction early once written out.
      if (text.find("?>") != std::string_view::npos)
        return E_INVALIDARG;
      break;
    case pugi::node_pcdata:
    case pugi::node_cdata:
      break;
    default:
      // Elements and the document carry no value of their own.
      return E_FAIL;
  }
  return node.set_value(value.c_str()) ? S_OK : E_OUTOFMEMORY;
}

// The new string passes to `out`, which the receiver must clear. Whatever `out` held is
// overwritten without being released; on failure it stays unchanged.
HRESULT ReturnVariantText(std::string_view text, VARIANT* out) {
  BSTR value = platform::com::BstrFromUtf8(text);
  if (value == nullptr)
    return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = value;
  return S_OK;
}

}  // namespace platform::xml
