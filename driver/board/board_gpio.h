// The processor blocks the board ports drive besides their UART: the GPIO controller, the
// clock-control unit and the pin-configuration block. Every GPIO change is one store to a set,
// clear or direction register, so none of them needs a lock.
#pragma once

#include "driver/platform/platform.h"

namespace board {

// ---- GPIO controller ----
inline constexpr DWORD kGpioPhysical = 0x40E00000u;
inline constexpr DWORD kGpioLength = 0x4C0u;

// Byte offsets of the registers used. Bit n stands for the first GPIO of the bank + n.
inline constexpr DWORD kGpioOutputSet64 = 0x020u;     // output set, GPIO 64-95
inline constexpr DWORD kGpioOutputClear64 = 0x02Cu;   // output clear, GPIO 64-95
inline constexpr DWORD kGpioOutputSet96 = 0x118u;     // output set, GPIO 96-127
inline constexpr DWORD kGpioOutputClear96 = 0x124u;   // output clear, GPIO 96-127
inline constexpr DWORD kGpioDirOutput64 = 0x408u;     // direction to output, GPIO 64-95
inline constexpr DWORD kGpioDirOutput96 = 0x40Cu;     // direction to output, GPIO 96-127
inline constexpr DWORD kGpioDirInput96 = 0x42Cu;      // direction to input, GPIO 96-127

// Lines, as bits of their bank's registers.
inline constexpr DWORD kGpio84TransceiverEnable = 1u << (84 - 64);  // high = RS-232 transceiver on
inline constexpr DWORD kGpio126LinkRi = 1u << (126 - 96);           // ring-indicator link line
inline constexpr DWORD kGpio105GpsPulse = 1u << (105 - 96);         // input: GPS timing pulse
inline constexpr DWORD kGpio106GpsPower = 1u << (106 - 96);         // low = GPS receiver powered
inline constexpr DWORD kGpio107GpsAux = 1u << (107 - 96);           // driven low with the receiver off

// ---- Clock-control unit ----
inline constexpr DWORD kClockPhysical = 0x41340000u;
inline constexpr DWORD kClockLength = 0x18u;
inline constexpr DWORD kClockEnableOffset = 0x0Cu;
// Bits 0, 5 and 31 are always written as 1 with any unit clock change.
inline constexpr DWORD kClockAlwaysOn = 0x80000021u;
inline constexpr DWORD kClockBitRs232 = 22;
inline constexpr DWORD kClockBitFourWire = 21;
inline constexpr DWORD kClockBitGps = 23;

// ---- Pin-configuration block ----
inline constexpr DWORD kPinConfigPhysical = 0x40E10000u;
inline constexpr DWORD kPinConfigLength = 0x700u;

struct PinValue {
    DWORD offset;
    DWORD value;
};

// Written in this order by the RS-232 port's line set-up.
inline constexpr PinValue kRs232Pins[] = {
    {0x4F4, 0x82C1}, {0x4F8, 0xA641}, {0x4FC, 0xA2C1}, {0x510, 0xA641}, {0x500, 0xA2C1},
    {0x504, 0xA2C1}, {0x50C, 0xA641}, {0x508, 0x82A1}, {0x518, 0xA640}, {0x66C, 0xA640},
};
// Written in this order by the four-wire port's line set-up.
inline constexpr PinValue kFourWirePins[] = {
    {0x62C, 0x9EC1}, {0x630, 0xBE41}, {0x634, 0xBEC1}, {0x628, 0xBE41},
};
// Written in this order by the GPS port's line set-up.
inline constexpr PinValue kGpsPins[] = {
    {0x624, 0x82C1}, {0x618, 0xA2C0}, {0x61C, 0xC740},
};
// The GPS receiver's power pin: the two values differ only in bit 0.
inline constexpr DWORD kGpsPowerPin = 0x620u;
inline constexpr DWORD kGpsPowerPinOn = 0xA641u;
inline constexpr DWORD kGpsPowerPinOff = 0xA640u;

// Maps a physical range uncached; null when the platform refuses.
volatile ULONG* MapPhysical(DWORD physical, DWORD length);
void UnmapPhysical(volatile ULONG* window, DWORD length);

// One 32-bit store into a mapped block at a byte offset. A block that could not be mapped has no
// failure path in its callers, so the store is skipped rather than made through a null window.
void WriteWindow(volatile ULONG* window, DWORD byteOffset, ULONG value);
ULONG ReadWindow(volatile ULONG* window, DWORD byteOffset);

// The pin-configuration block, mapped for the life of one helper call and released on return.
class PinConfigBlock {
public:
    PinConfigBlock();
    ~PinConfigBlock();
    PinConfigBlock(const PinConfigBlock&) = delete;
    PinConfigBlock& operator=(const PinConfigBlock&) = delete;

    void Write(DWORD offset, DWORD value);
    template <DWORD N>
    void WriteAll(const PinValue (&values)[N]) {
        for (DWORD i = 0; i < N; ++i) Write(values[i].offset, values[i].value);
    }
    bool IsMapped() const { return window_ != nullptr; }

private:
    volatile ULONG* window_;
};

// Read-modify-write of a unit clock-enable register with IRQ and FIQ masked. on == 1 enables the
// bit; any other value disables it. A null register is left alone.
void SetClockEnableBit(volatile ULONG* clockEnableRegister, DWORD bit, DWORD on);

}  // namespace board
