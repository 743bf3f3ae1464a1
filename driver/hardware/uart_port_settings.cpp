// Line settings: DCB bookkeeping, the defaults of a fresh open, the 1.8432 MHz divisor table and
// the interface mode.
#include "driver/hardware/uart_port.h"

namespace {

// Passes line settings to the virtual setters and keeps the matching DCB. Open calls
// LoadDefaultSettings to start at 9600 baud, 8 data bits, no parity and one stop bit; SetDcb then
// applies only the fields that differ from the stored ones. LookupDivisor serves exact table rates
// only. configLock covers the stored DCB together with the setter calls, while the mode flags use
// interlocked access instead.
struct DivisorEntry {
    DWORD baud;
    DWORD divisor;
};

// Ascending baud order. The five slowest divisors are deliberately not the plain quotients
// 115200 / baud; do not recompute them.
constexpr DivisorEntry kDivisors1843200[] = {
    {50, 2307},   {75, 1538},   {110, 1049},  {135, 858},   {150, 769},   {300, 384},
    {600, 192},   {1200, 96},   {1800, 64},   {2000, 58},   {2400, 48},   {3600, 32},
    {4800, 24},   {7200, 16},   {9600, 12},   {12800, 9},   {14400, 8},   {19200, 6},
    {23040, 5},   {28800, 4},   {38400, 3},   {57600, 2},   {115200, 1},
};
// Catches a dropped or extra row, but not a wrong order, on which the early exit in LookupDivisor
// depends.
static_assert(sizeof(kDivisors1843200) / sizeof(kDivisors1843200[0]) == 23);

}  // namespace

BOOL UartPort::SetDcb(const DCB* newDcb) {
    if (!ReadLongAtomic(&isOpen) || newDcb == nullptr || newDcb->DCBlength != sizeof(DCB)) {
        return FALSE;
    }
    BOOL result = TRUE;
    EnterCriticalSection(&configLock);
    // Refused fields are put back to their old values in this copy, so the caller's structure
    // stays untouched.
    DCB copy = *newDcb;
    if (copy.BaudRate != dcb.BaudRate) {
        // A rate of 0 is refused without asking the setter. With 9600 and 8 bits stored, a request
        // for 0 baud and 7 bits keeps 9600, still tries the 7 bits, and returns FALSE.
        if (copy.BaudRate == 0 || !SetBaudRate(copy.BaudRate, ReadLongAtomic(&irEnabled))) {
            copy.BaudRate = dcb.BaudRate;
            result = FALSE;
        }
    }
    if (copy.ByteSize != dcb.ByteSize && !SetByteSize(copy.ByteSize)) {
        copy.ByteSize = dcb.ByteSize;
        result = FALSE;
    }
    if (copy.Parity != dcb.Parity && !SetParity(copy.Parity)) {
        copy.Parity = dcb.Parity;
        result = FALSE;
    }
    if (copy.StopBits != dcb.StopBits && !SetStopBits(copy.StopBits)) {
        copy.StopBits = dcb.StopBits;
        result = FALSE;
    }
    // Stored even when a field was refused. Flags, limits and characters are taken over unchecked,
    // and FilterRxChar acts on them from its next call.
    dcb = copy;
    LeaveCriticalSection(&configLock);
    return result;
}

