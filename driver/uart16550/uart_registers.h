// The register file of one 16550-compatible UART: the only code that touches its registers.
// Registers lie at base + k * stride; this class reaches them with the I/O-space byte accessors.
// It holds no lock: callers serialise read-modify-write sequences under the port's configLock.
#pragma once

#include <new>

#include "driver/platform/platform.h"

class UartRegisters {
public:
    // No register access here.
    UartRegisters(DWORD_PTR baseAddress, DWORD stride);
    UartRegisters(const UartRegisters&) = delete;
    UartRegisters& operator=(const UartRegisters&) = delete;

    // Table order is shared by every derived register file; derived ones append after RestoreState.
    virtual ~UartRegisters();                  // 0: touches no register, does not unmap
    virtual BOOL IsValid();                    // 1
    virtual void WriteTHR(BYTE value);         // 2
    virtual BYTE ReadRBR();                    // 3
    virtual void WriteIER(BYTE value);         // 4
    virtual BYTE ReadIER();                    // 5
    virtual void WriteFCR(BYTE value);         // 6: also kept in fcrShadow
    virtual BYTE GetFCR();                     // 7: the shadow, no access
    virtual BYTE ReadIIR();                    // 8
    virtual void WriteLCR(BYTE value);         // 9
    virtual BYTE ReadLCR();                    // 10
    virtual void WriteMCR(BYTE value);         // 11
    virtual BYTE ReadMCR();                    // 12
    virtual void WriteLSR(BYTE value);         // 13
    virtual BYTE ReadLSR();                    // 14
    virtual void WriteMSR(BYTE value);         // 15
    virtual BYTE ReadMSR();                    // 16
    virtual void WriteSCR(BYTE value);         // 17
    virtual BYTE ReadSCR();                    // 18
    virtual BOOL WriteDivisor(DWORD divisor);  // 19
    virtual void SaveState();                  // 20
    virtual void RestoreState();               // 21

    // Register files come from the process heap, without exceptions.
    static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept;
    static void operator delete(void* memory) noexcept;
    static void* operator new(std::size_t bytes) = delete;

    // Fields in the order of the design. Addresses are never dereferenced: each access is one
    // platform accessor call on the stored address.
    DWORD_PTR baseAddress;  // 0: no usable window
    DWORD stride;
    BYTE fcrShadow;         // every bit last written to FCR, reset bits included
    BOOL saved;
    DWORD_PTR rbrThrAddr;
    DWORD_PTR ierAddr;
    DWORD_PTR iirFcrAddr;
    DWORD_PTR lcrAddr;
    DWORD_PTR mcrAddr;
    DWORD_PTR lsrAddr;
    DWORD_PTR msrAddr;
    DWORD_PTR scrAddr;
    BYTE savedIer;
    BYTE savedLcr;
    BYTE savedMcr;
    WORD divisor;  // 0 until WriteDivisor has run: a restore then leaves the latch alone

protected:
    static volatile UCHAR* At(DWORD_PTR address) { return reinterpret_cast<volatile UCHAR*>(address); }
};
