// What distinguishes one member of the 16550 family from another, as a table the one UART core
// reads (no per-variant branches in the core).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace sim {

// What LSR bit 5 (THRE) means while the FIFOs are on.
enum class ThreMeaning : std::uint8_t {
    FifoEmpty,             // 16550: the transmit FIFO is empty
    FifoAtMostHalfFull,    // board UART: at most half of the transmit FIFO is in use
};

struct UartCapabilities {
    const char* name;
    unsigned fifoSize;                      // bytes in each FIFO
    std::array<unsigned, 4> triggerLevels;  // receive trigger for FCR bits 7-6 = 0, 1, 2, 3
    double clockHz;                         // reference clock; baud = clockHz / 16 / divisor
    unsigned defaultStride;                 // bytes between registers unless configured
    std::uint8_t ierWritable;               // IER bits that can be set
    std::uint8_t mcrWritable;               // MCR bits that can be set
    ThreMeaning thre;
    bool out2GatesInterrupt;                // MCR bit 3 must be set for the IRQ output
    std::uint8_t unitEnableBit;             // IER bit that switches the unit (0: no such bit)
    std::uint8_t timeoutEnableBits;         // IER bits enabling the character time-out interrupt
    bool hasClockEnable;                    // the unit's clock can be switched off (SetClockEnabled)
    bool hasExtraRegisters;                 // 0x20 and 0x28 storage, 0x24 receive-FIFO occupancy
    unsigned windowLength;                  // bytes the register file spans at the default stride
    std::chrono::nanoseconds accessCost;    // processor time one register access takes
};

// Generic 16550: byte registers at a configurable stride, 1.8432 MHz (baud = 115200 / divisor); an
// access on the expansion bus takes about a microsecond.
inline constexpr UartCapabilities kUart16550{
    "16550", 16, {1, 4, 8, 14}, 1843200.0, 1, 0x0F, 0x1F, ThreMeaning::FifoEmpty,
    true, 0x00, 0x01, false, false, 8, std::chrono::nanoseconds(1000),
};

// The handheld's own UART: 32-bit registers 4 bytes apart, 64-byte FIFOs, 14.7456 MHz
// (baud = 921600 / divisor), IER bit 6 unit enable and bit 4 receiver time-out enable, interrupts
// gated by the unit enable instead of OUT2, extra registers after the standard eight; a mapped
// on-chip register takes about 0.1 microsecond.
inline constexpr UartCapabilities kBoardUart{
    "board-uart", 64, {1, 8, 16, 32}, 14745600.0, 4, 0xFF, 0x1F, ThreMeaning::FifoAtMostHalfFull,
    false, 0x40, 0x10, true, true, 0x30, std::chrono::nanoseconds(100),
};

}  // namespace sim
