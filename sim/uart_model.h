// A register-accurate 16550-family UART. One core serves every variant; what differs (FIFO depth,
// trigger levels, clock, THRE meaning, interrupt gating, unit enable, clock enable, extra
// registers) comes from its UartCapabilities (uart_capabilities.h).
//
// Bus side: a BusDevice. Register k is at byte offset k × stride (stride 1 by default for the
// 16550, 4 for the board UART); an access no wider than the stride reads or writes the register's
// low byte(s); a wider one reaches every register it covers (a 32-bit access of a stride-1 16550
// touches four registers, each with its side effects) and is counted. The board UART's extra
// registers at 0x20/0x28 (32-bit storage) and 0x24 (receive-FIFO occupancy, read-only) follow the
// eight standard ones. Offsets that name no register read 0, writes there are ignored.
//
// Interrupt output: a level on its IRQ line, or — for a UART on the ISA bus (UartConfig::
// edgeTriggered) — an edge at each rise, which the interrupt controller latches: a cause left
// pending when its interrupt is done raises nothing new.
//
// Line side: a LineEndpoint. Connect it with a SerialLine (serial_line.h). TX frames go to the far
// end at the line rate in simulated time; RTS/DTR are its outputs; CTS/DSR/DCD/RI its inputs.
// SetLineDriverEnabled(false) models a transceiver whose drivers are off: TX stays idle and RTS/DTR
// read as off at the cable, while received frames and modem inputs still arrive.
//
// Behaviour, as data sheets describe it:
// - LCR bit 7 (DLAB) selects DLL/DLM at offsets 0/1.
// - FCR: bit 0 FIFO enable (a change empties both FIFOs), bits 1/2 reset RX/TX FIFO, bits 7-6
//   receive trigger. With the FIFOs off each direction holds one character.
// - IIR priority: line status (0x6) > received data (0x4) and character time-out (0xC) > THR empty
//   (0x2) > modem status (0x0); 0x1 when nothing is pending; bits 7-6 set while the FIFOs are on.
// - THR-empty cause: raised when LSR THRE becomes set, and when IER bit 1 is turned on while THRE
//   is set; cleared by an IIR read that reports it, or by a THR write after which THRE is clear
//   (a board UART FIFO still at most half full after the write keeps the cause).
// - Character time-out: FIFOs on, at least one character waiting, and neither a character
//   received nor one read for four character times (board UART: only with IER bit 4).
// - Parity/framing/break are stored with each character and shown in LSR bits 2-4 while that
//   character is at the head of the FIFO; reading LSR clears them (and overrun, bit 1). LSR bit 7
//   is set while any character in the FIFO carries an error (FIFOs on).
// - Overrun: a frame completing with the receive FIFO full is lost and sets LSR bit 1.
// - A received break is stored as a 0 character with break and framing error.
// - MSR bits 0-3 (delta CTS, delta DSR, trailing-edge RI, delta DCD) are cleared by reading MSR.
// - MCR bit 4 loopback: TX feeds the own RX, RTS→CTS, DTR→DSR, OUT1→RI, OUT2→DCD; the cable sees
//   TX idle and RTS/DTR off; frames from the cable are ignored.
// - Interrupt output: asserted while any enabled cause is pending; for the 16550 only while MCR
//   OUT2 is set, for the board UART only while the unit is enabled (IER bit 6).
// - Board UART: with the unit disabled or its clock off it neither sends nor receives (the receive
//   FIFO keeps its contents). Registers stay readable and writable, MSR follows the inputs.
// - A divisor of 0 stops the baud generator: nothing is sent or received.
// - SetPowered(false) (bus power removed): every register takes its reset value, both FIFOs
//   empty, the transfer stops and the interrupt output drops; while off, reads return the reset
//   values and writes are lost. Power back on starts from reset values too.
//
// Threading: one internal mutex guards the state; the IRQ line, the far end and the trace
// callback are reached outside it (lock order: model → interrupt lines → controller; model →
// far end; model → clock). Register accesses run on the accessing thread and never wait. The
// transmitter's frames, breaks and the character time-out are timers on the simulation's clock,
// so their events run on the clock's scheduler thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/clock_wait.h"
#include "sim/line_endpoint.h"
#include "sim/line_observer.h"
#include "sim/mutex.h"
#include "sim/sim_timer.h"
#include "sim/uart_capabilities.h"
#include "sim/uart_counters.h"
#include "sim/uart_faults.h"
#include "sim/uart_trace.h"

