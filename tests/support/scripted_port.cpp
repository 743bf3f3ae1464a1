/*
 * Stands in for the UART hardware under UartPort. Port operations pass through Record, which logs
 * the call and then runs the test's hook; after that they go on to the base class, act on
 * in-memory queues and flags, or simply report success. Test calls such as Receive put data or
 * pending causes in place first and then raise the interrupt, and the handlers collect them later.
 * Where configLock and mutex_ are both needed, configLock is taken first, and mutex_ is released
 * before any call that reports events or raises an interrupt.
 */
#include "tests/support/scripted_port.h"

#include <algorithm>
#include <cstring>

namespace testsupport {

namespace {

// Function-local statics are built on first use, so a port can register itself whatever the order
// of static initialisation. Hold this mutex for every access to LivePorts.
std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<TestPort*>& LivePorts() {
    static std::vector<TestPort*> ports;
    return ports;
}

}  // namespace

// ---- CallLog ----

void CallLog::Add(std::string op, DWORD a, DWORD b) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(PortCall{std::move(op), a, b});
}

std::vector<PortCall> CallLog::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> CallLog::Ops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ops;
    for (const auto& call : calls_) ops.push_back(call.op);
    return ops;
}

std::size_t CallLog::Count(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const PortCall& c) { return c.op == op; }));
}

// With Open, SetDtr, Open in the log, a search for Open from 1 gives 2. A `from` past the end
// skips the loop and gives -1.
long CallLog::IndexOf(const std::string& op, std::size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = from; i < calls_.size(); ++i) {
        if (calls_[i].op == op) return static_cast<long>(i);
    }
    return -1;
}

void CallLog::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

DWORD DcbFlags(const DCB& dcb) {
    DWORD flags = 0;
    // The flags in a DCB are bit-fields, which have no address of their own, so the whole word is
    // copied out by its byte offset.
    std::memcpy(&flags, reinterpret_cast<const BYTE*>(&dcb) + DCB_FLAGS_OFFSET, sizeof(flags));
    return flags;
}

// ---- TestPort ----

TestPort::TestPort(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject)
    : UartPort(activeKeyPath, portDevice, hardwareObject) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    LivePorts().push_back(this);
}

TestPort::~TestPort() {
    // Written straight to the log instead of through Record, so the hook never sees a port that is
    // being destroyed.
    log_->Add("~TestPort");
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        auto& ports = LivePorts();
        ports.erase(std::remove(ports.begin(), ports.end(), this), ports.end());
    }
    // A port deleted without Shutdown still stops its thread before the members go.
    stopThread_ = true;
    if (thread_.joinable()) thread_.join();
}

// The registry lock covers only the search, so the caller must make sure the port outlives its use
// of the returned pointer.
TestPort* TestPort::For(PortDevice* device) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (TestPort* port : LivePorts()) {
        if (port->portDevice == device) return port;
    }
    return nullptr;
}

TestPort* TestPort::Last() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    // Ports are appended as they are built and removal keeps the order, so the back is the newest
    // one still alive.
    return LivePorts().empty() ? nullptr : LivePorts().back();
}

void TestPort::Receive(const std::vector<BYTE>& bytes) {
    // The bytes go in first, so a handler run from within Interrupt finds them. QueueRx has
    // released mutex_ by then, which matters because RxIntrHandler locks it again.
    QueueRx(bytes);
    Interrupt(INTR_RX);
}

void TestPort::QueueRx(const std::vector<BYTE>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    rxFifo_.insert(rxFifo_.end(), bytes.begin(), bytes.end());
}

void TestPort::RaiseLineErrors(DWORD errors) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Errors raised several times before the handler runs are merged and reported together.
        pendingLineErrors_ |= errors;
    }
    Interrupt(INTR_LINE);
}

void TestPort::SetModemStatus(DWORD modemStatus, DWORD events) {
    // Stored before the cause is raised, so ModemIntrHandler reports the events with the new
    // status. With no events the change shows only through GetModemStatus.
    modemStatus_ = modemStatus;
    if (events != 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pendingModemEvents_ |= events;
        }
        Interrupt(INTR_MODEM);
    }
}

void TestPort::StartInterruptThread(std::function<void(TestPort&)> body, sim::SimClock::duration pause) {
    stopThread_ = false;
    thread_ = sim::Thread("test port interrupts", [this, body = std::move(body), pause] {
        // The flag is read only between passes, so stopping has to wait for a running body to
        // return.
        while (!stopThread_.load()) {
            body(*this);
            if (pause > sim::SimClock::duration::zero()) sim::SleepFor(pause, "test port: between interrupts");
        }
    });
}

void TestPort::SetHook(CallHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex_);
    hook_ = std::move(hook);
}

