// A pty at the far end of a port's cable: any Linux program on it is the device there. Bytes the
// UART sends arrive on the pty; bytes the program writes are sent to the UART at the UART's rate
// and frame format, one character time each.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "pty.h"
#include "sim/clock_wait.h"
#include "sim/line_endpoint.h"
#include "sim/line_transmitter.h"
#include "sim/sim_thread.h"
#include "sim/uart_model.h"

namespace tevo_sim {

class PtyWire : public sim::LineEndpoint {
public:
    PtyWire(int com, sim::UartModel& uart);
    ~PtyWire() override;

    bool Start(std::string* error);
    void Stop();
    const std::string& Path() const { return pty_.Path(); }

    std::string EndpointName() const override;
    void OnLineCharacter(const sim::LineChar& ch) override;
    void OnModemInput(sim::ModemSignal, bool) override {}
    sim::ModemLevels DrivenOutputs() const override;

private:
    void ReadProgram();
    void WriteProgram();

    int com_;
    sim::UartModel& uart_;
    Pty pty_;
    sim::LineTransmitter transmitter_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    sim::ClockCondition ready_;
    std::deque<unsigned char> toProgram_;
    sim::Thread reader_;
    sim::Thread writer_;
};

}  // namespace tevo_sim
