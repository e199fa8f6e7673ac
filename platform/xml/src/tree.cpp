// The node tree: navigation that hides the detached area, moves between the document and the
// detached area, and the lifetime of detached fragments.
#include "tree.h"

#include <cstring>

namespace platform::xml {
namespace {

// Names no XML name can take, so that no XPath name test matches the tree's own nodes.
constexpr const char* kDetachedName = "#detached";
// In pugixml an attribute exists only on an element, so a parentless one gets an element of this
// name directly under the detached area.
constexpr const char* kHolderName = "#attribute";

// Matches a processing instruction named "xml". The pugixml type node_declaration is not matched
// here, and CanBeChild refuses it.
bool IsDeclaration(pugi::xml_node node) {
  return node.type() == pugi::node_pi && std::strcmp(node.name(), "xml") == 0;
}

bool CanHaveChildren(pugi::xml_node node) {
  return node.type() == pugi::node_document || node.type() == pugi::node_element;
}

bool CanBeChild(pugi::xml_node node) {
  switch (node.type()) {
    case pugi::node_element:
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Goes to the first child, else climbs until an ancestor has a next sibling. With a holding b and
// d, and b holding c, the order from a is b, c, d. From d the climb reaches `top` and ends, so
// siblings of `top` are not visited.
pugi::xml_node NextInSubtree(pugi::xml_node node, pugi::xml_node top) {
  if (pugi::xml_node child = node.first_child())
    return child;
  while (node && node != top) {
    if (pugi::xml_node sibling = node.next_sibling())
      return sibling;
    node = node.parent();
  }
  return {};
}

Tree::Tree() {
  detached_ = document_.append_child(pugi::node_element);
  detached_.set_name(kDetachedName);
}

// The parsed nodes point into buffer_, so it must stay unchanged as long as they live. Loading
// resets the document and with it the detached area the constructor made, hence the new one,
// appended last.
pugi::xml_parse_result Tree::LoadInPlace(std::string text, unsigned options) {
  buffer_ = std::move(text);
  // pugixml ends an in-place fragment at the buffer's last character; a NUL keeps the text's
  // own last character.
  buffer_.push_back('\0');
  pugi::xml_parse_result result =
      document_.load_buffer_inplace(buffer_.data(), buffer_.size(), options, pugi::encoding_utf8);
  detached_ = document_.append_child(pugi::node_element);
  detached_.set_name(kDetachedName);
  Touch();
  return result;
}

// For the text "<a/>" the name of the element starts one past the buffer's beginning, giving 1.
// Strings that pugixml allocated later fall outside the range and give -1.
std::ptrdiff_t Tree::OffsetOf(const char* text) const {
  if (text == nullptr || buffer_.empty())
    return -1;
  const char* begin = buffer_.data();
  const char* end = begin + buffer_.size();
  if (text < begin || text >= end)
    return -1;
  return text - begin;
}

// Climbs until the next parent would be the detached area or there is none. For an attribute the
// climb starts at its element or holder.
pugi::xml_node Tree::Home(const NodeRef& ref) const {
  pugi::xml_node node = ref.node;
  while (pugi::xml_node parent = node.parent()) {
    if (parent == detached_)
      return node;
    node = parent;
  }
  return node;
}

bool Tree::IsHidden(pugi::xml_node node) const {
  if (node == detached_)
    return true;
  return node.parent() == detached_ && node.type() == pugi::node_element &&
         std::strcmp(node.name(), kHolderName) == 0;
}

pugi::xml_node Tree::Parent(pugi::xml_node node) const {
  pugi::xml_node parent = node.parent();
  if (!parent || parent == detached_)
    return {};
  return parent;
}

// The detached area is kept as the document's last child, so meeting it first means the document
// is empty.
pugi::xml_node Tree::FirstChild(pugi::xml_node node) const {
  pugi::xml_node child = node.first_child();
  return child == detached_ ? pugi::xml_node() : child;
}

pugi::xml_node Tree::LastChild(pugi::xml_node node) const {
  pugi::xml_node child = node.last_child();
  return child == detached_ ? child.previous_sibling() : child;
}

// Neighbours in the detached area are unrelated fragments, so a fragment's top reports no sibling.
pugi::xml_node Tree::Next(pugi::xml_node node) const {
  if (node.parent() == detached_)
    return {};
  pugi::xml_node sibling = node.next_sibling();
  return sibling == detached_ ? pugi::xml_node() : sibling;
}

// The detached area needs no check among the results: being last, it precedes no sibling.
pugi::xml_node Tree::Previous(pugi::xml_node node) const {
  if (node.parent() == detached_)
    return {};
  return node.previous_sibling();
}

// The list is a snapshot, so a caller can move nodes while going through it.
std::vector<pugi::xml_node> Tree::Children(pugi::xml_node node) const {
  std::vector<pugi::xml_node> children;
  for (pugi::xml_node child = FirstChild(node); child; child = Next(child)) {
    children.push_back(child);
  }
  return children;
}

pugi::xml_node Tree::DocumentElement() const {
  for (pugi::xml_node child = FirstChild(root()); child; child = Next(child)) {
    if (child.type() == pugi::node_element)
      return child;
  }
  return {};
}

// Sweeping first empties the set of recorded addresses; otherwise a new node given the address of
// a freed one could be taken for unused. The new node is not recorded itself, so it survives until
// Unregister records it.
pugi::xml_node Tree::NewNode(pugi::xml_node_type type, std::string_view name,
                             std::string_view value) {
  Sweep();
  pugi::xml_node node = detached_.append_child(type);
  if (!node)
    return {};
  // The views need not end in a NUL, hence the string copies. A node that could not be completed
  // is removed again.
  if ((!name.empty() && !node.set_name(std::string(name).c_str())) ||
      (!value.empty() && !node.set_value(std::string(value).c_str()))) {
    detached_.remove_child(node);
    return {};
  }
  return node;
}

pugi::xml_node Tree::NewHolder() {
  pugi::xml_node holder = detached_.append_child(pugi::node_element);
  if (!holder)
    return {};
  holder.set_name(kHolderName);
  return holder;
}

NodeRef Tree::NewAttribute(std::string_view name, std::string_view value) {
  Sweep();
  pugi::xml_node holder = NewHolder();
  if (!holder)
    return {};
  pugi::xml_attribute attribute = holder.append_attribute(std::string(name).c_str());
  if (!attribute || !attribute.set_value(std::string(value).c_str())) {
    detached_.remove_child(holder);
    return {};
  }
  return {holder, attribute};
}

// A shallow copy of an element keeps its attributes but not its children; other node types go
// through append_copy either way.
pugi::xml_node Tree::Clone(pugi::xml_node node, bool deep) {
  Sweep();
  pugi::xml_node copy;
  if (deep || node.type() != pugi::node_element) {
    copy = detached_.append_copy(node);
  } else {
    copy = detached_.append_child(pugi::node_element);
    if (copy && copy.set_name(node.name())) {
      for (pugi::xml_attribute attribute : node.attributes())
        copy.append_copy(attribute);
    }
  }
  return copy;
}

NodeRef Tree::CloneAttribute(const NodeRef& attribute) {
  Sweep();
  pugi::xml_node holder = NewHolder();
  if (!holder)
    return {};
  pugi::xml_attribute copy = holder.append_copy(attribute.attr);
  if (!copy) {
    detached_.remove_child(holder);
    return {};
  }
  return {holder, copy};
}

// Copies go in before the detached area, which keeps it last, as FirstChild, LastChild and
// Previous rely on.
bool Tree::CopyChildren(const Tree& source) {
  for (pugi::xml_node child : source.Children(source.root())) {
    if (!document_.insert_copy_before(child, detached_))
      return false;
  }
  Touch();
  return true;
}

HRESULT Tree::Insert(pugi::xml_node parent, pugi::xml_node child, pugi::xml_node before) {
  if (!parent || !child)
    return E_INVALIDARG;
  Sweep();
  if (!CanHaveChildren(parent) || IsHidden(parent) || !CanBeChild(child) || IsHidden(child)) {
    return E_FAIL;
  }
  // Climbing from `parent` also covers the case where `parent` is `child` itself.
  for (pugi::xml_node up = parent; up; up = up.parent()) {
    if (up == child)
      return E_FAIL;
  }
  if (before) {
    // The hidden test matters at the top level, where the detached area really is a child of the
    // root and would pass the parent test.
    if (before.parent() != parent || IsHidden(before))
      return E_INVALIDARG;
    if (before == child)
      return S_OK;
  }
  if (parent == root()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      return E_FAIL;
    pugi::xml_node element = DocumentElement();
    // Comparing with `child` lets the present document element change its place among the
    // top-level nodes.
    if (child.type() == pugi::node_element && element && element != child)
      return E_FAIL;
    pugi::xml_node first = FirstChild(root());
    // The declaration comes first, and only once.
    if (IsDeclaration(child)) {
      if (first && first != child && before != first)
        return E_FAIL;
      // In a document starting with a declaration, a second one is refused here, and a comment
      // placed before the first is refused below.
      if (first && first != child && IsDeclaration(first))
        return E_FAIL;
    } else if (before && before == first && IsDeclaration(first)) {
      return E_FAIL;
    }
  } else if (IsDeclaration(child)) {
    return E_FAIL;
  }
  // Has to be read before the move, which changes what Home answers.
  pugi::xml_node old_home = Home({child, {}});
  pugi::xml_node moved;
  if (before) {
    moved = parent.insert_move_before(child, before);
  } else if (parent == root()) {
    // A plain append would land behind the detached area.
    moved = parent.insert_move_before(child, detached_);
  } else {
    moved = parent.append_move(child);
  }
  if (!moved)
    return E_FAIL;
  // When b leaves the detached fragment a, a may hold no more objects and is recorded for Sweep. A
  // child that was itself the top leaves nothing behind.
  if (old_home != root() && old_home != child)
    maybe_unused_.insert(old_home.internal_object());
  Touch();
  return S_OK;
}

// Nodes are relinked and keep their address, so their registry entries stay valid. An attribute is
// copied into a holder and the original removed, so its object must be registered under the new
// key and told through Retarget.
NodeRef Tree::Detach(const NodeRef& ref) {
  Sweep();
  if (ref.IsAttribute()) {
    if (IsHidden(ref.node))
      return ref;
    pugi::xml_node holder = NewHolder();
    if (!holder)
      return {};
    pugi::xml_attribute copy = holder.append_copy(ref.attr);
    if (!copy) {
      detached_.remove_child(holder);
      return {};
    }
    NodeRef moved{holder, copy};
    auto found = objects_.find(ref.Key());
    NodeObject* object = found == objects_.end() ? nullptr : found->second;
    // The old key is an address that removal frees and a later attribute may reuse, so the entry
    // goes first.
    if (object != nullptr)
      objects_.erase(found);
    pugi::xml_node owner = ref.node;
    owner.remove_attribute(ref.attr);
    if (object != nullptr) {
      objects_[moved.Key()] = object;
      object->Retarget(moved);
    } else {
      maybe_unused_.insert(holder.internal_object());
    }
    Touch();
    return moved;
  }
  if (ref.node.parent() == detached_)
    return ref;
  pugi::xml_node old_home = Home(ref);
  if (!detached_.append_move(ref.node))
    return {};
  if (old_home != root())
    maybe_unused_.insert(old_home.internal_object());
  // Unless an object is registered somewhere in its subtree, the node is freed by the next Sweep.
  maybe_unused_.insert(ref.node.internal_object());
  Touch();
  return ref;
}

NodeRef Tree::Attach(pugi::xml_node element, const NodeRef& attribute, pugi::xml_attribute replaced,
                     NodeRef* replaced_now) {
  Sweep();
  *replaced_now = {};
  // The copy goes in before `replaced` is taken out, so it inherits the position: replacing a in
  // a, b keeps the new attribute ahead of b.
  pugi::xml_attribute placed = replaced ? element.insert_copy_before(attribute.attr, replaced)
                                        : element.append_copy(attribute.attr);
  if (!placed)
    return {};
  if (replaced)
    *replaced_now = Detach({element, replaced});
  NodeRef attached{element, placed};
  auto found = objects_.find(attribute.Key());
  if (found != objects_.end()) {
    NodeObject* object = found->second;
    objects_.erase(found);
    objects_[attached.Key()] = object;
    object->Retarget(attached);
  }
  // The holder served only the attribute that has now been copied out of it.
  if (IsHidden(attribute.node))
    detached_.remove_child(attribute.node);
  Touch();
  return attached;
}

NodeObject* Tree::Find(const void* key) const {
  auto found = objects_.find(key);
  return found == objects_.end() ? nullptr : found->second;
}

// The pointer is not owned, so an object must be unregistered before it is destroyed.
void Tree::Register(const void* key, NodeObject* object) {
  objects_[key] = object;
}

// Only records the fragment, leaving its removal to a later Sweep, unless this was the last object
// of the whole tree.
void Tree::Unregister(const NodeRef& ref) {
  objects_.erase(ref.Key());
  pugi::xml_node home = Home(ref);
  if (home != root())
    maybe_unused_.insert(home.internal_object());
  if (objects_.empty())
    Sweep();
}

// One object anywhere below, even on an attribute, keeps the whole fragment alive, since its
// holder can navigate from there to the rest.
bool Tree::HasObjects(pugi::xml_node top) const {
  for (pugi::xml_node node = top; node; node = NextInSubtree(node, top)) {
    if (objects_.count(node.internal_object()) != 0)
      return true;
    for (pugi::xml_attribute attribute : node.attributes()) {
      if (objects_.count(attribute.internal_object()) != 0)
        return true;
    }
  }
  return false;
}

void Tree::Sweep() {
  if (maybe_unused_.empty())
    return;
  // Only the current tops of the detached area are looked at: a recorded top may since have
  // moved, or been freed with a fragment it joined.
  for (pugi::xml_node top = detached_.first_child(); top;) {
    // Read before the removal, which frees `top`.
    pugi::xml_node next = top.next_sibling();
    if (maybe_unused_.count(top.internal_object()) != 0 && !HasObjects(top)) {
      detached_.remove_child(top);
    }
    top = next;
  }
  maybe_unused_.clear();
}

}  // namespace platform::xml
