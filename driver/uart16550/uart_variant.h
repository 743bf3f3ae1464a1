// What tells one 16550-compatible UART from another for the driver: how much the transmitter takes
// when LSR shows it empty or only its holding register free, and the receive trigger levels that
// FCR can select. The port classes read these facts instead of overriding the code that uses them.
#pragma once

#include "driver/platform/platform.h"

struct RxTrigger {
    BYTE fcrBits;  // FCR bits 7:6
    BYTE level;    // bytes in the receive FIFO that raise the interrupt
};

struct UartVariant {
    DWORD txRoomWhenEmpty;         // LSR TEMT: the whole transmit FIFO is free
    DWORD txRoomWhenHoldingEmpty;  // LSR THRE only
    // Ascending; the deepest row whose level does not pass the water marker is chosen, row 0
    // whatever the marker.
    RxTrigger rxTriggers[4];
};

// The classic part: THRE means the 16-byte FIFO is empty.
inline constexpr UartVariant kGeneric16550Variant{16, 16, {{0x00, 0}, {0x40, 4}, {0x80, 8}, {0xC0, 14}}};
