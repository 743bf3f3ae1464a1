// Interrupt-type bits that pass between a port object and the port manager.
#pragma once

#include "driver/platform/types.h"

inline constexpr DWORD INTR_NONE = 0x0;
inline constexpr DWORD INTR_LINE = 0x1;
inline constexpr DWORD INTR_RX = 0x2;
inline constexpr DWORD INTR_TX = 0x4;
inline constexpr DWORD INTR_MODEM = 0x8;