namespace sim {

// Register indexes (byte offset = index × stride).
namespace uart_reg {
inline constexpr unsigned kRbrThr = 0, kIer = 1, kIirFcr = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6,
                          kScr = 7;
inline constexpr unsigned kExtra20 = 8, kRxFifoCount = 9, kExtra28 = 10;  // board UART only
}  // namespace uart_reg

struct UartConfig {
    std::string name = "uart";
    unsigned stride = 0;          // 0: the variant's default
    int irq = -1;                 // IRQ line driven; -1: none
    bool edgeTriggered = false;   // the line is an edge (the ISA bus), not a level
};

// A character waiting in the receive FIFO with the conditions stored with it.
struct RxFifoEntry {
    std::uint8_t value = 0;
    bool parityError = false;
    bool framingError = false;
    bool breakInterrupt = false;
};

// Everything a test may want to look at, read without side effects.
struct UartState {
    std::uint8_t ier = 0, iir = 0x01, fcr = 0, lcr = 0, mcr = 0, lsr = 0x60, msr = 0, scr = 0;
    std::uint16_t divisor = 0;
    std::uint32_t extra20 = 0, extra28 = 0;
    std::vector<RxFifoEntry> rxFifo;   // head first
    std::vector<std::uint8_t> txFifo;  // next to send first (the frame in flight not included)
    bool transmitting = false;         // a frame is in the shift register
    bool fifoEnabled = false;
    unsigned rxTriggerLevel = 1;
    bool overrunPending = false;
    bool thrEmptyPending = false;
    bool powered = true, clockEnabled = true, unitEnabled = true, lineDriverEnabled = true;
    bool loopback = false, breakOn = false;
    bool irqAsserted = false;   // what the model drives on its line
    ModemLevels cableOutputs;   // RTS/DTR as the cable sees them
    ModemLevels inputs;         // CTS/DSR/DCD/RI at the pins (from the cable)
    LineSettings line;          // rate (0 when the divisor is 0) and frame format from LCR
};

class UartModel final : public BusDevice, public LineEndpoint {
public:
    UartModel(const UartCapabilities& caps, UartConfig config);
    ~UartModel() override;

    static std::unique_ptr<UartModel> Make16550(std::string name, int irq, unsigned stride = 1,
                                                bool edgeTriggered = false);
    static std::unique_ptr<UartModel> MakeBoardUart(std::string name, int irq);

    const UartCapabilities& Capabilities() const { return caps_; }
    unsigned Stride() const { return stride_; }
    int Irq() const { return irq_; }

    // Attaches the register window to the system bus (length 0: the register file's span at this
    // stride). False when the bus refuses the range. Detached again by DetachFromBus or the
    // destructor.
    bool AttachToBus(Space space, std::uint64_t base, std::uint64_t length = 0);
    void DetachFromBus();

    // --- BusDevice ---
    std::uint32_t Read(std::uint64_t offset, unsigned width) override;
    void Write(std::uint64_t offset, unsigned width, std::uint32_t value) override;
    void SetPowered(bool powered) override;
    std::string Name() const override { return name_; }
    std::chrono::nanoseconds AccessCost() const override { return caps_.accessCost; }

    // Register access by index (uart_reg::k…), one register wide, as the bus would make it, side
    // effects included.
    std::uint32_t ReadRegister(unsigned index);
    void WriteRegister(unsigned index, std::uint32_t value);

