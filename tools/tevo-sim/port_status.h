// One line of a port's figures for `tevo-sim serve --status`.
#pragma once

#include <string>

#include "sim/uart_model.h"

namespace tevo_sim {

// "status 12.000 s COM4: in 1024 out 2048 overruns 0 line-errors 0 interrupts 310 RTS+ CTS+ DTR+
// DSR+ DCD+ RI-": bytes received and sent, overruns, characters received with a parity or
// framing error or as a break, rising edges of the interrupt output, and the modem lines at the
// cable (+ on, - off). `seconds` is the simulated time.
std::string PortStatusLine(int com, const sim::UartModel& uart, double seconds);

}  // namespace tevo_sim
