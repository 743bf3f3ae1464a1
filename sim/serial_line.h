// Cables between line endpoints. A SerialLine connects two endpoints (or one endpoint to itself:
// the loopback plug) and maps each end's outputs to the far end's inputs:
//
//   NullModem  (DTE to DTE, two UARTs):   TX→RX, RTS→CTS, DTR→DSR and DCD, both ways
//   Straight   (DTE to a DCE-like model): TX→RX both ways, each signal to the same-named input
//              (UART RTS/DTR reach the model's Rts/Dtr inputs; its CTS/DSR/DCD/RI reach the UART)
//   LoopbackPlug (one endpoint):          TX→RX, RTS→CTS, DTR→DSR and DCD of the same end
//
// Connecting pushes each end's current outputs to the other's inputs; destroying the SerialLine
// (or either end calling DisconnectLine) disconnects, and the inputs that the cable drove fall to
// off. An endpoint is on at most one line: connecting an endpoint that is already connected
// disconnects its old line first.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "sim/line_endpoint.h"

namespace sim {

enum class CableWiring { NullModem, Straight, LoopbackPlug };

class SerialLine {
public:
    static std::unique_ptr<SerialLine> NullModem(LineEndpoint& a, LineEndpoint& b);
    static std::unique_ptr<SerialLine> Straight(LineEndpoint& dte, LineEndpoint& dce);
    static std::unique_ptr<SerialLine> LoopbackPlug(LineEndpoint& end);

    SerialLine(CableWiring wiring, LineEndpoint& a, LineEndpoint* b);
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;
    ~SerialLine();

    CableWiring Wiring() const { return wiring_; }
    bool Connected() const;
    void Disconnect();

    // Output → far-end input pairs of a wiring (the same in both directions).
    static std::vector<std::pair<ModemSignal, ModemSignal>> SignalMap(CableWiring wiring);

private:
    CableWiring wiring_;
    std::shared_ptr<LineCore> core_;
};

}  // namespace sim
