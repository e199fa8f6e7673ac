// The fixed tables of the subtests: periods and patterns of the write/read pattern subtest, the
// feedback registers of the random address walk, the lane pattern of the front-side-bus stress
// and the built-in 128 KB stress pattern.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/types.h"

namespace dravik {

inline constexpr std::array<DWORD, 23> kPeriods = {
    8,   4096,   16,   8192,   32,   16384,   64,      32768,   128,     65536,    256,     131072,
    512, 262144, 1024, 524288, 2048, 1048576, 2097152, 4194304, 8388608, 16777216, 33554432};

inline constexpr std::array<DWORD, 23> kPatterns = {
    0x00000000, 0x55555555, 0x33333333, 0x0F0F0F0F, 0x00FF00FF, 0x0000FFFF, 0x92492492, 0x49249249,
    0x24924924, 0xC6318C63, 0x6318C631, 0x318C6318, 0x18C6318C, 0x8C6318C6, 0xE38E38E3, 0x38E38E38,
    0x11111111, 0x22222222, 0x44444444, 0x88888888, 0x66666666, 0x00000000, 0x55555555};

// One feedback register of the random address walk: taps t1 > t2 > t3, t1 + 1 bits.
struct RandomAddressRow {
  int t1;
  int t2;
  int t3;
  std::span<const DWORD> seeds;
};
inline constexpr int kRandomAddressRows = 10;
const RandomAddressRow& RandomAddressRowAt(int row);
// The first row r for which window size / 2 <= 4194304 * 2^r.
int RandomAddressRowFor(DWORD windowBytes);

// The lane pattern: 16 segments of 512 qwords, segment k repeating A, B, ~A, ~B, with a single
// all-one byte walking from the top byte lane of A (k = 0) to the bottom one of B (k = 15).
inline constexpr std::size_t kLanePatternBytes = 65536;
inline constexpr std::size_t kLanePatternQwords = kLanePatternBytes / 8;
void BuildLanePattern(std::uint64_t* qwords);

// The program's binary resources, by name and type: "SisStress128k" of type "BINARY_PATTERN"
// (131072 bytes). Empty for a name that is not built in.
inline constexpr std::size_t kStressPatternBytes = 131072;
std::span<const std::byte> FindBinaryResource(std::string_view name, std::string_view type);

}  // namespace dravik
