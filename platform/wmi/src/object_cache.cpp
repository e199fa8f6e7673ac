#include "object_cache.h"

namespace platform::wmi {
namespace {

// Keys hold the folded namespace first, so that one namespace's entries are found by it.
std::string InstancesKey(const std::string& fns, const std::string& fclass, bool deep) {
  return fns + '\n' + (deep ? "i*" : "i.") + fclass;
}

std::string ClassesKey(const std::string& fns) {
  return fns + "\nc";
}

// What an entry costs beyond its objects: the list node, the key and the index slot.
constexpr std::size_t kEntryOverhead = 256;
// What a class list holds beside its classes: a slot each, and the control block of each class.
constexpr std::size_t kClassSlotBytes = sizeof(std::shared_ptr<const ClassDef>) + 16;

}  // namespace

const ObjectCache::Entry* ObjectCache::Find(const std::string& key) {
  auto it = byKey_.find(key);
  if (it == byKey_.end())
    return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return &*it->second;
}

std::shared_ptr<const SharedInstanceList> ObjectCache::FindInstances(const std::string& fns,
                                                                     const std::string& fclass,
                                                                     bool deep,
                                                                     std::size_t* bytes) {
  const Entry* e = Find(InstancesKey(fns, fclass, deep));
  if (e == nullptr)
    return nullptr;
  if (bytes != nullptr)
    *bytes = e->bytes;
  return e->instances;
}

std::shared_ptr<const SharedClassList> ObjectCache::FindClasses(const std::string& fns) {
  const Entry* e = Find(ClassesKey(fns));
  return e != nullptr ? e->classes : nullptr;
}

void ObjectCache::KeepInstances(const std::string& fns, const std::string& fclass, bool deep,
                                std::shared_ptr<const SharedInstanceList> list,
                                std::size_t bytes) {
  Entry e;
  e.fns = fns;
  e.key = InstancesKey(fns, fclass, deep);
  e.bytes = bytes + kEntryOverhead;
  e.instances = std::move(list);
  Keep(std::move(e));
}

void ObjectCache::KeepClasses(const std::string& fns, std::shared_ptr<const SharedClassList> list,
                              std::size_t bytes) {
  Entry e;
  e.fns = fns;
  e.key = ClassesKey(fns);
  // The classes are the list's own to hold: those the resolved classes share with it are
  // counted in both, so that neither bound depends on the other.
  e.bytes = bytes + list->size() * kClassSlotBytes + kEntryOverhead;
  e.classes = std::move(list);
  Keep(std::move(e));
}

void ObjectCache::Keep(Entry entry) {
  if (auto it = byKey_.find(entry.key); it != byKey_.end())
    Erase(it->second);
  if (entry.bytes > bound_)
    return;
  while (!lru_.empty() && bytes_ + entry.bytes > bound_)
    Erase(std::prev(lru_.end()));
  bytes_ += entry.bytes;
  lru_.push_front(std::move(entry));
  byKey_[lru_.front().key] = lru_.begin();
}

void ObjectCache::Erase(Lru::iterator it) {
  bytes_ -= it->bytes;
  byKey_.erase(it->key);
  lru_.erase(it);
}

void ObjectCache::DropNamespace(const std::string& fns) {
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    if (it->fns == fns)
      Erase(it);
    it = next;
  }
}

void ObjectCache::Clear() {
  lru_.clear();
  byKey_.clear();
  bytes_ = 0;
}

}  // namespace platform::wmi
