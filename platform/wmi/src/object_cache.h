// Decoded repository objects kept between calls: the static instances of a class (deep or
// shallow) and the resolved class list of a namespace, each shared read-only with the calls
// that read it. Bounded in bytes, least recently used out first. Not thread-safe: the
// repository calls it under its own lock, and drops a namespace's entries in every write
// transaction of that namespace, so an entry is never older than the last change.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/wmi/repository.h"

namespace platform::wmi {

class ObjectCache {
 public:
  explicit ObjectCache(std::size_t boundBytes) : bound_(boundBytes) {}

  // Null when not kept. `fns` and `fclass` are folded names; *bytes (when given) gets what the
  // list holds.
  std::shared_ptr<const SharedInstanceList> FindInstances(const std::string& fns,
                                                          const std::string& fclass, bool deep,
                                                          std::size_t* bytes = nullptr);
  std::shared_ptr<const SharedClassList> FindClasses(const std::string& fns);
  // `bytes`: what the list holds decoded (DecodedBytes). A list larger than the bound
  // is not kept.
  void KeepInstances(const std::string& fns, const std::string& fclass, bool deep,
                     std::shared_ptr<const SharedInstanceList> list, std::size_t bytes);
  // `bytes`: what the list's classes hold decoded.
  void KeepClasses(const std::string& fns, std::shared_ptr<const SharedClassList> list,
                   std::size_t bytes);

  void DropNamespace(const std::string& fns);
  void Clear();

  std::size_t bytes() const { return bytes_; }
  std::size_t bound() const { return bound_; }

 private:
  struct Entry {
    std::string fns;
    std::string key;
    std::shared_ptr<const SharedInstanceList> instances;
    std::shared_ptr<const SharedClassList> classes;
    std::size_t bytes = 0;
  };
  using Lru = std::list<Entry>;

  const Entry* Find(const std::string& key);
  void Keep(Entry entry);
  void Erase(Lru::iterator it);

  std::size_t bound_;
  std::size_t bytes_ = 0;
  Lru lru_;  // most recently used first
  std::unordered_map<std::string, Lru::iterator> byKey_;
};

}  // namespace platform::wmi
