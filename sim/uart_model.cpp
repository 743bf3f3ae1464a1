/*
 * Models a 16550-family UART as a register file, two FIFOs and an engine thread that supplies the
 * timing. Bus accesses, line events and test controls change state under mutex_ and note what must
 * follow in an Effects, which Finish carries out once the lock is released: waking the engine,
 * driving the interrupt, updating the modem outputs and waking waiters. The engine moves bytes
 * from the transmit FIFO through the shift register to the line, sends breaks and notices
 * character time-outs. Status registers and the interrupt level are computed from that state when
 * needed rather than stored.
 */
#include "sim/uart_model.h"

#include <algorithm>

#include "sim/interrupt_lines.h"

namespace sim {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint8_t kIerRx = 0x01, kIerThre = 0x02, kIerLine = 0x04, kIerModem = 0x08;
constexpr std::uint8_t kLcrBreak = 0x40, kLcrDlab = 0x80;
constexpr std::uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08;
constexpr std::uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrPe = 0x04, kLsrFe = 0x08, kLsrBi = 0x10, kLsrThre = 0x20,
                       kLsrTemt = 0x40, kLsrFifoErr = 0x80;
constexpr std::uint8_t kMsrDcts = 0x01, kMsrDdsr = 0x02, kMsrTeri = 0x04, kMsrDdcd = 0x08;

// Frames later than this start afresh instead of catching up back to back.
constexpr auto kCatchUpWindow = 20ms;
// While a paced receiver is busy, the engine polls it with waits that double from the first slice
// up to the longest.
constexpr auto kFirstHoldSlice = 50us;
constexpr auto kLongestHoldSlice = 1ms;

bool HasError(const RxFifoEntry& e) { return e.parityError || e.framingError || e.breakInterrupt; }

}  // namespace

// Follow-up work collected while mutex_ is held and done by Finish after its release, since
// driving the interrupt and the cable takes mutex_ again.
struct UartModel::Effects {
    bool outputs = false;      // RTS/DTR at the cable may have changed
    bool wakeEngine = false;   // the engine must re-plan
    bool levelKnown = false;   // `level` was computed under the lock after the change
    bool level = false;
};

// The engine thread starts last, once the registers and the derived edge state have been set up.
UartModel::UartModel(const UartCapabilities& caps, UartConfig config)
    : caps_(caps),
      name_(std::move(config.name)),
      stride_(config.stride != 0 ? config.stride : caps.defaultStride),
      irq_(config.irq),
      clock_(config.clock) {
    ResetLocked();
    engine_ = std::thread([this] { EngineLoop(); });
}

// The order matters: first the bus and the cable are cut off so no new accesses or characters
// arrive, then the engine is stopped and joined, and only then is an interrupt still asserted
// lowered, when the engine can no longer raise it.
UartModel::~UartModel() {
    DetachFromBus();
    DisconnectLine();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    engineCv_.notify_all();
    engine_.join();
    std::lock_guard<std::mutex> irq(irqMutex_);
    if (irqDriven_.load() && irq_ >= 0) SetIrqLevel(static_cast<unsigned>(irq_), false);
}

std::unique_ptr<UartModel> UartModel::Make16550(std::string name, int irq, unsigned stride, LineClock* clock) {
    return std::make_unique<UartModel>(kUart16550, UartConfig{std::move(name), stride, irq, clock});
}

std::unique_ptr<UartModel> UartModel::MakeBoardUart(std::string name, int irq, LineClock* clock) {
    return std::make_unique<UartModel>(kBoardUart, UartConfig{std::move(name), 4, irq, clock});
}

bool UartModel::AttachToBus(Space space, std::uint64_t base, std::uint64_t length) {
    // Zero picks the natural window: 0x30 bytes for the board UART, or eight registers times the
    // stride otherwise, so 32 bytes for a 16550 at stride 4.
    if (length == 0) length = caps_.hasExtraRegisters ? caps_.windowLength : 8ull * stride_;
    if (!Bus::Instance().Attach(space, base, length, this)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    attached_ = true;
    return true;
}

void UartModel::DetachFromBus() {
    bool attached;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        attached = attached_;
        // Testing and clearing the flag under the lock means that of two concurrent calls only one
        // detaches. The bus itself is called with mutex_ free.
        attached_ = false;
    }
    if (attached) Bus::Instance().Detach(this);
}

// ---------------------------------------------------------------------------------------------
// Derived state

std::size_t UartModel::RxCapacity() const { return FifoMode() ? caps_.fifoSize : 1; }
std::size_t UartModel::TxCapacity() const { return FifoMode() ? caps_.fifoSize : 1; }
// FCR 0x81 has 2 in bits 7-6, which selects a trigger of 8 on the 16550 and 16 on the board UART.
// Without FIFOs a single character triggers.
unsigned UartModel::TriggerLevel() const { return FifoMode() ? caps_.triggerLevels[(fcr_ >> 6) & 3] : 1; }

bool UartModel::UnitEnabled() const { return caps_.unitEnableBit == 0 || (ier_ & caps_.unitEnableBit) != 0; }

bool UartModel::BaudRunning() const {
    // A divisor of zero stops the baud generator, as after reset. The clock switch counts only for
    // variants that have one.
    return powered_ && (dll_ | dlm_) != 0 && (!caps_.hasClockEnable || clockEnabled_);
}

