// Everything the driver may call outside itself.
#pragma once

#include "driver/platform/comm.h"
#include "driver/platform/ddk.h"
#include "driver/platform/errors.h"
#include "driver/platform/interlocked.h"
#include "driver/platform/interrupts.h"
#include "driver/platform/ioctl.h"
#include "driver/platform/kernel.h"
#include "driver/platform/power.h"
#include "driver/platform/registry.h"
#include "driver/platform/stream_interface.h"
#include "driver/platform/types.h"
