// WMI result codes and call flags, with the values the WMI API gives them. Plain constants, so
// the repository and the service use the same codes as the COM-shaped client.
#pragma once

#include "platform/error.h"
#include "platform/types.h"

inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_S_ALREADY_EXISTS = 0x40001;
inline constexpr HRESULT WBEM_S_RESET_TO_DEFAULT = 0x40002;
inline constexpr HRESULT WBEM_S_DIFFERENT = 0x40003;
inline constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
inline constexpr HRESULT WBEM_S_NO_MORE_DATA = 0x40005;
inline constexpr HRESULT WBEM_S_OPERATION_CANCELLED = 0x40006;
inline constexpr HRESULT WBEM_S_PENDING = 0x40007;

#define WENDREL_WBEM_E(name, value) \
  inline constexpr HRESULT name = static_cast<HRESULT>(static_cast<DWORD>(value))
// Every code of the table, as a constant of its name.
#define WENDREL_WBEM_STATUS(name, value, text) WENDREL_WBEM_E(name, value);
#include "platform/wmi/status_table.inc"
#undef WENDREL_WBEM_STATUS
#undef WENDREL_WBEM_E

// Flags of the IWbemServices calls.
inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_RETURN_WBEM_COMPLETE = 0;
inline constexpr LONG WBEM_FLAG_BIDIRECTIONAL = 0;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_FLAG_NO_ERROR_OBJECT = 0x40;
inline constexpr LONG WBEM_FLAG_RETURN_ERROR_OBJECT = 0;
inline constexpr LONG WBEM_FLAG_SEND_STATUS = 0x80;
inline constexpr LONG WBEM_FLAG_DONT_SEND_STATUS = 0;
inline constexpr LONG WBEM_FLAG_ENSURE_LOCATABLE = 0x100;
inline constexpr LONG WBEM_FLAG_DIRECT_READ = 0x200;
inline constexpr LONG WBEM_FLAG_USE_AMENDED_QUALIFIERS = 0x20000;
inline constexpr LONG WBEM_FLAG_STRONG_VALIDATION = 0x100000;
inline constexpr LONG WBEM_FLAG_DEEP = 0;
inline constexpr LONG WBEM_FLAG_SHALLOW = 1;
inline constexpr LONG WBEM_FLAG_PROTOTYPE = 2;
inline constexpr LONG WBEM_FLAG_CREATE_OR_UPDATE = 0;
inline constexpr LONG WBEM_FLAG_UPDATE_ONLY = 1;
inline constexpr LONG WBEM_FLAG_CREATE_ONLY = 2;
inline constexpr LONG WBEM_FLAG_UPDATE_COMPATIBLE = 0;
inline constexpr LONG WBEM_FLAG_UPDATE_SAFE_MODE = 0x20;
inline constexpr LONG WBEM_FLAG_UPDATE_FORCE_MODE = 0x40;
inline constexpr LONG WBEM_FLAG_CONNECT_REPOSITORY_ONLY = 0x40;
inline constexpr LONG WBEM_FLAG_CONNECT_USE_MAX_WAIT = 0x80;

// Flags of IWbemClassObject's enumerations and GetNames.
inline constexpr LONG WBEM_FLAG_ALWAYS = 0;
inline constexpr LONG WBEM_FLAG_ONLY_IF_TRUE = 1;
inline constexpr LONG WBEM_FLAG_ONLY_IF_FALSE = 2;
inline constexpr LONG WBEM_FLAG_ONLY_IF_IDENTICAL = 3;
inline constexpr LONG WBEM_MASK_PRIMARY_CONDITION = 3;
inline constexpr LONG WBEM_FLAG_KEYS_ONLY = 0x4;
inline constexpr LONG WBEM_FLAG_REFS_ONLY = 0x8;
inline constexpr LONG WBEM_FLAG_LOCAL_ONLY = 0x10;
inline constexpr LONG WBEM_FLAG_PROPAGATED_ONLY = 0x20;
inline constexpr LONG WBEM_FLAG_SYSTEM_ONLY = 0x30;
inline constexpr LONG WBEM_FLAG_NONSYSTEM_ONLY = 0x40;
inline constexpr LONG WBEM_MASK_CONDITION_ORIGIN = 0x70;

// Time-outs of IEnumWbemClassObject::Next and IWbemCallResult.
inline constexpr LONG WBEM_INFINITE = -1;
inline constexpr LONG WBEM_NO_WAIT = 0;

// Genus of an object (__GENUS).
inline constexpr LONG WBEM_GENUS_CLASS = 1;
inline constexpr LONG WBEM_GENUS_INSTANCE = 2;

// Status of IWbemObjectSink::SetStatus.
inline constexpr LONG WBEM_STATUS_COMPLETE = 0;
inline constexpr LONG WBEM_STATUS_REQUIREMENTS = 1;
inline constexpr LONG WBEM_STATUS_PROGRESS = 2;