bool UartModel::ReceiverRunning() const { return BaudRunning() && UnitEnabled(); }
bool UartModel::TransmitterRunning() const { return ReceiverRunning() && !faults_.transmitterStuck; }

bool UartModel::ThreLocked() const {
    if (faults_.transmitterStuck) return false;
    if (!FifoMode() || caps_.thre == ThreMeaning::FifoEmpty) return txFifo_.empty();
    // With the 64-byte FIFO, THRE is set at 32 queued bytes and clear at 33.
    return txFifo_.size() <= caps_.fifoSize / 2;
}

// Unlike THRE, this also needs the shift register to be empty, so it stays clear until the last
// frame has left.
bool UartModel::TemtLocked() const { return !faults_.transmitterStuck && txFifo_.empty() && !txShift_; }

std::uint8_t UartModel::LsrLocked() const {
    std::uint8_t lsr = 0;
    if (!rxFifo_.empty()) {
        const RxFifoEntry& head = rxFifo_.front();
        lsr |= kLsrDr;
        // Error bits describe the character at the head of the FIFO, the next one RBR will return,
        // not the latest arrival.
        if (head.parityError) lsr |= kLsrPe;
        if (head.framingError) lsr |= kLsrFe;
        if (head.breakInterrupt) lsr |= kLsrBi;
    }
    if (overrun_) lsr |= kLsrOe;
    if (ThreLocked()) lsr |= kLsrThre;
    if (TemtLocked()) lsr |= kLsrTemt;
    // Bit 7 covers the whole FIFO, so it can be set while the head itself has no error.
    if (FifoMode() && std::any_of(rxFifo_.begin(), rxFifo_.end(), HasError)) lsr |= kLsrFifoErr;
    return lsr;
}

ModemLevels UartModel::PinInputsLocked() const {
    // In loopback the modem inputs are fed from the MCR bits. The cable levels are still tracked
    // in lineInputs_ and count again when loopback ends.
    if (!LoopbackLocked()) return lineInputs_;
    ModemLevels in;
    in.Set(ModemSignal::Cts, (mcr_ & kMcrRts) != 0);
    in.Set(ModemSignal::Dsr, (mcr_ & kMcrDtr) != 0);
    in.Set(ModemSignal::Ri, (mcr_ & kMcrOut1) != 0);
    in.Set(ModemSignal::Dcd, (mcr_ & kMcrOut2) != 0);
    return in;
}

ModemLevels UartModel::CableOutputsLocked() const {
    ModemLevels out;
    // Without power, with the line driver off or in loopback, the MCR bits do not reach the cable.
    if (!powered_ || !lineDriverEnabled_ || LoopbackLocked()) return out;
    out.Set(ModemSignal::Rts, (mcr_ & kMcrRts) != 0);
    out.Set(ModemSignal::Dtr, (mcr_ & kMcrDtr) != 0);
    return out;
}

std::uint8_t UartModel::MsrLocked() const {
    const ModemLevels in = PinInputsLocked();
    // The low four bits are latched changes and the high four are present levels: CTS on with its
    // change still unread reads as 0x11.
    std::uint8_t msr = msrDeltas_;
    if (in.Get(ModemSignal::Cts)) msr |= 0x10;
    if (in.Get(ModemSignal::Dsr)) msr |= 0x20;
    if (in.Get(ModemSignal::Ri)) msr |= 0x40;
    if (in.Get(ModemSignal::Dcd)) msr |= 0x80;
    return msr;
}

std::uint8_t UartModel::IirLocked(SteadyClock::time_point now, bool* reportsThre) const {
    if (reportsThre != nullptr) *reportsThre = false;
    const std::uint8_t fifoBits = FifoMode() ? 0xC0 : 0x00;
    // The stuck cause overrides the real ones and ignores IER; only the FIFO bits still follow the
    // actual mode.
    if (faults_.stuckInterruptCause) return static_cast<std::uint8_t>((*faults_.stuckInterruptCause & 0x0F) | fifoBits);
    const bool headError = !rxFifo_.empty() && HasError(rxFifo_.front());
    // Causes are tested in priority order and the first match hides the rest: line status,
    // received data, time-out, transmitter empty, modem status. Bit 0 clear means an interrupt is
    // pending.
    if ((ier_ & kIerLine) && (overrun_ || headError)) return 0x06 | fifoBits;
    if ((ier_ & kIerRx) && !rxFifo_.empty() && rxFifo_.size() >= TriggerLevel()) return 0x04 | fifoBits;
    // Covers a few characters left below the trigger level: three bytes with a trigger of 8 report
    // 0xCC once the deadline has passed. The deadline may be stale when the FIFO is empty, so that
    // is tested first.
    if (FifoMode() && !rxFifo_.empty() && (ier_ & caps_.timeoutEnableBits) == caps_.timeoutEnableBits &&
        now >= ctiDeadline_) {
        return 0x0C | fifoBits;
    }
    if ((ier_ & kIerThre) && thrPending_) {
        // Tells the caller that THR empty is the cause actually reported. Only then may an IIR
        // read acknowledge it; a higher cause must not swallow the pending one.
        if (reportsThre != nullptr) *reportsThre = true;
        return 0x02 | fifoBits;
    }
    if ((ier_ & kIerModem) && (msrDeltas_ & 0x0F)) return 0x00 | fifoBits;
    return 0x01 | fifoBits;
}

