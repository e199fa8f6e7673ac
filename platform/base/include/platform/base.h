// The whole base layer.
#pragma once

#include "platform/clock.h"
#include "platform/cmdline.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/machine.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/types.h"
#include "platform/version.h"
#include "platform/winver.h"
