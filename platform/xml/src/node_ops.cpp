// The IXMLDOMNode methods every kind of node shares: names, values, navigation, changes of the
// tree, text, markup and XPath selection.
#include <string>
#include <vector>

#include "document.h"
#include "lists.h"
#include "objects.h"
#include "select.h"
#include "values.h"
#include "writer.h"
#include "xml_text.h"

namespace platform::xml {

using Lock = std::lock_guard<std::recursive_mutex>;

// Implements the shared node methods as free functions over a context, which names the tree, the
// owning document and the node or attribute meant. Unwrap gets that context from a COM pointer and
// fails for null, for objects that do not offer INodeInternal and for a context without a tree. A
// typical operation clears its out pointer, unwraps the nodes handed in, locks the tree, works on
// raw handles and wraps the result before unlocking. S_FALSE with a null result means there is
// nothing to return, while E_INVALIDARG and E_FAIL mean the request was refused.
bool Unwrap(IUnknown* node, NodeContext* context) {
  if (node == nullptr)
    return false;
  platform::com::ComPtr<INodeInternal> internal;
  if (FAILED(node->QueryInterface(IID_INodeInternal, reinterpret_cast<void**>(&internal)))) {
    return false;
  }
  *context = internal->Context();
  return static_cast<bool>(context->tree);
}

namespace ops {
namespace {

HRESULT NoNode(IXMLDOMNode** out) {
  *out = nullptr;
  return S_FALSE;
}

// A node handed in must be one of this layer's and of the same tree.
HRESULT UnwrapSameTree(const NodeContext& c, IUnknown* node, NodeContext* out) {
  // The lock taken later covers only the tree of `c`, so a node from another document must be
  // turned away before its handles are used.
  if (!Unwrap(node, out))
    return E_INVALIDARG;
  return out->tree == c.tree ? S_OK : E_INVALIDARG;
}

// Without an owning document there is no setting to ask, and white space counts as not preserved.
bool PreserveOf(const NodeContext& c) {
  return c.owner != nullptr && c.owner->PreserveWhiteSpace();
}

// Runs one step from the node to a relative and wraps what it finds. The step runs under the
// tree's lock and returns an empty handle when there is no such relative.
template <class Step>
HRESULT Navigate(const NodeContext& c, IXMLDOMNode** out, Step step) {
  if (out == nullptr)
    return E_INVALIDARG;
  *out = nullptr;
  return Guard([&] {
    Lock lock(c.tree->mutex());
    // The node in an attribute's reference is its element, so going on would return the relatives
    // of the element.
    if (c.ref.IsAttribute())
      return NoNode(out);
    pugi::xml_node found = step(*c.tree, c.ref.node);
    if (!found)
      return NoNode(out);
    return Wrap(c, NodeRef{found, {}}, out);
  });
}

}  // namespace

HRESULT NodeName(const NodeContext& c, BSTR* name) {
  if (name == nullptr)
    return E_INVALIDARG;
  *name = nullptr;
  return Guard([&] {
    Lock lock(c.tree->mutex());
    return ReturnText(NameOf(*c.tree, c.ref), name);
  });
}

HRESULT NodeValue(const NodeContext& c, VARIANT* value) {
  if (value == nullptr)
    return E_INVALIDARG;
  VariantInit(value);
  return Guard([&] {
    Lock lock(c.tree->mutex());
    switch (TypeOf(*c.tree, c.ref)) {
      case NODE_ATTRIBUTE:
      case NODE_TEXT:
      case NODE_CDATA_SECTION:
      case NODE_COMMENT:
      case NODE_PROCESSING_INSTRUCTION:
        // The value is read with white space preserved whatever the document's setting, unlike
        // Text, which follows that setting.
        return ReturnVariantText(TextOf(*c.tree, c.ref, true), value);
      default:
        // Elements and the document, among others, have no value: the caller gets a VT_NULL
        // variant and S_FALSE.
        value->vt = VT_NULL;
        return S_FALSE;
    }
  });
}

HRESULT PutNodeValue(const NodeContext& c, VARIANT value) {
  return Guard([&] {
    std::string text;
    // The conversion comes before the lock, so a value that cannot become text fails without the
    // tree being touched.
    HRESULT hr = VariantText(value, &text);
    if (FAILED(hr))
      return hr;
    Lock lock(c.tree->mutex());
    // The document node takes no value. An attribute is let through, since the node in its
    // reference only says where it hangs.
    if (c.ref.node == c.tree->root() && !c.ref.IsAttribute())
      return E_FAIL;
    return SetNodeValue(c.ref, text);
  });
}

HRESULT NodeType(const NodeContext& c, DOMNodeType* type) {
  if (type == nullptr)
    return E_INVALIDARG;
  Lock lock(c.tree->mutex());
  *type = TypeOf(*c.tree, c.ref);
  return S_OK;
}

HRESULT ParentNode(const NodeContext& c, IXMLDOMNode** parent) {
  return Navigate(c, parent,
                  [](const Tree& tree, pugi::xml_node node) { return tree.Parent(node); });
}

// Takes the object rather than a context because the list holds on to it and asks it again at each
// read.
HRESULT ChildNodes(IXMLDOMNode* self, IXMLDOMNodeList** children) {
  if (children == nullptr)
    return E_INVALIDARG;
  *children = nullptr;
  return Guard([&] { return NewChildList(self, children); });
}

HRESULT FirstChild(const NodeContext& c, IXMLDOMNode** child) {
  return Navigate(c, child,
                  [](const Tree& tree, pugi::xml_node node) { return tree.FirstChild(node); });
}

HRESULT LastChild(const NodeContext& c, IXMLDOMNode** child) {
  return Navigate(c, child,
                  [](const Tree& tree, pugi::xml_node node) { return tree.LastChild(node); });
}

HRESULT PreviousSibling(const NodeContext& c, IXMLDOMNode** sibling) {
  return Navigate(c, sibling,
                  [](const Tree& tree, pugi::xml_node node) { return tree.Previous(node); });
}

HRESULT NextSibling(const NodeContext& c, IXMLDOMNode** sibling) {
  return Navigate(c, sibling,
                  [](const Tree& tree, pugi::xml_node node) { return tree.Next(node); });
}

HRESULT Attributes(IXMLDOMNode* self, const NodeContext& c, IXMLDOMNamedNodeMap** attributes) {
  if (attributes == nullptr)
    return E_INVALIDARG;
  *attributes = nullptr;
  {
    // The lock covers only the type check; the map reads the attributes later, under its own
    // locking.
    Lock lock(c.tree->mutex());
    if (TypeOf(*c.tree, c.ref) != NODE_ELEMENT)
      return S_FALSE;
  }
  return Guard([&] { return NewAttributeMap(self, attributes); });
}

HRESULT InsertBefore(const NodeContext& c, IXMLDOMNode* new_child, VARIANT ref_child,
                     IXMLDOMNode** out) {
  if (out != nullptr)
    *out = nullptr;
  return Guard([&] {
    NodeContext child;
    HRESULT hr = UnwrapSameTree(c, new_child, &child);
    if (FAILED(hr))
      return hr;
    const VARIANT* place = &ref_child;
    // Script callers may pass the argument as a reference to another variant, so one such level is
    // followed.
    if (place->vt == (VT_BYREF | VT_VARIANT))
      place = place->pvarVal;
    NodeContext before;
    // No reference child means insertion at the end. It can arrive as an empty or null variant, as
    // VT_ERROR for an omitted argument, or as a null object pointer; in each case `before` stays
    // empty.
    switch (place->vt) {
      case VT_EMPTY:
      case VT_NULL:
      case VT_ERROR:
        break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        // IDispatch derives from IUnknown and both pointers share the variant's storage, so
        // punkVal serves for either type.
        if (place->punkVal != nullptr) {
          hr = UnwrapSameTree(c, place->punkVal, &before);
          if (FAILED(hr))
            return hr;
        }
        break;
      default:
        return E_INVALIDARG;
    }
    Lock lock(c.tree->mutex());
    if (c.ref.IsAttribute() || child.ref.IsAttribute() || before.ref.IsAttribute())
      return E_FAIL;
    hr = c.tree->Insert(c.ref.node, child.ref.node, before.ref.node);
    if (FAILED(hr) || out == nullptr)
      return hr;
    return Wrap(c, child.ref, out);
  });
}

HRESULT ReplaceChild(const NodeContext& c, IXMLDOMNode* new_child, IXMLDOMNode* old_child,
                     IXMLDOMNode** out) {
  if (out != nullptr)
    *out = nullptr;
  return Guard([&] {
    NodeContext replacement;
    NodeContext old;
    HRESULT hr = UnwrapSameTree(c, new_child, &replacement);
    if (SUCCEEDED(hr))
      hr = UnwrapSameTree(c, old_child, &old);
    if (FAILED(hr))
      return hr;
    Lock lock(c.tree->mutex());
    Tree& tree = *c.tree;
    if (c.ref.IsAttribute() || replacement.ref.IsAttribute() || old.ref.IsAttribute()) {
      return E_FAIL;
    }
    // Only a direct child can be replaced; a deeper descendant is refused.
    if (tree.Parent(old.ref.node) != c.ref.node)
      return E_INVALIDARG;
    // Replacing a node with itself changes nothing and still returns it.
    if (!(replacement.ref == old.ref)) {
      // The place has to be found before the old child leaves it. With children A, B, C and A
      // replaced by B, `next` is first B, which is itself about to move, so it becomes C; the
      // result is B, C.
      pugi::xml_node next = tree.Next(old.ref.node);
      if (next == replacement.ref.node)
        next = tree.Next(next);
      // The old child goes first, so that a document element can replace the document element.
      tree.Detach(old.ref);
      hr = tree.Insert(c.ref.node, replacement.ref.node, next);
      if (FAILED(hr)) {
        tree.Insert(c.ref.node, old.ref.node, next);
        return hr;
      }
    }
    return out == nullptr ? S_OK : Wrap(c, old.ref, out);
  });
}

HRESULT RemoveChild(const NodeContext& c, IXMLDOMNode* child, IXMLDOMNode** out) {
  if (out != nullptr)
    *out = nullptr;
  return Guard([&] {
    NodeContext removed;
    HRESULT hr = UnwrapSameTree(c, child, &removed);
    if (FAILED(hr))
      return hr;
    Lock lock(c.tree->mutex());
    if (c.ref.IsAttribute() || removed.ref.IsAttribute())
      return E_FAIL;
    if (c.tree->Parent(removed.ref.node) != c.ref.node)
      return E_INVALIDARG;
    // Detach says where the node is now, and an empty node means that it failed. The removed node
    // stays usable in the same tree and can be inserted again.
    NodeRef now = c.tree->Detach(removed.ref);
    if (!now.node)
      return E_OUTOFMEMORY;
    return out == nullptr ? S_OK : Wrap(c, now, out);
  });
}

HRESULT HasChildNodes(const NodeContext& c, VARIANT_BOOL* has) {
  if (has == nullptr)
    return E_INVALIDARG;
  Lock lock(c.tree->mutex());
  // An attribute counts as childless here. The answer is given twice, in `has` and as S_OK or
  // S_FALSE.
  bool any = !c.ref.IsAttribute() && c.tree->FirstChild(c.ref.node);
  *has = any ? VARIANT_TRUE : VARIANT_FALSE;
  return any ? S_OK : S_FALSE;
}

HRESULT OwnerDocument(const NodeContext& c, IXMLDOMDocument** document) {
  if (document == nullptr)
    return E_INVALIDARG;
  *document = nullptr;
  // A document has no owner document, so its own node gets S_FALSE and null. The attribute test
  // comes first because an attribute's node is only its holder.
  if (c.owner == nullptr || (!c.ref.IsAttribute() && c.ref.node == c.tree->root())) {
    return S_FALSE;
  }
  return c.owner->QueryInterface(IID_IXMLDOMDocument, reinterpret_cast<void**>(document));
}

HRESULT CloneNode(const NodeContext& c, VARIANT_BOOL deep, IXMLDOMNode** clone) {
  if (clone == nullptr)
    return E_INVALIDARG;
  *clone = nullptr;
  return Guard([&] {
    Lock lock(c.tree->mutex());
    NodeRef copy;
    if (c.ref.IsAttribute()) {
      copy = c.tree->CloneAttribute(c.ref);
    } else if (c.ref.node != c.tree->root()) {
      // Any nonzero flag asks for a deep copy, so 1 works as well as VARIANT_TRUE, which is -1.
      // The flag plays no part for attributes.
      copy.node = c.tree->Clone(c.ref.node, deep != VARIANT_FALSE);
    } else {
      // The document node cannot be copied within its own tree; Document overrides cloneNode.
      return E_FAIL;
    }
    // One test serves both branches, since a copied attribute also comes with a node that holds
    // it.
    if (!copy.node)
      return E_OUTOFMEMORY;
    return Wrap(c, copy, clone);
  });
}

HRESULT Text(const NodeContext& c, BSTR* text) {
  if (text == nullptr)
    return E_INVALIDARG;
  *text = nullptr;
  return Guard([&] {
    Lock lock(c.tree->mutex());
    return ReturnText(TextOf(*c.tree, c.ref, PreserveOf(c)), text);
  });
}

HRESULT PutText(const NodeContext& c, BSTR text) {
  return Guard([&] {
    const std::string value = Utf8(text);
    // The text is checked before any child is removed, so refused text leaves the element as it
    // was.
    HRESULT hr = CheckText(value);
    if (FAILED(hr))
      return hr;
    Lock lock(c.tree->mutex());
    Tree& tree = *c.tree;
    // Only elements have their children replaced. Attributes and other nodes take the text as
    // their value, and the document node refuses it.
    if (c.ref.IsAttribute() || c.ref.node.type() != pugi::node_element) {
      if (c.ref.node == tree.root() && !c.ref.IsAttribute())
        return E_FAIL;
      return SetNodeValue(c.ref, value);
    }
    // The children are detached and not destroyed, so objects that callers still hold for them
    // keep a node to refer to.
    for (pugi::xml_node child : tree.Children(c.ref.node))
      tree.Detach({child, {}});
    tree.Touch();
    // Empty text leaves the element without children, not with an empty text node.
    if (value.empty())
      return S_OK;
    pugi::xml_node replacement = tree.NewNode(pugi::node_pcdata, "", value);
    if (!replacement)
      return E_OUTOFMEMORY;
    return tree.Insert(c.ref.node, replacement, {});
  });
}

HRESULT Xml(const NodeContext& c, BSTR* xml) {
  if (xml == nullptr)
    return E_INVALIDARG;
  *xml = nullptr;
  return Guard([&] {
    Lock lock(c.tree->mutex());
    return ReturnText(NodeMarkup(*c.tree, c.ref), xml);
  });
}

HRESULT SelectNodes(const NodeContext& c, BSTR query, IXMLDOMNodeList** list) {
  if (list == nullptr)
    return E_INVALIDARG;
  *list = nullptr;
  return Guard([&] {
    const std::string expression = Utf8(query);
    std::vector<platform::com::ComPtr<IXMLDOMNode>> items;
    {
      // Every match is wrapped while the tree is locked, so no change can come between evaluation
      // and wrapping. The list needs no lock, as it works only on the finished objects.
      Lock lock(c.tree->mutex());
      std::vector<NodeRef> found;
      HRESULT hr = EvaluateXPath(*c.tree, c.ref, expression, &found);
      if (FAILED(hr))
        return hr;
      items.reserve(found.size());
      for (const NodeRef& ref : found) {
        platform::com::ComPtr<IXMLDOMNode> node;
        hr = Wrap(c, ref, &node);
        // One match that cannot be wrapped fails the whole call: the objects made so far are
        // released and `list` stays null.
        if (FAILED(hr))
          return hr;
        items.push_back(std::move(node));
      }
    }
    // A query without matches still yields a list, of length 0, where SelectSingleNode answers
    // S_FALSE and null.
    return NewNodeList(std::move(items), list);
  });
}

HRESULT SelectSingleNode(const NodeContext& c, BSTR query, IXMLDOMNode** node) {
  if (node == nullptr)
    return E_INVALIDARG;
  *node = nullptr;
  return Guard([&] {
    const std::string expression = Utf8(query);
    Lock lock(c.tree->mutex());
    std::vector<NodeRef> found;
    // The query is evaluated in full, and only the first match is wrapped.
    HRESULT hr = EvaluateXPath(*c.tree, c.ref, expression, &found);
    if (FAILED(hr))
      return hr;
    if (found.empty())
      return S_FALSE;
    return Wrap(c, found.front(), node);
  });
}

}  // namespace ops
}  // namespace platform::xml