bool UartModel::IrqLevelLocked(SteadyClock::time_point now) const {
    if (!powered_) return false;
    // The 16550 needs OUT2 and the board UART needs its unit enable; UnitEnabled is true for a
    // variant without such a bit.
    if (caps_.out2GatesInterrupt && !(mcr_ & kMcrOut2)) return false;
    if (!UnitEnabled()) return false;
    return (IirLocked(now, nullptr) & 0x01) == 0;
}

bool UartModel::RxDataHoldLocked() const {
    if (!powered_ || rxFifo_.empty() || !(ier_ & kIerRx)) return false;
    if (caps_.out2GatesInterrupt && !(mcr_ & kMcrOut2)) return false;
    if (!UnitEnabled()) return false;
    // Only data at the trigger level, with its interrupt enabled and able to reach the output,
    // holds a sender. A receiver that is merely polled does not slow the line.
    return rxFifo_.size() >= TriggerLevel();
}

LineSettings UartModel::SettingsLocked() const {
    LineSettings s;
    const unsigned divisor = dll_ | (static_cast<unsigned>(dlm_) << 8);
    // On the board UART DLL 0x60 and DLM 0 give 14745600 / 16 / 96 = 9600 baud. A zero divisor
    // yields 0 instead of dividing by it.
    s.baud = divisor != 0 ? caps_.clockHz / 16.0 / divisor : 0.0;
    // LCR 0x1B decodes as 8 data bits, one stop bit and even parity. Two stop bits become one and
    // a half when there are only 5 data bits.
    s.format.dataBits = 5 + (lcr_ & 0x03);
    s.format.stopBits = !(lcr_ & 0x04) ? StopBits::One : s.format.dataBits == 5 ? StopBits::OneAndHalf : StopBits::Two;
    if (!(lcr_ & 0x08)) {
        s.format.parity = Parity::None;
    } else if (lcr_ & 0x20) {
        s.format.parity = (lcr_ & 0x10) ? Parity::Space : Parity::Mark;
    } else {
        s.format.parity = (lcr_ & 0x10) ? Parity::Even : Parity::Odd;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// State changes

void UartModel::ResetLocked() {
    // Resets the chip's own state only; cable inputs, faults, counters, the clock switch and the
    // line driver setting keep their values.
    ier_ = fcr_ = lcr_ = mcr_ = scr_ = dll_ = dlm_ = 0;
    extra20_ = extra28_ = 0;
    msrDeltas_ = 0;
    overrun_ = false;
    thrPending_ = false;
    rxFifo_.clear();
    txFifo_.clear();
    txShift_.reset();
    txContinuous_ = false;
    breakOn_ = false;
    breakSent_ = false;
    ctiArmed_ = false;
    // Tells the engine, which may have released the lock in the middle of a frame, that its frame
    // no longer exists.
    ++txGeneration_;
    // Taken after the FIFOs are emptied, so the reset itself does not later look like a THR-empty
    // edge or a modem change.
    lastThre_ = ThreLocked();
    lastInputs_ = PinInputsLocked();
}

void UartModel::NoteThreLocked() {
    const bool thre = ThreLocked();
    // Only a change from not ready to ready raises the cause. Callers must run this after each
    // change to the transmit FIFO, or the next edge is missed.
    if (thre && !lastThre_ && !faults_.thrEmptyInterruptLost) thrPending_ = true;
    lastThre_ = thre;
}

void UartModel::NoteModemInputsLocked() {
    const ModemLevels in = PinInputsLocked();
    if (powered_) {
        if (in.Get(ModemSignal::Cts) != lastInputs_.Get(ModemSignal::Cts)) msrDeltas_ |= kMsrDcts;
        if (in.Get(ModemSignal::Dsr) != lastInputs_.Get(ModemSignal::Dsr)) msrDeltas_ |= kMsrDdsr;
        // RI is latched only when it falls, while the other three inputs latch a change in either
        // direction.
        if (!in.Get(ModemSignal::Ri) && lastInputs_.Get(ModemSignal::Ri)) msrDeltas_ |= kMsrTeri;
        if (in.Get(ModemSignal::Dcd) != lastInputs_.Get(ModemSignal::Dcd)) msrDeltas_ |= kMsrDdcd;
    }
    // Updated even without power, so that levels which moved meanwhile are not reported as changes
    // after power-on.
    lastInputs_ = in;
}

void UartModel::NoteRxActivityLocked(Effects& fx) {
    // The time-out runs for four character times and restarts on each stored character and each
    // RBR read.
    ctiDeadline_ = SteadyClock::now() + SteadyClock::duration(Clock().TimeoutToReal(4 * CharacterTime(SettingsLocked())));
    ctiArmed_ = FifoMode() && !rxFifo_.empty();
    // The engine is woken only if it would sleep past the new deadline. While it is running,
    // engineWake_ is the minimum time and it will plan again anyway.
    if (ctiArmed_ && ctiDeadline_ < engineWake_) fx.wakeEngine = true;
}

void UartModel::ReceiveLocked(const LineChar& ch, Effects& fx) {
    if (!ReceiverRunning()) {
        ++counters_.charactersDropped;
        return;
    }
    const ReceivedChar rc = DecodeCharacter(ch, SettingsLocked());
    // Errors are counted before the capacity test, so they include characters that are then lost
    // to an overrun.
    if (rc.parityError) ++counters_.parityErrors;
    if (rc.framingError) ++counters_.framingErrors;
    if (rc.breakInterrupt) ++counters_.breaksReceived;
    if (rc.HasError()) ++counters_.lineErrors;
    if (rxFifo_.size() >= RxCapacity()) {
        // The new character is lost and the stored ones stay.
        overrun_ = true;
        ++counters_.overruns;
        return;
    }
    rxFifo_.push_back(RxFifoEntry{rc.value, rc.parityError, rc.framingError, rc.breakInterrupt});
    ++counters_.bytesReceived;
    NoteRxActivityLocked(fx);
}

// ---------------------------------------------------------------------------------------------
// Register file

std::uint32_t UartModel::ReadLocked(unsigned index, Effects& fx, const char** reg) {
    using namespace uart_reg;
    const bool dlab = (lcr_ & kLcrDlab) != 0;
    const bool live = powered_;  // a chip without power shows its reset values and changes nothing
    switch (index) {
        case kRbrThr:
            if (dlab) {
                *reg = "DLL";
                return dll_;
            } else {
                *reg = "RBR";
                // Reading an empty receiver gives 0 and leaves the time-out alone.
                if (rxFifo_.empty()) return 0;
                const std::uint8_t value = rxFifo_.front().value;
                if (live) {
                    rxFifo_.pop_front();
                    NoteRxActivityLocked(fx);
                }
                return value;
            }
        case kIer:
            *reg = dlab ? "DLM" : "IER";
            return dlab ? dlm_ : ier_;
        case kIirFcr: {
            *reg = "IIR";
            bool thre = false;
            const std::uint8_t iir = IirLocked(SteadyClock::now(), &thre);
            // Reading IIR acknowledges THR empty, and only when this read reported it.
            if (thre && live) thrPending_ = false;
            return iir;
        }
        case kLcr: *reg = "LCR"; return lcr_;
        case kMcr: *reg = "MCR"; return mcr_;
        case kLsr: {
            *reg = "LSR";
            const std::uint8_t lsr = LsrLocked();
            if (live) {
                // Reading LSR clears the overrun and the head character's error flags but leaves
                // the character in the FIFO. Errors on later characters remain, so bit 7 may still
                // be set at the next read.
                overrun_ = false;
                if (!rxFifo_.empty()) {
                    RxFifoEntry& head = rxFifo_.front();
                    head.parityError = head.framingError = head.breakInterrupt = false;
                }
            }
            return lsr;
        }
        case kMsr: {
            *reg = "MSR";
            const std::uint8_t msr = MsrLocked();
            if (live) msrDeltas_ = 0;
            return msr;
        }
        case kScr: *reg = "SCR"; return scr_;
        default: break;
    }
    if (caps_.hasExtraRegisters) {
        switch (index) {
            case kExtra20: *reg = "X20"; return extra20_;
            case kRxFifoCount: *reg = "RXCNT"; return static_cast<std::uint32_t>(rxFifo_.size());
            case kExtra28: *reg = "X28"; return extra28_;
            default: break;
        }
    }
    *reg = "-";
    return 0;
}

void UartModel::WriteLocked(unsigned index, std::uint32_t value, Effects& fx, const char** reg) {
    using namespace uart_reg;
    const bool dlab = (lcr_ & kLcrDlab) != 0;
    const std::uint8_t byte = static_cast<std::uint8_t>(value);
    const bool live = powered_;
    switch (index) {
        case kRbrThr:
            *reg = dlab ? "DLL" : "THR";
            if (!live) return;
            if (dlab) {
                dll_ = byte;
                // The divisor decides whether the transmitter runs, so the engine must check again
                // whether it can start, or has to stop, a frame.
                fx.wakeEngine = true;
                return;
            }
            // A write to a full FIFO drops the new byte and keeps the queued ones.
            if (txFifo_.size() >= TxCapacity()) {
                ++counters_.charactersDropped;
            } else {
                txFifo_.push_back(byte);
            }
            // Records that THRE went false after the write, so that the later emptying is seen as
            // an edge.
            NoteThreLocked();
            // A THR write clears the cause, unless THRE still holds afterwards: a board UART
            // whose FIFO stays at most half full keeps asking for data (the 16550's THRE is clear
            // after any write).
            thrPending_ = ThreLocked() && !faults_.thrEmptyInterruptLost;
            // A frame in the shift register already has the engine waiting for its end, when it
            // takes the next byte from the FIFO anyway; only an idle transmitter needs waking.
            fx.wakeEngine = !txShift_.has_value();
            return;
        case kIer: {
            *reg = dlab ? "DLM" : "IER";
            if (!live) return;
            if (dlab) {
                dlm_ = byte;
                fx.wakeEngine = true;
                return;
            }
            const std::uint8_t old = ier_;
            ier_ = byte & caps_.ierWritable;
            // Switching the THR-empty interrupt on while the transmitter is ready raises it at
            // once, without a first byte being sent. Writing IER again with the bit already set
            // does not.
            if ((ier_ & kIerThre) && !(old & kIerThre) && ThreLocked() && !faults_.thrEmptyInterruptLost) {
                thrPending_ = true;
            }
            // IER may contain the unit enable, which starts and stops the transmitter.
            fx.wakeEngine = true;
            return;
        }
        case kIirFcr: {
            *reg = "FCR";
            if (!live) return;
            const bool enable = (byte & 0x01) != 0;
            // Compared before fcr_ changes: switching FIFO mode in either direction discards both
            // FIFOs. A frame already in the shift register is not touched.
            if (enable != FifoMode()) {
                rxFifo_.clear();
                txFifo_.clear();
            }
            if (enable) {
                if (byte & 0x02) rxFifo_.clear();
                if (byte & 0x04) txFifo_.clear();
                // Keeps the enable, bit 3 and the trigger bits; the two clear bits act once and
                // are not stored.
                fcr_ = byte & 0xC9;
            } else {
                fcr_ = 0;
            }
            if (rxFifo_.empty()) ctiArmed_ = false;
            // Discarding queued bytes can make the transmitter ready, which counts as a THR-empty
            // event like any other.
            NoteThreLocked();
            fx.wakeEngine = true;
            return;
        }
        case kLcr: {
            *reg = "LCR";
            if (!live) return;
            const bool breakWas = (lcr_ & kLcrBreak) != 0;
            lcr_ = byte;
            const bool breakNow = (lcr_ & kLcrBreak) != 0;
            // Only switching the break on starts a new one; rewriting LCR with the bit still set
            // neither restarts the timer nor sends a second break.
            if (breakNow && !breakWas) {
                breakOn_ = true;
                breakSent_ = false;
                breakDeadline_ = SteadyClock::now() + SteadyClock::duration(Clock().ToReal(CharacterTime(SettingsLocked())));
            } else if (!breakNow) {
                breakOn_ = false;
            }
            fx.wakeEngine = true;
            return;
        }
        case kMcr:
            *reg = "MCR";
            if (!live) return;
            mcr_ = byte & caps_.mcrWritable;
            // In loopback the MCR bits are the modem inputs, so this write, or entering or leaving
            // loopback, can latch changes in MSR.
            NoteModemInputsLocked();
            fx.outputs = true;
            fx.wakeEngine = true;
            return;
        case kLsr: *reg = "LSR"; return;  // factory test register: not modelled
        case kMsr: *reg = "MSR"; return;
        case kScr:
            *reg = "SCR";
            if (live) scr_ = byte;
            return;
        default: break;
    }
    if (caps_.hasExtraRegisters) {
        switch (index) {
            case kExtra20: *reg = "X20"; if (live) extra20_ = value; return;
            case kRxFifoCount: *reg = "RXCNT"; return;  // read-only
            case kExtra28: *reg = "X28"; if (live) extra28_ = value; return;
            default: break;
        }
    }
    *reg = "-";
}

std::uint32_t UartModel::Read(std::uint64_t offset, unsigned width) {
    // Only offsets that are multiples of the stride address a register: at stride 4, 0x14 is index
    // 5 and 0x15 is ignored, without being counted or traced.
    if (offset % stride_ != 0) return 0;
    // Clamped before narrowing, so a huge offset cannot wrap round to a valid register index.
    const unsigned index = static_cast<unsigned>(std::min<std::uint64_t>(offset / stride_, 0xFFFF));
    Effects fx;
    const char* reg = "-";
    std::uint32_t value;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.registerReads;
        value = ReadLocked(index, fx, &reg);
        // Taken under the same lock as the read, so Finish can compare the level this access left
        // behind with the one driven.
        fx.level = IrqLevelLocked(SteadyClock::now());
        fx.levelKnown = true;
    }
    if (width == 1) value &= 0xFF;
    // The access is traced before what it caused (an interrupt change).
    if (tracing_.load()) Trace(UartTraceRecord{SteadyClock::now(), UartTraceRecord::Kind::Read, offset, width, reg, value});
    Finish(fx);
    return value;
}

void UartModel::Write(std::uint64_t offset, unsigned width, std::uint32_t value) {
    if (offset % stride_ != 0) return;
    const unsigned index = static_cast<unsigned>(std::min<std::uint64_t>(offset / stride_, 0xFFFF));
    Effects fx;
    const char* reg = "-";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.registerWrites;
        std::uint32_t stored = value;
        // A byte write of a 32-bit extra register changes its low byte only.
        if (width == 1 && index == uart_reg::kExtra20) stored = (extra20_ & ~0xFFu) | (value & 0xFF);
        if (width == 1 && index == uart_reg::kExtra28) stored = (extra28_ & ~0xFFu) | (value & 0xFF);
        WriteLocked(index, stored, fx, &reg);
        fx.level = IrqLevelLocked(SteadyClock::now());
        fx.levelKnown = true;
    }
    if (tracing_.load()) Trace(UartTraceRecord{SteadyClock::now(), UartTraceRecord::Kind::Write, offset, width, reg, value});
    Finish(fx);
}

