// The two machine-wide counters that give the single-test result and error instances their
// ids: REG_DWORD values under HKLM "SOFTWARE\Norvane\Wendrel\Param", each holding the id the
// next instance gets, changed only under the named mutex "CThreadInfo::GetNextFreeId".
#pragma once

#include "platform/types.h"

namespace toolclient {

inline constexpr const char* kParamKey = "SOFTWARE\\Norvane\\Wendrel\\Param";
inline constexpr const char* kResultCounter = "CCKwo_SingleTestResultInstances";
inline constexpr const char* kErrorCounter = "CCKwo_SingleTestErrorInstances";
inline constexpr const char* kCounterMutex = "CThreadInfo::GetNextFreeId";

// What the counters answer when they cannot give an id.
inline constexpr DWORD kNoFreeId = 0xFFFF;

// How long a caller waits for the mutex; its holder keeps it only for one read and one write.
inline constexpr DWORD kCounterWaitMs = 30000;

// The counter's value (0 when the value is missing), with the value plus one stored in its
// place. The Param key is made when it is missing: without it every finding of every program
// would share one id and each would replace the one before. kNoFreeId, and nothing stored, when
// the key cannot be opened or made, the mutex cannot be had in time, the value is not a
// REG_DWORD, or the new value cannot be written; the caller writes its instance under it.
DWORD TakeNextFreeId(const char* value_name);
// The same; `error` receives why no id could be given (ERROR_DISK_FULL: the counter, or its
// mutex, found no room), ERROR_SUCCESS with an id.
DWORD TakeNextFreeId(const char* value_name, LONG* error);

}  // namespace toolclient
