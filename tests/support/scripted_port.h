// A scriptable port object for tests of the layers above the port class. It records every
// operation it receives (name and arguments, in order) and plays the hardware: it accepts or
// refuses bytes offered for transmission, holds received bytes until the port manager drains them,
// and delivers interrupt causes through UartPort::NotifyPortManager from whichever test thread
// acts as the interrupt thread. The base-class behaviour (power model, open flag, DCB bookkeeping,
// comm-event reporting, receive filtering) is the real one.
//
// Tests reach it through the port factory seam: link tests/support/scripted_port_factory.cpp, which
// builds a TestPort for every device array index, and find the object with TestPort::For.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/hardware/interrupt_types.h"
#include "driver/hardware/uart_port.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"

namespace testsupport {

struct PortCall {
    std::string op;  // the UartPort operation name, e.g. "SetDtr"
    DWORD a = 0;     // first argument (see the operation)
    DWORD b = 0;     // second argument
    bool operator==(const PortCall&) const = default;
};

// The record of operations; shared so it outlives the port (destruction is recorded too).
class CallLog {
public:
    void Add(std::string op, DWORD a = 0, DWORD b = 0);
    std::vector<PortCall> Calls() const;
    std::vector<std::string> Ops() const;  // names only, in order
    std::size_t Count(const std::string& op) const;
    // Index of the first call of op at or after `from`, or -1.
    long IndexOf(const std::string& op, std::size_t from = 0) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<PortCall> calls_;
};

class TestPort : public UartPort {
public:
    TestPort(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject);
    ~TestPort() override;

    // The port whose port manager record is `device`, or null; the most recently built port.
    static TestPort* For(PortDevice* device);
    static TestPort* Last();

    // ---- Knobs ----
    std::atomic<BOOL> initResult{TRUE};         // Init returns the base result AND this
    std::atomic<BOOL> openResult{TRUE};         // FALSE: Open refuses without touching the base
    std::atomic<BOOL> setDcbResult{TRUE};       // FALSE: SetDcb refuses without touching the base
    std::atomic<DWORD> txAcceptLimit{MAXDWORD}; // bytes taken per TxIntrHandler call
    std::atomic<DWORD> rxChunk{MAXDWORD};       // bytes handed per RxIntrHandler call
    std::atomic<bool> rxReraise{true};          // raise the receive cause again while bytes remain
    std::atomic<bool> filterRx{true};           // run every received byte through FilterRxChar
    std::atomic<BOOL> immediateResult{TRUE};    // TransmitCommChar's result; FALSE: not sent

    // ---- Playing the hardware (call from the thread that acts as the interrupt thread) ----
    // Queues bytes in the receive FIFO and raises the receive cause.
    void Receive(const std::vector<BYTE>& bytes);
    void Receive(const std::string& text) { Receive(std::vector<BYTE>(text.begin(), text.end())); }
    void QueueRx(const std::vector<BYTE>& bytes);  // queue only
    // Raises interrupt causes (INTR_* bits) through UartPort::NotifyPortManager.
    void Interrupt(DWORD types) { NotifyPortManager(types); }
    void TransmitReady() { Interrupt(INTR_TX); }
    // The next LineIntrHandler reports these CE_* errors; raises the line-status cause.
    void RaiseLineErrors(DWORD errors);
    // Sets the modem inputs; with events, the next ModemIntrHandler reports them (modem cause raised).
    void SetModemStatus(DWORD modemStatus, DWORD events = 0);

    // Runs body in a loop on a thread of the port's own (like an interrupt thread) until Shutdown,
    // waiting `pause` of simulated time after each pass as an interrupt thread waits for the next
    // interrupt. With no pause the thread never waits on the clock, so simulated time stands still
    // while it runs: only for a test that waits on events meanwhile, never for time to pass.
    void StartInterruptThread(std::function<void(TestPort&)> body, sim::SimClock::duration pause);

    // Called right after each operation is recorded, on the thread that made the call, with no
    // lock of the port held except what the caller of the operation holds (interruptLock for the
    // handlers reached from the interrupt path). Set it while no other thread uses the port.
    using CallHook = std::function<void(TestPort&, const PortCall&)>;
    void SetHook(CallHook hook);