std::uint32_t UartModel::ReadRegister(unsigned index) { return Read(static_cast<std::uint64_t>(index) * stride_, 4); }

void UartModel::WriteRegister(unsigned index, std::uint32_t value) {
    Write(static_cast<std::uint64_t>(index) * stride_, 4, value);
}

// Must be called with mutex_ released, because UpdateIrq takes it. Waiters are notified on each
// call, since the change may have satisfied one of them.
void UartModel::Finish(Effects& fx) {
    if (fx.wakeEngine) engineCv_.notify_all();
    // The line only needs driving when the level seen after the change differs from the level
    // driven; any later change makes its own update, so skipping here cannot leave a stale level.
    if (!fx.levelKnown || fx.level != irqDriven_.load()) UpdateIrq();
    if (fx.outputs) SyncModemOutputs();
    stateCv_.notify_all();
}

void UartModel::UpdateIrq() {
    // Held across both computing and driving the level, so two threads cannot drive their levels
    // in the wrong order. It is taken before mutex_, and never the other way round.
    std::lock_guard<std::mutex> irq(irqMutex_);
    bool level;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Computed afresh rather than taken from the caller, whose value may be out of date by
        // now.
        level = IrqLevelLocked(SteadyClock::now());
        if (level == irqDriven_.load()) return;
        // Counts rising edges only, also for a model that has no interrupt line.
        if (level) ++counters_.interruptsRaised;
    }
    irqDriven_.store(level);
    if (irq_ >= 0) SetIrqLevel(static_cast<unsigned>(irq_), level);
    if (tracing_.load()) {
        Trace(UartTraceRecord{SteadyClock::now(), UartTraceRecord::Kind::Irq, 0, 0, "IRQ", level ? 1u : 0u});
    }
}

