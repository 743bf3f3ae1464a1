// The GPS timing-pulse thread: turns the receiver's once-per-second pulse on GPIO 105 into a pulse
// of a named event that any application can wait on. It shares nothing with the port object.
#pragma once

#include "driver/platform/platform.h"

namespace board {

inline constexpr DWORD kGpsPulseIrq = 156;
// The platform request that routes the pulse input takes the IRQ minus this (GPIO 105) and a mode.
inline constexpr DWORD kGpioIrqBase = 51;
inline constexpr DWORD kGpsPulseInterruptMode = 16;
inline constexpr DWORD kGpsPulseDefaultPriority = 85;
inline constexpr DWORD kGpsPulseFailedWaitBackoffMs = 10;  // after a wait that failed
inline constexpr DWORD kGpsPulseNameBytes = 520;  // 260 UTF-16 units with the terminator

inline constexpr DWORD kGpsPulseExitDisabled = 0;
inline constexpr DWORD kGpsPulseExitSetUpFailed = 1;

inline constexpr WCHAR kGpsPulseKey[] = u"Drivers\\BuiltIn\\GPS";
inline constexpr WCHAR kGpsPulseDefaultName[] = u"CV_GPS_1HZ_SIGNAL";

}  // namespace board

// Thread body; the parameter is unused. Returns 0 when disabled, 1 when the set-up fails, and
// never returns once running.
DWORD GpsPulseThreadMain(LPVOID parameter);

// Requests the system interrupt for an IRQ, sets up the interrupt mode when mode is not 0, creates
// an auto-reset event with the given name (null for none) and binds the two.
BOOL SetUpPulseInterrupt(DWORD irq, DWORD* sysIntr, LPCWSTR eventName, HANDLE* event, DWORD mode);