    // --- inputs from other models ---
    void SetClockEnabled(bool enabled);  // board UART clock (no effect on a variant without one)
    bool ClockEnabled() const;
    void SetLineDriverEnabled(bool enabled);
    bool LineDriverEnabled() const;
    bool Powered() const;

    // --- faults ---
    void SetFaults(const UartFaults& faults);
    UartFaults Faults() const;
    // Marks an overrun now (LSR bit 1, counted), as if a frame had been lost.
    void InjectOverrun();

    // --- observability ---
    UartCounters Counters() const;
    void ResetCounters();
    // Called for every register access and interrupt change, on the thread that caused it, outside
    // the model's state lock (interrupt changes under the lock that orders them): the callback must
    // not access this model. Pass an empty function to stop.
    void SetTraceCallback(std::function<void(const UartTraceRecord&)> callback);
    // Keeps the last `capacity` records (0 turns the ring off and empties it).
    void EnableTraceRing(std::size_t capacity);
    std::vector<UartTraceRecord> TraceRing() const;
    // Reports what goes on at the cable (frames on TX and RX, break, modem lines) and the
    // interrupt output to `observer` (line_observer.h), starting with the levels of now; null
    // stops. Once it returns, an observer that was replaced is not called any more.
    void SetLineObserver(std::shared_ptr<UartLineObserver> observer);

    // --- state for tests ---
    UartState State() const;
    LineSettings CurrentLineSettings() const;
    // Waits (simulated time) for the transmitter to be empty (FIFO and shift register); false on
    // time-out.
    bool WaitTransmitterIdle(SimClock::duration timeout) const;
    // Waits (simulated time) until the receive FIFO holds at least `count` characters.
    bool WaitRxFifoCount(std::size_t count, SimClock::duration timeout) const;

    // --- LineEndpoint ---
    std::string EndpointName() const override { return name_; }
    void OnLineCharacter(const LineChar& ch) override;
    void OnModemInput(ModemSignal signal, bool level) override;
    ModemLevels DrivenOutputs() const override;

private:
    struct Effects;  // what an operation changed that must be acted on outside the lock
    using TimePoint = SimClock::time_point;

    // With mutex_ held: every *Locked member and the derived state below.
    std::uint32_t ReadLocked(unsigned index, const char** reg) TEVO_REQUIRES(mutex_);
    void WriteLocked(unsigned index, std::uint32_t value, Effects& fx, const char** reg) TEVO_REQUIRES(mutex_);
    void ResetLocked() TEVO_REQUIRES(mutex_);
    bool FifoMode() const TEVO_REQUIRES(mutex_) { return (fcr_ & 0x01) != 0; }
    std::size_t RxCapacity() const TEVO_REQUIRES(mutex_);
    std::size_t TxCapacity() const TEVO_REQUIRES(mutex_);
    unsigned TriggerLevel() const TEVO_REQUIRES(mutex_);
    bool UnitEnabled() const TEVO_REQUIRES(mutex_);
    bool BaudRunning() const TEVO_REQUIRES(mutex_);
    bool ReceiverRunning() const TEVO_REQUIRES(mutex_);
    bool TransmitterRunning() const TEVO_REQUIRES(mutex_);
    bool LoopbackLocked() const TEVO_REQUIRES(mutex_) { return (mcr_ & 0x10) != 0; }
    bool ThreLocked() const TEVO_REQUIRES(mutex_);
    bool TemtLocked() const TEVO_REQUIRES(mutex_);
    std::uint8_t LsrLocked() const TEVO_REQUIRES(mutex_);
    std::uint8_t MsrLocked() const TEVO_REQUIRES(mutex_);
    std::uint8_t IirLocked(TimePoint now, bool* reportsThre) const TEVO_REQUIRES(mutex_);
    bool IrqLevelLocked(TimePoint now) const TEVO_REQUIRES(mutex_);
    ModemLevels PinInputsLocked() const TEVO_REQUIRES(mutex_);
    ModemLevels CableOutputsLocked() const TEVO_REQUIRES(mutex_);
    LineSettings SettingsLocked() const TEVO_REQUIRES(mutex_) { return settings_; }
    LineSettings ComputeSettingsLocked() const TEVO_REQUIRES(mutex_);
    // After a change of LCR or the divisor: the rate and frame format, and a character's time.
    void NoteLineSettingsLocked() TEVO_REQUIRES(mutex_);
    void NoteThreLocked() TEVO_REQUIRES(mutex_);
    void NoteModemInputsLocked() TEVO_REQUIRES(mutex_);
    void NoteRxActivityLocked() TEVO_REQUIRES(mutex_);
    // TX held at space at the cable: a break sent through a working line driver.
    bool TxBreakAtCableLocked() const TEVO_REQUIRES(mutex_);
    // Tells the observer of changes at the cable (RTS, DTR, break) since it last heard.
    void NoteCableLocked(TimePoint now) TEVO_REQUIRES(mutex_);
    void ReceiveLocked(const LineChar& ch) TEVO_REQUIRES(mutex_);
    // Brings the transmitter's and the break's timers in line with the state after a change.
    void ReplanLocked(TimePoint now) TEVO_REQUIRES(mutex_);
    // Starts the next frame from the FIFO at `start` when the transmitter is free and running.
    void LoadFrameLocked(TimePoint start) TEVO_REQUIRES(mutex_);

