/*
 * Gives access to the registers of a memory-mapped 16550 UART, one byte-wide bus access per call.
 * The base class receives the base and stride, and each method passes one of its register
 * addresses through At. Nothing here locks or checks, so ordering the accesses is up to the
 * caller.
 */
#include "driver/uart16550/mapped_uart_registers.h"

MappedUartRegisters::MappedUartRegisters(DWORD_PTR base, DWORD registerStride)
    : UartRegisters(base, registerStride) {}

// The window belongs to the port object; nothing to release here.
MappedUartRegisters::~MappedUartRegisters() = default;

void MappedUartRegisters::WriteTHR(BYTE value) { WRITE_REGISTER_UCHAR(At(rbrThrAddr), value); }
// Reading takes the byte out of the receiver, so each one must be kept.
BYTE MappedUartRegisters::ReadRBR() { return READ_REGISTER_UCHAR(At(rbrThrAddr)); }
void MappedUartRegisters::WriteIER(BYTE value) { WRITE_REGISTER_UCHAR(At(ierAddr), value); }
BYTE MappedUartRegisters::ReadIER() { return READ_REGISTER_UCHAR(At(ierAddr)); }

void MappedUartRegisters::WriteFCR(BYTE value) {
    WRITE_REGISTER_UCHAR(At(iirFcrAddr), value);
    // FCR is write-only and reads at its address return IIR, so this copy is the record of the
    // last value written.
    fcrShadow = value;
}

BYTE MappedUartRegisters::ReadIIR() { return READ_REGISTER_UCHAR(At(iirFcrAddr)); }
void MappedUartRegisters::WriteLCR(BYTE value) { WRITE_REGISTER_UCHAR(At(lcrAddr), value); }
BYTE MappedUartRegisters::ReadLCR() { return READ_REGISTER_UCHAR(At(lcrAddr)); }
void MappedUartRegisters::WriteMCR(BYTE value) { WRITE_REGISTER_UCHAR(At(mcrAddr), value); }
BYTE MappedUartRegisters::ReadMCR() { return READ_REGISTER_UCHAR(At(mcrAddr)); }
void MappedUartRegisters::WriteLSR(BYTE value) { WRITE_REGISTER_UCHAR(At(lsrAddr), value); }
// A read clears the latched error bits, so callers must act on the value returned.
BYTE MappedUartRegisters::ReadLSR() { return READ_REGISTER_UCHAR(At(lsrAddr)); }
void MappedUartRegisters::WriteMSR(BYTE value) { WRITE_REGISTER_UCHAR(At(msrAddr), value); }
// Reading also resets the modem change bits.
BYTE MappedUartRegisters::ReadMSR() { return READ_REGISTER_UCHAR(At(msrAddr)); }
void MappedUartRegisters::WriteSCR(BYTE value) { WRITE_REGISTER_UCHAR(At(scrAddr), value); }
BYTE MappedUartRegisters::ReadSCR() { return READ_REGISTER_UCHAR(At(scrAddr)); }
