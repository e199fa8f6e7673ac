// Classes as the repository gives them: a declaration merged over its resolved superclass, the
// system classes every namespace has, the order in which a namespace's declarations compile,
// and one walk over a namespace's classes that resolves each of them once, in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/types.h"
#include "platform/wmi/model.h"

namespace platform::wmi::resolution {

// Merges a declaration over its resolved superclass (null for a root class).
std::shared_ptr<const ClassDef> Resolve(const ClassDef* base, const ClassDef& declared);

struct SystemTable {
  std::vector<std::shared_ptr<const ClassDef>> resolved;
  std::map<std::string, std::shared_ptr<const ClassDef>, NameLess> byName;
};
const SystemTable& Systems();

// What a class needs stored before it, for a compile of its declaration: its superclass, and
// the classes that the references it inherits name (an override may narrow one to a subclass
// that has to exist). Folded names; the classes need not be among those being ordered.
struct CompileNeeds {
  std::string superclass;
  std::vector<std::string> referenced;
};

// The classes in an order a compile of their declarations can take: each after its superclass,
// and after the classes its inherited references name where that leaves an order at all (a
// ring of such references is broken at the first class by name whose superclass came). Apart
// from that the system classes come first, then the others, each by name.
std::vector<std::string> CompileOrder(
    const std::vector<std::string>& names,
    const std::function<CompileNeeds(const std::string&)>& needsOf);

// One declaration as the repository stores it.
struct StoredClass {
  std::string name;                // as declared
  std::string fname;               // folded
  std::string fsuper;              // folded superclass, "" for a root class
  std::vector<std::uint8_t> data;  // the codec's form
};

// The classes of one namespace that an enumeration gives, from one read of its declarations:
// every class (the system classes too, when asked), or the subclasses of one class, deep or
// only the direct ones; in CompileOrder. Run resolves them in that order without the
// repository: each from its superclass's resolution, which is held only while a subclass of it
// is still to come, so a large namespace is resolved once and never held whole.
class ClassWalk {
 public:
  // `fsuper` the folded superclass named ("" for none). A class named like a system class is
  // the system class.
  ClassWalk(std::vector<StoredClass> stored, const std::string& fsuper, bool deep, bool withSystem);

  // The classes, in their order, as declared.
  std::vector<std::string> Names() const;
  // Folded names of the stored classes outside the walk that classes of it derive from: the
  // caller resolves them (Run's `outside`).
  std::vector<std::string> OutsideBases() const;
  // The stored bytes the walk holds.
  std::size_t StoredBytes() const;

  // Passes each class, resolved, to `each`; false from it ends the walk (false). A class whose
  // superclass did not resolve, or deeper than `maxDepth`, is left out with its subclasses.
  bool Run(const std::unordered_map<std::string, std::shared_ptr<const ClassDef>>& outside,
           std::size_t maxDepth,
           const std::function<bool(const std::shared_ptr<const ClassDef>&)>& each);

 private:
  struct Entry {
    const StoredClass* stored = nullptr;  // null for a system class
    std::shared_ptr<const ClassDef> system;
    std::size_t subclasses = 0;  // of the walk, still to come
  };
  // The folded name of a class's superclass: its own entry, a system class or a stored one.
  const std::string& SuperOf(const Entry& e) const;

  std::vector<StoredClass> stored_;
  std::unordered_map<std::string, Entry> entries_;  // by folded name
  std::vector<std::string> order_;                  // folded names
};

}  // namespace platform::wmi::resolution
