/*
 * Simulates a 16550-family UART behind a register window, with its FIFOs, transmit timing, modem
 * lines and interrupt output. Register accesses, line input and timer events change state under
 * mutex_, recompute the interrupt level there, then release the lock and call Finish, which drives
 * the interrupt line, updates the modem outputs and wakes waiters. Methods ending in Locked expect
 * mutex_ to be held. Where both locks are needed, irqMutex_ is taken before mutex_, so UpdateIrq
 * must not be called with mutex_ held. Transmitted bytes go from the FIFO to the shift register
 * and reach the line when the frame timer fires.
 */
#include "sim/uart_model.h"

#include <algorithm>

#include "sim/interrupt_lines.h"

namespace sim {

namespace {


constexpr std::uint8_t kIerRx = 0x01, kIerThre = 0x02, kIerLine = 0x04, kIerModem = 0x08;
constexpr std::uint8_t kLcrBreak = 0x40, kLcrDlab = 0x80;
constexpr std::uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08;
constexpr std::uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrPe = 0x04, kLsrFe = 0x08, kLsrBi = 0x10, kLsrThre = 0x20,
                       kLsrTemt = 0x40, kLsrFifoErr = 0x80;
constexpr std::uint8_t kMsrDcts = 0x01, kMsrDdsr = 0x02, kMsrTeri = 0x04, kMsrDdcd = 0x08;

bool HasError(const RxFifoEntry& e) { return e.parityError || e.framingError || e.breakInterrupt; }

}  // namespace

// Work found necessary while mutex_ is held. WriteOne handles replan before it unlocks; irq and
// outputs wait for Finish, because they lead to calls outside the model's own state.
struct UartModel::Effects {
    bool outputs = false;      // RTS/DTR at the cable may have changed
    bool replan = false;       // the transmitter's timing may have changed
    bool irq = false;          // the interrupt line needs driving
};

// A configured stride of 0 selects the variant's default spacing.
UartModel::UartModel(const UartCapabilities& caps, UartConfig config)
    : caps_(caps),
      name_(std::move(config.name)),
      stride_(config.stride != 0 ? config.stride : caps.defaultStride),
      irq_(config.irq),
      edgeTriggered_(config.edgeTriggered) {
    ResetLocked();
}

// Bus and line are disconnected first, so no new access or character arrives while the interrupt
// state is being settled.
UartModel::~UartModel() {
    DetachFromBus();
    DisconnectLine();
    // The timers go first (they are the last members); nothing reaches the line after this.
    MutexLock irq(irqMutex_);
    bool driven;
    {
        MutexLock lock(mutex_);
        driven = irqDriven_;
    }
    // Only a level-triggered line can be left asserted, so only that one is lowered. An
    // edge-triggered output is merely pulsed and has nothing to release.
    if (driven && irq_ >= 0 && !edgeTriggered_) SetIrqLevel(static_cast<unsigned>(irq_), false);
}

std::unique_ptr<UartModel> UartModel::Make16550(std::string name, int irq, unsigned stride, bool edgeTriggered) {
    return std::make_unique<UartModel>(kUart16550, UartConfig{std::move(name), stride, irq, edgeTriggered});
}

std::unique_ptr<UartModel> UartModel::MakeBoardUart(std::string name, int irq) {
    return std::make_unique<UartModel>(kBoardUart, UartConfig{std::move(name), 4, irq});
}

// A length of 0 picks the natural window: 0x30 bytes for the board UART, otherwise eight
// registers, so a 16550 at stride 4 spans 32 bytes. attached_ is set only once the bus has
// accepted the range.
bool UartModel::AttachToBus(Space space, std::uint64_t base, std::uint64_t length) {
    if (length == 0) length = caps_.hasExtraRegisters ? caps_.windowLength : 8ull * stride_;
    if (!Bus::Instance().Attach(space, base, length, this)) return false;
    MutexLock lock(mutex_);
    attached_ = true;
    return true;
}

// The flag is taken and cleared under the lock, so one successful attach leads to one Detach even
// with concurrent callers. The bus is called after unlocking because Read and Write need mutex_
// themselves.
void UartModel::DetachFromBus() {
    bool attached;
    {
        MutexLock lock(mutex_);
        attached = attached_;
        attached_ = false;
    }
    if (attached) Bus::Instance().Detach(this);
}

// ---------------------------------------------------------------------------------------------
// Derived state

std::size_t UartModel::RxCapacity() const { return FifoMode() ? caps_.fifoSize : 1; }
std::size_t UartModel::TxCapacity() const { return FifoMode() ? caps_.fifoSize : 1; }
// FCR bits 7-6 index the table: with FCR 0x81 the index is 2, giving 8 bytes on the 16550 and 16
// on the board UART. Without FIFOs a single byte triggers.
unsigned UartModel::TriggerLevel() const { return FifoMode() ? caps_.triggerLevels[(fcr_ >> 6) & 3] : 1; }

bool UartModel::UnitEnabled() const { return caps_.unitEnableBit == 0 || (ier_ & caps_.unitEnableBit) != 0; }

// A divisor of 0 stops the baud generator, so after a reset nothing is sent or received until the
// driver programs DLL or DLM.
bool UartModel::BaudRunning() const {
    return powered_ && (dll_ | dlm_) != 0 && (!caps_.hasClockEnable || clockEnabled_);
}

bool UartModel::ReceiverRunning() const { return BaudRunning() && UnitEnabled(); }
bool UartModel::TransmitterRunning() const { return ReceiverRunning() && !faults_.transmitterStuck; }

// For the half-full meaning with a 64-byte FIFO, this holds at 32 waiting bytes and fails at 33.
// The byte in the shift register does not count.
bool UartModel::ThreLocked() const {
    if (faults_.transmitterStuck) return false;
    if (!FifoMode() || caps_.thre == ThreMeaning::FifoEmpty) return txFifo_.empty();
    return txFifo_.size() <= caps_.fifoSize / 2;
}

bool UartModel::TemtLocked() const { return !faults_.transmitterStuck && txFifo_.empty() && !txShift_; }

// Builds the value without changing anything; ReadLocked does the clearing. The parity, framing
// and break bits describe only the character at the head of the FIFO, while bit 7 reports an error
// anywhere in it and exists only in FIFO mode.
std::uint8_t UartModel::LsrLocked() const {
    std::uint8_t lsr = 0;
    if (!rxFifo_.empty()) {
        const RxFifoEntry& head = rxFifo_.front();
        lsr |= kLsrDr;
        if (head.parityError) lsr |= kLsrPe;
        if (head.framingError) lsr |= kLsrFe;
        if (head.breakInterrupt) lsr |= kLsrBi;
    }
    if (overrun_) lsr |= kLsrOe;
    if (ThreLocked()) lsr |= kLsrThre;
    if (TemtLocked()) lsr |= kLsrTemt;
    if (FifoMode() && std::any_of(rxFifo_.begin(), rxFifo_.end(), HasError)) lsr |= kLsrFifoErr;
    return lsr;
}

// In loopback the inputs come from MCR instead of the cable: RTS feeds CTS, DTR feeds DSR, OUT1
// feeds RI and OUT2 feeds DCD.
ModemLevels UartModel::PinInputsLocked() const {
    if (!LoopbackLocked()) return lineInputs_;
    ModemLevels in;
    in.Set(ModemSignal::Cts, (mcr_ & kMcrRts) != 0);
    in.Set(ModemSignal::Dsr, (mcr_ & kMcrDtr) != 0);
    in.Set(ModemSignal::Ri, (mcr_ & kMcrOut1) != 0);
    in.Set(ModemSignal::Dcd, (mcr_ & kMcrOut2) != 0);
    return in;
}

// Without power, with the line driver off or in loopback, the cable sees default levels whatever
// MCR holds.
ModemLevels UartModel::CableOutputsLocked() const {
    ModemLevels out;
    if (!powered_ || !lineDriverEnabled_ || LoopbackLocked()) return out;
    out.Set(ModemSignal::Rts, (mcr_ & kMcrRts) != 0);
    out.Set(ModemSignal::Dtr, (mcr_ & kMcrDtr) != 0);
    return out;
}

// The low four bits are changes remembered since the last MSR read; the high four are the present
// input levels.
std::uint8_t UartModel::MsrLocked() const {
    const ModemLevels in = PinInputsLocked();
    std::uint8_t msr = msrDeltas_;
    if (in.Get(ModemSignal::Cts)) msr |= 0x10;
    if (in.Get(ModemSignal::Dsr)) msr |= 0x20;
    if (in.Get(ModemSignal::Ri)) msr |= 0x40;
    if (in.Get(ModemSignal::Dcd)) msr |= 0x80;
    return msr;
}

// Tests the causes from highest to lowest priority and reports the first that applies. It changes
// no state, so interrupt evaluation and State can call it freely; reportsThre tells the IIR read
// that the THR-empty cause was the one shown and may be cleared.
std::uint8_t UartModel::IirLocked(TimePoint now, bool* reportsThre) const {
    if (reportsThre != nullptr) *reportsThre = false;
    const std::uint8_t fifoBits = FifoMode() ? 0xC0 : 0x00;
    if (faults_.stuckInterruptCause) return static_cast<std::uint8_t>((*faults_.stuckInterruptCause & 0x0F) | fifoBits);
    const bool headError = !rxFifo_.empty() && HasError(rxFifo_.front());
    if ((ier_ & kIerLine) && (overrun_ || headError)) return 0x06 | fifoBits;
    if ((ier_ & kIerRx) && !rxFifo_.empty() && rxFifo_.size() >= TriggerLevel()) return 0x04 | fifoBits;
    // The deadline itself is compared, not ctiArmed_, so the cause stays visible after the timer
    // has fired. It ends when the FIFO empties or further receive activity moves the deadline.
    if (FifoMode() && !rxFifo_.empty() && (ier_ & caps_.timeoutEnableBits) == caps_.timeoutEnableBits &&
        now >= ctiDeadline_) {
        return 0x0C | fifoBits;
    }
    if ((ier_ & kIerThre) && thrPending_) {
        if (reportsThre != nullptr) *reportsThre = true;
        return 0x02 | fifoBits;
    }
    // Zero in the low bits is a real cause here, modem status; having nothing pending is 0x01.
    if ((ier_ & kIerModem) && (msrDeltas_ & 0x0F)) return 0x00 | fifoBits;
    return 0x01 | fifoBits;
}

// Bit 0 of IIR is clear while a cause is pending. Power, OUT2 and the unit enable gate the output
// only, so a polling driver can still read a cause in IIR that never reaches the interrupt line.
bool UartModel::IrqLevelLocked(TimePoint now) const {
    if (!powered_) return false;
    if (caps_.out2GatesInterrupt && !(mcr_ & kMcrOut2)) return false;
    if (!UnitEnabled()) return false;
    return (IirLocked(now, nullptr) & 0x01) == 0;
}

// Refreshes the cached settings and character time; it has to run after any change to DLL, DLM or
// LCR. The observer hears only of real differences, so rewriting the same value is silent.
void UartModel::NoteLineSettingsLocked() {
    const LineSettings before = settings_;
    settings_ = ComputeSettingsLocked();
    characterTime_ = CharacterTime(settings_);
    if (observer_ && !(settings_ == before)) observer_->OnLineSettings(settings_, SimClock::now());
}

bool UartModel::TxBreakAtCableLocked() const {
    return breakOn_ && powered_ && lineDriverEnabled_ && !LoopbackLocked();
}

// Reports RTS, DTR and break as seen at the cable by comparing them with what the observer was
// last told. Loopback, power and the line driver can therefore change the reported levels without
// an MCR write.
void UartModel::NoteCableLocked(TimePoint now) {
    if (!observer_) return;
    const ModemLevels outputs = CableOutputsLocked();
    for (ModemSignal signal : {ModemSignal::Rts, ModemSignal::Dtr}) {
        if (outputs.Get(signal) != observedOutputs_.Get(signal)) observer_->OnModemLine(signal, outputs.Get(signal), now);
    }
    observedOutputs_ = outputs;
    const bool held = TxBreakAtCableLocked();
    if (held != observedBreak_) observer_->OnTxBreak(held, now);
    observedBreak_ = held;
}

// Example: divisor 12 on the 16550 gives 1843200 / 16 / 12 = 9600 baud. Divisor 0 yields 0 baud
// instead of dividing by zero.
LineSettings UartModel::ComputeSettingsLocked() const {
    LineSettings s;
    const unsigned divisor = dll_ | (static_cast<unsigned>(dlm_) << 8);
    s.baud = divisor != 0 ? caps_.clockHz / 16.0 / divisor : 0.0;
    s.format.dataBits = 5 + (lcr_ & 0x03);
    // The stop-bit flag means one and a half stop bits with 5 data bits, and two with any longer
    // character.
    s.format.stopBits = !(lcr_ & 0x04) ? StopBits::One : s.format.dataBits == 5 ? StopBits::OneAndHalf : StopBits::Two;
    if (!(lcr_ & 0x08)) {
        s.format.parity = Parity::None;
    } else if (lcr_ & 0x20) {
        // With stick parity the even-parity bit picks the constant level: set gives space, clear
        // gives mark.
        s.format.parity = (lcr_ & 0x10) ? Parity::Space : Parity::Mark;
    } else {
        s.format.parity = (lcr_ & 0x10) ? Parity::Even : Parity::Odd;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// State changes

void UartModel::ResetLocked() {
    ier_ = fcr_ = lcr_ = mcr_ = scr_ = dll_ = dlm_ = 0;
    NoteLineSettingsLocked();
    extra20_ = extra28_ = 0;
    msrDeltas_ = 0;
    overrun_ = false;
    thrPending_ = false;
    rxFifo_.clear();
    txFifo_.clear();
    txShift_.reset();
    txTiming_ = false;
    frameEnd_.Cancel();
    breakOn_ = false;
    breakSent_ = false;
    breakFrame_.Cancel();
    ctiArmed_ = false;
    ctiTimerArmed_ = false;
    characterTimeout_.Cancel();
    // Taken last, from the cleared state, so that the reset itself does not later look like a
    // THR-empty event or a modem change.
    lastThre_ = ThreLocked();
    lastInputs_ = PinInputsLocked();
}

// Latches the THR-empty cause only when THRE goes from clear to set. It must run after each change
// to the transmit FIFO, or a fall goes unnoticed and the following rise is lost.
void UartModel::NoteThreLocked() {
    const bool thre = ThreLocked();
    if (thre && !lastThre_ && !faults_.thrEmptyInterruptLost) thrPending_ = true;
    lastThre_ = thre;
}

// Latches changes for MSR. CTS, DSR and DCD count in both directions, RI only when it drops.
// Without power the levels are still followed, but nothing is latched.
void UartModel::NoteModemInputsLocked() {
    const ModemLevels in = PinInputsLocked();
    if (powered_) {
        if (in.Get(ModemSignal::Cts) != lastInputs_.Get(ModemSignal::Cts)) msrDeltas_ |= kMsrDcts;
        if (in.Get(ModemSignal::Dsr) != lastInputs_.Get(ModemSignal::Dsr)) msrDeltas_ |= kMsrDdsr;
        if (!in.Get(ModemSignal::Ri) && lastInputs_.Get(ModemSignal::Ri)) msrDeltas_ |= kMsrTeri;
        if (in.Get(ModemSignal::Dcd) != lastInputs_.Get(ModemSignal::Dcd)) msrDeltas_ |= kMsrDdcd;
    }
    lastInputs_ = in;
}

// Runs after a character is stored or read, and puts the time-out four character times ahead.
// ctiArmed_ says a time-out is wanted; ctiTimerArmed_ says the timer is running, which may still
// be true when the FIFO has emptied.
void UartModel::NoteRxActivityLocked() {
    ctiDeadline_ = SimClock::now() + 4 * characterTime_;
    ctiArmed_ = FifoMode() && !rxFifo_.empty();
    // The timer is not moved for every character: when it fires early it goes on to the deadline.
    if (ctiArmed_ && !ctiTimerArmed_) {
        characterTimeout_.ArmAt(ctiDeadline_);
        ctiTimerArmed_ = true;
    }
}

// Moves the next byte into the shift register and times its frame. It does nothing while a frame
// is in progress, the FIFO is empty or the transmitter is stopped, so callers need not check
// first. start may differ from the present so that frames can follow each other without a gap.
void UartModel::LoadFrameLocked(TimePoint start) {
    if (txShift_ || txFifo_.empty() || !TransmitterRunning()) return;
    LineChar ch;
    ch.bits = txFifo_.front();
    // The frame keeps the settings it started with; a later divisor or LCR write does not alter a
    // character already under way.
    ch.settings = SettingsLocked();
    txFifo_.pop_front();
    txShift_ = ch;
    txFrameEnd_ = start + characterTime_;
    frameEnd_.ArmAt(txFrameEnd_);
    txTiming_ = true;
    NoteThreLocked();
}

// Brings frame timing into line with whether the transmitter may run; called after changes to the
// divisor, IER, clock or faults. A frame already being timed keeps its end time if the transmitter
// goes on running.
void UartModel::ReplanLocked(TimePoint now) {
    if (!txShift_) {
        LoadFrameLocked(now);
        return;
    }
    if (!TransmitterRunning()) {
        // A stopped transmitter starts the frame afresh when it runs again.
        if (txTiming_) frameEnd_.Cancel();
        txTiming_ = false;
    } else if (!txTiming_) {
        // The whole frame is timed again from now, with the settings stored in it rather than the
        // current ones.
        txFrameEnd_ = now + CharacterTime(txShift_->settings);
        frameEnd_.ArmAt(txFrameEnd_);
        txTiming_ = true;
    }
}

// Common entry for characters from the cable and from loopback. A stopped receiver loses the
// character before it is decoded, so it adds nothing to the error counters.
void UartModel::ReceiveLocked(const LineChar& ch) {
    if (!ReceiverRunning()) {
        ++counters_.charactersDropped;
        return;
    }
    const ReceivedChar rc = DecodeCharacter(ch, SettingsLocked());
    if (rc.parityError) ++counters_.parityErrors;
    if (rc.framingError) ++counters_.framingErrors;
    if (rc.breakInterrupt) ++counters_.breaksReceived;
    // Counts characters, not errors: one with both parity and framing errors adds one here and one
    // to each of those counters.
    if (rc.HasError()) ++counters_.lineErrors;
    // On overrun the new character is lost and the stored ones stay. Without FIFOs the capacity is
    // 1, so a second unread character already overruns.
    if (rxFifo_.size() >= RxCapacity()) {
        overrun_ = true;
        ++counters_.overruns;
        return;
    }
    rxFifo_.push_back(RxFifoEntry{rc.value, rc.parityError, rc.framingError, rc.breakInterrupt});
    ++counters_.bytesReceived;
    NoteRxActivityLocked();
}

// ---------------------------------------------------------------------------------------------
// Register file

std::uint32_t UartModel::ReadLocked(unsigned index, const char** reg) {
    using namespace uart_reg;
    // While DLAB is set, the first two registers give access to the divisor halves, and RBR, THR
    // and IER are out of reach.
    const bool dlab = (lcr_ & kLcrDlab) != 0;
    const bool live = powered_;  // a chip without power shows its reset values and changes nothing
    switch (index) {
        case kRbrThr:
            if (dlab) {
                *reg = "DLL";
                return dll_;
            } else {
                *reg = "RBR";
                // Reading an empty receiver returns 0 and leaves the time-out state alone.
                if (rxFifo_.empty()) return 0;
                const std::uint8_t value = rxFifo_.front().value;
                if (live) {
                    // Taking a character also restarts the time-out for those that remain.
                    rxFifo_.pop_front();
                    NoteRxActivityLocked();
                }
                return value;
            }
        case kIer:
            *reg = dlab ? "DLM" : "IER";
            return dlab ? dlm_ : ier_;
        case kIirFcr: {
            *reg = "IIR";
            bool thre = false;
            const std::uint8_t iir = IirLocked(SimClock::now(), &thre);
            // Reading IIR clears the THR-empty cause only if that was the cause reported. If
            // received data masks it, IIR shows 0x04 and the THR-empty cause stays pending for a
            // later read.
            if (thre && live) thrPending_ = false;
            return iir;
        }
        case kLcr: *reg = "LCR"; return lcr_;
        case kMcr: *reg = "MCR"; return mcr_;
        case kLsr: {
            *reg = "LSR";
            const std::uint8_t lsr = LsrLocked();
            if (live) {
                // The returned value was built beforehand, so the reader sees the errors once and
                // the next read does not. The character itself stays in the FIFO, and errors
                // further back wait until they reach the head.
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
            // MSR is read-to-clear for the change bits, which also withdraws the modem interrupt.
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
                // A divisor that becomes nonzero can start bytes already waiting in the FIFO,
                // hence the replan; one that becomes 0 stops the frame in progress.
                NoteLineSettingsLocked();
                fx.replan = true;
                return;
            }
            // A write to a full FIFO loses the new byte; what is queued stays intact.
            if (txFifo_.size() >= TxCapacity()) {
                ++counters_.charactersDropped;
            } else {
                txFifo_.push_back(byte);
            }
            // Records the fall of THRE before the byte can leave the FIFO again, so that its
            // departure counts as a fresh rise.
            NoteThreLocked();
            // An idle transmitter takes the byte at once; a busy one at the end of its frame.
            LoadFrameLocked(SimClock::now());
            // A THR write clears the cause, unless THRE still holds afterwards: a board UART
            // whose FIFO stays at most half full keeps asking for data, and so does a 16550 whose
            // idle transmitter took the byte straight from the FIFO.
            thrPending_ = ThreLocked() && !faults_.thrEmptyInterruptLost;
            return;
        case kIer: {
            *reg = dlab ? "DLM" : "IER";
            if (!live) return;
            if (dlab) {
                dlm_ = byte;
                NoteLineSettingsLocked();
                fx.replan = true;
                return;
            }
            const std::uint8_t old = ier_;
            ier_ = byte & caps_.ierWritable;
            // Switching the interrupt on while THRE already holds raises it at once; drivers use
            // this to start sending. Writing the same enable bit again does not repeat it.
            if ((ier_ & kIerThre) && !(old & kIerThre) && ThreLocked() && !faults_.thrEmptyInterruptLost) {
                thrPending_ = true;
            }
            // On the board UART IER also holds the unit enable, which starts and stops the
            // transmitter.
            fx.replan = true;
            return;
        }
        case kIirFcr: {
            *reg = "FCR";
            if (!live) return;
            const bool enable = (byte & 0x01) != 0;
            // Switching FIFO mode either way empties both FIFOs, so contents never exceed the
            // capacity of the new mode. The character in the shift register is not touched and
            // still goes out.
            if (enable != FifoMode()) {
                rxFifo_.clear();
                txFifo_.clear();
            }
            if (enable) {
                if (byte & 0x02) rxFifo_.clear();
                if (byte & 0x04) txFifo_.clear();
                // Keeps the enable, bit 3 and trigger bits. The two clear commands act once and
                // are not stored.
                fcr_ = byte & 0xC9;
            } else {
                fcr_ = 0;
            }
            if (rxFifo_.empty()) ctiArmed_ = false;
            // Emptying the transmit FIFO can itself make THRE rise and so raise the interrupt.
            NoteThreLocked();
            return;
        }
        case kLcr: {
            *reg = "LCR";
            if (!live) return;
            const bool breakWas = (lcr_ & kLcrBreak) != 0;
            lcr_ = byte;
            // Must come before the break handling, which uses the character time of the new
            // format.
            NoteLineSettingsLocked();
            const bool breakNow = (lcr_ & kLcrBreak) != 0;
            if (breakNow && !breakWas) {
                // One break frame reaches the far end once the line has been at space for a frame.
                breakOn_ = true;
                breakSent_ = false;
                breakDeadline_ = SimClock::now() + characterTime_;
                breakFrame_.ArmAt(breakDeadline_);
            } else if (!breakNow && breakOn_) {
                // Ending the break before a full frame time cancels the break frame, so the far
                // end gets none.
                breakOn_ = false;
                breakFrame_.Cancel();
            }
            return;
        }
        case kMcr:
            *reg = "MCR";
            if (!live) return;
            mcr_ = byte & caps_.mcrWritable;
            // Toggling loopback switches the source of the inputs, and a difference between cable
            // and MCR levels is then latched as a modem change.
            NoteModemInputsLocked();
            fx.outputs = true;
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

// An offset between registers reads as 0 and has no side effects, not even on the counters.
std::uint32_t UartModel::Read(std::uint64_t offset, unsigned width) {
    if (offset % stride_ != 0) return 0;
    if (width > stride_) {
        // Wider than the register spacing: the access reaches every register it covers, one after
        // the other from the lowest address (each with its side effects), as a bus splits it.
        std::uint32_t value = 0;
        for (unsigned part = 0; part < width / stride_; ++part) {
            const std::uint32_t lane = ReadOne(offset + part * stride_, stride_);
            // Example at stride 1: a 4-byte read at offset 0 takes RBR, IER, IIR and LCR in turn,
            // consuming a received byte, with LCR ending up in bits 31-24. The special case for
            // stride 4 avoids shifting a 32-bit value by 32, which is undefined.
            value |= (lane & ((stride_ >= 4) ? 0xFFFFFFFFu : ((1u << (8 * stride_)) - 1))) << (8 * stride_ * part);
        }
        MutexLock lock(mutex_);
        ++counters_.wideAccesses;
        return value;
    }
    return ReadOne(offset, width);
}

std::uint32_t UartModel::ReadOne(std::uint64_t offset, unsigned width) {
    // The clamp keeps a huge offset from wrapping onto a real register when it is narrowed; index
    // 0xFFFF falls through to the unknown-register case.
    const unsigned index = static_cast<unsigned>(std::min<std::uint64_t>(offset / stride_, 0xFFFF));
    Effects fx;
    const char* reg = "-";
    std::uint32_t value;
    {
        MutexLock lock(mutex_);
        ++counters_.registerReads;
        value = ReadLocked(index, &reg);
        // Reads need this as much as writes do: RBR, IIR, LSR and MSR reads can each remove an
        // interrupt cause.
        fx.irq = NoteIrqLevelLocked(SimClock::now());
    }
    if (width == 1) value &= 0xFF;
    // The access is traced before what it caused (an interrupt change).
    if (tracing_.load()) Trace(UartTraceRecord{SimClock::now(), UartTraceRecord::Kind::Read, offset, width, reg, value});
    Finish(fx);
    return value;
}

void UartModel::Write(std::uint64_t offset, unsigned width, std::uint32_t value) {
    if (offset % stride_ != 0) return;
    if (width > stride_) {
        // Register writes take effect from the lowest address up, each under its own lock, so
        // another thread's access can fall between two parts.
        for (unsigned part = 0; part < width / stride_; ++part) {
            WriteOne(offset + part * stride_, stride_, value >> (8 * stride_ * part));
        }
        MutexLock lock(mutex_);
        ++counters_.wideAccesses;
        return;
    }
    WriteOne(offset, width, value);
}

void UartModel::WriteOne(std::uint64_t offset, unsigned width, std::uint32_t value) {
    const unsigned index = static_cast<unsigned>(std::min<std::uint64_t>(offset / stride_, 0xFFFF));
    Effects fx;
    const char* reg = "-";
    {
        MutexLock lock(mutex_);
        ++counters_.registerWrites;
        std::uint32_t stored = value;
        // A byte write of a 32-bit extra register changes its low byte only.
        if (width == 1 && index == uart_reg::kExtra20) stored = (extra20_ & ~0xFFu) | (value & 0xFF);
        if (width == 1 && index == uart_reg::kExtra28) stored = (extra28_ & ~0xFFu) | (value & 0xFF);
        WriteLocked(index, stored, fx, &reg);
        const TimePoint now = SimClock::now();
        // Replanning comes before the interrupt level is computed, because loading a frame can
        // empty the FIFO and raise the THR-empty cause.
        if (fx.replan) ReplanLocked(now);
        if (observer_) NoteCableLocked(now);
        fx.irq = NoteIrqLevelLocked(now);
    }
    if (tracing_.load()) Trace(UartTraceRecord{SimClock::now(), UartTraceRecord::Kind::Write, offset, width, reg, value});
    Finish(fx);
}

std::uint32_t UartModel::ReadRegister(unsigned index) {
    return Read(static_cast<std::uint64_t>(index) * stride_, RegisterWidth());
}

void UartModel::WriteRegister(unsigned index, std::uint32_t value) {
    Write(static_cast<std::uint64_t>(index) * stride_, RegisterWidth(), value);
}

// Must be called without mutex_, since UpdateIrq locks it again. Waiters are woken unconditionally
// and test their own conditions.
void UartModel::Finish(Effects& fx) {
    if (fx.irq) UpdateIrq();
    if (fx.outputs) SyncModemOutputs();
    stateChanged_.NotifyAll();
}

// Records the computed level and counts its rises; UpdateIrq does the driving. The result says
// whether the line lags behind. If the level rises and falls again before UpdateIrq runs, the
// levels match but the rise counts differ, so the edge is still delivered.
bool UartModel::NoteIrqLevelLocked(TimePoint now) {
    const bool level = IrqLevelLocked(now);
    if (level != irqLevel_) {
        irqLevel_ = level;
        if (observer_) observer_->OnInterrupt(level, now);
        if (level) {
            ++irqRises_;
            ++counters_.interruptsRaised;
            const std::uint8_t cause = IirLocked(now, nullptr) & 0x0F;
            if (cause == 0x04 || cause == 0x0C) ++counters_.receiveInterrupts;
        }
    }
    return irqLevel_ != irqDriven_ || irqRises_ != irqRisesDriven_;
}

void UartModel::UpdateIrq() {
    // Held from the decision through the driving, so two threads cannot apply their levels in the
    // wrong order. Whoever comes second finds the state already driven and returns.
    MutexLock irq(irqMutex_);
    bool level;
    bool rose;
    {
        MutexLock lock(mutex_);
        // Time alone can raise it (the character time-out).
        NoteIrqLevelLocked(SimClock::now());
        level = irqLevel_;
        rose = irqRises_ != irqRisesDriven_;
        if (level == irqDriven_ && !rose) return;
        irqDriven_ = level;
        irqRisesDriven_ = irqRises_;
    }
    // A negative number means no interrupt line is connected; the change is still traced. Several
    // rises since the last call produce a single pulse.
    if (irq_ >= 0) {
        if (!edgeTriggered_) {
            SetIrqLevel(static_cast<unsigned>(irq_), level);
        } else if (rose) {
            // Also when it has fallen again since: the edge happened.
            PulseIrq(static_cast<unsigned>(irq_));
        }
    }
    if (tracing_.load()) {
        Trace(UartTraceRecord{SimClock::now(), UartTraceRecord::Kind::Irq, 0, 0, "IRQ", level ? 1u : 0u});
    }
}

// ---------------------------------------------------------------------------------------------
// Inputs, faults, observability

void UartModel::SetPowered(bool powered) {
    Effects fx;
    {
        MutexLock lock(mutex_);
        if (powered == powered_) return;
        powered_ = powered;
        ResetLocked();
        NoteCableLocked(SimClock::now());
        fx.outputs = true;
        fx.irq = NoteIrqLevelLocked(SimClock::now());
    }
    Finish(fx);
}

bool UartModel::Powered() const {
    MutexLock lock(mutex_);
    return powered_;
}

void UartModel::SetClockEnabled(bool enabled) {
    Effects fx;
    {
        MutexLock lock(mutex_);
        clockEnabled_ = enabled;
        // Stopping the clock holds the current frame, and starting it sends that frame again from
        // its beginning.
        ReplanLocked(SimClock::now());
        fx.irq = NoteIrqLevelLocked(SimClock::now());
    }
    Finish(fx);
}

bool UartModel::ClockEnabled() const {
    MutexLock lock(mutex_);
    return clockEnabled_;
}

// The transmitter keeps running with the driver off: frames still take their time and leave the
// FIFO, but OnFrameEnd counts them as dropped.
void UartModel::SetLineDriverEnabled(bool enabled) {
    Effects fx;
    {
        MutexLock lock(mutex_);
        lineDriverEnabled_ = enabled;
        NoteCableLocked(SimClock::now());
        fx.outputs = true;
        fx.irq = NoteIrqLevelLocked(SimClock::now());
    }
    Finish(fx);
}

bool UartModel::LineDriverEnabled() const {
    MutexLock lock(mutex_);
    return lineDriverEnabled_;
}

void UartModel::SetFaults(const UartFaults& faults) {
    Effects fx;
    {
        MutexLock lock(mutex_);
        faults_ = faults;
        lastThre_ = ThreLocked();  // a fault switching THRE is no THR-empty event
        // Lifting a stuck transmitter must restart the waiting bytes here, as no other event
        // would.
        ReplanLocked(SimClock::now());
        fx.irq = NoteIrqLevelLocked(SimClock::now());
    }
    Finish(fx);
}

UartFaults UartModel::Faults() const {
    MutexLock lock(mutex_);
    return faults_;
}

// Sets the overrun condition without touching the FIFO; as with a real overrun, an LSR read clears
// it.
void UartModel::InjectOverrun() {
    Effects fx;
    {
        MutexLock lock(mutex_);
        overrun_ = true;
        ++counters_.overruns;
        fx.irq = NoteIrqLevelLocked(SimClock::now());
    }
    Finish(fx);
}

UartCounters UartModel::Counters() const {
    MutexLock lock(mutex_);
    return counters_;
}

// Interrupt delivery relies on irqRises_, which is kept apart from these counters, so clearing
// them can neither lose nor repeat an edge.
void UartModel::ResetCounters() {
    MutexLock lock(mutex_);
    counters_ = UartCounters{};
}

void UartModel::SetTraceCallback(std::function<void(const UartTraceRecord&)> callback) {
    MutexLock lock(traceMutex_);
    // Shared ownership lets Trace copy the pointer and call it unlocked. A callback being replaced
    // can therefore still finish a call on another thread.
    traceCallback_ = callback ? std::make_shared<const std::function<void(const UartTraceRecord&)>>(std::move(callback))
                              : nullptr;
    tracing_.store(traceCallback_ != nullptr || traceCapacity_ != 0);
}

void UartModel::EnableTraceRing(std::size_t capacity) {
    MutexLock lock(traceMutex_);
    // A capacity of 0 turns the ring off and discards its contents; tracing stays on if a callback
    // is set.
    traceCapacity_ = capacity;
    while (traceRing_.size() > capacity) traceRing_.pop_front();
    tracing_.store(traceCallback_ != nullptr || traceCapacity_ != 0);
}

// Installs the observer and reports the present state to it in the same locked section, so no
// change falls between this snapshot and later notifications. Notifications run with mutex_ held.
// A null pointer removes the observer.
void UartModel::SetLineObserver(std::shared_ptr<UartLineObserver> observer) {
    MutexLock lock(mutex_);
    observer_ = std::move(observer);
    if (!observer_) return;
    const TimePoint now = SimClock::now();
    observer_->OnLineSettings(settings_, now);
    // These become the baseline for NoteCableLocked, which reports only differences from them.
    observedOutputs_ = CableOutputsLocked();
    observedBreak_ = TxBreakAtCableLocked();
    for (ModemSignal signal : {ModemSignal::Rts, ModemSignal::Dtr})
        observer_->OnModemLine(signal, observedOutputs_.Get(signal), now);
    for (ModemSignal signal : {ModemSignal::Cts, ModemSignal::Dsr, ModemSignal::Dcd, ModemSignal::Ri})
        observer_->OnModemLine(signal, lineInputs_.Get(signal), now);
    observer_->OnTxBreak(observedBreak_, now);
    observer_->OnInterrupt(irqLevel_, now);
}

std::vector<UartTraceRecord> UartModel::TraceRing() const {
    MutexLock lock(traceMutex_);
    return {traceRing_.begin(), traceRing_.end()};
}

// Stores the record under traceMutex_ but calls the callback after releasing it, so the callback
// may itself read the ring.
void UartModel::Trace(const UartTraceRecord& record) {
    std::shared_ptr<const std::function<void(const UartTraceRecord&)>> callback;
    {
        MutexLock lock(traceMutex_);
        if (traceCapacity_ != 0) {
            if (traceRing_.size() >= traceCapacity_) traceRing_.pop_front();
            traceRing_.push_back(record);
        }
        callback = traceCallback_;
    }
    if (callback) (*callback)(record);
}

// Takes a consistent snapshot with none of the side effects a register read has: IIR, LSR and MSR
// are computed without clearing anything.
UartState UartModel::State() const {
    MutexLock lock(mutex_);
    UartState s;
    s.ier = ier_;
    s.iir = IirLocked(SimClock::now(), nullptr);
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
    s.irqAsserted = IrqLevelLocked(SimClock::now());
    s.cableOutputs = CableOutputsLocked();
    s.inputs = lineInputs_;
    s.line = SettingsLocked();
    return s;
}

LineSettings UartModel::CurrentLineSettings() const {
    MutexLock lock(mutex_);
    return SettingsLocked();
}

// Idle means that both the FIFO and the shift register are empty. A transmitter stopped by a zero
// divisor, a disabled unit or a fault keeps its bytes, so the condition does not come true while
// it is stopped.
bool UartModel::WaitTransmitterIdle(SimClock::duration timeout) const {
    UniqueLock lock(mutex_);
    return stateChanged_.WaitFor(
        lock, timeout, [&]() TEVO_REQUIRES(mutex_) { return txFifo_.empty() && !txShift_; }, "UART transmitter idle");
}

// A count above the receive capacity cannot be met: that is 1 without FIFOs, otherwise 16 or 64
// depending on the variant.
bool UartModel::WaitRxFifoCount(std::size_t count, SimClock::duration timeout) const {
    UniqueLock lock(mutex_);
    return stateChanged_.WaitFor(
        lock, timeout, [&]() TEVO_REQUIRES(mutex_) { return rxFifo_.size() >= count; }, "UART receive FIFO");
}

// ---------------------------------------------------------------------------------------------
// Line side

void UartModel::OnLineCharacter(const LineChar& ch) {
    Effects fx;
    {
        MutexLock lock(mutex_);
        if (observer_) observer_->OnFrame(LineSide::Rx, ch, SimClock::now());
        if (LoopbackLocked()) {
            ++counters_.charactersDropped;  // RX is cut from the pin in loopback
        } else {
            ReceiveLocked(ch);
        }
        fx.irq = NoteIrqLevelLocked(SimClock::now());
    }
    Finish(fx);
}

void UartModel::OnModemInput(ModemSignal signal, bool level) {
    if (signal == ModemSignal::Rts || signal == ModemSignal::Dtr) return;  // not inputs of a DTE
    Effects fx;
    {
        MutexLock lock(mutex_);
        if (observer_ && lineInputs_.Get(signal) != level) observer_->OnModemLine(signal, level, SimClock::now());
        // The cable level is stored even in loopback, where it has no effect on MSR, so that it is
        // right when loopback ends.
        lineInputs_.Set(signal, level);
        NoteModemInputsLocked();
        fx.irq = NoteIrqLevelLocked(SimClock::now());
    }
    Finish(fx);
}

ModemLevels UartModel::DrivenOutputs() const {
    MutexLock lock(mutex_);
    return CableOutputsLocked();
}

// ---------------------------------------------------------------------------------------------
// Timed events: the end of a frame, the break frame, the character time-out

void UartModel::OnFrameEnd() {
    Effects fx;
    LineChar ch;
    bool emit = false;
    {
        MutexLock lock(mutex_);
        const TimePoint now = SimClock::now();
        // Stopped or restarted since this event was armed: a later one carries the frame.
        if (!txTiming_ || !txShift_ || now < txFrameEnd_) return;
        txTiming_ = false;
        ch = *txShift_;
        txShift_.reset();
        // Counts each completed frame, including those that loopback, a break or a disabled driver
        // keeps off the cable.
        ++counters_.bytesSent;
        if (LoopbackLocked()) {
            ReceiveLocked(ch);
        } else if (breakOn_ || !lineDriverEnabled_) {
            ++counters_.charactersDropped;
        } else {
            emit = true;
            if (observer_) observer_->OnFrame(LineSide::Tx, ch, txFrameEnd_);
        }
        NoteThreLocked();
        // Back to back: the next frame starts where this one ended.
        LoadFrameLocked(std::max(txFrameEnd_, now));
        fx.irq = NoteIrqLevelLocked(now);
    }
    // The character is handed to the line with mutex_ released, so the far end may call back into
    // this model. The lock is taken again only to count a character the line did not accept.
    if (emit && !EmitCharacter(ch)) {
        MutexLock lock(mutex_);
        ++counters_.charactersDropped;
    }
    Finish(fx);
}

void UartModel::OnBreakFrame() {
    Effects fx;
    LineChar ch;
    bool emit = false;
    {
        MutexLock lock(mutex_);
        // Sends at most one break frame for each break, and ignores a timer event left from an
        // earlier break whose deadline has since been moved.
        if (!breakOn_ || breakSent_ || !powered_ || SimClock::now() < breakDeadline_) return;
        breakSent_ = true;
        ch.settings = SettingsLocked();
        ch.breakCondition = true;
        if (LoopbackLocked()) {
            ReceiveLocked(ch);
        } else {
            // In loopback the break goes to the model's own receiver; otherwise it reaches the
            // cable only with the line driver on.
            emit = lineDriverEnabled_;
        }
        fx.irq = NoteIrqLevelLocked(SimClock::now());
    }
    if (emit) EmitCharacter(ch);
    Finish(fx);
}

void UartModel::OnCharacterTimeout() {
    Effects fx;
    {
        MutexLock lock(mutex_);
        ctiTimerArmed_ = false;
        // The FIFO was emptied while the timer ran, so there is nothing to report; the next
        // character arms the timer again.
        if (!ctiArmed_) return;
        // Characters arrived or were read since the timer was set. It goes on to the newer
        // deadline, which spares moving the timer for each character.
        if (SimClock::now() < ctiDeadline_) {
            characterTimeout_.ArmAt(ctiDeadline_);
            ctiTimerArmed_ = true;
            return;
        }
        // Clearing the flag does not withdraw the interrupt: IirLocked goes by the deadline, which
        // has now passed.
        ctiArmed_ = false;
        fx.irq = NoteIrqLevelLocked(SimClock::now());  // the time-out cause raises it
    }
    Finish(fx);
}

}  // namespace sim
