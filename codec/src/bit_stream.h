// Fields packed into bytes least significant bit first: stream bit k is bit (k mod 8) of byte
// k div 8, and a field of n bits is taken from bit 0 upward of its value.
#pragma once

#include <cstdint>
#include <span>

namespace glyphor {

class BitWriter {
 public:
  explicit BitWriter(std::span<std::uint8_t> bytes) : bytes_(bytes) {}

  // Bits that would fall beyond the bytes are dropped.
  void Put(unsigned value, int bits);
  int position() const { return position_; }

 private:
  std::span<std::uint8_t> bytes_;
  int position_ = 0;
};

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Bits beyond the bytes read as 0.
  unsigned Get(int bits);
  int position() const { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  int position_ = 0;
};

bool GetBit(std::span<const std::uint8_t> bytes, int k);
void SetBit(std::span<std::uint8_t> bytes, int k, bool value);

}  // namespace glyphor
