// The objects of element, attribute, text, CDATA, comment and processing instruction nodes, and
// the registry look-up that gives each node one object.
#include <string>
#include <type_traits>

#include "document.h"
#include "lists.h"
#include "objects.h"
#include "values.h"
#include "xml_text.h"

namespace platform::xml {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Gives each node of a tree the COM object that clients hold, and maps the DOM calls special to a
// kind of node onto pugixml. WrapNode is the way in: it answers with the document, with the object
// already registered for the node, or with a new one from MakeObject, so a node keeps one identity
// while its object lives. The classes add no state of their own; their methods fetch a NodeContext
// and work on the tree, under its mutex where they touch nodes directly.
class Element : public NodeObjectBase<IXMLDOMElement> {
 public:
  using NodeObjectBase::NodeObjectBase;

  bool Query(REFIID riid, void** out) { return QueryNode(riid, out); }

  HRESULT get_tagName(BSTR* name) override { return get_nodeName(name); }

  HRESULT getAttribute(BSTR name, VARIANT* value) override {
    if (value == nullptr)
      return E_INVALIDARG;
    // The value becomes VT_NULL before the look-up, so a missing attribute gives VT_NULL with
    // S_FALSE, while an attribute that is present but empty goes through ReturnVariantText.
    VariantInit(value);
    value->vt = VT_NULL;
    return Guard([&] {
      NodeContext c = Context();
      const std::string key = Utf8(name);
      Lock lock(c.tree->mutex());
      pugi::xml_attribute attribute = c.ref.node.attribute(key.c_str());
      if (!attribute)
        return S_FALSE;
      return ReturnVariantText(attribute.value(), value);
    });
  }

  HRESULT setAttribute(BSTR name, VARIANT value) override {
    return Guard([&] {
      const std::string key = Utf8(name);
      std::string text;
      // Name and text are checked before the tree is locked or changed, so a refused call leaves
      // the element as it was.
      HRESULT hr = CheckName(key);
      if (SUCCEEDED(hr))
        hr = VariantText(value, &text);
      if (SUCCEEDED(hr))
        hr = CheckText(text);
      if (FAILED(hr))
        return hr;
      NodeContext c = Context();
      Lock lock(c.tree->mutex());
      pugi::xml_attribute attribute = c.ref.node.attribute(key.c_str());
      if (!attribute) {
        attribute = c.ref.node.append_attribute(key.c_str());
        c.tree->Touch();
      }
      // pugixml gives an empty handle when it cannot add an attribute and false when it cannot
      // store a value; both mean memory ran out.
      if (!attribute || !attribute.set_value(text.c_str()))
        return E_OUTOFMEMORY;
      return S_OK;
    });
  }

  HRESULT removeAttribute(BSTR name) override {
    return Guard([&] {
      HRESULT hr = RemoveAttributeNamed(Context(), Utf8(name), IID_IXMLDOMAttribute, nullptr);
      return hr == S_FALSE ? S_OK : hr;
    });
  }

  HRESULT getAttributeNode(BSTR name, IXMLDOMAttribute** attribute) override {
    return Guard([&] {
      return GetAttributeNode(Context(), Utf8(name), IID_IXMLDOMAttribute,
                              reinterpret_cast<void**>(attribute));
    });
  }

  HRESULT setAttributeNode(IXMLDOMAttribute* attribute, IXMLDOMAttribute** replaced) override {
    return Guard([&] {
      return SetAttributeNode(Context(), attribute, IID_IXMLDOMAttribute,
                              reinterpret_cast<void**>(replaced));
    });
  }

  HRESULT removeAttributeNode(IXMLDOMAttribute* attribute, IXMLDOMAttribute** removed) override {
    if (removed != nullptr)
      *removed = nullptr;
    return Guard([&] {
      NodeContext c = Context();
      NodeContext given;
      // Unwrap refuses null and foreign objects; comparing trees refuses an attribute of another
      // document.
      if (!Unwrap(attribute, &given) || given.tree != c.tree)
        return E_INVALIDARG;
      Lock lock(c.tree->mutex());
      if (!given.ref.IsAttribute() || given.ref.node != c.ref.node)
        return E_INVALIDARG;
      // Detaching moves the attribute, so the object handed back must be looked up through the new
      // reference, not through `given.ref`.
      NodeRef moved = c.tree->Detach(given.ref);
      if (!moved.attr)
        return E_OUTOFMEMORY;
      return removed == nullptr ? S_OK : Wrap(c, moved, removed);
    });
  }

  HRESULT getElementsByTagName(BSTR name, IXMLDOMNodeList** list) override {
    if (list == nullptr)
      return E_INVALIDARG;
    *list = nullptr;
    return Guard([&] {
      NodeContext c = Context();
      const std::string tag = Utf8(name);
      // Declared outside the locked block, so an early return on a failed Wrap unlocks the tree
      // first and then releases the objects gathered so far.
      std::vector<platform::com::ComPtr<IXMLDOMNode>> items;
      {
        Lock lock(c.tree->mutex());
        for (const NodeRef& ref : ElementsByTagName(*c.tree, c.ref.node, tag)) {
          platform::com::ComPtr<IXMLDOMNode> node;
          HRESULT hr = Wrap(c, ref, &node);
          if (FAILED(hr))
            return hr;
          items.push_back(std::move(node));
        }
      }
      return NewNodeList(std::move(items), list);
    });
  }
};

class Attribute : public NodeObjectBase<IXMLDOMAttribute> {
 public:
  using NodeObjectBase::NodeObjectBase;