BOOL UartPort::LoadDefaultSettings() {
    COMMPROP properties{};
    properties.wPacketLength = 0xFFFF;
    properties.wPacketVersion = 0xFFFF;
    properties.dwServiceMask = SP_SERIALCOMM;
    properties.dwReserved1 = 0;
    properties.dwMaxTxQueue = 16;
    properties.dwMaxRxQueue = 16;
    properties.dwMaxBaud = BAUD_115200;
    properties.dwProvSubType = PST_RS232;
    properties.dwProvCapabilities = PCF_DTRDSR | PCF_RTSCTS | PCF_RLSD | PCF_PARITY_CHECK | PCF_XONXOFF |
                                    PCF_SETXCHAR | PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS | PCF_SPECIALCHARS;
    properties.dwSettableParams =
        SP_PARITY | SP_BAUD | SP_DATABITS | SP_STOPBITS | SP_HANDSHAKING | SP_PARITY_CHECK | SP_RLSD;
    properties.dwSettableBaud = BAUD_075 | BAUD_110 | BAUD_150 | BAUD_300 | BAUD_600 | BAUD_1200 |
                                BAUD_1800 | BAUD_2400 | BAUD_4800 | BAUD_7200 | BAUD_9600 | BAUD_14400 |
                                BAUD_19200 | BAUD_38400 | BAUD_56K | BAUD_128K | BAUD_115200 | BAUD_57600 |
                                BAUD_USER;
    properties.wSettableData = DATABITS_5 | DATABITS_6 | DATABITS_7 | DATABITS_8;
    properties.wSettableStopParity =
        STOPBITS_10 | STOPBITS_20 | PARITY_NONE | PARITY_ODD | PARITY_EVEN | PARITY_MARK | PARITY_SPACE;
    // Nine flags are added rather than combined with OR, so a flag listed twice would change the
    // sum and stop the build.
    static_assert(PCF_DTRDSR + PCF_RTSCTS + PCF_RLSD + PCF_PARITY_CHECK + PCF_XONXOFF + PCF_SETXCHAR +
                      PCF_TOTALTIMEOUTS + PCF_INTTIMEOUTS + PCF_SPECIALCHARS == 0x1FF);
    static_assert((BAUD_075 | BAUD_110 | BAUD_150 | BAUD_300 | BAUD_600 | BAUD_1200 | BAUD_1800 | BAUD_2400 |
                   BAUD_4800 | BAUD_7200 | BAUD_9600 | BAUD_14400 | BAUD_19200 | BAUD_38400 | BAUD_56K |
                   BAUD_128K | BAUD_115200 | BAUD_57600 | BAUD_USER) == 0x1007FFFB);
    // The mode goes back to wired before the baud rate is set, in step with the FALSE passed to
    // SetBaudRate below.
    SetIrMode(FALSE, TRUE);

    // Each field is stored before its call, whatever the call returns; flags, limits and
    // characters keep what the last accepted SetDcb left. The properties are copied out under the
    // same lock.
    EnterCriticalSection(&configLock);
    commProperties = properties;
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 9600;
    // Called even if 9600 was already stored, unlike in SetDcb, so each open programs the hardware
    // anew.
    SetBaudRate(9600, FALSE);
    dcb.ByteSize = 8;
    SetByteSize(8);
    dcb.Parity = NOPARITY;
    SetParity(NOPARITY);
    dcb.StopBits = ONESTOPBIT;
    const BOOL result = SetStopBits(ONESTOPBIT);
    LeaveCriticalSection(&configLock);
    return result;
}

BOOL UartPort::LookupDivisor(DWORD baudRate, DWORD* divisor) {
    for (const DivisorEntry& entry : kDivisors1843200) {
        // Ascending order allows the early exit: 56000 passes 38400, meets 57600 and fails without
        // a nearest match.
        if (entry.baud > baudRate) {
            return FALSE;
        }
        if (entry.baud == baudRate) {
            // A null divisor turns the call into a plain test of whether the rate is in the table.
            if (divisor != nullptr) {
                *divisor = entry.divisor;
            }
            return TRUE;
        }
    }
    // Only rates above the last row, such as 128000, get this far.
    return FALSE;
}

// The mode is set from the I/O control path and read by line-setting changes on other threads.
void UartPort::SetIrMode(BOOL infrared, BOOL wired) {
    InterlockedExchange(&irEnabled, infrared);
    InterlockedExchange(&wiredEnabled, wired);
}

void UartPort::GetIrMode(BOOL* infrared, BOOL* wired) {
    // Either pointer may be null when the caller wants just one flag.
    if (infrared != nullptr) {
        *infrared = ReadLongAtomic(&irEnabled);
    }
    if (wired != nullptr) {
        *wired = ReadLongAtomic(&wiredEnabled);
    }
}

// Init fills this from the RxBufferSize setting; it is 0 when that setting cannot be read.
DWORD UartPort::GetRxBufferSize() { return rxBufferSize; }