    // One register's access (the access is no wider than the register spacing).
    std::uint32_t ReadOne(std::uint64_t offset, unsigned width);
    void WriteOne(std::uint64_t offset, unsigned width, std::uint32_t value);
    unsigned RegisterWidth() const { return stride_ >= 4 ? 4 : 1; }

    void Finish(Effects& fx) TEVO_EXCLUDES(mutex_);  // after unlocking: IRQ, outputs, waiters, trace
    // Records the interrupt level the state now implies, counting each rise; true when the line
    // has not been driven to match yet.
    bool NoteIrqLevelLocked(TimePoint now) TEVO_REQUIRES(mutex_);
    void UpdateIrq() TEVO_EXCLUDES(mutex_, irqMutex_);
    void Trace(const UartTraceRecord& record) TEVO_EXCLUDES(traceMutex_);
    // Timer events (on the clock's scheduler thread).
    void OnFrameEnd();
    void OnBreakFrame();
    void OnCharacterTimeout();

    const UartCapabilities& caps_;
    const std::string name_;
    const unsigned stride_;
    const int irq_;
    const bool edgeTriggered_;

    mutable Mutex mutex_;
    mutable ClockCondition stateChanged_;  // wakes WaitTransmitterIdle / WaitRxFifoCount

    // Registers.
    std::uint8_t ier_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint8_t fcr_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint8_t lcr_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint8_t mcr_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint8_t scr_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint8_t dll_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint8_t dlm_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint8_t msrDeltas_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint32_t extra20_ TEVO_GUARDED_BY(mutex_) = 0;
    std::uint32_t extra28_ TEVO_GUARDED_BY(mutex_) = 0;
    bool overrun_ TEVO_GUARDED_BY(mutex_) = false;
    bool thrPending_ TEVO_GUARDED_BY(mutex_) = false;
    bool lastThre_ TEVO_GUARDED_BY(mutex_) = true;
    ModemLevels lastInputs_ TEVO_GUARDED_BY(mutex_);  // effective inputs as MSR last saw them
    ModemLevels lineInputs_ TEVO_GUARDED_BY(mutex_);  // levels from the cable
    LineSettings settings_ TEVO_GUARDED_BY(mutex_);   // from LCR and the divisor (NoteLineSettingsLocked)
    SimClock::duration characterTime_ TEVO_GUARDED_BY(mutex_) = SimClock::duration{0};