// ---------------------------------------------------------------------------------------------
// Inputs, faults, observability

void UartModel::SetPowered(bool powered) {
    Effects fx;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting the present state again must not reset a running chip.
        if (powered == powered_) return;
        powered_ = powered;
        // Both directions reset, so the registers show reset values while the power is off and
        // after it returns.
        ResetLocked();
        fx.outputs = true;
        fx.wakeEngine = true;
    }
    Finish(fx);
}

bool UartModel::Powered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return powered_;
}

void UartModel::SetClockEnabled(bool enabled) {
    Effects fx;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clockEnabled_ = enabled;
        // Stopping the clock in mid-frame keeps the frame; the engine sends it again from the
        // start once the clock returns.
        fx.wakeEngine = true;
    }
    Finish(fx);
}

bool UartModel::ClockEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clockEnabled_;
}

void UartModel::SetLineDriverEnabled(bool enabled) {
    Effects fx;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lineDriverEnabled_ = enabled;
        // Frame timing goes on without the driver, so the engine needs no wake-up; it sees the
        // setting when a frame ends and drops that frame.
        fx.outputs = true;
    }
    Finish(fx);
}

bool UartModel::LineDriverEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lineDriverEnabled_;
}

void UartModel::SetFaults(const UartFaults& faults) {
    Effects fx;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_ = faults;
        lastThre_ = ThreLocked();  // a fault switching THRE is no THR-empty event
        fx.wakeEngine = true;
    }
    Finish(fx);
}

