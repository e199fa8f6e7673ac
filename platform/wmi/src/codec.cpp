// The binary form of the object model.
#include "platform/wmi/codec.h"

#include <cstring>
#include <memory>

namespace platform::wmi {
namespace {

// Turns values, qualifiers, properties, methods, classes and instances into a flat run of bytes
// and back. Strings and lists carry a 32-bit count in front, and a value starts with a tag byte
// that tells what follows. Writer appends to bytes_ while Reader walks data_ with pos_; no field
// is labelled, so both sides must handle the same fields in the same order. Reader checks lengths
// and counts against the bytes left before using them, and a failed step makes its callers return
// false. The limit here bounds how deep embedded objects and arrays may nest while reading.
constexpr int kMaxDepth = 32;

// The fewest bytes each kind of item takes on the wire.
constexpr std::size_t kMinValue = 1;                         // tag
// A string costs at least the 4 bytes of its length, so a qualifier takes 4 + 1 + 4 = 9 bytes, a
// property 21, a method 24 and a property value 5. Fits divides by these: one set larger than the
// smallest item Writer can produce would refuse good data.
constexpr std::size_t kMinQualifier = 4 + kMinValue + 4;     // name, value, flavor
constexpr std::size_t kMinProperty = 4 + 4 + 4 + 1 + 4 + 4;  // name .. origin
constexpr std::size_t kMinMethod = 4 + 4 + 4 + 4 + 4 + 4;    // name .. origin
constexpr std::size_t kMinPropertyValue = 4 + kMinValue;     // name, value

// These numbers are written out, so data already stored stays readable only while each keeps its
// meaning. A boolean has no payload, its value being the tag itself.
enum Tag : std::uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kSigned = 3,
  kUnsigned = 4,
  kReal = 5,
  kString = 6,
  kInstance = 7,
  kClass = 8,
  kArray = 9,
};

}  // namespace

// Little-endian, appended at once: one growth check per number rather than one per byte.
void Writer::U32(std::uint32_t v) {
  // Shifting fixes the byte order whatever the machine's own is: 0x01020304 goes out as 04 03 02
  // 01.
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 24)};
  bytes_.insert(bytes_.end(), b, b + 4);
}

void Writer::U64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i)
    b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  bytes_.insert(bytes_.end(), b, b + 8);
}

void Writer::F64(double v) {
  // The bit pattern is copied, not the number converted, so negative zero and NaN keep their bits;
  // U64 then settles the byte order.
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  U64(bits);
}

void Writer::Str(std::string_view v) {
  // The length counts bytes and no terminator follows, so a string may contain zero bytes. An
  // empty one is just four zero bytes.
  U32(static_cast<std::uint32_t>(v.size()));
  bytes_.insert(bytes_.end(), v.begin(), v.end());
}

void Writer::Val(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      U8(kNull);
      break;
    case Value::Kind::kBoolean:
      U8(v.AsBoolean() ? kTrue : kFalse);
      break;
    case Value::Kind::kSigned:
      U8(kSigned);
      I64(v.AsSigned());
      break;
    case Value::Kind::kUnsigned:
      U8(kUnsigned);
      U64(v.AsUnsigned());
      break;
    case Value::Kind::kReal:
      U8(kReal);
      F64(v.AsReal());
      break;
    case Value::Kind::kString:
      U8(kString);
      Str(v.AsString());
      break;
    case Value::Kind::kObject:
      if (v.AsObject().instance) {
        U8(kInstance);
        Inst(*v.AsObject().instance);
      } else if (v.AsObject().classDef) {
        U8(kClass);
        Class(*v.AsObject().classDef);
      } else {
        // An object value that holds neither an instance nor a class goes out as null, and so
        // reads back as a null value rather than an object.
        U8(kNull);
      }
      break;
    case Value::Kind::kArray:
      U8(kArray);
      U32(static_cast<std::uint32_t>(v.AsArray().size()));
      // Elements carry their own tags, so an array may mix kinds and nest. Three booleans take 1 +
      // 4 + 3 = 8 bytes.
      for (const Value& e : v.AsArray())
        Val(e);
      break;
  }
}

void Writer::Quals(const QualifierList& q) {
  U32(static_cast<std::uint32_t>(q.items().size()));
  for (const Qualifier& item : q.items()) {
    Str(item.name);
    Val(item.value);
    I32(item.flavor);
  }
}

