// The subtests' access to a mapped window: word reads and writes, block moves, and the fills and
// searches that carry most of the traffic, written so that the compiler streams them with vector
// instructions. The subtests are templates over this interface, so that a test can put a
// fault-injecting memory in its place while the real one stays inlined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dravik {

// The first word found that differs from what was expected, as it was read.
struct Mismatch {
  std::size_t index = 0;  // word index from the window's start
  std::uint64_t value = 0;
};

class WindowMemory {
 public:
  WindowMemory(void* base, std::size_t bytes)
      : m_pBase(static_cast<unsigned char*>(base)), m_nBytes(bytes) {}

  std::size_t Bytes() const { return m_nBytes; }

  std::uint32_t Read32(std::size_t i) const { return D32()[i]; }
  std::uint64_t Read64(std::size_t i) const { return D64()[i]; }
  void Write32(std::size_t i, std::uint32_t v) { D32()[i] = v; }
  void Write64(std::size_t i, std::uint64_t v) { D64()[i] = v; }
  // A second read that the compiler may not take from a register.
  std::uint32_t Reread32(std::size_t i) const {
    return reinterpret_cast<const volatile Alias32*>(m_pBase)[i];
  }
  std::uint64_t Reread64(std::size_t i) const {
    return reinterpret_cast<const volatile Alias64*>(m_pBase)[i];
  }

  // Copies into the window stream past the caches where they can (see Streamable); a check of
  // what they wrote comes after FinishWrites.
  void CopyIn(std::size_t offset, const void* source, std::size_t bytes) {
    StreamCopy(m_pBase + offset, source, bytes);
  }
  void CopyOut(std::size_t offset, void* target, std::size_t bytes) const {
    Fence();
    std::memcpy(target, m_pBase + offset, bytes);
  }
  void CopyWithin(std::size_t target, std::size_t source, std::size_t bytes) {
    StreamCopy(m_pBase + target, m_pBase + source, bytes);
  }
  // The copies before it have reached memory.
  void FinishWrites() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
    Fence();
  }
  // Dword i will be read or written soon: the random walks ask for their next words early, so
  // that many misses are under way at once.
  void Prefetch32(std::size_t i) const { __builtin_prefetch(D32() + i, 1, 0); }

  // Dword i holds i, for every dword of the window.
  void FillSequence32() {
    Alias32* p = D32();
    const std::size_t n = m_nBytes / 4;
    std::size_t i = 0;
#if defined(__SSE2__)
    if (Streamable(p)) {
      __m128i value = _mm_set_epi32(3, 2, 1, 0);
      const __m128i step = _mm_set1_epi32(4);
      for (; i + 4 <= n; i += 4) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(p + i), value);
        value = _mm_add_epi32(value, step);
      }
      _mm_sfence();
    }
