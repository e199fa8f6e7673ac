// What activation shares with the remote layer: the process's class table, and the way to a
// local server's class object.
#pragma once

#include <memory>

#include "apartment.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"

namespace platform::com::internal {

// A class object registered for `context` (and not suspended, when `active_only`), with the
// apartment that registered it (null for the multithreaded apartment).
HRESULT FindRegisteredClass(REFCLSID clsid, DWORD context, bool active_only,
                            ComPtr<IUnknown>* object, std::shared_ptr<StaQueue>* apartment);

// True while this process offers at least one class to other processes.
bool HasPublishedClasses();

// The remote layer: offering a class to other processes, and reaching another process's class
// object (starting its server when none runs).
HRESULT PublishClass(REFCLSID clsid);
void UnpublishClass(REFCLSID clsid);
HRESULT GetLocalServerClassObject(REFCLSID clsid, const ClassInfo& info, REFIID riid, void** ppv);

}  // namespace platform::com::internal