// Reader::Prop takes these six fields in the same order; a field added here has to be added there
// and to kMinProperty.
void Writer::Prop(const PropertyDef& p) {
  Str(p.name);
  I32(p.type);
  Str(p.refClass);
  Val(p.defaultValue);
  Quals(p.qualifiers);
  Str(p.origin);
}

void Writer::Method(const MethodDef& m) {
  Str(m.name);
  I32(m.returnType);
  U32(static_cast<std::uint32_t>(m.inParams.size()));
  for (const PropertyDef& p : m.inParams)
    Prop(p);
  U32(static_cast<std::uint32_t>(m.outParams.size()));
  for (const PropertyDef& p : m.outParams)
    Prop(p);
  Quals(m.qualifiers);
  Str(m.origin);
}

// The derivation and keyClass of a ClassDef are not written, so a class read back does not get
// them from these bytes.
void Writer::Class(const ClassDef& c) {
  Str(c.name);
  Str(c.superclass);
  Quals(c.qualifiers);
  U32(static_cast<std::uint32_t>(c.properties.size()));
  for (const PropertyDef& p : c.properties)
    Prop(p);
  U32(static_cast<std::uint32_t>(c.methods.size()));
  for (const MethodDef& m : c.methods)
    Method(m);
}

void Writer::Inst(const Instance& i) {
  Str(i.className);
  U32(static_cast<std::uint32_t>(i.values.size()));
  for (const PropertyValue& v : i.values) {
    Str(v.name);
    Val(v.value);
  }
  Quals(i.qualifiers);
}

bool Reader::Need(std::size_t n) {
  // The reads below move pos_ only after this check, so it stays within the data and the
  // subtraction cannot wrap. With ok_ false, even a request for 0 bytes fails.
  if (!ok_ || data_.size() - pos_ < n)
    return Fail();
  return true;
}

bool Reader::Fits(std::uint32_t count, std::size_t each) {
  // Dividing avoids the overflow that count * each could have. With 40 bytes left and 21 per
  // property, a count of 1 passes and 2 fails. Passing means only that the items could fit; each
  // still checks its own bytes.
  if (!ok_ || count > (data_.size() - pos_) / each)
    return Fail();
  return true;
}

bool Reader::U8(std::uint8_t* v) {
  if (!Need(1))
    return false;
  *v = data_[pos_++];
  return true;
}

bool Reader::U32(std::uint32_t* v) {
  if (!Need(4))
    return false;
  std::uint32_t out = 0;
  for (int i = 0; i < 4; ++i)
    out |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 4;
  *v = out;
  return true;
}

bool Reader::U64(std::uint64_t* v) {
  if (!Need(8))
    return false;
  // Each byte is widened to 64 bits before its shift, since shifting an int by 32 or more is
  // undefined.
  std::uint64_t out = 0;
  for (int i = 0; i < 8; ++i)
    out |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 8;
  *v = out;
  return true;
}

bool Reader::I32(std::int32_t* v) {
  std::uint32_t u;
  if (!U32(&u))
    return false;
  *v = static_cast<std::int32_t>(u);
  return true;
}

bool Reader::I64(std::int64_t* v) {
  std::uint64_t u;
  if (!U64(&u))
    return false;
  *v = static_cast<std::int64_t>(u);
  return true;
}

bool Reader::F64(double* v) {
  std::uint64_t bits;
  if (!U64(&bits))
    return false;
  std::memcpy(v, &bits, sizeof bits);
  return true;
}

bool Reader::Str(std::string* v) {
  std::uint32_t n;
  if (!U32(&n) || !Need(n))
    return false;
  v->assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
  pos_ += n;
  return true;
}

