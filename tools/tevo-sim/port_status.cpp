/*
 * Turns one UART's counters and modem levels into a single line of text. The figures are formatted
 * into a fixed buffer first, then one word per modem signal is appended in a fixed order.
 */
#include "port_status.h"

#include <cstdio>

namespace tevo_sim {

std::string PortStatusLine(int com, const sim::UartModel& uart, double seconds) {
    const sim::UartCounters c = uart.Counters();
    const sim::UartState state = uart.State();
    char text[256];
    // The casts make each counter match %llu whatever its own width. snprintf cuts the text at 255
    // characters rather than overrunning the buffer.
    std::snprintf(text, sizeof text, "status %.3f s COM%d: in %llu out %llu overruns %llu line-errors %llu interrupts %llu",
                  seconds, com, static_cast<unsigned long long>(c.bytesReceived),
                  static_cast<unsigned long long>(c.bytesSent), static_cast<unsigned long long>(c.overruns),
                  static_cast<unsigned long long>(c.lineErrors), static_cast<unsigned long long>(c.interruptsRaised));
    std::string line = text;
    const struct {
        sim::ModemSignal signal;
        bool output;
    } lines[] = {{sim::ModemSignal::Rts, true},  {sim::ModemSignal::Cts, false}, {sim::ModemSignal::Dtr, true},
                 {sim::ModemSignal::Dsr, false}, {sim::ModemSignal::Dcd, false}, {sim::ModemSignal::Ri, false}};
    for (const auto& l : lines) {
        // RTS and DTR are the port's own outputs and come from cableOutputs; the other four are
        // driven from the far end and come from inputs.
        const bool on = l.output ? state.cableOutputs.Get(l.signal) : state.inputs.Get(l.signal);
        line += std::string(" ") + sim::ToString(l.signal) + (on ? "+" : "-");
    }
    return line;
}

}  // namespace tevo_sim
