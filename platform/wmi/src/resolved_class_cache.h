// Resolved classes (inherited properties, methods and qualifiers merged in) kept between calls,
// by "ns|fname" (folded names). Bounded in bytes, each class measured by what it holds decoded,
// least recently used out first; a class larger than the whole bound is not kept. An entry
// that goes stays valid for whoever holds it. Not thread-safe: the repository calls it under
// its own lock, and empties it whenever a class or namespace changes.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/wmi/model.h"

namespace platform::wmi {

class ResolvedClassCache {
 public:
  explicit ResolvedClassCache(std::size_t boundBytes) : bound_(boundBytes) {}

  // Null when not kept; a class found becomes the most recently used.
  std::shared_ptr<const ClassDef> Find(const std::string& key) {
    auto it = byKey_.find(key);
    if (it == byKey_.end())
      return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->cls;
  }

  void Keep(const std::string& key, std::shared_ptr<const ClassDef> cls) {
    if (auto it = byKey_.find(key); it != byKey_.end())
      Erase(it->second);
    const std::size_t bytes = DecodedBytes(*cls) + key.size() + kEntryOverhead;
    if (bytes > bound_)
      return;
    while (!lru_.empty() && bytes_ + bytes > bound_)
      Erase(std::prev(lru_.end()));
    lru_.push_front({key, std::move(cls), bytes});
    byKey_[key] = lru_.begin();
    bytes_ += bytes;
  }

  void Clear() {
    lru_.clear();
    byKey_.clear();
    bytes_ = 0;
  }

  std::size_t bytes() const { return bytes_; }

 private:
  // What an entry costs beside its class: the list node, the map slot, the shared count.
  static constexpr std::size_t kEntryOverhead = 128;

  struct Entry {
    std::string key;
    std::shared_ptr<const ClassDef> cls;
    std::size_t bytes = 0;
  };
  using Lru = std::list<Entry>;

  void Erase(Lru::iterator it) {
    bytes_ -= it->bytes;
    byKey_.erase(it->key);
    lru_.erase(it);
  }

  std::size_t bound_;
  std::size_t bytes_ = 0;
  Lru lru_;  // most recently used first
  std::unordered_map<std::string, Lru::iterator> byKey_;
};

}  // namespace platform::wmi
