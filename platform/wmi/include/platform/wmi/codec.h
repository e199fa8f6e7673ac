// A compact binary form of the object model, used for the repository's stored objects and the
// frames between clients and wmid. Little-endian, length-prefixed; a reader checks every length
// against what is left, so malformed input ends in an error rather than a fault.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wmi/model.h"

namespace platform::wmi {

class Writer {
 public:
  void U8(std::uint8_t v) { bytes_.push_back(v); }
  void U32(std::uint32_t v);
  void U64(std::uint64_t v);
  void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
  void I64(std::int64_t v) { U64(static_cast<std::uint64_t>(v)); }
  void F64(double v);
  void Str(std::string_view v);
  void Val(const Value& v);
  void Quals(const QualifierList& q);
  void Prop(const PropertyDef& p);
  void Method(const MethodDef& m);
  void Class(const ClassDef& c);
  void Inst(const Instance& i);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  // Each returns false (and stays false) once the input runs short or is malformed.
  bool U8(std::uint8_t* v);
  bool U32(std::uint32_t* v);
  bool U64(std::uint64_t* v);
  bool I32(std::int32_t* v);
  bool I64(std::int64_t* v);
  bool F64(double* v);
  bool Str(std::string* v);
  bool Val(Value* v);
  bool Quals(QualifierList* q);
  bool Prop(PropertyDef* p);
  bool Method(MethodDef* m);
  bool Class(ClassDef* c);
  bool Inst(Instance* i);

  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && pos_ == data_.size(); }
  // A decoded count of items of at least `each` bytes must fit in the bytes left; checked
  // before anything is sized from it.
  bool Fits(std::uint32_t count, std::size_t each);

 private:
  bool Need(std::size_t n);
  bool Fail() { return ok_ = false; }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  int depth_ = 0;  // nesting of embedded objects and arrays
};

}  // namespace platform::wmi
