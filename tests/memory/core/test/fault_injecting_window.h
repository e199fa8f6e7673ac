// A window in heap memory seen through the real accessor, with one fault beneath it: every fill,
// copy and search is WindowMemory's own, and only the raw memory between the operations is
// changed the way a faulty cell would change it. A subtest run on it therefore finds a fault
// only when the code the workers run finds it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dravik/WindowMemory.h"

namespace dravik::testing {

class FaultInjectingWindow {
 public:
  enum class Fault : std::uint8_t {
    kNone,
    kFlip,       // every write of the dword stores `bits` inverted
    kStuckAt0,   // `bits` always read 0
    kStuckAt1,   // `bits` always read 1
    kAlias,      // a stuck address line: the dword and `alias` are one cell
    kFirstRead,  // the first read that reaches the dword shows `bits` inverted, later ones not
  };

  explicit FaultInjectingWindow(std::size_t bytes)
      : m_pBytes(static_cast<unsigned char*>(std::aligned_alloc(4096, bytes))),
        m_Memory(m_pBytes, bytes) {
    std::memset(m_pBytes, 0, bytes);
  }
  ~FaultInjectingWindow() { std::free(m_pBytes); }
  FaultInjectingWindow(const FaultInjectingWindow&) = delete;
  FaultInjectingWindow& operator=(const FaultInjectingWindow&) = delete;

  void Inject(Fault kind, std::size_t dword, std::uint32_t bits = 0x00010000,
              std::size_t alias = 0) {
    m_Kind = kind;
    m_nDword = dword;
    m_Bits = bits;
    m_nAlias = alias;
    m_bShown = false;
    AfterWrite(0, Bytes());
  }
  // How often a first-read fault has shown its wrong value.
  int ReadFaultsShown() const { return m_bShown ? 1 : 0; }
  // The dword as the memory holds it.
  std::uint32_t Stored(std::size_t index) const { return Cell(index); }
  const std::uint64_t* qwords() const { return reinterpret_cast<const std::uint64_t*>(m_pBytes); }

  std::size_t Bytes() const { return m_Memory.Bytes(); }

  std::uint32_t Read32(std::size_t i) const {
    ReadScope scope(*this, 4 * i, 4);
    return m_Memory.Read32(i);
  }
  std::uint32_t Reread32(std::size_t i) const {
    ReadScope scope(*this, 4 * i, 4);
    return m_Memory.Reread32(i);
  }
  std::uint64_t Read64(std::size_t i) const {
    ReadScope scope(*this, 8 * i, 8);
    return m_Memory.Read64(i);
  }
  std::uint64_t Reread64(std::size_t i) const {
    ReadScope scope(*this, 8 * i, 8);
    return m_Memory.Reread64(i);
  }
  void Write32(std::size_t i, std::uint32_t v) {
    m_Memory.Write32(i, v);
    AfterWrite(4 * i, 4);
  }
  void Write64(std::size_t i, std::uint64_t v) {
    m_Memory.Write64(i, v);
    AfterWrite(8 * i, 8);
  }

  void CopyIn(std::size_t offset, const void* source, std::size_t bytes) {
    m_Memory.CopyIn(offset, source, bytes);
    m_Memory.FinishWrites();
    AfterWrite(offset, bytes);
  }
  void CopyOut(std::size_t offset, void* target, std::size_t bytes) const {
    ReadScope scope(*this, offset, bytes);
    m_Memory.CopyOut(offset, target, bytes);
  }
  void CopyWithin(std::size_t target, std::size_t source, std::size_t bytes) {
    {
      ReadScope scope(*this, source, bytes);
      m_Memory.CopyWithin(target, source, bytes);
    }
    m_Memory.FinishWrites();
    AfterWrite(target, bytes);
  }
  void FinishWrites() { m_Memory.FinishWrites(); }
  void Prefetch32(std::size_t i) const { m_Memory.Prefetch32(i); }

