// The COM layer: IUnknown and GUIDs, BSTR, VARIANT and SAFEARRAY, IDispatch, the runtime
// (apartments, activation, registration, security) and the helpers for writing servers.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/localserver.h"
#include "platform/com/ptr.h"
#include "platform/com/registration.h"
#include "platform/com/remote.h"
#include "platform/com/runtime.h"
#include "platform/com/safearray.h"
#include "platform/com/security.h"
#include "platform/com/server.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