// Assigns *v only once the payload is complete, so a failed read leaves the old value there.
// Embedded objects and arrays lead back here, which is why they are counted in depth_.
bool Reader::Val(Value* v) {
  std::uint8_t tag;
  if (!U8(&tag))
    return false;
  switch (tag) {
    case kNull:
      *v = Value();
      return true;
    case kFalse:
      *v = Value::Boolean(false);
      return true;
    case kTrue:
      *v = Value::Boolean(true);
      return true;
    case kSigned: {
      std::int64_t x;
      if (!I64(&x))
        return false;
      *v = Value::Signed(x);
      return true;
    }
    case kUnsigned: {
      std::uint64_t x;
      if (!U64(&x))
        return false;
      *v = Value::Unsigned(x);
      return true;
    }
    case kReal: {
      double x;
      if (!F64(&x))
        return false;
      *v = Value::Real(x);
      return true;
    }
    case kString: {
      std::string s;
      if (!Str(&s))
        return false;
      *v = Value::String(std::move(s));
      return true;
    }
    case kInstance: {
      // Nesting costs stack, so data must not choose its own depth: counting from zero, level 32
      // is read and level 33 fails. The level is given back below before the result is tested.
      if (++depth_ > kMaxDepth)
        return Fail();
      auto inst = std::make_shared<Instance>();
      bool good = Inst(inst.get());
      --depth_;
      if (!good)
        return false;
      *v = Value::EmbeddedInstance(std::move(inst));
      return true;
    }
    case kClass: {
      if (++depth_ > kMaxDepth)
        return Fail();
      auto cls = std::make_shared<ClassDef>();
      bool good = Class(cls.get());
      --depth_;
      if (!good)
        return false;
      *v = Value::EmbeddedClass(std::move(cls));
      return true;
    }
    case kArray: {
      std::uint32_t n;
      // An element takes at least its tag byte, so n cannot exceed the bytes left. Without this,
      // five bytes of input could make the reserve below ask for billions of elements.
      if (!U32(&n) || !Fits(n, kMinValue))
        return false;
      if (++depth_ > kMaxDepth)
        return Fail();
      Value::Array items;
      items.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        Value e;
        if (!Val(&e))
          return false;
        items.push_back(std::move(e));
      }
      --depth_;
      *v = Value::MakeArray(std::move(items));
      return true;
    }
    default:
      // The payload length of an unknown tag is unknown too, so there is no way to skip it and go
      // on.
      return Fail();
  }
}

bool Reader::Quals(QualifierList* q) {
  std::uint32_t n;
  if (!U32(&n) || !Fits(n, kMinQualifier))
    return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    Qualifier item;
    if (!Str(&item.name) || !Val(&item.value) || !I32(&item.flavor))
      return false;
    q->Set(std::move(item));
  }
  return true;
}

bool Reader::Prop(PropertyDef* p) {
  // The chain fixes the order of the reads and stops at the first failure, leaving the later
  // fields as they were.
  return Str(&p->name) && I32(&p->type) && Str(&p->refClass) && Val(&p->defaultValue) &&
         Quals(&p->qualifiers) && Str(&p->origin);
}

bool Reader::Method(MethodDef* m) {
  if (!Str(&m->name) || !I32(&m->returnType))
    return false;
  // Input parameters come first, as Writer::Method puts them. The items are created by resize and
  // filled in place, so a failure leaves some of them unfilled and the result must not be used.
  for (auto* list : {&m->inParams, &m->outParams}) {
    std::uint32_t n;
    if (!U32(&n) || !Fits(n, kMinProperty))
      return false;
    list->resize(n);
    for (PropertyDef& p : *list) {
      if (!Prop(&p))
        return false;
    }
  }
  return Quals(&m->qualifiers) && Str(&m->origin);
}

// Fills *c piece by piece, so after false it may be a partial class. Val drops such an object
// instead of handing it on.
bool Reader::Class(ClassDef* c) {
  if (!Str(&c->name) || !Str(&c->superclass) || !Quals(&c->qualifiers))
    return false;
  std::uint32_t n;
  if (!U32(&n) || !Fits(n, kMinProperty))
    return false;
  c->properties.resize(n);
  for (PropertyDef& p : c->properties) {
    if (!Prop(&p))
      return false;
  }
  if (!U32(&n) || !Fits(n, kMinMethod))
    return false;
  c->methods.resize(n);
  for (MethodDef& m : c->methods) {
    if (!Method(&m))
      return false;
  }
  return true;
}

bool Reader::Inst(Instance* i) {
  if (!Str(&i->className))
    return false;
  std::uint32_t n;
  // At 5 bytes or more per value, 12 bytes left allow a count of 2 at most.
  if (!U32(&n) || !Fits(n, kMinPropertyValue))
    return false;
  i->values.resize(n);
  for (PropertyValue& v : i->values) {
    if (!Str(&v.name) || !Val(&v.value))
      return false;
  }
  return Quals(&i->qualifiers);
}

}  // namespace platform::wmi