UartFaults UartModel::Faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

void UartModel::InjectOverrun() {
    Effects fx;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Sets the overrun without any character being lost. As with a real one, it lasts until
        // LSR is read.
        overrun_ = true;
        ++counters_.overruns;
    }
    Finish(fx);
}

UartCounters UartModel::Counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

void UartModel::ResetCounters() {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_ = UartCounters{};
}

void UartModel::SetTraceCallback(std::function<void(const UartTraceRecord&)> callback) {
    std::lock_guard<std::mutex> lock(traceMutex_);
    // Held through a shared pointer so that a Trace call on another thread can finish with the old
    // callback while it is being replaced.
    traceCallback_ = callback ? std::make_shared<const std::function<void(const UartTraceRecord&)>>(std::move(callback))
                              : nullptr;
    // Lets register accesses skip building a record when there is neither a callback nor a ring.
    tracing_.store(traceCallback_ != nullptr || traceCapacity_ != 0);
}

void UartModel::EnableTraceRing(std::size_t capacity) {
    std::lock_guard<std::mutex> lock(traceMutex_);
    traceCapacity_ = capacity;
    while (traceRing_.size() > capacity) traceRing_.pop_front();
    tracing_.store(traceCallback_ != nullptr || traceCapacity_ != 0);
}

std::vector<UartTraceRecord> UartModel::TraceRing() const {
    std::lock_guard<std::mutex> lock(traceMutex_);
    return {traceRing_.begin(), traceRing_.end()};
}

void UartModel::Trace(const UartTraceRecord& record) {
    std::shared_ptr<const std::function<void(const UartTraceRecord&)>> callback;
    {
        std::lock_guard<std::mutex> lock(traceMutex_);
        if (traceCapacity_ != 0) {
            // Drops the oldest record to make room, so the ring holds the latest ones.
            if (traceRing_.size() >= traceCapacity_) traceRing_.pop_front();
            traceRing_.push_back(record);
        }
        callback = traceCallback_;
    }
    // Runs outside traceMutex_, so the callback may itself call TraceRing or SetTraceCallback. A
    // callback just replaced can still get one last record.
    if (callback) (*callback)(record);
}

