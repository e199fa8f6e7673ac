// A window for the subtests that can hold faulty dwords: a read fault shows a wrong value on the
// first read only (a second read sees what was written), a write fault stores a wrong value, so
// every read sees it. Every access of every operation goes through the fault logic.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "dravik/WindowMemory.h"

namespace dravik::testing {

// Simulates a memory window in a vector of dwords, with a parallel fault kind and flip mask for
// each dword. The fills, copies and searches are plain loops that end in ReadWord or WriteWord,
// where the faults take effect. Write faults alter what is stored, while read faults alter only
// the returned value and are then remembered as shown. Const reads therefore change shared state,
// so one object must not be read from two threads at once.
class FaultyMemory {
 public:
  enum class Fault : std::uint8_t { kNone, kRead, kWrite };

  // The fault kinds are value-initialised to 0, which is kNone, so a new window is zeroed and
  // faultless.
  explicit FaultyMemory(std::size_t bytes)
      : m_Words(bytes / 4, 0), m_Faults(bytes / 4), m_Flips(bytes / 4, 0) {}

  // A fault at dword `index` that flips the bits of `flip`.
  void AddFault(std::size_t index, Fault kind, std::uint32_t flip = 0x00010000) {
    m_Faults[index] = kind;
    m_Flips[index] = flip;
    // Flips the present content too, so the fault is visible even before the first write.
    if (kind == Fault::kWrite)
      m_Words[index] ^= flip;
  }
  // How often a read fault has shown its wrong value.
  int ReadFaultsShown() const { return m_nShown; }
  // The stored dword, without fault logic.
  std::uint32_t Stored(std::size_t index) const { return m_Words[index]; }

  std::size_t Bytes() const { return m_Words.size() * 4; }

  std::uint32_t Read32(std::size_t i) const { return ReadWord(i); }
  std::uint32_t Reread32(std::size_t i) const { return ReadWord(i); }
  void Write32(std::size_t i, std::uint32_t v) { WriteWord(i, v); }
  std::uint64_t Read64(std::size_t i) const {
    // The low dword is read in its own statement, which fixes the order: qword 2500 reads dword
    // 5000, then 5001. Pending read faults in both halves show in the same read.
    std::uint64_t low = ReadWord(2 * i);
    return std::uint64_t{ReadWord(2 * i + 1)} << 32 | low;
  }
  // Needs no logic of its own: a read fault shown by the first read is already in m_ReadDone.
  std::uint64_t Reread64(std::size_t i) const { return Read64(i); }
  void Write64(std::size_t i, std::uint64_t v) {
    WriteWord(2 * i, static_cast<std::uint32_t>(v));
    WriteWord(2 * i + 1, static_cast<std::uint32_t>(v >> 32));
  }

  // Offsets and sizes are in bytes but handled as whole dwords; a remainder below 4 is dropped.
  void CopyIn(std::size_t offset, const void* source, std::size_t bytes) {
    const auto* words = static_cast<const unsigned char*>(source);
    for (std::size_t i = 0; i < bytes / 4; ++i) {
      std::uint32_t v;
      std::memcpy(&v, words + 4 * i, 4);
      WriteWord(offset / 4 + i, v);
    }
  }
  void CopyOut(std::size_t offset, void* target, std::size_t bytes) const {
    auto* words = static_cast<unsigned char*>(target);
    for (std::size_t i = 0; i < bytes / 4; ++i) {
      std::uint32_t v = ReadWord(offset / 4 + i);
      std::memcpy(words + 4 * i, &v, 4);
    }
  }
  void CopyWithin(std::size_t target, std::size_t source, std::size_t bytes) {
    // Goes upwards one dword at a time, so an overlapping target above the source would read
    // dwords already overwritten. A read fault shown here is stored in the target as a lasting
    // wrong value.
    for (std::size_t i = 0; i < bytes / 4; ++i)
      WriteWord(target / 4 + i, ReadWord(source / 4 + i));
  }

  void FillSequence32() {
    for (std::size_t i = 0; i < m_Words.size(); ++i)
      WriteWord(i, static_cast<std::uint32_t>(i));
  }
  // Stops at the first mismatch, leaving later read faults pending; `found` is written only on a
  // mismatch.
  bool FindSequence32(Mismatch* found) const {
    for (std::size_t i = 0; i < m_Words.size(); ++i) {
      std::uint32_t v = ReadWord(i);
      if (v != static_cast<std::uint32_t>(i)) {
        *found = {i, v};
        return true;
      }
    }
    return false;
  }
  void FillAlternating64(std::size_t first, std::size_t blockQwords, std::size_t blocks,
                         std::uint64_t a, std::uint64_t b) {
    // With blockQwords 64, qwords 0 to 63 get `a` and 64 to 127 get `b`. A block size of 0 skips
    // the loop, so nothing divides by it.
    for (std::size_t i = 0; i < blockQwords * blocks; ++i)
      Write64(first + i, (i / blockQwords) % 2 ? b : a);
  }
  bool FindAlternating64(std::size_t first, std::size_t blockQwords, std::size_t blocks,
                         std::uint64_t a, std::uint64_t b, Mismatch* found) const {
    for (std::size_t i = 0; i < blockQwords * blocks; ++i) {
      std::uint64_t v = Read64(first + i);
      if (v != ((i / blockQwords) % 2 ? b : a)) {
        *found = {first + i, v};
        return true;
      }
    }
    return false;
  }
  bool FindBlock64(std::size_t first, const std::uint64_t* expected, std::size_t count,
                   Mismatch* found) const {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t v = Read64(first + i);
      if (v != expected[i]) {
        *found = {first + i, v};
        return true;
      }
    }
    return false;
  }

 private:
  std::uint32_t ReadWord(std::size_t i) const {
    std::uint32_t v = m_Words[i];
    // Entries are never removed from m_ReadDone, so a dword shows its read fault once, even if
    // rewritten later.
    if (m_Faults[i] == Fault::kRead && !ReadFaultShown(i)) {
      m_ReadDone.push_back(i);
      ++m_nShown;
      return v ^ m_Flips[i];
    }
    return v;
  }
  void WriteWord(std::size_t i, std::uint32_t v) {
    m_Words[i] = m_Faults[i] == Fault::kWrite ? v ^ m_Flips[i] : v;
  }
  bool ReadFaultShown(std::size_t i) const {
    for (std::size_t done : m_ReadDone) {
      if (done == i)
        return true;
    }
    return false;
  }

  std::vector<std::uint32_t> m_Words;
  std::vector<Fault> m_Faults;
  std::vector<std::uint32_t> m_Flips;
  mutable std::vector<std::size_t> m_ReadDone;
  mutable int m_nShown = 0;
};

}  // namespace dravik::testing
