/*
 * Turns one trace record into a line of text, in a short form for interrupt changes and a longer
 * one for register accesses.
 */
#include "sim/uart_trace.h"

#include <cstdio>

namespace sim {

std::string FormatTraceRecord(const std::string& uartName, const UartTraceRecord& record) {
    char text[160];
    switch (record.kind) {
        case UartTraceRecord::Kind::Irq:
            std::snprintf(text, sizeof text, "%s IRQ %s", uartName.c_str(), record.value ? "asserted" : "released");
            break;
        case UartTraceRecord::Kind::Read:
        case UartTraceRecord::Kind::Write:
            // On COM4, a one-byte write of 0x41 to THR at offset 0 gives "COM4 W THR   +0x00/1
            // 0x41".
            std::snprintf(text, sizeof text, "%s %c %-5s +0x%02llx/%u 0x%02x", uartName.c_str(),
                          record.kind == UartTraceRecord::Kind::Read ? 'R' : 'W', record.reg,
                          static_cast<unsigned long long>(record.offset), record.width, record.value);
            break;
    }
    return text;
}

}  // namespace sim
