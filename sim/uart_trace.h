// Trace of a UART model: every register access and every change of its interrupt output, for
// `tevo-sim --trace` and for tests. Enable with UartModel::SetTraceCallback or EnableTraceRing.
#pragma once

#include <cstdint>
#include <string>

#include "sim/sim_clock.h"

namespace sim {

struct UartTraceRecord {
    enum class Kind : std::uint8_t { Read, Write, Irq };

    SimClock::time_point when;     // simulated time
    Kind kind = Kind::Read;
    std::uint64_t offset = 0;      // byte offset in the register window (Read/Write)
    unsigned width = 1;            // access width (Read/Write)
    const char* reg = "";          // register name as the access selected it ("THR", "DLL", ...)
    std::uint32_t value = 0;       // value read or written; for Irq, 1 asserted / 0 released
};

// "COM4 W THR 0x41" style line.
std::string FormatTraceRecord(const std::string& uartName, const UartTraceRecord& record);

}  // namespace sim
