// The generic 16550 port: byte-wide registers whose window and interrupt the device key
// describes, serviced by the port's own interrupt thread. The board port derives from it and
// overrides operations in place; the five operations added here follow slot 49 in this order.
#pragma once

#include <new>

#include "driver/hardware/uart_port.h"
#include "driver/hardware/worker_thread.h"
#include "driver/uart16550/uart_variant.h"

class UartRegisters;

class Uart16550Port : public UartPort, public WorkerThread {
public:
    Uart16550Port(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject,
                  const UartVariant& variant = kGeneric16550Variant);
    ~Uart16550Port() override;

    // Life of the object.
    BOOL Init() override;
    BOOL PostInit() override;
    void Shutdown() override;
    DWORD Run() override;  // the interrupt service thread

    // Power hooks.
    void SaveHardwareState() override;
    void RestoreHardwareState() override;
    BOOL ResetInterrupts(BOOL enable) override;

    // Transmit.
    BOOL EnableTransmitter(BOOL enable) override;
    DWORD TxIntrHandler(const BYTE* data, DWORD* count) override;
    BOOL TransmitCommChar(BYTE byte) override;
    BOOL EnableTxInterrupt(BOOL enable) override;
    DWORD ClearTxFifo() override;

    // Receive.
    BOOL EnableReceiver(BOOL enable) override;
    DWORD RxIntrHandler(BYTE* buffer, DWORD* count) override;
    DWORD ClearRxFifo() override;

    // Modem lines.
    BOOL EnableModemInterrupt(BOOL enable) override;
    DWORD ModemIntrHandler() override;
    DWORD GetModemStatus() override;
    // Samples MSR, restarts a transmitter held by output flow control once the lines allow it and
    // reports the changes; returns the MS_* lines and leaves the EV_* changes in *events.
    DWORD SampleModemStatus(DWORD* events);
    BOOL SetDtr(BOOL on) override;
    BOOL SetRts(BOOL on) override;

    // Line status and settings.
    BOOL EnableLineInterrupt(BOOL enable) override;
    DWORD LineIntrHandler() override;
    BYTE CheckLineStatus();
    BOOL SetBreak(BOOL on) override;
    BOOL SetBaudRate(DWORD baudRate, BOOL infrared) override;
    BOOL SetByteSize(DWORD dataBits) override;
    BOOL SetParity(DWORD parity) override;
    BOOL SetStopBits(DWORD stopBits) override;

    // Slots 50-54.
    virtual BOOL MapRegisters();         // 50
    virtual BOOL CreateRegisters();      // 51
    virtual DWORD GetTxFifoRoom();       // 52
    virtual BYTE GetRxTriggerLevel();    // 53
    virtual BYTE GetRxTriggerBits();     // 54

    // The chip's facts behind slots 52-54; set once at construction.
    const UartVariant& variant;

    // Appended after slot 54: FALSE when the transmitter cannot send at all (no register file, or a
    // divisor of 0 that stops the baud generator); the board port adds its unit-enable bit.
    // The caller holds configLock.
    virtual BOOL TransmitterCanSend();

    // The interrupt type for an IIR value (0 for a value that names no cause).
    static DWORD InterruptTypeFromIir(BYTE iir);

    static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept;
    static void operator delete(void* memory) noexcept;
    static void* operator new(std::size_t bytes) = delete;

    // Characters queued by TransmitCommChar ahead of the pending data: up to one from the
    // application side at a time (immediateLock) and the flow-control characters the port
    // manager's handler sends from this port's own threads.
    static constexpr DWORD kImmediateSlots = 4;

    // Bounds the IIR loops: PostInit's drain and one wake-up of the interrupt thread.
    static constexpr DWORD kMaxInterruptLoops = 0x1000;
    // How long the interrupt thread waits on a stop request before it is terminated.
    static constexpr DWORD kThreadStopTimeoutMs = 1000;

    // Fields in the order of the design.
    volatile LONG txFifoEnabled;      // BOOL; set by the first EnableTransmitter(TRUE)
    HANDLE txEvent;                   // auto-reset, pulsed by TxIntrHandler
    volatile LONG rxAbort;            // BOOL; set by ClearRxFifo, cleared by RxIntrHandler
    DWORD waterMarker;
    UartRegisters* registers;
    DWORD_PTR registerBase;           // translated I/O address or mapped address; 0 when none
    BOOL ioSpace;                     // FALSE: registerBase is a mapping to release
    DWORD regStride;
    HKEY activeKey;
    DWORD sysIntr;                    // SYSINTR_UNDEFINED when none
    HANDLE interruptEvent;

    // Appended after the design's fields.
    volatile LONG shutdownDone;       // Shutdown has run
    BOOL txFlowHeld;                  // guarded by configLock: CTS/DSR flow control stopped the
                                      // transmitter and a modem change must restart it

    // Characters sent ahead of data, guarded by configLock. Each gets a sequence number; the
    // transmit handler (or the waiting caller) writes the oldest to THR as soon as THRE is set,
    // before any data and whatever holds the data back, and counts it as gone once THRE is seen
    // again. A waiter is woken through txEvent.
    struct ImmediateChar {
        BYTE character;
        DWORD sequence;
    };
    ImmediateChar immediateQueue[kImmediateSlots];
    DWORD immediateCount;             // characters waiting for THRE
    DWORD immediateQueuedSeq;         // sequence of the last character queued
    DWORD immediateWrittenSeq;        // sequence of the last character written to THR
    DWORD immediateLeftSeq;           // sequence of the last character seen to have left THR
    CRITICAL_SECTION immediateLock;   // one application-side TransmitCommChar at a time
    // The LSR parity-error bit that a line-status read saw for the byte at the head of the receive
    // FIFO; the read cleared it on the chip, so the receive loop applies it to the next byte it
    // takes (error-character replacement). Guarded by configLock.
    BYTE rxHeadErrors;

    // Writes queued characters while THRE allows and notes those that have left THR. TRUE while
    // a character is still queued or has not left: data must wait, and the THR-empty interrupt
    // is on. The caller holds configLock.
    BOOL ServiceImmediateChars(BYTE lsr);
    // Teardown: lowers DTR, RTS and OUT2 and switches the modem interrupt off.
    void DropModemLines();
    // Masks or unmasks the port's system interrupt (nothing without one).
    void MaskPortInterrupt(BOOL mask);
    BOOL txInterruptOn;               // guarded by configLock: the THR-empty enable last asked for
};
