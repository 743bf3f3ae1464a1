/*
 * Turns register accesses of one UART into byte port accesses at addresses computed once, at
 * construction. WriteFCR and WriteDivisor also record what they program, and RestoreState combines
 * those records with the three registers SaveState read to program the chip again. A restore
 * without a save before it does nothing, and a save serves one restore.
 */
#include "driver/uart16550/uart_registers.h"

#include "driver/uart16550/uart16550_registers_bits.h"

// An address is base plus index times stride: index 3 at stride 4 lies 12 bytes above the base.
UartRegisters::UartRegisters(DWORD_PTR base, DWORD registerStride)
    : baseAddress(base),
      stride(registerStride),
      fcrShadow(0),
      saved(FALSE),
      rbrThrAddr(base + UART_REG_RBR_THR * static_cast<DWORD_PTR>(registerStride)),
      ierAddr(base + UART_REG_IER * static_cast<DWORD_PTR>(registerStride)),
      iirFcrAddr(base + UART_REG_IIR_FCR * static_cast<DWORD_PTR>(registerStride)),
      lcrAddr(base + UART_REG_LCR * static_cast<DWORD_PTR>(registerStride)),
      mcrAddr(base + UART_REG_MCR * static_cast<DWORD_PTR>(registerStride)),
      lsrAddr(base + UART_REG_LSR * static_cast<DWORD_PTR>(registerStride)),
      msrAddr(base + UART_REG_MSR * static_cast<DWORD_PTR>(registerStride)),
      scrAddr(base + UART_REG_SCR * static_cast<DWORD_PTR>(registerStride)),
      savedIer(0),
      savedLcr(0),
      savedMcr(0),
      divisor(0) {}

UartRegisters::~UartRegisters() = default;

// When HeapAlloc fails, the new expression skips the constructor and yields null, which the caller
// has to test.
void* UartRegisters::operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return HeapAlloc(GetProcessHeap(), 0, bytes);
}

void UartRegisters::operator delete(void* memory) noexcept {
    if (memory != nullptr) {
        HeapFree(GetProcessHeap(), 0, memory);
    }
}

BOOL UartRegisters::IsValid() { return baseAddress != 0 ? TRUE : FALSE; }

void UartRegisters::WriteTHR(BYTE value) { WRITE_PORT_UCHAR(At(rbrThrAddr), value); }
BYTE UartRegisters::ReadRBR() { return READ_PORT_UCHAR(At(rbrThrAddr)); }
void UartRegisters::WriteIER(BYTE value) { WRITE_PORT_UCHAR(At(ierAddr), value); }
BYTE UartRegisters::ReadIER() { return READ_PORT_UCHAR(At(ierAddr)); }

// Reading this address gives IIR, so the value is recorded here. FIFO reset bits stay in the
// shadow, and RestoreState issues them again.
void UartRegisters::WriteFCR(BYTE value) {
    WRITE_PORT_UCHAR(At(iirFcrAddr), value);
    fcrShadow = value;
}

BYTE UartRegisters::GetFCR() { return fcrShadow; }
BYTE UartRegisters::ReadIIR() { return READ_PORT_UCHAR(At(iirFcrAddr)); }
void UartRegisters::WriteLCR(BYTE value) { WRITE_PORT_UCHAR(At(lcrAddr), value); }
BYTE UartRegisters::ReadLCR() { return READ_PORT_UCHAR(At(lcrAddr)); }
void UartRegisters::WriteMCR(BYTE value) { WRITE_PORT_UCHAR(At(mcrAddr), value); }
BYTE UartRegisters::ReadMCR() { return READ_PORT_UCHAR(At(mcrAddr)); }
void UartRegisters::WriteLSR(BYTE value) { WRITE_PORT_UCHAR(At(lsrAddr), value); }
BYTE UartRegisters::ReadLSR() { return READ_PORT_UCHAR(At(lsrAddr)); }
void UartRegisters::WriteMSR(BYTE value) { WRITE_PORT_UCHAR(At(msrAddr), value); }
BYTE UartRegisters::ReadMSR() { return READ_PORT_UCHAR(At(msrAddr)); }
void UartRegisters::WriteSCR(BYTE value) { WRITE_PORT_UCHAR(At(scrAddr), value); }
BYTE UartRegisters::ReadSCR() { return READ_PORT_UCHAR(At(scrAddr)); }

// With DLAB set, the THR and IER addresses reach the divisor latch: 0x0180 puts 0x80 in DLL and
// 0x01 in DLM. Data and interrupt enables are out of reach until LCR is put back.
BOOL UartRegisters::WriteDivisor(DWORD value) {
    const BYTE lcr = ReadLCR();
    WriteLCR(static_cast<BYTE>(lcr | LCR_DLAB));
    WriteTHR(static_cast<BYTE>(value & 0xFF));         // DLL
    WriteIER(static_cast<BYTE>((value >> 8) & 0xFF));  // DLM
    WriteLCR(lcr);                                     // DLAB as it was found
    divisor = static_cast<WORD>(value & 0xFFFF);
    return TRUE;
}

// DLAB must be clear here, or the IER address would give DLM. FCR and the divisor need no read, as
// fields already hold their last written values.
void UartRegisters::SaveState() {
    saved = TRUE;
    savedIer = ReadIER();
    savedLcr = ReadLCR();
    savedMcr = ReadMCR();
}

void UartRegisters::RestoreState() {
    if (!saved) {
        return;
    }
    // Fixed order: FCR (the shadow stands for the write-only register), LCR, MCR, divisor, and IER
    // last, so that no interrupt the restore enables is served while the divisor latch is open.
    WriteFCR(fcrShadow);
    // Must precede WriteDivisor, which reads LCR and puts back what it found.
    WriteLCR(savedLcr);
    WriteMCR(savedMcr);
    // A divisor of 0 would stop the baud generator; with none programmed yet the next open sets it.
    if (divisor != 0) {
        WriteDivisor(divisor);
    }
    WriteIER(savedIer);
    saved = FALSE;
}
