// Scalar and handle types with the widths the system's code was written against.
// All text of the 8-bit builds is UTF-8 `char`; wide text is `wchar_t`.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using BOOLEAN = std::uint8_t;
using CHAR = char;
using UCHAR = unsigned char;
using WCHAR = wchar_t;
using TCHAR = char;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using DWORDLONG = std::uint64_t;
using QWORD = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;
using SIZE_T = std::size_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using HRESULT = std::int32_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

using VOID = void;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using PUINT = UINT*;
using LPWORD = WORD*;
using LPLONG = LONG*;
using LPBOOL = BOOL*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPTSTR = char*;
using LPCTSTR = const char*;
using PCHAR = char*;
using PWCHAR = wchar_t*;

// A 64-bit value with its halves, as the timer and counter calls take it.
union LARGE_INTEGER {
  // Overlays QuadPart, so with the low half first, as on little-endian machines, a QuadPart of -1
  // reads as LowPart 0xFFFFFFFF and HighPart -1; only HighPart carries the sign.
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  // The same two halves under a name, for callers that write `u.LowPart`; both spellings reach the
  // same bytes.
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

using HANDLE = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
using HMODULE = void*;
using HINSTANCE = void*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline constexpr DWORD MAX_PATH = 260;
// The largest DWORD, so a computed timeout must stay below it to remain finite.
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

// All bits set at pointer width, thus not null: a test against null does not catch it. A macro,
// since a reinterpret_cast cannot initialize a constexpr.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

inline constexpr WORD LOWORD(DWORD_PTR v) {
  return static_cast<WORD>(v & 0xFFFF);
}
// Bits 16 to 31 only, even of a 64-bit value: 0x1122334455667788 gives 0x5566.
inline constexpr WORD HIWORD(DWORD_PTR v) {
  return static_cast<WORD>((v >> 16) & 0xFFFF);
}
inline constexpr BYTE LOBYTE(DWORD_PTR v) {
  return static_cast<BYTE>(v & 0xFF);
}
// Bits 8 to 15: 0x12345678 gives 0x56.
inline constexpr BYTE HIBYTE(DWORD_PTR v) {
  return static_cast<BYTE>((v >> 8) & 0xFF);
}
// `hi` is widened before the shift, because a WORD would promote to signed int and 0x8000 or more
// would reach its sign bit. MAKELONG(0x5678, 0x1234) is 0x12345678.
inline constexpr DWORD MAKELONG(WORD lo, WORD hi) {
  return static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16);
}
// The low byte comes first: MAKEWORD(2, 1) is 0x0102.
inline constexpr WORD MAKEWORD(BYTE lo, BYTE hi) {
  return static_cast<WORD>(lo | (static_cast<WORD>(hi) << 8));
}
