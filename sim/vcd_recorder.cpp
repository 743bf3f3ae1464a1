/*
 * Turns what UARTs report to their line observers into wire changes in one Value Change Dump.
 * Start opens the writer, declares the wires, begins the dump and then hooks an observer to each
 * port's UART; from there the reports and OnPulse feed the same writer. Stop unhooks the observers
 * before it closes the writer, so no report arrives after the close.
 */
#include "sim/vcd_recorder.h"

#include <array>
#include <span>

#include "sim/line_observer.h"
#include "sim/line_waveform.h"

namespace sim {

// One port's wires. It shares ownership of the writer, so the writer lives as long as an observer
// can still call it.
class VcdRecorder::PortObserver final : public UartLineObserver {
public:
    PortObserver(std::shared_ptr<VcdWriter> writer, const std::string& name) : writer_(std::move(writer)) {
        auto wire = [&](const char* signal, bool initial) { return writer_->DeclareWire(name, name + "_" + signal, initial); };
        // Idle lines at mark, modem lines and the interrupt off, until the UART reports its levels.
        tx_ = wire("TX", true);
        rx_ = wire("RX", true);
        rts_ = wire("RTS", false);
        cts_ = wire("CTS", false);
        dtr_ = wire("DTR", false);
        dsr_ = wire("DSR", false);
        dcd_ = wire("DCD", false);
        ri_ = wire("RI", false);
        irq_ = wire("IRQ", false);
    }

    void OnFrame(LineSide side, const LineChar& ch, SimClock::time_point end) override {
        const FrameWaveform wave = WaveformOf(ch);
        // A frame is reported with its end time, so its edges are dated backwards from there. At
        // 9600 baud with ten bits to a frame, length is about 1.04 ms: the first edge lies that
        // far before end, and the window asked for is about 2.08 ms.
        const SimClock::duration length = CharacterTime(ch.settings);
        // The frame's bits lie up to its length in the past.
        AllowLateness(2 * length);
        const SimClock::time_point start = end - length;
        std::array<VcdWriter::Edge, std::tuple_size_v<decltype(FrameWaveform::levels)>> edges;
        for (std::size_t i = 0; i < wave.count; ++i) edges[i] = {start + wave.levels[i].offset, wave.levels[i].mark};
        writer_->Change(side == LineSide::Tx ? tx_ : rx_, std::span<const VcdWriter::Edge>(edges.data(), wave.count));
    }
    // Inverted because a held break is space, the low level, while an idle line is at mark.
    void OnTxBreak(bool held, SimClock::time_point at) override { writer_->Change(tx_, at, !held); }
    void OnModemLine(ModemSignal signal, bool level, SimClock::time_point at) override {
        writer_->Change(WireOf(signal), at, level);
    }
    void OnInterrupt(bool asserted, SimClock::time_point at) override { writer_->Change(irq_, at, asserted); }
    void OnLineSettings(const LineSettings& settings, SimClock::time_point) override {
        AllowLateness(2 * CharacterTime(settings));
    }

private:
    // Widens the writer's window when a frame is longer than any before (calls come under the
    // UART's lock, one at a time).
    void AllowLateness(SimClock::duration lateness) {
        // The window only grows: after a change to a faster rate the wider one stays.
        if (lateness <= allowed_) return;
        allowed_ = lateness;
        writer_->AllowLateness(lateness);
    }

    VcdWriter::Wire WireOf(ModemSignal signal) const {
        switch (signal) {
            case ModemSignal::Rts: return rts_;
            case ModemSignal::Dtr: return dtr_;
            case ModemSignal::Cts: return cts_;
            case ModemSignal::Dsr: return dsr_;
            case ModemSignal::Dcd: return dcd_;
            case ModemSignal::Ri: return ri_;
        }
        return ri_;
    }

    std::shared_ptr<VcdWriter> writer_;
    VcdWriter::Wire tx_, rx_, rts_, cts_, dtr_, dsr_, dcd_, ri_, irq_;
    SimClock::duration allowed_{0};
};

std::unique_ptr<VcdRecorder> VcdRecorder::Start(const std::string& path, const std::vector<Port>& ports,
                                                const Options& options, std::string* error) {
    VcdWriterOptions writerOptions;
    writerOptions.limitBytes = options.limitBytes;
    writerOptions.onStop = options.onStop;
    std::unique_ptr<VcdWriter> writer = VcdWriter::Open(path, writerOptions, error);
    if (!writer) return nullptr;
    // Created only once the writer is open, so Stop, which the destructor runs, can use writer_
    // unchecked.
    std::unique_ptr<VcdRecorder> recorder(new VcdRecorder());
    recorder->writer_ = std::move(writer);
    bool pulseDeclared = false;
    for (const Port& port : ports) {
        auto observer = std::make_shared<PortObserver>(recorder->writer_, port.name);
        if (port.name == options.pulseScope) {
            recorder->pulse_ = recorder->writer_->DeclareWire(port.name, "GPS_PPS", false);
            pulseDeclared = true;
        }
        // The UART is kept as a bare pointer and must outlive the call to Stop.
        recorder->observers_.emplace_back(port.uart, std::move(observer));
    }
    // Also reached when pulseScope names none of the ports, so pulse_ is declared either way.
    if (!pulseDeclared) recorder->pulse_ = recorder->writer_->DeclareWire("board", "GPS_PPS", false);
    const SimClock::time_point now = SimClock::now();
    recorder->writer_->Begin(now);
    recorder->writer_->Change(recorder->pulse_, now, options.pulseLevel);
    // Comes after Begin because a UART reports its present levels as soon as it gets an observer.
    for (auto& [uart, observer] : recorder->observers_) uart->SetLineObserver(observer);
    return recorder;
}

VcdRecorder::~VcdRecorder() { Stop(); }

void VcdRecorder::OnPulse(bool level) {
    SimClock::time_point at = SimClock::now();
    if (level) {
        lastRise_ = at;
    } else if (at <= lastRise_ + kPulseWidth) {
        at = lastRise_ + kPulseWidth;  // drawn with a width, or a viewer would show nothing
    }
    writer_->Change(pulse_, at, level);
}

VcdWriter::Stats VcdRecorder::Stop() {
    // The destructor calls this again after an explicit Stop; the saved figures are returned and
    // the writer is left alone.
    if (stopped_) return final_;
    stopped_ = true;
    // Once a UART has let go of its observer nothing more comes from it.
    for (auto& [uart, observer] : observers_) uart->SetLineObserver(nullptr);
    writer_->Close(SimClock::now());
    final_ = writer_->GetStats();
    return final_;
}

}  // namespace sim
