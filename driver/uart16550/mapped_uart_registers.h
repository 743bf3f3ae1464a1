// A register file on a window mapped into memory: the same registers and sequences as
// UartRegisters, reached with the memory-space byte accessors.
#pragma once

#include "driver/uart16550/uart_registers.h"

class MappedUartRegisters : public UartRegisters {
public:
    MappedUartRegisters(DWORD_PTR baseAddress, DWORD stride);
    ~MappedUartRegisters() override;

    void WriteTHR(BYTE value) override;
    BYTE ReadRBR() override;
    void WriteIER(BYTE value) override;
    BYTE ReadIER() override;
    void WriteFCR(BYTE value) override;
    BYTE ReadIIR() override;
    void WriteLCR(BYTE value) override;
    BYTE ReadLCR() override;
    void WriteMCR(BYTE value) override;
    BYTE ReadMCR() override;
    void WriteLSR(BYTE value) override;
    BYTE ReadLSR() override;
    void WriteMSR(BYTE value) override;
    BYTE ReadMSR() override;
    void WriteSCR(BYTE value) override;
    BYTE ReadSCR() override;
};
