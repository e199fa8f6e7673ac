// Node lists and attribute maps.
#include "lists.h"

#include <mutex>
#include <string>

#include "xml_text.h"

namespace platform::xml {
namespace {

using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::Entry;
using platform::com::InterfaceMap;
using Lock = std::lock_guard<std::recursive_mutex>;

// Serves collections of nodes over COM in two ways. A selection's list owns finished node objects
// and never looks at the tree again, while child lists and attribute maps hold their node's object
// and cache raw handles until the tree's version moves on. Both answer S_FALSE with a null item
// past the end. A live read takes the tree's lock first and the list's own lock second, an order
// new methods must keep. Access by name skips the cache and goes to the free functions at the end,
// which lock the tree themselves.
HRESULT NoItem(IXMLDOMNode** out) {
  *out = nullptr;
  return S_FALSE;
}

// The items are const once constructed, so indexed reads and the length take no lock; only the
// cursor changes, and mutex_ guards it.
class SnapshotList : public IXMLDOMNodeList {
 public:
  using Interfaces = InterfaceMap<Entry<IXMLDOMNodeList>>;

  explicit SnapshotList(std::vector<ComPtr<IXMLDOMNode>> items) : items_(std::move(items)) {}

  HRESULT get_item(LONG index, IXMLDOMNode** item) override {
    if (item == nullptr)
      return E_INVALIDARG;
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size())
      return NoItem(item);
    return items_[static_cast<std::size_t>(index)].CopyTo(item);
  }
  HRESULT get_length(LONG* length) override {
    if (length == nullptr)
      return E_INVALIDARG;
    *length = static_cast<LONG>(items_.size());
    return S_OK;
  }
  HRESULT nextNode(IXMLDOMNode** item) override {
    if (item == nullptr)
      return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    // At the end the cursor stays where it is, so further calls keep giving S_FALSE until reset.
    if (next_ >= items_.size())
      return NoItem(item);
    return items_[next_++].CopyTo(item);
  }
  HRESULT reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = 0;
    return S_OK;
  }

 private:
  const std::vector<ComPtr<IXMLDOMNode>> items_;
  std::mutex mutex_;
  std::size_t next_ = 0;
};

// A list over the current members of a node (its children or attributes). The members are
// read again whenever the tree changed since they were last read. Members are kept as pugixml
// handles: nothing of the tree is freed without such a change while the node's object lives,
// and the list holds that object.
template <class Member, class Interface>
class LiveMembers : public Interface {
 protected:
  explicit LiveMembers(IXMLDOMNode* owner) : owner_(owner) {}

  virtual std::vector<Member> Read(const Tree& tree, const NodeRef& ref) const = 0;
  virtual NodeRef RefOf(const NodeRef& owner, const Member& member) const = 0;

  // Runs `body` with the tree locked and the members current.
  template <class Body>
  HRESULT WithMembers(Body&& body) {
    return Guard([&] {
      NodeContext c;
      // The context is asked for on each call, since a document's object can move to another tree
      // when its content is replaced.
      if (!Unwrap(owner_.Get(), &c))
        return E_UNEXPECTED;
      // Held until the body returns, so that no change can slip in between the version check and
      // the wrapping of a handle.
      Lock lock(c.tree->mutex());
      std::lock_guard<std::mutex> members_lock(mutex_);
      // A version only means something within one tree. New content may carry the same number as
      // the old, so the tree pointer is compared as well.
      if (tree_ != c.tree || version_ != c.tree->version() || !read_) {
        // The tree and version are recorded after Read returns, so a read that throws is tried
        // again by the next call.
        members_ = Read(*c.tree, c.ref);
        tree_ = c.tree;
        version_ = c.tree->version();
        read_ = true;
      }
      return body(c);
    });
  }