  bool Query(REFIID riid, void** out) { return QueryNode(riid, out); }

  HRESULT get_name(BSTR* name) override { return get_nodeName(name); }
  HRESULT get_value(VARIANT* value) override { return get_nodeValue(value); }
  HRESULT put_value(VARIANT value) override { return put_nodeValue(value); }
};

// Texts, CDATA sections and comments: `Interface` is the most derived of their interfaces.
template <class Interface>
class CharacterData : public NodeObjectBase<Interface> {
 public:
  using NodeObjectBase<Interface>::NodeObjectBase;

  bool Query(REFIID riid, void** out) {
    if (this->QueryNode(riid, out))
      return true;
    // QueryNode has covered IUnknown, IXMLDOMNode and Interface itself. The interfaces between
    // them need a cast to the right base before the pointer becomes a void pointer.
    if (IsEqualGUID(riid, IID_IXMLDOMCharacterData)) {
      *out = static_cast<IXMLDOMCharacterData*>(static_cast<Interface*>(this));
      return true;
    }
    // The cast below compiles only for interfaces derived from IXMLDOMText. For IXMLDOMText itself
    // QueryNode has already answered, so the branch serves CDATA sections, which are texts as
    // well.
    if constexpr (std::is_base_of_v<IXMLDOMText, Interface>) {
      if (IsEqualGUID(riid, IID_IXMLDOMText)) {
        *out = static_cast<IXMLDOMText*>(static_cast<Interface*>(this));
        return true;
      }
    }
    return false;
  }

  HRESULT get_data(BSTR* data) override { return this->get_text(data); }
  HRESULT put_data(BSTR data) override { return this->put_text(data); }
  HRESULT get_length(LONG* length) override {
    if (length == nullptr)
      return E_INVALIDARG;
    return Guard([&] {
      NodeContext c = this->Context();
      Lock lock(c.tree->mutex());
      std::string_view value = c.ref.node.value();
      LONG characters = 0;
      for (char ch : value) {
        // The value is UTF-8, where the bytes 0x80 to 0xBF only continue a character. Counting the
        // others counts characters: 'é' is C3 A9, only C3 counts, and the length is 1.
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80)
          ++characters;
      }
      *length = characters;
      return S_OK;
    });
  }
};

class ProcessingInstruction : public NodeObjectBase<IXMLDOMProcessingInstruction> {
 public:
  using NodeObjectBase::NodeObjectBase;

  bool Query(REFIID riid, void** out) { return QueryNode(riid, out); }

  HRESULT get_target(BSTR* target) override { return get_nodeName(target); }
  HRESULT get_data(BSTR* data) override { return get_text(data); }
  HRESULT put_data(BSTR data) override { return put_text(data); }
};

template <class T>
HRESULT MakeObject(Document* owner, const std::shared_ptr<Tree>& tree, const NodeRef& ref,
                   REFIID riid, void** out) {
  // The count starts at 0. AddRef makes it 1, a successful QueryInterface 2, and Release leaves 1
  // for the caller. If QueryInterface fails, Release takes it to 0, which unregisters and deletes
  // the object. The caller must hold the tree's lock, or a second object could be registered for
  // the same node.
  auto* object = new NodeObjectOf<T>(owner, tree, ref);
  tree->Register(ref.Key(), object);
  // The first reference makes the object findable and releasable like any other.
  object->AddRef();
  HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

}  // namespace

HRESULT WrapNode(Document* owner, const std::shared_ptr<Tree>& tree, const NodeRef& ref,
                 REFIID riid, void** out) {
  if (out == nullptr)
    return E_INVALIDARG;
  *out = nullptr;
  if (!ref.node)
    return S_FALSE;
  if (!ref.IsAttribute() && ref.node == tree->root()) {
    // A tree the document has since replaced by a new load has no document node to show.
    if (owner == nullptr || owner->CurrentTree() != tree)
      return S_FALSE;
    return owner->QueryInterface(riid, out);
  }
  // Under the tree's lock an object found here cannot be dying, since Release drops the last
  // reference and unregisters under the same lock.
  if (NodeObject* found = tree->Find(ref.Key())) {
    return found->Identity()->QueryInterface(riid, out);
  }
  // An attribute reference carries its element in `node`, so it must be settled here; the switch
  // would take it for an element.
  if (ref.IsAttribute())
    return MakeObject<Attribute>(owner, tree, ref, riid, out);
  switch (ref.node.type()) {
    case pugi::node_element:
      return MakeObject<Element>(owner, tree, ref, riid, out);
    case pugi::node_pcdata:
      return MakeObject<CharacterData<IXMLDOMText>>(owner, tree, ref, riid, out);
    case pugi::node_cdata:
      return MakeObject<CharacterData<IXMLDOMCDATASection>>(owner, tree, ref, riid, out);
    case pugi::node_comment:
      return MakeObject<CharacterData<IXMLDOMComment>>(owner, tree, ref, riid, out);
    case pugi::node_pi:
      return MakeObject<ProcessingInstruction>(owner, tree, ref, riid, out);
    default:
      return E_UNEXPECTED;
  }
}

}  // namespace platform::xml