  // Both ranges as far as the pairs compared equal are written; the back one after the front.
  bool CompareAndComplement64(std::size_t front, std::size_t back, std::size_t count,
                              std::size_t* at, std::uint64_t* frontValue,
                              std::uint64_t* backValue) {
    bool differs = false;
    {
      ReadScope front_scope(*this, 8 * front, 8 * count);
      ReadScope back_scope(*this, 8 * back, 8 * count);
      differs = m_Memory.CompareAndComplement64(front, back, count, at, frontValue, backValue);
    }
    const std::size_t written = differs ? *at : count;
    AfterWrite(8 * front, 8 * written);
    AfterWrite(8 * back, 8 * written);
    return differs;
  }
  void FillSequence32() {
    m_Memory.FillSequence32();
    AfterWrite(0, Bytes());
  }
  bool FindSequence32(Mismatch* found) const {
    ReadScope scope(*this, 0, Bytes());
    return m_Memory.FindSequence32(found);
  }
  void FillAlternating64(std::size_t first, std::size_t blockQwords, std::size_t blocks,
                         std::uint64_t a, std::uint64_t b) {
    m_Memory.FillAlternating64(first, blockQwords, blocks, a, b);
    AfterWrite(8 * first, 8 * blockQwords * blocks);
  }
  bool FindAlternating64(std::size_t first, std::size_t blockQwords, std::size_t blocks,
                         std::uint64_t a, std::uint64_t b, Mismatch* found) const {
    ReadScope scope(*this, 8 * first, 8 * blockQwords * blocks);
    return m_Memory.FindAlternating64(first, blockQwords, blocks, a, b, found);
  }
  bool FindBlock64(std::size_t first, const std::uint64_t* expected, std::size_t count,
                   Mismatch* found) const {
    ReadScope scope(*this, 8 * first, 8 * count);
    return m_Memory.FindBlock64(first, expected, count, found);
  }

 private:
  // Shows a pending first-read fault to the reads of one operation, then puts the written
  // value back.
  class ReadScope {
   public:
    ReadScope(const FaultInjectingWindow& window, std::size_t offset, std::size_t bytes)
        : m_Window(window),
          m_bActive(window.m_Kind == Fault::kFirstRead && !window.m_bShown &&
                    Covers(offset, bytes, window.m_nDword)) {
      if (m_bActive) {
        m_Window.Cell(m_Window.m_nDword) ^= m_Window.m_Bits;
        m_Window.m_bShown = true;
      }
    }
    ~ReadScope() {
      if (m_bActive)
        m_Window.Cell(m_Window.m_nDword) ^= m_Window.m_Bits;
    }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    const FaultInjectingWindow& m_Window;
    bool m_bActive;
  };

  static bool Covers(std::size_t offset, std::size_t bytes, std::size_t dword) {
    return 4 * dword >= offset && 4 * dword < offset + bytes;
  }

  std::uint32_t& Cell(std::size_t dword) const {
    return reinterpret_cast<std::uint32_t*>(m_pBytes)[dword];
  }

  // What the faulty cell makes of a write of the bytes [offset, offset + bytes). Ranges are
  // written from low to high addresses, so of two aliased dwords written by one operation the
  // higher one is written last and both show its value.
  void AfterWrite(std::size_t offset, std::size_t bytes) {
    if (!Covers(offset, bytes, m_nDword) &&
        !(m_Kind == Fault::kAlias && Covers(offset, bytes, m_nAlias)))
      return;
    switch (m_Kind) {
      case Fault::kFlip:
        Cell(m_nDword) ^= m_Bits;
        break;
      case Fault::kStuckAt0:
        Cell(m_nDword) &= ~m_Bits;
        break;
      case Fault::kStuckAt1:
        Cell(m_nDword) |= m_Bits;
        break;
      case Fault::kAlias: {
        const bool own = Covers(offset, bytes, m_nDword);
        const bool other = Covers(offset, bytes, m_nAlias);
        const std::size_t last = own && other ? (m_nDword > m_nAlias ? m_nDword : m_nAlias)
                                 : own        ? m_nDword
                                              : m_nAlias;
        Cell(last == m_nDword ? m_nAlias : m_nDword) = Cell(last);
        break;
      }
      case Fault::kNone:
      case Fault::kFirstRead:
        break;
    }
  }

  unsigned char* m_pBytes;
  WindowMemory m_Memory;
  Fault m_Kind = Fault::kNone;
  std::size_t m_nDword = 0;
  std::uint32_t m_Bits = 0;
  std::size_t m_nAlias = 0;
  mutable bool m_bShown = false;
};

}  // namespace dravik::testing