UartState UartModel::State() const {
    // One lock covers the whole snapshot, so its fields agree with each other. Nothing is
    // acknowledged or cleared here, unlike reads through the registers.
    std::lock_guard<std::mutex> lock(mutex_);
    UartState s;
    s.ier = ier_;
    s.iir = IirLocked(SteadyClock::now(), nullptr);
    s.fcr = fcr_;
    s.lcr = lcr_;
    s.mcr = mcr_;
    s.lsr = LsrLocked();
    s.msr = MsrLocked();
    s.scr = scr_;
    s.divisor = static_cast<std::uint16_t>(dll_ | (dlm_ << 8));
    s.extra20 = extra20_;
    s.extra28 = extra28_;
    s.rxFifo.assign(rxFifo_.begin(), rxFifo_.end());
    s.txFifo.assign(txFifo_.begin(), txFifo_.end());
    s.transmitting = txShift_.has_value();
    s.fifoEnabled = FifoMode();
    s.rxTriggerLevel = TriggerLevel();
    s.overrunPending = overrun_;
    s.thrEmptyPending = thrPending_;
    s.powered = powered_;
    s.clockEnabled = clockEnabled_;
    s.unitEnabled = UnitEnabled();
    s.lineDriverEnabled = lineDriverEnabled_;
    s.loopback = LoopbackLocked();
    s.breakOn = breakOn_;
    s.irqAsserted = IrqLevelLocked(SteadyClock::now());
    s.cableOutputs = CableOutputsLocked();
    // These are the cable's levels; in loopback they can differ from those in s.msr.
    s.inputs = lineInputs_;
    s.line = SettingsLocked();
    return s;
}

LineSettings UartModel::CurrentLineSettings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return SettingsLocked();
}

bool UartModel::WaitTransmitterIdle(std::chrono::nanoseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return stateCv_.wait_for(lock, timeout, [&] { return txFifo_.empty() && !txShift_; });
}

bool UartModel::WaitRxFifoCount(std::size_t count, std::chrono::nanoseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false on time-out, which is certain if count exceeds what the receive FIFO can hold.
    return stateCv_.wait_for(lock, timeout, [&] { return rxFifo_.size() >= count; });
}

// ---------------------------------------------------------------------------------------------
// Line side

void UartModel::OnLineCharacter(const LineChar& ch) {
    Effects fx;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (LoopbackLocked()) {
            ++counters_.charactersDropped;  // RX is cut from the pin in loopback
        } else {
            ReceiveLocked(ch, fx);
        }
    }
    Finish(fx);
}

void UartModel::OnModemInput(ModemSignal signal, bool level) {
    if (signal == ModemSignal::Rts || signal == ModemSignal::Dtr) return;  // not inputs of a DTE
    Effects fx;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lineInputs_.Set(signal, level);
        NoteModemInputsLocked();
    }
    Finish(fx);
}

bool UartModel::HoldsSender() const {
    if (!Clock().PacingActive()) return false;
    // Asked before mutex_ is taken. A sender is held while this UART's interrupt is being
    // serviced, even if the FIFO has already been drained below its trigger.
    if (irq_ >= 0 && IrqInService(static_cast<unsigned>(irq_))) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return RxDataHoldLocked();
}

ModemLevels UartModel::DrivenOutputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CableOutputsLocked();
}

// ---------------------------------------------------------------------------------------------
// Engine: transmitter timing, break, character time-out

