#include "updater/version.h"

#include <cstdint>
#include <vector>

namespace novrel {
namespace {

// The leading number of every dotted part; reading stops at the first part that is not a
// number or a number followed by other characters ("1.5.2" -> 1,5,2; "2b" -> 2; "x" -> none).
std::vector<std::uint64_t> Parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (value < UINT64_MAX / 10)
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    }
    parts.push_back(value);
    if (i + 1 < text.size() && text[i] == '.')
      ++i;
    else
      break;
  }
  return parts;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  std::vector<std::uint64_t> left = Parts(a), right = Parts(b);
  std::size_t n = left.size() > right.size() ? left.size() : right.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t l = i < left.size() ? left[i] : 0;
    std::uint64_t r = i < right.size() ? right[i] : 0;
    if (l != r)
      return l < r ? -1 : 1;
  }
  return 0;
}

}  // namespace novrel
