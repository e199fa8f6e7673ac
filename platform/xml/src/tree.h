// The node tree behind one document: the pugixml document, a hidden area for the nodes that
// belong to the document but to no parent (created, removed and cloned ones), and the registry
// of the COM objects that stand for its nodes. One recursive mutex guards all of it.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/error.h"

namespace platform::xml {

// A node of the tree: an attribute (`attr` set, `node` the element or holder that has it) or
// any other node (`node` alone).
struct NodeRef {
  pugi::xml_node node;
  pugi::xml_attribute attr;

  bool IsAttribute() const { return static_cast<bool>(attr); }
  const void* Key() const {
    return attr ? static_cast<const void*>(attr.internal_object())
                : static_cast<const void*>(node.internal_object());
  }
  bool operator==(const NodeRef& other) const { return node == other.node && attr == other.attr; }
};

// The COM object of one node, as the tree sees it.
class NodeObject {
 public:
  virtual IUnknown* Identity() = 0;
  // The node moved to another place in memory (an attribute changing its element).
  virtual void Retarget(const NodeRef& ref) = 0;

 protected:
  ~NodeObject() = default;
};

class Tree {
 public:
  // An empty document.
  Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Parses `text` (UTF-8) with pugixml `options`, in place: the tree keeps the text as the
  // store of its names and values. The detached area is added afterwards. On failure the tree
  // holds what was parsed up to the error.
  pugi::xml_parse_result LoadInPlace(std::string text, unsigned options);
  // Where a name or value that parsing left in place begins in the parsed text; -1 for one
  // that lies elsewhere (set later, or empty).
  std::ptrdiff_t OffsetOf(const char* text) const;

  std::recursive_mutex& mutex() const { return mutex_; }
  pugi::xml_node root() const { return document_; }
  pugi::xml_document& document() { return document_; }

  // Counts every structural change; live lists rebuild when it moved on.
  std::uint64_t version() const { return version_; }
  void Touch() { ++version_; }

  // What holds `ref`: the document node for nodes in the document, else the top of its
  // detached fragment. Two nodes see each other in XPath only when this is the same.
  pugi::xml_node Home(const NodeRef& ref) const;
  bool IsAttached(const NodeRef& ref) const { return Home(ref) == root(); }
  bool HasDetached() const { return static_cast<bool>(detached_.first_child()); }
  // Nodes the tree uses for itself, never shown: the detached area and attribute holders.
  bool IsHidden(pugi::xml_node node) const;

  // Navigation as the document shows it (the detached area and its fragments' tops have no
  // parent and no siblings).
  pugi::xml_node Parent(pugi::xml_node node) const;
  pugi::xml_node FirstChild(pugi::xml_node node) const;
  pugi::xml_node LastChild(pugi::xml_node node) const;
  pugi::xml_node Next(pugi::xml_node node) const;
  pugi::xml_node Previous(pugi::xml_node node) const;
  std::vector<pugi::xml_node> Children(pugi::xml_node node) const;
  pugi::xml_node DocumentElement() const;

  // New nodes, detached. Names and texts must have been checked by the caller. A new node
  // stays until the object made for it goes (or the tree does).
  pugi::xml_node NewNode(pugi::xml_node_type type, std::string_view name, std::string_view value);
  NodeRef NewAttribute(std::string_view name, std::string_view value);
  pugi::xml_node Clone(pugi::xml_node node, bool deep);
  NodeRef CloneAttribute(const NodeRef& attribute);
  // Copies the top-level nodes of `source` (another tree) after this tree's own.
  bool CopyChildren(const Tree& source);

  // Moves `child` (a node of this tree, attached or not) under `parent`, before `before` or at
  // the end when `before` is empty. E_FAIL when the document's rules forbid it (a second
  // document element, text at the top, a node under itself), E_INVALIDARG when `before` is not
  // a child of `parent`.
  HRESULT Insert(pugi::xml_node parent, pugi::xml_node child, pugi::xml_node before);
  // Takes a node (or an attribute) out of its parent into the detached area; the result is
  // where it is now (an attribute moves, and its object follows).
  NodeRef Detach(const NodeRef& ref);
  // Gives a detached attribute to `element`, in the place of `replaced` (an attribute of the
  // element, or empty), which is detached into `replaced_now`. The objects follow both.
  NodeRef Attach(pugi::xml_node element, const NodeRef& attribute, pugi::xml_attribute replaced,
                 NodeRef* replaced_now);

  // The registry of node objects, by NodeRef::Key().
  NodeObject* Find(const void* key) const;
  void Register(const void* key, NodeObject* object);
  // Forgets the object of `ref`; a detached fragment left without objects is freed later.
  void Unregister(const NodeRef& ref);
  // Frees the detached fragments that no object refers to any more.
  void Sweep();

 private:
  bool HasObjects(pugi::xml_node top) const;
  pugi::xml_node NewHolder();

  mutable std::recursive_mutex mutex_;
  std::string buffer_;
  pugi::xml_document document_;
  pugi::xml_node detached_;
  std::unordered_map<const void*, NodeObject*> objects_;
  // Tops of detached fragments that may have lost their last object.
  std::unordered_set<const void*> maybe_unused_;
  std::uint64_t version_ = 0;
};

// Walks a subtree in document order without recursion: the node after `node` below `top`.
pugi::xml_node NextInSubtree(pugi::xml_node node, pugi::xml_node top);

}  // namespace platform::xml
