/*
 * Maps physical register blocks and performs 32-bit loads and stores through the resulting
 * windows. Callers pass byte offsets, which are divided by four to index the ULONG pointer, and a
 * null window turns a store into nothing and a load into 0.
 */
#include "driver/board/board_gpio.h"

namespace board {

volatile ULONG* MapPhysical(DWORD physical, DWORD length) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = physical;
    return static_cast<volatile ULONG*>(MmMapIoSpace(address, length, FALSE));
}

void UnmapPhysical(volatile ULONG* window, DWORD length) {
    if (window != nullptr) MmUnmapIoSpace(const_cast<ULONG*>(window), length);
}

void WriteWindow(volatile ULONG* window, DWORD byteOffset, ULONG value) {
    if (window == nullptr) return;
    WRITE_REGISTER_ULONG(window + byteOffset / sizeof(ULONG), value);
}

ULONG ReadWindow(volatile ULONG* window, DWORD byteOffset) {
    if (window == nullptr) return 0;
    return READ_REGISTER_ULONG(window + byteOffset / sizeof(ULONG));
}

PinConfigBlock::PinConfigBlock() : window_(MapPhysical(kPinConfigPhysical, kPinConfigLength)) {}

PinConfigBlock::~PinConfigBlock() { UnmapPhysical(window_, kPinConfigLength); }

void PinConfigBlock::Write(DWORD offset, DWORD value) { WriteWindow(window_, offset, value); }

void SetClockEnableBit(volatile ULONG* clockEnableRegister, DWORD bit, DWORD on) {
    if (clockEnableRegister == nullptr) return;
    // The whole read-modify-write runs with interrupts masked, so a change to another unit's bit
    // cannot land between the load and the store and be lost. Enabling bit 23 on a register
    // reading 0 stores 0x80800021.
    const DWORD previous = DisableProcessorInterrupts();
    ULONG value = READ_REGISTER_ULONG(clockEnableRegister);
    if (on == 1) {
        value |= (1u << bit) | kClockAlwaysOn;
    } else {
        value = (value | kClockAlwaysOn) & ~(1u << bit);
    }
    WRITE_REGISTER_ULONG(clockEnableRegister, value);
    RestoreProcessorInterrupts(previous);
}

}  // namespace board
