// Physical addresses, lengths, interrupt lines and GPIO/clock assignments of the default handheld.
// config/handheld.reg names the same values for the driver; keep both in step.
#pragma once

#include <cstdint>

namespace sim::board {

// Processor blocks.
inline constexpr std::uint64_t kGpioBase = 0x40E00000;
inline constexpr std::uint64_t kGpioLength = 0x4C0;
inline constexpr std::uint64_t kClockUnitBase = 0x41340000;
inline constexpr std::uint64_t kClockUnitLength = 0x18;
inline constexpr std::uint64_t kPinConfigBase = 0x40E10000;
inline constexpr std::uint64_t kPinConfigLength = 0x700;
inline constexpr std::uint64_t kStatusBlockBase = 0x80421000;
inline constexpr std::uint64_t kStatusBlockLength = 0xF0;

// Serial ports.
inline constexpr std::uint64_t kCom1Base = 0x40100000;  // RS-232 connector (board UART)
inline constexpr std::uint64_t kCom2Base = 0x40700000;  // GPS receiver (board UART)
inline constexpr std::uint64_t kCom3Base = 0x40200000;  // four-wire port (board UART)
inline constexpr std::uint64_t kBoardUartLength = 0x30;
inline constexpr unsigned kCom1Irq = 22;
inline constexpr unsigned kCom2Irq = 20;
inline constexpr unsigned kCom3Irq = 21;

inline constexpr std::uint64_t kCom4IoBase = 0x3F8;  // 16550 in I/O space, byte registers
inline constexpr std::uint64_t kCom4Length = 8;
inline constexpr unsigned kCom4Stride = 1;
inline constexpr unsigned kCom4Irq = 4;
inline constexpr std::uint64_t kCom5MemBase = 0x10000000;  // 16550 in memory space, stride 4
inline constexpr std::uint64_t kCom5Length = 0x20;
inline constexpr unsigned kCom5Stride = 4;
inline constexpr unsigned kCom5Irq = 7;

// Clock-enable bits of the board UARTs (clock-enable word at 0x0C of the clock unit).
inline constexpr unsigned kCom1ClockBit = 22;
inline constexpr unsigned kCom3ClockBit = 21;
inline constexpr unsigned kCom2ClockBit = 23;

// GPIO lines wired on the board.
inline constexpr unsigned kGpioTransceiverEnable = 84;  // high: RS-232 drivers on
inline constexpr unsigned kGpioRingIndicatorLink = 126;
inline constexpr unsigned kGpioGpsTimingPulse = 105;  // input from the receiver
inline constexpr unsigned kGpioGpsPower = 106;        // low: receiver powered
inline constexpr unsigned kGpioGpsAux = 107;

// The GPIO 105 edge interrupt, once the platform has routed it.
inline constexpr unsigned kGpsPulseIrq = 156;

// Status block word whose bit 2 says a GPS receiver is fitted.
inline constexpr std::uint32_t kStatusGpsWordOffset = 0x60;
inline constexpr std::uint32_t kStatusGpsPresentBit = 0x4;

}  // namespace sim::board
