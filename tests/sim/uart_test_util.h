// Helpers shared by the UART model tests: register access through the system bus, frames
// matching (or deliberately not matching) a UART's line settings, and waits and time stamps in
// the simulation's time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/bus.h"
#include "sim/clock_wait.h"
#include "sim/line_endpoint.h"
#include "sim/sim_clock.h"
#include "sim/uart_model.h"
#include "tests/sim/test_irq_sink.h"

namespace simtest {

using namespace std::chrono_literals;
namespace reg = sim::uart_reg;
using SimTime = sim::SimClock::time_point;
using SimDuration = sim::SimClock::duration;

// Polls `done` until it holds or the simulated deadline passes.
inline bool Eventually(const std::function<bool()>& done, SimDuration timeout = 5s,
                       SimDuration step = 100us) {
    return sim::PollUntil(done, timeout, step);
}

inline SimTime Now() { return sim::SimClock::now(); }

// Simulated nanoseconds from `from` to `to` (or to now).
inline long long NsBetween(SimTime from, SimTime to) { return (to - from).count(); }
inline long long NsSince(SimTime from) { return NsBetween(from, Now()); }

// Line time of one frame, worked out here from first principles: start bit, data bits, parity
// bit and stop bits over the rate, in (fractional) nanoseconds.
inline double FrameNs(const sim::LineSettings& s) {
    const double parity = s.format.parity == sim::Parity::None ? 0.0 : 1.0;
    const double stop = s.format.stopBits == sim::StopBits::One ? 1.0
                        : s.format.stopBits == sim::StopBits::OneAndHalf ? 1.5
                                                                         : 2.0;
    return (1.0 + s.format.dataBits + parity + stop) * 1e9 / s.baud;
}

// `frames` frames of `s` back to back take frames × FrameNs; the clock counts whole nanoseconds,
// so each frame may be off by half of one.
#define EXPECT_FRAMES(actualNs, frames, settings)                                               \
    EXPECT_NEAR(static_cast<double>(actualNs), (frames) * ::simtest::FrameNs(settings),          \
                0.5 * (frames) + 1.0)

// A frame sent with exactly the receiver's settings.
inline sim::LineChar FrameFor(const sim::UartModel& uart, std::uint8_t value) {
    sim::LineChar ch;
    ch.bits = value;
    ch.settings = uart.CurrentLineSettings();
    return ch;
}

// One UART on the bus at a fixed base, accessed by register index.
class UartOnBus {
public:
    UartOnBus(const sim::UartCapabilities& caps, unsigned irq, sim::Space space, std::uint64_t base,
              unsigned stride = 0)
        : space_(space), base_(base) {
        TestIrqSink::Installed();
        uart = std::make_unique<sim::UartModel>(caps, sim::UartConfig{"uart", stride, static_cast<int>(irq)});
        EXPECT_TRUE(uart->AttachToBus(space, base));
    }

    std::uint32_t R(unsigned index, unsigned width = 1) {
        return sim::Bus::Instance().Read(space_, base_ + index * uart->Stride(), width);
    }
    void W(unsigned index, std::uint32_t value, unsigned width = 1) {
        sim::Bus::Instance().Write(space_, base_ + index * uart->Stride(), width, value);
    }
    // Programs the divisor latch the way a driver does and leaves LCR at `lcr`.
    void SetDivisor(unsigned divisor, std::uint8_t lcr = 0x03) {
        W(reg::kLcr, 0x80 | lcr);
        W(reg::kRbrThr, divisor & 0xFF);
        W(reg::kIer, (divisor >> 8) & 0xFF);
        W(reg::kLcr, lcr);
    }
    void Receive(std::uint8_t value) { uart->OnLineCharacter(FrameFor(*uart, value)); }

    std::unique_ptr<sim::UartModel> uart;

private:
    sim::Space space_;
    std::uint64_t base_;
};

// The far end of a line that notes when each frame arrived (in simulated time) and drives no
// modem outputs.
class TimedSink final : public sim::LineEndpoint {
public:
    struct Arrival {
        SimTime when;
        sim::LineChar ch;
    };

    ~TimedSink() override { DisconnectLine(); }

    std::string EndpointName() const override { return "timed sink"; }
    void OnLineCharacter(const sim::LineChar& ch) override {
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back(Arrival{sim::SimClock::now(), ch});
        changed_.NotifyAll();
    }
    void OnModemInput(sim::ModemSignal, bool) override {}
    sim::ModemLevels DrivenOutputs() const override { return {}; }

    std::vector<Arrival> Arrivals() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }
    bool WaitFor(std::size_t count, SimDuration timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.WaitFor(lock, timeout, [&] { return arrivals_.size() >= count; }, "timed sink: arrivals");
    }

private:
    mutable std::mutex mutex_;
    mutable sim::ClockCondition changed_;
    std::vector<Arrival> arrivals_;
};

}  // namespace simtest
