// Interrupts, the kernel I/O control entry and the processor's interrupt mask.
#pragma once

#include "driver/platform/types.h"

inline constexpr DWORD SYSINTR_NOP = 0;
inline constexpr DWORD SYSINTR_FIRMWARE = 16;  // a static system interrupt is SYSINTR_FIRMWARE + IRQ
inline constexpr DWORD SYSINTR_UNDEFINED = 0xFFFFFFFFu;

BOOL InterruptInitialize(DWORD sysIntr, HANDLE event, LPVOID data, DWORD size);
void InterruptDone(DWORD sysIntr);
void InterruptDisable(DWORD sysIntr);
void InterruptMask(DWORD sysIntr, BOOL mask);

BOOL KernelIoControl(DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                     LPDWORD bytesReturned);

// Masks IRQ and FIQ on the processor; returns the previous state for RestoreProcessorInterrupts.
DWORD DisableProcessorInterrupts();
void RestoreProcessorInterrupts(DWORD previousState);
