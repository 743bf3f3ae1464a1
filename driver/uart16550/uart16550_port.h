// The generic 16550 port: byte-wide registers whose window and interrupt the device key
// describes, serviced by the port's own interrupt thread. The board port derives from it and
// overrides operations in place; the five operations added here follow slot 49 in this order.
#pragma once

#include <new>

#include "driver/hardware/uart_port.h"
#include "driver/hardware/worker_thread.h"

class UartRegisters;

class Uart16550Port : public UartPort, public WorkerThread {
public:
    Uart16550Port(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject);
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

    // The interrupt type for an IIR value (0 for a value that names no cause).
    static DWORD InterruptTypeFromIir(BYTE iir);

    static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept;
    static void operator delete(void* memory) noexcept;
    static void* operator new(std::size_t bytes) = delete;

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
};
