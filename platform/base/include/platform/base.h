// The whole base layer.
#pragma once

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/types.h"
