// Resources: named data that the build puts into a program or library file (wendrel_resource
// in cmake/Wendrel.cmake, the ELF section ".wendrel_resources"). A module's resources are read
// from its file at the first FindResource and then stay for the life of the process, as the
// resources of a loaded module stay mapped; LoadResource and LockResource hand out pointers
// into them and FreeResource has nothing to do.
#pragma once

#include "platform/types.h"

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

// A name or type given as a number is the text "#<number>", as resource compilers write it.
inline bool IS_INTRESOURCE(const void* name) {
  return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0;
}
inline LPSTR MAKEINTRESOURCEA(WORD id) {
  return reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(id));
}

// The resource of `name` and `type` (both compared without case) of `module` (null: the
// executable). Null with ERROR_MOD_NOT_FOUND for a value that is no module,
// ERROR_RESOURCE_DATA_NOT_FOUND for a file without resources (or that cannot be read: its open
// error), ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
// The resource's data; null with ERROR_INVALID_HANDLE for a value FindResource did not give.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
// The size in bytes; 0 with ERROR_INVALID_HANDLE for a value FindResource did not give.
DWORD SizeofResource(HMODULE module, HRSRC resource);
BOOL FreeResource(HGLOBAL data);

inline HRSRC FindResource(HMODULE module, LPCSTR name, LPCSTR type) {
  return FindResourceA(module, name, type);
}
