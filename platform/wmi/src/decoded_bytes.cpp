// How much memory a decoded class or instance takes: the measure of the caches and the memory
// bounds. It follows the library's layout (a string keeps up to 15 bytes in itself, a heap
// block costs its size rounded to 16 and 16 more), so that what wmid counts is what it holds.
#include <string>
#include <vector>

#include "platform/wmi/model.h"

namespace platform::wmi {
// Named, not anonymous: the library builds as one unit with its neighbours.
namespace decoded_measure {

constexpr std::size_t kBlockOverhead = 16;
constexpr std::size_t kShortString = 15;

std::size_t Block(std::size_t bytes) {
  return bytes == 0 ? 0 : ((bytes + 15) & ~std::size_t{15}) + kBlockOverhead;
}

std::size_t HeapOf(const std::string& s) {
  return s.capacity() > kShortString ? Block(s.capacity() + 1) : 0;
}

template <class T>
std::size_t ListBlock(const std::vector<T>& list) {
  return Block(list.capacity() * sizeof(T));
}

std::size_t HeapOf(const Value& v);

std::size_t HeapOf(const Value::Object& o) {
  // An embedded object is counted with whoever holds it: it is shared rarely, and counting it
  // twice only bounds sooner.
  if (o.instance)
    return Block(sizeof(Instance) + 16) + DecodedBytes(*o.instance) - sizeof(Instance);
  if (o.classDef)
    return Block(sizeof(ClassDef) + 16) + DecodedBytes(*o.classDef) - sizeof(ClassDef);
  return 0;
}

std::size_t HeapOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return HeapOf(v.AsString());
    case Value::Kind::kObject:
      return HeapOf(v.AsObject());
    case Value::Kind::kArray: {
      std::size_t n = ListBlock(v.AsArray());
      for (const Value& e : v.AsArray())
        n += HeapOf(e);
      return n;
    }
    default:
      return 0;
  }
}

std::size_t HeapOf(const QualifierList& q) {
  std::size_t n = ListBlock(q.items());
  for (const Qualifier& each : q.items())
    n += HeapOf(each.name) + HeapOf(each.value);
  return n;
}

std::size_t HeapOf(const PropertyDef& p) {
  return HeapOf(p.name) + HeapOf(p.refClass) + HeapOf(p.defaultValue) + HeapOf(p.qualifiers) +
         HeapOf(p.origin);
}

std::size_t HeapOf(const std::vector<PropertyDef>& list) {
  std::size_t n = ListBlock(list);
  for (const PropertyDef& p : list)
    n += HeapOf(p);
  return n;
}

}  // namespace decoded_measure

using decoded_measure::Block;
using decoded_measure::HeapOf;
using decoded_measure::ListBlock;

std::size_t DecodedBytes(const ClassDef& cls) {
  std::size_t n = sizeof(ClassDef) + HeapOf(cls.name) + HeapOf(cls.superclass) +
                  HeapOf(cls.qualifiers) + HeapOf(cls.properties) + ListBlock(cls.methods) +
                  ListBlock(cls.derivation) + HeapOf(cls.keyClass);
  for (const MethodDef& m : cls.methods) {
    n += HeapOf(m.name) + HeapOf(m.inParams) + HeapOf(m.outParams) + HeapOf(m.qualifiers) +
         HeapOf(m.origin);
  }
  for (const std::string& name : cls.derivation)
    n += HeapOf(name);
  return n;
}

std::size_t DecodedBytes(const Instance& instance) {
  std::size_t n = sizeof(Instance) + HeapOf(instance.className) + ListBlock(instance.values) +
                  HeapOf(instance.qualifiers);
  for (const PropertyValue& v : instance.values)
    n += HeapOf(v.name) + HeapOf(v.value);
  return n;
}

}  // namespace platform::wmi