    // Receiver.
    std::deque<RxFifoEntry> rxFifo_ TEVO_GUARDED_BY(mutex_);
    TimePoint ctiDeadline_ TEVO_GUARDED_BY(mutex_) = {};
    bool ctiArmed_ TEVO_GUARDED_BY(mutex_) = false;  // a character waits and the time-out runs
    // characterTimeout_ is armed (at or before ctiDeadline_).
    bool ctiTimerArmed_ TEVO_GUARDED_BY(mutex_) = false;

    // Transmitter: the frame in the shift register ends at txFrameEnd_; a frame whose transmitter
    // stops (clock, unit, divisor, power) starts again from its beginning when it runs again.
    std::deque<std::uint8_t> txFifo_ TEVO_GUARDED_BY(mutex_);
    std::optional<LineChar> txShift_ TEVO_GUARDED_BY(mutex_);
    TimePoint txFrameEnd_ TEVO_GUARDED_BY(mutex_) = {};
    bool txTiming_ TEVO_GUARDED_BY(mutex_) = false;  // txShift_ is on its way and frameEnd_ is armed for it
    bool breakOn_ TEVO_GUARDED_BY(mutex_) = false;
    bool breakSent_ TEVO_GUARDED_BY(mutex_) = false;
    TimePoint breakDeadline_ TEVO_GUARDED_BY(mutex_) = {};

    // Inputs and faults.
    bool powered_ TEVO_GUARDED_BY(mutex_) = true;
    bool clockEnabled_ TEVO_GUARDED_BY(mutex_) = true;
    bool lineDriverEnabled_ TEVO_GUARDED_BY(mutex_) = true;
    UartFaults faults_ TEVO_GUARDED_BY(mutex_);
    UartCounters counters_ TEVO_GUARDED_BY(mutex_);

    // Interrupt output. The level is noted under mutex_ with every change, so that a rise and fall
    // between two updates of the line is not lost: an edge-triggered controller must still see the
    // edge. Updates of the line are serialised by irqMutex_ (taken before mutex_) so that they
    // reach it in order; it guards no field.
    Mutex irqMutex_;
    bool irqLevel_ TEVO_GUARDED_BY(mutex_) = false;  // the level the state implied at the last change
    std::uint64_t irqRises_ TEVO_GUARDED_BY(mutex_) = 0;  // rises of irqLevel_
    bool irqDriven_ TEVO_GUARDED_BY(mutex_) = false;  // the level last sent to the line
    std::uint64_t irqRisesDriven_ TEVO_GUARDED_BY(mutex_) = 0;  // irqRises_ when the line was last driven

    // Trace.
    mutable Mutex traceMutex_;
    using TraceCallback = std::shared_ptr<const std::function<void(const UartTraceRecord&)>>;
    TraceCallback traceCallback_ TEVO_GUARDED_BY(traceMutex_);
    std::size_t traceCapacity_ TEVO_GUARDED_BY(traceMutex_) = 0;
    std::deque<UartTraceRecord> traceRing_ TEVO_GUARDED_BY(traceMutex_);
    std::atomic<bool> tracing_{false};  // lets accesses skip building records when off (no lock)

    // Line observer, and the cable levels it last heard of.
    std::shared_ptr<UartLineObserver> observer_ TEVO_GUARDED_BY(mutex_);
    ModemLevels observedOutputs_ TEVO_GUARDED_BY(mutex_);
    bool observedBreak_ TEVO_GUARDED_BY(mutex_) = false;

    bool attached_ TEVO_GUARDED_BY(mutex_) = false;

    // Last: destroyed (and so cancelled) first.
    Timer frameEnd_{[this] { OnFrameEnd(); }};
    Timer breakFrame_{[this] { OnBreakFrame(); }};
    Timer characterTimeout_{[this] { OnCharacterTimeout(); }};
};

}  // namespace sim
