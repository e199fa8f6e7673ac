// Bit packing of the result code.
#include "bit_stream.h"

namespace glyphor {

// Moves integer fields to and from a byte span one bit at a time, with the writer and reader each
// advancing a position that the next field continues from.
bool GetBit(std::span<const std::uint8_t> bytes, int k) {
  auto byte = static_cast<std::size_t>(k / 8);
  return byte < bytes.size() && ((bytes[byte] >> (k % 8)) & 1u) != 0;
}

void SetBit(std::span<std::uint8_t> bytes, int k, bool value) {
  auto byte = static_cast<std::size_t>(k / 8);
  if (byte >= bytes.size())
    return;
  auto mask = static_cast<std::uint8_t>(1u << (k % 8));
  bytes[byte] = value ? static_cast<std::uint8_t>(bytes[byte] | mask)
                      : static_cast<std::uint8_t>(bytes[byte] & ~mask);
}

// Put(5, 3) at position 6 sets bit 6 of byte 0, clears bit 7 and sets bit 0 of byte 1.
void BitWriter::Put(unsigned value, int bits) {
  for (int b = 0; b < bits; ++b, ++position_) {
    SetBit(bytes_, position_, ((value >> b) & 1u) != 0);
  }
}

unsigned BitReader::Get(int bits) {
  unsigned value = 0;
  for (int b = 0; b < bits; ++b, ++position_) {
    if (GetBit(bytes_, position_))
      value |= 1u << b;
  }
  return value;
}

}  // namespace glyphor