void TestPort::Record(const char* op, DWORD a, DWORD b) {
    log_->Add(op, a, b);
    // The hook is copied and called with hookMutex_ released, because it may itself call port
    // operations that come back into Record.
    CallHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex_);
        hook = hook_;
    }
    if (hook) hook(*this, PortCall{op, a, b});
}

std::vector<BYTE> TestPort::Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::vector<BYTE> TestPort::Immediate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return immediate_;
}

std::size_t TestPort::PendingRx() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rxFifo_.size();
}

DCB TestPort::CurrentDcb() {
    EnterCriticalSection(&configLock);
    DCB copy = dcb;
    LeaveCriticalSection(&configLock);
    return copy;
}

BOOL TestPort::Init() {
    Record("Init");
    const BOOL base = UartPort::Init();
    // The base Init runs even when the knob forces a failure, and any base result other than
    // exactly TRUE counts as failure.
    return base == TRUE && initResult.load() ? TRUE : FALSE;
}

BOOL TestPort::PostInit() {
    Record("PostInit");
    return UartPort::PostInit();
}

BOOL TestPort::Open() {
    Record("Open");
    if (!openResult.load()) return FALSE;
    return UartPort::Open();
}

BOOL TestPort::Close() {
    Record("Close");
    return UartPort::Close();
}

BOOL TestPort::HandleIoctl(DWORD code, PBYTE input, DWORD inputLength, PBYTE output, DWORD outputLength,
                           PDWORD bytesReturned) {
    // Only the control code and the output length are kept; the input length is not logged.
    Record("HandleIoctl", code, outputLength);
    return UartPort::HandleIoctl(code, input, inputLength, output, outputLength, bytesReturned);
}

BOOL TestPort::PowerDown() {
    Record("PowerDown");
    return UartPort::PowerDown();
}

BOOL TestPort::PowerUp() {
    Record("PowerUp");
    return UartPort::PowerUp();
}

void TestPort::SaveHardwareState() { Record("SaveHardwareState"); }
void TestPort::RestoreHardwareState() { Record("RestoreHardwareState"); }

BOOL TestPort::Purge(DWORD flags) {
    Record("Purge", flags);
    return UartPort::Purge(flags);
}

BOOL TestPort::EnableTransmitter(BOOL enable) {
    Record("EnableTransmitter", static_cast<DWORD>(enable));
    return TRUE;
}

DWORD TestPort::TxIntrHandler(const BYTE* data, DWORD* count) {
    const int depth = ++txDepth_;
    int seen = maxTxDepth_.load();
    // A failed exchange reloads `seen`, so the loop ends once this depth is stored or another call
    // has stored one at least as deep. The depth is counted per port, so overlapping calls from
    // two threads also count as nesting.
    while (depth > seen && !maxTxDepth_.compare_exchange_weak(seen, depth)) {
    }
    // Like a real transmit handler: the FIFO is filled under configLock.
    EnterCriticalSection(&configLock);
    const DWORD offered = count != nullptr ? *count : 0;
    DWORD accepted = 0;
    if (data != nullptr && offered != 0) {
        // With 10 bytes offered and a limit of 4, the first 4 go to sent_ and *count becomes 4,
        // while the log still shows 10.
        accepted = std::min(offered, txAcceptLimit.load());
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.insert(sent_.end(), data, data + accepted);
    }
    txWanted_ = offered != 0;
    if (count != nullptr) *count = accepted;
    LeaveCriticalSection(&configLock);
    // Recorded after configLock is released but before the depth drops, so a hook that leads back
    // into this handler is counted as depth 2.
    Record("TxIntrHandler", offered, data != nullptr ? 1u : 0u);
    --txDepth_;
    return 0;
}

BOOL TestPort::TransmitCommChar(BYTE byte) {
    // Read once, so the stored byte, the log entry and the return value agree even if a test
    // changes the knob meanwhile.
    const BOOL result = immediateResult.load();
    if (result) {
        std::lock_guard<std::mutex> lock(mutex_);
        immediate_.push_back(byte);
    }
    Record("TransmitCommChar", byte, static_cast<DWORD>(result));
    return result;
}

BOOL TestPort::EnableTxInterrupt(BOOL enable) {
    Record("EnableTxInterrupt", static_cast<DWORD>(enable));
    return TRUE;
}

DWORD TestPort::ClearTxFifo() {
    Record("ClearTxFifo");
    return TRUE;
}

BOOL TestPort::EnableReceiver(BOOL enable) {
    Record("EnableReceiver", static_cast<DWORD>(enable));
    return TRUE;
}