void UartModel::EngineLoop() {
    // Each pass does at most one piece of work and then starts over, because the lock is released
    // during that work and any state may have changed. A pass with nothing due sleeps until the
    // earliest deadline or a notification.
    std::unique_lock<std::mutex> lock(mutex_);
    bool restartFrame = false;  // the frame in flight restarts when the transmitter runs again
    bool holding = false;
    SteadyClock::time_point holdStart{};
    auto holdSlice = std::chrono::duration_cast<SteadyClock::duration>(kFirstHoldSlice);
    std::uint64_t frameGeneration = txGeneration_;
    while (!stop_) {
        // Marks the engine as awake, so a new time-out deadline does not cause a needless
        // notification.
        engineWake_ = SteadyClock::time_point::min();
        const auto now = SteadyClock::now();
        LineClock& clock = Clock();
        // A reset happened since the last pass, so restart and hold notes about the old frame no
        // longer apply.
        if (frameGeneration != txGeneration_) {
            frameGeneration = txGeneration_;
            restartFrame = false;
            holding = false;
        }
        // Time-out and break come first: a frame held in paced mode must not delay them.
        // Character time-out: the interrupt output changes once the deadline has passed.
        if (ctiArmed_ && now >= ctiDeadline_) {
            // Disarming only stops this wake-up from repeating; IIR goes on reporting the time-out
            // because it compares the deadline itself.
            ctiArmed_ = false;
            lock.unlock();
            UpdateIrq();
            lock.lock();
            continue;
        }

        // Break: one break frame reaches the far end once the line has been at space for a frame.
        if (breakOn_ && !breakSent_ && powered_ && now >= breakDeadline_) {
            breakSent_ = true;
            LineChar ch;
            ch.settings = SettingsLocked();
            ch.breakCondition = true;
            Effects fx;
            if (LoopbackLocked()) {
                ReceiveLocked(ch, fx);
            } else if (lineDriverEnabled_) {
                lock.unlock();
                EmitCharacter(ch);
                lock.lock();
            }
            lock.unlock();
            Finish(fx);
            lock.lock();
            continue;
        }

        const bool running = TransmitterRunning();

        // Load the next frame into the shift register.
        if (!txShift_ && running && !txFifo_.empty()) {
            LineChar ch;
            ch.bits = txFifo_.front();
            ch.settings = SettingsLocked();
            txFifo_.pop_front();
            // If the last frame ended at T and this pass runs at T+3 ms, the next frame is timed
            // from T, so late wake-ups do not add up. At T+25 ms the window has passed and it
            // starts from now.
            const auto start = txContinuous_ && now - txLastEnd_ < kCatchUpWindow ? txLastEnd_ : now;
            txDeadline_ = start + SteadyClock::duration(clock.ToReal(CharacterTime(ch.settings)));
            // The frame carries the settings it was loaded with, so a divisor or LCR write during
            // the frame affects only the next one.
            txShift_ = ch;
            restartFrame = false;
            holding = false;
            // Taking a byte out can empty the FIFO, so the THR-empty interrupt comes when the last
            // byte starts shifting, not when it has left.
            NoteThreLocked();
            lock.unlock();
            UpdateIrq();
            stateCv_.notify_all();
            lock.lock();
            continue;
        }
        // A transmitter that stops in mid-frame keeps the frame and later gives it a full
        // character time again.
        if (txShift_ && !running) {
            restartFrame = true;
            txContinuous_ = false;
        } else if (txShift_ && restartFrame) {
            txDeadline_ = now + SteadyClock::duration(clock.ToReal(CharacterTime(txShift_->settings)));
            restartFrame = false;
        }

        // A frame has been shifted out: deliver it (in paced mode once the receiver is free).
        if (txShift_ && running && !restartFrame && now >= txDeadline_) {
            const LineChar ch = *txShift_;
            const bool loop = LoopbackLocked();
            const bool cut = breakOn_ || !lineDriverEnabled_;
            // Remembered so that a reset during the unlocked stretches below is noticed and the
            // stale frame is left alone.
            const std::uint64_t generation = txGeneration_;
            const bool pacing = clock.PacingActive();
            lock.unlock();
            // In loopback the receiver is this UART itself. The question is asked unlocked because
            // HoldsSender takes mutex_.
            const bool hold = pacing && (loop ? HoldsSender() : FarEndHoldsSender());
            lock.lock();
            if (stop_) break;
            if (generation != txGeneration_ || !txShift_) continue;
            if (hold) {
                if (!holding) {
                    holding = true;
                    holdStart = now;
                    holdSlice = kFirstHoldSlice;
                }
                // Past the hold limit the frame is delivered even if the receiver is still busy,
                // so a stuck receiver cannot stop the line for good.
                if (SteadyClock::now() - holdStart < clock.PacedHoldLimit()) {
                    engineWake_ = SteadyClock::now() + holdSlice;
                    engineCv_.wait_until(lock, engineWake_);
                    // The waits run 50, 100, 200, 400 and 800 us, then 1 ms each.
                    holdSlice = std::min<SteadyClock::duration>(holdSlice * 2, kLongestHoldSlice);
                    continue;
                }
            }
            Effects fx;
            bool delivered = false;
            if (loop) {
                // The received character enters this UART's own FIFO directly, under the lock
                // already held.
                ReceiveLocked(ch, fx);
                delivered = true;
            } else if (!cut) {
                lock.unlock();
                delivered = EmitCharacter(ch);
                lock.lock();
                if (stop_) break;
                if (generation != txGeneration_ || !txShift_) continue;
            }
            // A frame cut off by a break, a disabled driver or a missing far end still takes its
            // line time, and counts as both sent and dropped.
            if (!delivered) ++counters_.charactersDropped;
            ++counters_.bytesSent;
            txShift_.reset();
            // Normally the planned end is kept, not the actual wake-up time, so back-to-back
            // frames stay on schedule. After a hold the line was really busy until now.
            txLastEnd_ = holding ? SteadyClock::now() : txDeadline_;
            txContinuous_ = true;
            holding = false;
            NoteThreLocked();
            lock.unlock();
            Finish(fx);
            lock.lock();
            continue;
        }
        // Once the line has been idle for the whole window, the next byte starts a fresh run.
        if (!txShift_ && txFifo_.empty()) txContinuous_ = txContinuous_ && now - txLastEnd_ < kCatchUpWindow;

        auto wake = SteadyClock::time_point::max();
        if (txShift_ && running && !restartFrame) wake = std::min(wake, txDeadline_);
        if (breakOn_ && !breakSent_ && powered_) wake = std::min(wake, breakDeadline_);
        if (ctiArmed_) wake = std::min(wake, ctiDeadline_);
        // Published under the lock so that NoteRxActivityLocked can tell whether a new deadline
        // falls before this wake-up.
        engineWake_ = wake;
        // With no deadline pending only a notification can bring work, so changes that matter to
        // the engine must set wakeEngine.
        if (wake == SteadyClock::time_point::max()) {
            engineCv_.wait(lock);
        } else {
            engineCv_.wait_until(lock, wake);
        }
    }
}

}  // namespace sim
