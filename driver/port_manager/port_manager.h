// The port manager's calls that the hardware layer makes back into it.
#pragma once

#include "driver/platform/types.h"

struct PortDevice;

// Runs the event handler for the port's pending interrupt causes (interrupt thread, notifier).
void ProcessPortInterrupts(PortDevice* port);
// Delivers comm events to the handles that wait for them.
void SignalCommEvents(PortDevice* port, DWORD events);
