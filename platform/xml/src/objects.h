// What the COM objects of the DOM share: the way an object reaches its node (NodeContext), the
// IXMLDOMNode methods every node kind has (NodeBase), the reference counting of node objects,
// and the functions that find or make the object of a node.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/com/ptr.h"
#include "platform/com/server.h"
#include "platform/xml/dom.h"
#include "tree.h"

namespace platform::xml {

class Document;

// A node as an object sees it: the document that owns it, the tree it lives in and where.
struct NodeContext {
  Document* owner = nullptr;
  std::shared_ptr<Tree> tree;
  NodeRef ref;
};

// {46D0E8DA-66F1-4116-9B27-3B8A651F1020}: answered only by the objects of this layer, so that
// a node handed in (appendChild, setNamedItem, ...) can be told from a foreign one.
inline constexpr IID IID_INodeInternal = {
    0x46D0E8DA, 0x66F1, 0x4116, {0x9B, 0x27, 0x3B, 0x8A, 0x65, 0x1F, 0x10, 0x20}};

struct INodeInternal : IUnknown {
  virtual NodeContext Context() = 0;
};

}  // namespace platform::xml

WENDREL_COM_IID(platform::xml::INodeInternal, platform::xml::IID_INodeInternal)

namespace platform::xml {

// Runs a method body; allocation failures and other exceptions become HRESULTs here, at the
// interface.
template <class Body>
HRESULT Guard(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// The context of a node handed in; false for null or a node of another implementation.
bool Unwrap(IUnknown* node, NodeContext* context);

// The object of a node, made on first use, asked for `riid`; the document node gives the
// owning document. Null with S_FALSE for an empty reference. Call with the tree locked.
HRESULT WrapNode(Document* owner, const std::shared_ptr<Tree>& tree, const NodeRef& ref,
                 REFIID riid, void** out);

template <class Interface>
HRESULT Wrap(const NodeContext& context, const NodeRef& ref, Interface** out) {
  return WrapNode(context.owner, context.tree, ref, platform::com::IidOf<Interface>(),
                  reinterpret_cast<void**>(out));
}

// The IXMLDOMNode methods, shared by every kind of node (node_ops.cpp).
namespace ops {
HRESULT NodeName(const NodeContext& c, BSTR* name);
HRESULT NodeValue(const NodeContext& c, VARIANT* value);
HRESULT PutNodeValue(const NodeContext& c, VARIANT value);
HRESULT NodeType(const NodeContext& c, DOMNodeType* type);
HRESULT ParentNode(const NodeContext& c, IXMLDOMNode** parent);
HRESULT ChildNodes(IXMLDOMNode* self, IXMLDOMNodeList** children);
HRESULT FirstChild(const NodeContext& c, IXMLDOMNode** child);
HRESULT LastChild(const NodeContext& c, IXMLDOMNode** child);
HRESULT PreviousSibling(const NodeContext& c, IXMLDOMNode** sibling);
HRESULT NextSibling(const NodeContext& c, IXMLDOMNode** sibling);
HRESULT Attributes(IXMLDOMNode* self, const NodeContext& c, IXMLDOMNamedNodeMap** attributes);
HRESULT InsertBefore(const NodeContext& c, IXMLDOMNode* new_child, VARIANT ref_child,
                     IXMLDOMNode** out);
HRESULT ReplaceChild(const NodeContext& c, IXMLDOMNode* new_child, IXMLDOMNode* old_child,
                     IXMLDOMNode** out);
HRESULT RemoveChild(const NodeContext& c, IXMLDOMNode* child, IXMLDOMNode** out);
HRESULT HasChildNodes(const NodeContext& c, VARIANT_BOOL* has);
HRESULT OwnerDocument(const NodeContext& c, IXMLDOMDocument** document);
HRESULT CloneNode(const NodeContext& c, VARIANT_BOOL deep, IXMLDOMNode** clone);
HRESULT Text(const NodeContext& c, BSTR* text);
HRESULT PutText(const NodeContext& c, BSTR text);
HRESULT Xml(const NodeContext& c, BSTR* xml);
HRESULT SelectNodes(const NodeContext& c, BSTR query, IXMLDOMNodeList** list);
HRESULT SelectSingleNode(const NodeContext& c, BSTR query, IXMLDOMNode** node);
}  // namespace ops

// IXMLDOMNode for any interface derived from it. The object provides Context().
template <class Interface>
class NodeBase : public Interface, public INodeInternal {
 public:
  // Both bases are IUnknown; these stand for the one identity and count the object has.
  HRESULT QueryInterface(REFIID riid, void** out) override = 0;
  ULONG AddRef() override = 0;
  ULONG Release() override = 0;

  HRESULT get_nodeName(BSTR* name) override { return ops::NodeName(Context(), name); }
  HRESULT get_nodeValue(VARIANT* value) override { return ops::NodeValue(Context(), value); }
  HRESULT put_nodeValue(VARIANT value) override { return ops::PutNodeValue(Context(), value); }
  HRESULT get_nodeType(DOMNodeType* type) override { return ops::NodeType(Context(), type); }
  HRESULT get_parentNode(IXMLDOMNode** parent) override {
    return ops::ParentNode(Context(), parent);
  }
  HRESULT get_childNodes(IXMLDOMNodeList** children) override {
    return ops::ChildNodes(this, children);
  }
  HRESULT get_firstChild(IXMLDOMNode** child) override { return ops::FirstChild(Context(), child); }
  HRESULT get_lastChild(IXMLDOMNode** child) override { return ops::LastChild(Context(), child); }
  HRESULT get_previousSibling(IXMLDOMNode** sibling) override {
    return ops::PreviousSibling(Context(), sibling);
  }
  HRESULT get_nextSibling(IXMLDOMNode** sibling) override {
    return ops::NextSibling(Context(), sibling);
  }
  HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) override {
    return ops::Attributes(this, Context(), attributes);
  }
  HRESULT insertBefore(IXMLDOMNode* new_child, VARIANT ref_child, IXMLDOMNode** out) override {
    return ops::InsertBefore(Context(), new_child, ref_child, out);
  }
  HRESULT replaceChild(IXMLDOMNode* new_child, IXMLDOMNode* old_child, IXMLDOMNode** out) override {
    return ops::ReplaceChild(Context(), new_child, old_child, out);
  }
  HRESULT removeChild(IXMLDOMNode* child, IXMLDOMNode** out) override {
    return ops::RemoveChild(Context(), child, out);
  }
  HRESULT appendChild(IXMLDOMNode* new_child, IXMLDOMNode** out) override {
    VARIANT none;
    VariantInit(&none);
    return ops::InsertBefore(Context(), new_child, none, out);
  }
  HRESULT hasChildNodes(VARIANT_BOOL* has) override { return ops::HasChildNodes(Context(), has); }
  HRESULT get_ownerDocument(IXMLDOMDocument** document) override {
    return ops::OwnerDocument(Context(), document);
  }
  HRESULT cloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone) override {
    return ops::CloneNode(Context(), deep, clone);
  }
  HRESULT get_text(BSTR* text) override { return ops::Text(Context(), text); }
  HRESULT put_text(BSTR text) override { return ops::PutText(Context(), text); }
  HRESULT get_xml(BSTR* xml) override { return ops::Xml(Context(), xml); }
  HRESULT selectNodes(BSTR query, IXMLDOMNodeList** list) override {
    return ops::SelectNodes(Context(), query, list);
  }
  HRESULT selectSingleNode(BSTR query, IXMLDOMNode** node) override {
    return ops::SelectSingleNode(Context(), query, node);
  }

