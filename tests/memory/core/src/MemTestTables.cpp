// The random address registers, the lane pattern and the lookup of the built-in resources.
#include "dravik/MemTestTables.h"

#include "SisStress128k.h"

namespace dravik {

namespace {

// Supplies the constant data of the subtests: rows of address registers chosen by window size, a
// computed lane pattern, and a built-in resource found by name. The lookups return references or
// views of static data, so callers neither copy nor free it.
constexpr DWORD kSeeds0[] = {0x01, 0x3C};
constexpr DWORD kSeeds1[] = {0x01, 0x3C, 0x03, 0x05, 0x07, 0x0B};
constexpr DWORD kSeeds2[] = {0x01, 0x03};
constexpr DWORD kSeeds3[] = {0x01, 0x3C};
constexpr DWORD kSeeds4[] = {0x01, 0x3C};
constexpr DWORD kSeeds5[] = {0x01, 0x3C};
constexpr DWORD kSeeds6[] = {0x01, 0x3C, 0x03, 0x05};
constexpr DWORD kSeeds7[] = {0x01, 0x3C, 0x03, 0x07, 0x09, 0x1B, 0x37};
constexpr DWORD kSeeds8[] = {0x01, 0x3C, 0x03};
constexpr DWORD kSeeds9[] = {0x01, 0x3C, 0x03, 0x05};

// Rows must stay in rising order, as RandomAddressRowFor derives the row number from the window
// size.
const RandomAddressRow kRows[kRandomAddressRows] = {
    {20, 19, 17, kSeeds0}, {21, 16, 9, kSeeds1},  {22, 21, 19, kSeeds2}, {23, 22, 21, kSeeds3},
    {24, 23, 19, kSeeds4}, {25, 24, 21, kSeeds5}, {26, 25, 24, kSeeds6}, {27, 26, 24, kSeeds7},
    {28, 27, 26, kSeeds8}, {29, 28, 26, kSeeds9},
};

// Resource names and types compare without case.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (upper(a[i]) != upper(b[i]))
      return false;
  }
  return true;
}

}  // namespace

// Out-of-range rows are clamped: -1 gives the first row, too high a number the last.
const RandomAddressRow& RandomAddressRowAt(int row) {
  return kRows[row < 0 ? 0 : row >= kRandomAddressRows ? kRandomAddressRows - 1 : row];
}

// Half of a 33554432-byte window is 16777216, which equals 4194304 << 2, so row 2 is chosen.
// Larger windows than the table covers get the last row.
int RandomAddressRowFor(DWORD windowBytes) {
  for (int r = 0; r < kRandomAddressRows; ++r) {
    if (windowBytes / 2 <= (ULONGLONG{4194304} << r))
      return r;
  }
  return kRandomAddressRows - 1;
}

// The caller provides 16 * 512 = 8192 qwords. One 0xFF byte moves through the 16 bytes of a pair:
// k = 0 puts it at the top of a, k = 8 at the top of b. Each pair is followed by its complement.
void BuildLanePattern(std::uint64_t* qwords) {
  for (int k = 0; k < 16; ++k) {
    std::uint64_t a = k < 8 ? std::uint64_t{0xFF} << (8 * (7 - k)) : 0;
    std::uint64_t b = k < 8 ? 0 : std::uint64_t{0xFF} << (8 * (15 - k));
    std::uint64_t* segment = qwords + k * 512;
    for (int i = 0; i < 512; i += 4) {
      segment[i] = a;
      segment[i + 1] = b;
      segment[i + 2] = ~a;
      segment[i + 3] = ~b;
    }
  }
}

// An unknown name or type gives an empty span.
std::span<const std::byte> FindBinaryResource(std::string_view name, std::string_view type) {
  if (SameName(name, "SisStress128k") && SameName(type, "BINARY_PATTERN"))
    return {reinterpret_cast<const std::byte*>(kSisStress128k), sizeof kSisStress128k};
  return {};
}

}  // namespace dravik