#endif
    for (; i < n; ++i)
      p[i] = static_cast<std::uint32_t>(i);
  }
  bool FindSequence32(Mismatch* found) const {
    Fence();
    const Alias32* p = D32();
    const std::size_t n = m_nBytes / 4;
    for (std::size_t chunk = 0; chunk < n; chunk += kChunk32) {
      const std::size_t end = chunk + kChunk32 < n ? chunk + kChunk32 : n;
      std::uint32_t differs = 0;
      for (std::size_t i = chunk; i < end; ++i)
        differs |= p[i] ^ static_cast<std::uint32_t>(i);
      if (differs == 0)
        continue;
      for (std::size_t i = chunk; i < end; ++i) {
        if (p[i] != static_cast<std::uint32_t>(i)) {
          *found = {i, p[i]};
          return true;
        }
      }
    }
    return false;
  }

  // From qword `first`, `blocks` blocks of `blockQwords` qwords hold a, b, a, b, ...
  void FillAlternating64(std::size_t first, std::size_t blockQwords, std::size_t blocks,
                         std::uint64_t a, std::uint64_t b) {
    Alias64* p = D64() + first;
    const std::size_t total = blockQwords * blocks;
    if (blockQwords < 8 && 8 % (2 * blockQwords) == 0) {
      // Blocks shorter than a cache line: one line holds whole pairs of blocks.
      std::uint64_t line[8];
      for (std::size_t j = 0; j < 8; ++j)
        line[j] = (j / blockQwords) % 2 ? b : a;
      const std::size_t whole = total / 8 * 8;
      std::size_t i = 0;
#if defined(__SSE2__)
      if (Streamable(p)) {
        __m128i v[4];
        for (int j = 0; j < 4; ++j)
          v[j] = _mm_set_epi64x(static_cast<long long>(line[2 * j + 1]),
                                static_cast<long long>(line[2 * j]));
        for (; i < whole; i += 8) {
          for (int j = 0; j < 4; ++j)
            _mm_stream_si128(reinterpret_cast<__m128i*>(p + i + 2 * j), v[j]);
        }
        _mm_sfence();
      }
#endif
      for (; i < whole; i += 8) {
        for (std::size_t j = 0; j < 8; ++j)
          p[i + j] = line[j];
      }
      for (i = whole; i < total; ++i)
        p[i] = (i / blockQwords) % 2 ? b : a;
      return;
    }
    for (std::size_t k = 0; k < blocks; ++k) {
      const std::uint64_t v = k % 2 ? b : a;
      Alias64* q = p + k * blockQwords;
      std::size_t j = 0;
#if defined(__SSE2__)
      if (Streamable(q)) {
        const __m128i pair = _mm_set1_epi64x(static_cast<long long>(v));
        for (; j + 2 <= blockQwords; j += 2)
          _mm_stream_si128(reinterpret_cast<__m128i*>(q + j), pair);
      }
#endif
      for (; j < blockQwords; ++j)
        q[j] = v;
    }
#if defined(__SSE2__)
    _mm_sfence();
#endif
  }
  bool FindAlternating64(std::size_t first, std::size_t blockQwords, std::size_t blocks,
                         std::uint64_t a, std::uint64_t b, Mismatch* found) const {
    Fence();
    const Alias64* p = D64() + first;
    const std::size_t total = blockQwords * blocks;
    if (blockQwords < 8 && 8 % (2 * blockQwords) == 0) {
      std::uint64_t line[8];
      for (std::size_t j = 0; j < 8; ++j)
        line[j] = (j / blockQwords) % 2 ? b : a;
      const std::size_t whole = total / 8 * 8;
      for (std::size_t chunk = 0; chunk < whole; chunk += kChunk64) {
        const std::size_t end = chunk + kChunk64 < whole ? chunk + kChunk64 : whole;
        std::uint64_t differs = 0;
        for (std::size_t i = chunk; i < end; i += 8) {
          for (std::size_t j = 0; j < 8; ++j)
            differs |= p[i + j] ^ line[j];
        }
        if (differs != 0)
          return Locate(p, first, chunk, end, blockQwords, a, b, found);
      }
      return Locate(p, first, whole, total, blockQwords, a, b, found);
    }
    for (std::size_t k = 0; k < blocks; ++k) {
      const std::uint64_t v = k % 2 ? b : a;
      const Alias64* q = p + k * blockQwords;
      for (std::size_t chunk = 0; chunk < blockQwords; chunk += kChunk64) {
        const std::size_t end = chunk + kChunk64 < blockQwords ? chunk + kChunk64 : blockQwords;
        std::uint64_t differs = 0;
        for (std::size_t j = chunk; j < end; ++j)
          differs |= q[j] ^ v;
        if (differs == 0)
          continue;
        for (std::size_t j = chunk; j < end; ++j) {
          if (q[j] != v) {
            *found = {first + k * blockQwords + j, q[j]};
            return true;
          }
        }
      }
    }
    return false;
  }

  // Compares qword front + l with qword back + l for l = 0, 1, ... in turn and replaces each
  // equal pair by its complements. At the first pair that differs it stops, leaves that pair as
  // it is and returns true with l and both qwords as read. Whole cache lines are compared and
  // complemented at once, so that the compiler streams them with vector instructions.
  bool CompareAndComplement64(std::size_t front, std::size_t back, std::size_t count,
                              std::size_t* at, std::uint64_t* frontValue,
                              std::uint64_t* backValue) {
    Fence();
    Alias64* f = D64() + front;
    Alias64* b = D64() + back;
    std::size_t l = 0;
    for (; l + 8 <= count; l += 8) {
      std::uint64_t differs = 0;
      for (std::size_t j = 0; j < 8; ++j)
        differs |= f[l + j] ^ b[l + j];
      if (differs != 0)
        break;
      for (std::size_t j = 0; j < 8; ++j) {
        f[l + j] = ~f[l + j];
        b[l + j] = ~b[l + j];
      }
    }
    for (; l < count; ++l) {
      const std::uint64_t x = f[l];
      const std::uint64_t y = b[l];
      if (x != y) {
        *at = l;
        *frontValue = x;
        *backValue = y;
        return true;
      }
      f[l] = ~x;
      b[l] = ~y;
    }
    return false;
  }

  // From qword `first`, `count` qwords hold expected[0], expected[1], ...
  bool FindBlock64(std::size_t first, const std::uint64_t* expected, std::size_t count,
                   Mismatch* found) const {
    Fence();
    const Alias64* p = D64() + first;
    if (std::memcmp(p, expected, count * 8) == 0)
      return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (p[i] != expected[i]) {
        *found = {first + i, p[i]};
        return true;
      }
    }
    return false;
  }

 private:
  // The window is read and written as dwords and as qwords.
  using Alias32 = std::uint32_t __attribute__((may_alias));
  using Alias64 = std::uint64_t __attribute__((may_alias));
  static constexpr std::size_t kChunk32 = 1024;
  static constexpr std::size_t kChunk64 = 512;

  // Writes before a check must reach memory before it is read back.
  static void Fence() {
    asm volatile("" ::: "memory");
  }
  // Fills stream past the caches where they can: a plain store first reads the line it writes,
  // which would halve the bandwidth left for the test.
  static bool Streamable(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % 16 == 0;
  }

  static void StreamCopy(unsigned char* target, const void* source, std::size_t bytes) {
    std::size_t done = 0;
#if defined(__SSE2__)
    if (Streamable(target)) {
      const auto* from = static_cast<const unsigned char*>(source);
      for (; done + 64 <= bytes; done += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(target + done), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(target + done + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(target + done + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(target + done + 48), d);
      }
    }
#endif
    if (done < bytes)
      std::memcpy(target + done, static_cast<const unsigned char*>(source) + done, bytes - done);
  }

  Alias32* D32() const {
    return reinterpret_cast<Alias32*>(m_pBase);
  }
  Alias64* D64() const {
    return reinterpret_cast<Alias64*>(m_pBase);
  }

  static bool Locate(const Alias64* p, std::size_t first, std::size_t from, std::size_t to,
                     std::size_t blockQwords, std::uint64_t a, std::uint64_t b, Mismatch* found) {
    for (std::size_t i = from; i < to; ++i) {
      const std::uint64_t expected = (i / blockQwords) % 2 ? b : a;
      if (p[i] != expected) {
        *found = {first + i, p[i]};
        return true;
      }
    }
    return false;
  }

  unsigned char* m_pBase;
  std::size_t m_nBytes;
};

}  // namespace dravik
