// The abstract port object: the interface the operation table reaches, in its fixed slot order,
// and the UART-independent base behaviour.
#pragma once

#include <new>

#include "driver/platform/platform.h"
#include "driver/hardware/interrupt_types.h"

struct PortDevice;
struct HardwareObject;
class PowerResumeNotifier;

class UartPort {
public:
    UartPort(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject);

    // Slots 0-49. Derived classes override in place and append after slot 49.
    virtual ~UartPort();                                                          // 0
    virtual BOOL Init();                                                          // 1
    virtual BOOL PostInit();                                                      // 2
    virtual BOOL Open();                                                          // 3
    virtual BOOL Close();                                                         // 4
    virtual BOOL HandleIoctl(DWORD code, PBYTE input, DWORD inputLength, PBYTE output,
                             DWORD outputLength, PDWORD bytesReturned);           // 5
    virtual BOOL ResetPowerInfo();                                                // 6
    virtual BOOL PowerDown();                                                     // 7
    virtual BOOL PowerUp();                                                       // 8
    virtual BOOL ChangePowerState(CEDEVICE_POWER_STATE requested);                // 9
    virtual void SaveHardwareState() = 0;                                         // 10
    virtual void RestoreHardwareState() = 0;                                      // 11
    virtual CEDEVICE_POWER_STATE CurrentPowerState();                             // 12
    virtual POWER_CAPABILITIES* CopyPowerCapabilities(POWER_CAPABILITIES* out);   // 13
    virtual BOOL ResetInterrupts(BOOL enable);                                    // 14
    virtual BOOL NotifyPortManager(DWORD interruptTypes);                         // 15
    virtual DWORD TakePendingInterrupts();                                        // 16
    virtual BOOL ReportCommEvents(DWORD events, DWORD modemStatus);               // 17
    virtual BOOL FilterRxChar(BYTE* byte, BOOL parityError);                      // 18
    virtual BOOL Purge(DWORD flags);                                              // 19
    virtual BOOL EnableTransmitter(BOOL enable) = 0;                              // 20
    virtual DWORD TxIntrHandler(const BYTE* data, DWORD* count) = 0;              // 21
    virtual BOOL TransmitCommChar(BYTE byte) = 0;                                 // 22
    virtual BOOL EnableTxInterrupt(BOOL enable) = 0;                              // 23
    virtual DWORD ClearTxFifo() = 0;                                              // 24
    virtual BOOL EnableReceiver(BOOL enable) = 0;                                 // 25
    virtual DWORD GetRxBufferSize();                                              // 26
    virtual DWORD RxIntrHandler(BYTE* buffer, DWORD* count) = 0;                  // 27
    virtual DWORD ClearRxFifo() = 0;                                              // 28
    virtual BOOL EnableModemInterrupt(BOOL enable) = 0;                           // 29
    virtual DWORD ModemIntrHandler() = 0;                                         // 30
    virtual DWORD GetModemStatus() = 0;                                           // 31
    virtual BOOL SetDtr(BOOL on) = 0;                                             // 32
    virtual BOOL SetRts(BOOL on) = 0;                                             // 33
    virtual BOOL IsCtsLow();                                                      // 34
    virtual BOOL IsDsrLow();                                                      // 35
    virtual BOOL EnableLineInterrupt(BOOL enable) = 0;                            // 36
    virtual DWORD LineIntrHandler() = 0;                                          // 37
    virtual BOOL SetBreak(BOOL on) = 0;                                           // 38
    virtual BOOL SetBaudRate(DWORD baudRate, BOOL infrared) = 0;                  // 39
    virtual BOOL SetByteSize(DWORD dataBits) = 0;                                 // 40
    virtual BOOL SetParity(DWORD parity) = 0;                                     // 41
    virtual BOOL SetStopBits(DWORD stopBits) = 0;                                 // 42
    virtual BOOL SetDcb(const DCB* dcb);                                          // 43
    virtual BOOL LoadDefaultSettings();                                           // 44
    virtual BOOL LookupDivisor(DWORD baudRate, DWORD* divisor);                   // 45
    virtual void SetIrMode(BOOL infrared, BOOL wired);                            // 46
    virtual void GetIrMode(BOOL* infrared, BOOL* wired);                          // 47
    virtual void AddLineErrors(DWORD errors);                                     // 48
    virtual DWORD TakeLineErrors();                                               // 49

    // Reached only through HardwareOps::Reset.
    BOOL Reset();

    // Runs before any resource is released: stops every thread that can still enter the object
    // (the resume notifier here, the interrupt thread in derived classes) and detaches from the
    // power service, so teardown never races a callback into a half-destroyed object. Derived
    // classes extend it and call the base. Idempotent.
    virtual void Shutdown();

    static CEDEVICE_POWER_STATE PowerStateCallback(LPVOID context, CEDEVICE_POWER_STATE requested);

    // Port objects and register files come from the process heap, without exceptions.
    static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept;
    static void operator delete(void* memory) noexcept;
    static void* operator new(std::size_t bytes) = delete;

    // Fields in the order of the design.
    HKEY deviceKey;
    PortDevice* portDevice;
    HardwareObject* hardwareObject;
    HANDLE busHandle;
    volatile LONG isOpen;
    CEDEVICE_POWER_STATE powerState;
    BOOL pmControlled;
    POWER_CAPABILITIES powerCapabilities;
    volatile LONG powerResumed;
    PowerResumeNotifier* resumeNotifier;
    HANDLE powerService;
    DWORD_PTR powerRequest;
    CRITICAL_SECTION configLock;       // guards dcb, lineErrors and register sequences
    DWORD pendingInterrupts;           // guarded by interruptLock
    CRITICAL_SECTION interruptLock;    // held across each call into ProcessPortInterrupts
    DWORD threadPriority;
    DCB dcb;                           // guarded by configLock
    COMMPROP commProperties;
    BOOL irEnabled;
    BOOL wiredEnabled;
    DWORD rxBufferSize;
    DWORD lineErrors;                  // guarded by configLock

    // Teardown guard, after the fields of the design. Set by Shutdown; the power entry points
    // (system suspend/resume, the power service's callback) count themselves in and do nothing once
    // it is set, and Shutdown waits until every one that got in has left.
    volatile LONG shutdownStarted;
    volatile LONG powerEntries;
    // The thread running the port manager's handler for this port (under interruptLock), 0 when
    // none: operations called from inside it must not wait for that thread's own work.
    volatile DWORD dispatchThread;
    // A thread of this port (interrupt thread, resume notifier) had to be terminated: it may be
    // parked for good holding locks it takes, which teardown then neither enters nor deletes.
    volatile LONG locksAbandoned;

    // Teardown helpers. LockIsFree enters the lock and returns TRUE unless a terminated thread
    // may own it (then it returns FALSE without waiting); the caller leaves it after use.
    // DeleteLockIfFree deletes a lock that no terminated thread owns and leaves the other alone.
    BOOL LockIsFree(CRITICAL_SECTION* lock);
    void DeleteLockIfFree(CRITICAL_SECTION* lock);
};