  HRESULT Item(LONG index, IXMLDOMNode** item) {
    if (item == nullptr)
      return E_INVALIDARG;
    *item = nullptr;
    return WithMembers([&](const NodeContext& c) {
      // With three members the valid indexes are 0 to 2; both 3 and -1 give S_FALSE and a null
      // item, not an error.
      if (index < 0 || static_cast<std::size_t>(index) >= members_.size())
        return NoItem(item);
      return Wrap(c, RefOf(c.ref, members_[static_cast<std::size_t>(index)]), item);
    });
  }
  HRESULT Length(LONG* length) {
    if (length == nullptr)
      return E_INVALIDARG;
    return WithMembers([&](const NodeContext&) {
      *length = static_cast<LONG>(members_.size());
      return S_OK;
    });
  }
  // The cursor is an index and is kept when the members are read again. Once a list of three has
  // run out next_ is 3, so after a fourth child is appended the next call returns that child
  // instead of S_FALSE.
  HRESULT Next(IXMLDOMNode** item) {
    if (item == nullptr)
      return E_INVALIDARG;
    *item = nullptr;
    return WithMembers([&](const NodeContext& c) {
      if (next_ >= members_.size())
        return NoItem(item);
      return Wrap(c, RefOf(c.ref, members_[next_++]), item);
    });
  }
  // Moves only the cursor, so the list's own lock is enough and the cached members stay.
  HRESULT Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = 0;
    return S_OK;
  }

  ComPtr<IXMLDOMNode> owner_;

 private:
  std::mutex mutex_;
  // Keeps alive the tree that the cached handles point into, even after the owner has moved to
  // another one.
  std::shared_ptr<Tree> tree_;
  std::uint64_t version_ = 0;
  bool read_ = false;
  std::vector<Member> members_;
  std::size_t next_ = 0;
};

class ChildList : public LiveMembers<pugi::xml_node, IXMLDOMNodeList> {
 public:
  using Interfaces = InterfaceMap<Entry<IXMLDOMNodeList>>;

  explicit ChildList(IXMLDOMNode* parent) : LiveMembers(parent) {}

  HRESULT get_item(LONG index, IXMLDOMNode** item) override { return Item(index, item); }
  HRESULT get_length(LONG* length) override { return Length(length); }
  HRESULT nextNode(IXMLDOMNode** item) override { return Next(item); }
  HRESULT reset() override { return Reset(); }

 private:
  std::vector<pugi::xml_node> Read(const Tree& tree, const NodeRef& ref) const override {
    // The node in an attribute's reference is the element that carries it, so without this test
    // the element's children would be listed.
    if (ref.IsAttribute())
      return {};
    return tree.Children(ref.node);
  }
  NodeRef RefOf(const NodeRef&, const pugi::xml_node& child) const override { return {child, {}}; }
};

class AttributeMap : public LiveMembers<pugi::xml_attribute, IXMLDOMNamedNodeMap> {
 public:
  using Interfaces = InterfaceMap<Entry<IXMLDOMNamedNodeMap>>;

  explicit AttributeMap(IXMLDOMNode* element) : LiveMembers(element) {}

  HRESULT getNamedItem(BSTR name, IXMLDOMNode** item) override {
    if (item == nullptr)
      return E_INVALIDARG;
    *item = nullptr;
    return WithContext([&](const NodeContext& c) {
      return GetAttributeNode(c, Utf8(name), IID_IXMLDOMNode, reinterpret_cast<void**>(item));
    });
  }
  // A null `replaced` is passed on as null, which tells SetAttributeNode that the old attribute is
  // not wanted.
  HRESULT setNamedItem(IXMLDOMNode* attribute, IXMLDOMNode** replaced) override {
    if (replaced != nullptr)
      *replaced = nullptr;
    return WithContext([&](const NodeContext& c) {
      return SetAttributeNode(c, attribute, IID_IXMLDOMNode, reinterpret_cast<void**>(replaced));
    });
  }
  HRESULT removeNamedItem(BSTR name, IXMLDOMNode** removed) override {
    if (removed != nullptr)
      *removed = nullptr;
    return WithContext([&](const NodeContext& c) {
      return RemoveAttributeNamed(c, Utf8(name), IID_IXMLDOMNode,
                                  reinterpret_cast<void**>(removed));
    });
  }
  HRESULT get_item(LONG index, IXMLDOMNode** item) override { return Item(index, item); }
  HRESULT get_length(LONG* length) override { return Length(length); }
  HRESULT nextNode(IXMLDOMNode** item) override { return Next(item); }
  HRESULT reset() override { return Reset(); }

