// Helpers shared by the UART model tests: register access through the system bus and frames
// matching (or deliberately not matching) a UART's line settings.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "sim/bus.h"
#include "sim/line_clock.h"
#include "sim/uart_model.h"
#include "tests/sim/test_irq_sink.h"

namespace simtest {

using namespace std::chrono_literals;
namespace reg = sim::uart_reg;

// Polls `done` until it holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// A frame sent with exactly the receiver's settings.
inline sim::LineChar FrameFor(const sim::UartModel& uart, std::uint8_t value) {
    sim::LineChar ch;
    ch.bits = value;
    ch.settings = uart.CurrentLineSettings();
    return ch;
}

// One UART on the bus at a fixed base, with its own clock, accessed by register index.
class UartOnBus {
public:
    UartOnBus(const sim::UartCapabilities& caps, unsigned irq, sim::Space space, std::uint64_t base,
              unsigned stride = 0)
        : space_(space), base_(base) {
        TestIrqSink::Installed();
        uart = std::make_unique<sim::UartModel>(caps, sim::UartConfig{"uart", stride, static_cast<int>(irq), &clock});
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

    sim::LineClock clock;
    std::unique_ptr<sim::UartModel> uart;

private:
    sim::Space space_;
    std::uint64_t base_;
};

}  // namespace simtest