 protected:
  IXMLDOMNode* AsNode() { return static_cast<Interface*>(this); }
  // The answers every node gives to QueryInterface; false for any other IID.
  bool QueryNode(REFIID riid, void** out) {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IXMLDOMNode)) {
      *out = AsNode();
    } else if (IsEqualGUID(riid, IID_INodeInternal)) {
      *out = static_cast<INodeInternal*>(this);
    } else if (IsEqualGUID(riid, platform::com::IidOf<Interface>())) {
      *out = static_cast<Interface*>(this);
    } else {
      return false;
    }
    return true;
  }
};

// The object of one node of a tree. It keeps its document and tree alive, and is found again
// through the tree's registry for as long as it lives.
template <class Interface>
class NodeObjectBase : public NodeBase<Interface>, public NodeObject {
 public:
  NodeObjectBase(Document* owner, std::shared_ptr<Tree> tree, const NodeRef& ref)
      : owner_(owner), tree_(std::move(tree)), ref_(ref) {}

  NodeContext Context() override {
    std::lock_guard<std::recursive_mutex> lock(tree_->mutex());
    return {owner_.Get(), tree_, ref_};
  }
  void Retarget(const NodeRef& ref) override { ref_ = ref; }
  IUnknown* Identity() override { return this->AsNode(); }

  // Called under the tree's lock when the last reference goes.
  void Unregister() { tree_->Unregister(ref_); }
  const std::shared_ptr<Tree>& tree() const { return tree_; }

 protected:
  const NodeRef& ref() const { return ref_; }

 private:
  platform::com::ComPtr<Document> owner_;
  std::shared_ptr<Tree> tree_;
  NodeRef ref_;
};

// Reference counting for node objects. The count drops to zero under the tree's lock, where
// the object also leaves the registry, so that a look-up never revives a dying object.
template <class T>
class NodeObjectOf final : public T {
 public:
  template <class... Args>
  explicit NodeObjectOf(Args&&... args) : T(std::forward<Args>(args)...) {
    platform::com::ModuleLock::Lock();
  }
  ~NodeObjectOf() { platform::com::ModuleLock::Unlock(); }
  NodeObjectOf(const NodeObjectOf&) = delete;
  NodeObjectOf& operator=(const NodeObjectOf&) = delete;

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    if (!this->Query(riid, out))
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    std::shared_ptr<Tree> tree = this->tree();
    ULONG left;
    {
      std::lock_guard<std::recursive_mutex> lock(tree->mutex());
      left = --refs_;
      if (left == 0)
        this->Unregister();
    }
    if (left == 0)
      delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{0};
};

}  // namespace platform::xml