    // ---- Observations ----
    const std::shared_ptr<CallLog>& log() const { return log_; }
    std::vector<PortCall> Calls() const { return log_->Calls(); }
    std::size_t Count(const std::string& op) const { return log_->Count(op); }
    void ClearCalls() { log_->Clear(); }
    std::vector<BYTE> Sent() const;       // bytes accepted by TxIntrHandler, in order
    std::vector<BYTE> Immediate() const;  // bytes TransmitCommChar sent (returned TRUE), in order
    std::size_t PendingRx() const;        // bytes still in the receive FIFO
    bool Dtr() const { return dtr_.load(); }
    bool Rts() const { return rts_.load(); }
    bool BreakOn() const { return break_.load(); }
    bool TxInterruptWanted() const { return txWanted_.load(); }  // last offer was not 0 bytes
    DWORD CreatedIndex() const { return createdIndex; }
    DCB CurrentDcb();  // the base's dcb, under configLock

    DWORD createdIndex = 0;  // the index the factory was given
    // Deepest nesting of TxIntrHandler calls seen (1 unless a handler call re-entered one).
    int MaxTxDepth() const { return maxTxDepth_.load(); }

    // ---- UartPort ----
    BOOL Init() override;
    BOOL PostInit() override;
    BOOL Open() override;
    BOOL Close() override;
    BOOL HandleIoctl(DWORD code, PBYTE input, DWORD inputLength, PBYTE output, DWORD outputLength,
                     PDWORD bytesReturned) override;
    BOOL PowerDown() override;
    BOOL PowerUp() override;
    void SaveHardwareState() override;
    void RestoreHardwareState() override;
    BOOL Purge(DWORD flags) override;
    BOOL EnableTransmitter(BOOL enable) override;
    DWORD TxIntrHandler(const BYTE* data, DWORD* count) override;
    BOOL TransmitCommChar(BYTE byte) override;
    BOOL EnableTxInterrupt(BOOL enable) override;
    DWORD ClearTxFifo() override;
    BOOL EnableReceiver(BOOL enable) override;
    DWORD RxIntrHandler(BYTE* buffer, DWORD* count) override;
    DWORD ClearRxFifo() override;
    BOOL EnableModemInterrupt(BOOL enable) override;
    DWORD ModemIntrHandler() override;
    DWORD GetModemStatus() override;
    BOOL SetDtr(BOOL on) override;
    BOOL SetRts(BOOL on) override;
    BOOL EnableLineInterrupt(BOOL enable) override;
    DWORD LineIntrHandler() override;
    BOOL SetBreak(BOOL on) override;
    BOOL SetBaudRate(DWORD baudRate, BOOL infrared) override;
    BOOL SetByteSize(DWORD dataBits) override;
    BOOL SetParity(DWORD parity) override;
    BOOL SetStopBits(DWORD stopBits) override;
    BOOL SetDcb(const DCB* dcb) override;
    void Shutdown() override;

private:
    void Record(const char* op, DWORD a = 0, DWORD b = 0);

    std::mutex hookMutex_;
    CallHook hook_;
    std::atomic<int> txDepth_{0};
    std::atomic<int> maxTxDepth_{0};
    std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
    mutable std::mutex mutex_;  // guards the FIFOs and pending reports below
    std::vector<BYTE> rxFifo_;
    std::vector<BYTE> sent_;
    std::vector<BYTE> immediate_;
    DWORD pendingLineErrors_ = 0;
    DWORD pendingModemEvents_ = 0;
    std::atomic<DWORD> modemStatus_{0};
    std::atomic<bool> dtr_{false};
    std::atomic<bool> rts_{false};
    std::atomic<bool> break_{false};
    std::atomic<bool> txWanted_{false};
    std::atomic<bool> stopThread_{false};
    sim::Thread thread_;
};

// Factory knobs: called on every new port before its Init runs (e.g. to make Init fail).
void SetPortSetup(std::function<void(TestPort&)> setup);

// A DCB as SetDcb passes it, with the flag word readable as a whole.
DWORD DcbFlags(const DCB& dcb);

}  // namespace testsupport
