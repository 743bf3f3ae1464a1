// Per-UART counters (UartModel::Counters). Plain numbers, a snapshot taken under the model's lock.
#pragma once

#include <cstdint>

namespace sim {

struct UartCounters {
    std::uint64_t bytesSent = 0;          // frames that left the transmitter (delivered or not)
    std::uint64_t bytesReceived = 0;      // frames stored in the receive FIFO
    std::uint64_t interruptsRaised = 0;   // rising edges of the interrupt output
    std::uint64_t receiveInterrupts = 0;  // those whose cause was received data or its time-out
    std::uint64_t parityErrors = 0;       // received with a parity error
    std::uint64_t framingErrors = 0;      // received with a framing error
    std::uint64_t breaksReceived = 0;     // break conditions received
    std::uint64_t lineErrors = 0;         // received characters with any of the three above
    std::uint64_t overruns = 0;           // characters lost to a full receive FIFO
    std::uint64_t charactersDropped = 0;  // lost otherwise: THR written with a full FIFO, received
                                          // while the receiver was not running, sent while the line
                                          // was cut off (break, line driver off, unconnected)
    std::uint64_t registerReads = 0;
    std::uint64_t registerWrites = 0;
    std::uint64_t wideAccesses = 0;       // accesses wider than the register spacing (each reaches
                                          // every register it covers)
};

}  // namespace sim