DWORD TestPort::RxIntrHandler(BYTE* buffer, DWORD* count) {
    // Like a real receive handler: the FIFO is drained under configLock, each byte filtered by the
    // DCB rules (which may report EV_RXFLAG from here, with both port locks held).
    EnterCriticalSection(&configLock);
    const DWORD room = count != nullptr ? *count : 0;
    std::vector<BYTE> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With room for 16, 10 bytes queued and a chunk of 4, this takes 4 and leaves 6. A null
        // count means no room, so nothing is taken and buffer is not touched.
        const std::size_t n = std::min<std::size_t>({room, rxFifo_.size(), rxChunk.load()});
        taken.assign(rxFifo_.begin(), rxFifo_.begin() + static_cast<std::ptrdiff_t>(n));
        rxFifo_.erase(rxFifo_.begin(), rxFifo_.begin() + static_cast<std::ptrdiff_t>(n));
        if (!rxFifo_.empty() && rxReraise.load()) {
            // Still data in the FIFO: the cause stays pending (interruptLock is held by our caller).
            pendingInterrupts |= INTR_RX;
        }
    }
    DWORD stored = 0;
    for (BYTE byte : taken) {
        // The filter gets the address of a local copy, so a byte it alters is stored in its
        // altered form. Rejected bytes have already left the FIFO: 4 taken with 1 rejected gives a
        // count of 3. Since stored never exceeds the number taken, buffer cannot overrun its room.
        if (!filterRx.load() || FilterRxChar(&byte, FALSE)) buffer[stored++] = byte;
    }
    if (count != nullptr) *count = stored;
    LeaveCriticalSection(&configLock);
    Record("RxIntrHandler", room, stored);
    return 0;
}

DWORD TestPort::ClearRxFifo() {
    // The hook runs before the FIFO is emptied and without mutex_, so it can still look at
    // PendingRx, and bytes it queues here are discarded too.
    Record("ClearRxFifo");
    std::lock_guard<std::mutex> lock(mutex_);
    rxFifo_.clear();
    return TRUE;
}

BOOL TestPort::EnableModemInterrupt(BOOL enable) {
    Record("EnableModemInterrupt", static_cast<DWORD>(enable));
    return TRUE;
}

DWORD TestPort::ModemIntrHandler() {
    Record("ModemIntrHandler");
    DWORD events = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping with zero takes and clears the events in one step, so each batch is reported
        // once, and the report itself is made with mutex_ released.
        std::swap(events, pendingModemEvents_);
    }
    if (events != 0) ReportCommEvents(events, modemStatus_.load());
    return 0;
}

DWORD TestPort::GetModemStatus() { return modemStatus_.load(); }

// The hook runs before the line changes, as a call still on its way to the chip.
BOOL TestPort::SetDtr(BOOL on) {
    Record("SetDtr", static_cast<DWORD>(on));
    dtr_ = on != FALSE;
    return TRUE;
}

BOOL TestPort::SetRts(BOOL on) {
    Record("SetRts", static_cast<DWORD>(on));
    rts_ = on != FALSE;
    return TRUE;
}

BOOL TestPort::EnableLineInterrupt(BOOL enable) {
    Record("EnableLineInterrupt", static_cast<DWORD>(enable));
    return TRUE;
}

DWORD TestPort::LineIntrHandler() {
    Record("LineIntrHandler");
    DWORD errors = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(errors, pendingLineErrors_);
    }
    if (errors != 0) AddLineErrors(errors);
    return 0;
}

BOOL TestPort::SetBreak(BOOL on) {
    // Set before recording, unlike DTR and RTS, so the hook already sees the new break state.
    break_ = on != FALSE;
    Record("SetBreak", static_cast<DWORD>(on));
    return TRUE;
}

// This and the next three setters change no state of the port; a test reads their values from the
// log.
BOOL TestPort::SetBaudRate(DWORD baudRate, BOOL infrared) {
    Record("SetBaudRate", baudRate, static_cast<DWORD>(infrared));
    return TRUE;
}

BOOL TestPort::SetByteSize(DWORD dataBits) {
    Record("SetByteSize", dataBits);
    return TRUE;
}

BOOL TestPort::SetParity(DWORD parity) {
    Record("SetParity", parity);
    return TRUE;
}

BOOL TestPort::SetStopBits(DWORD stopBits) {
    Record("SetStopBits", stopBits);
    return TRUE;
}

BOOL TestPort::SetDcb(const DCB* dcb) {
    // A refused call is logged too. A null pointer is logged as 0 and 0, the same as a DCB whose
    // flags and baud rate are zero.
    Record("SetDcb", dcb != nullptr ? DcbFlags(*dcb) : 0u, dcb != nullptr ? dcb->BaudRate : 0u);
    if (!setDcbResult.load()) return FALSE;
    return UartPort::SetDcb(dcb);
}

void TestPort::Shutdown() {
    Record("Shutdown");
    stopThread_ = true;
    // The interrupt thread has to end before the base shuts down, or its body could still call
    // into the port during that. Shutdown must therefore not be called from the body, as the
    // thread would be joining itself.
    if (thread_.joinable()) thread_.join();
    UartPort::Shutdown();
}

}  // namespace testsupport