 private:
  // Takes no lock and does not refresh the cached members: the functions called work on the
  // element itself.
  template <class Body>
  HRESULT WithContext(Body&& body) {
    return Guard([&] {
      NodeContext c;
      if (!Unwrap(owner_.Get(), &c))
        return E_UNEXPECTED;
      return body(c);
    });
  }
  std::vector<pugi::xml_attribute> Read(const Tree&, const NodeRef& ref) const override {
    std::vector<pugi::xml_attribute> attributes;
    for (pugi::xml_attribute attribute : ref.node.attributes())
      attributes.push_back(attribute);
    return attributes;
  }
  // The element goes along because a pugixml attribute handle cannot lead back to its owner.
  NodeRef RefOf(const NodeRef& owner, const pugi::xml_attribute& attribute) const override {
    return {owner.node, attribute};
  }
};

}  // namespace

HRESULT NewNodeList(std::vector<ComPtr<IXMLDOMNode>> items, IXMLDOMNodeList** out) {
  return ComObject<SnapshotList>::Create(IID_IXMLDOMNodeList, reinterpret_cast<void**>(out),
                                         std::move(items));
}

HRESULT NewChildList(IXMLDOMNode* parent, IXMLDOMNodeList** out) {
  return ComObject<ChildList>::Create(IID_IXMLDOMNodeList, reinterpret_cast<void**>(out), parent);
}

HRESULT NewAttributeMap(IXMLDOMNode* element, IXMLDOMNamedNodeMap** out) {
  return ComObject<AttributeMap>::Create(IID_IXMLDOMNamedNodeMap, reinterpret_cast<void**>(out),
                                         element);
}

HRESULT GetAttributeNode(const NodeContext& c, std::string_view name, REFIID riid, void** out) {
  if (out == nullptr)
    return E_INVALIDARG;
  *out = nullptr;
  Lock lock(c.tree->mutex());
  // A string_view need not end in a null character, which pugixml's lookup by name relies on.
  const std::string key(name);
  pugi::xml_attribute attribute = c.ref.node.attribute(key.c_str());
  if (!attribute)
    return S_FALSE;
  return WrapNode(c.owner, c.tree, {c.ref.node, attribute}, riid, out);
}

HRESULT SetAttributeNode(const NodeContext& c, IUnknown* attribute, REFIID riid, void** replaced) {
  if (replaced != nullptr)
    *replaced = nullptr;
  NodeContext given;
  // Handles of another tree are not covered by this tree's lock, so such an attribute is refused
  // before its reference is used.
  if (!Unwrap(attribute, &given) || given.tree != c.tree)
    return E_INVALIDARG;
  Lock lock(c.tree->mutex());
  Tree& tree = *c.tree;
  if (!given.ref.IsAttribute())
    return E_INVALIDARG;
  // Already on this element: nothing changes and `replaced` stays null.
  if (given.ref.node == c.ref.node)
    return S_OK;
  if (!tree.IsHidden(given.ref.node))
    return E_FAIL;
  // The lookup must come before the attach, while the name is still unique on the element. If the
  // element has a="1" and a detached a="2" is given, same_name is a="1", and Attach reports it
  // through `old`.
  pugi::xml_attribute same_name = c.ref.node.attribute(given.ref.attr.name());
  NodeRef old;
  NodeRef attached = tree.Attach(c.ref.node, given.ref, same_name, &old);
  if (!attached.attr)
    return E_OUTOFMEMORY;
  // `old` stays empty when no attribute had that name, and success then comes with a null
  // `replaced`.
  if (replaced == nullptr || !old.attr)
    return S_OK;
  return WrapNode(c.owner, c.tree, old, riid, replaced);
}

HRESULT RemoveAttributeNamed(const NodeContext& c, std::string_view name, REFIID riid,
                             void** removed) {
  if (removed != nullptr)
    *removed = nullptr;
  Lock lock(c.tree->mutex());
  const std::string key(name);
  pugi::xml_attribute attribute = c.ref.node.attribute(key.c_str());
  if (!attribute)
    return S_FALSE;
  // The result is wrapped from the reference Detach returns, not from the handle looked up above,
  // which no longer describes where the attribute is.
  NodeRef moved = c.tree->Detach({c.ref.node, attribute});
  if (!moved.attr)
    return E_OUTOFMEMORY;
  // The attribute is detached even when the caller does not ask for it back.
  if (removed == nullptr)
    return S_OK;
  return WrapNode(c.owner, c.tree, moved, riid, removed);
}

}  // namespace platform::xml
