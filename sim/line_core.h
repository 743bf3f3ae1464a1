// Internal: the shared state of one SerialLine, reached by both of its endpoints.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "sim/line_endpoint.h"
#include "sim/mutex.h"
#include "sim/serial_line.h"

namespace sim {

struct LineCore {
    // Held shared for every delivery, exclusively to disconnect: once Disconnect returns no
    // callback into either end is still running.
    SharedMutex mutex;
    // Set by Connect before the core is shared, then only read.
    CableWiring wiring = CableWiring::NullModem;
    std::vector<std::pair<ModemSignal, ModemSignal>> map;
    LineEndpoint* ends[2] = {nullptr, nullptr};
    bool connected TEVO_GUARDED_BY(mutex) = false;

    LineEndpoint* FarEnd(int side) const { return wiring == CableWiring::LoopbackPlug ? ends[0] : ends[1 - side]; }

    static std::shared_ptr<LineCore> Connect(CableWiring wiring, LineEndpoint& a, LineEndpoint* b);
    // Disconnects; the inputs the cable drove fall to off at every end except `skip`.
    static void Disconnect(const std::shared_ptr<LineCore>& core, const LineEndpoint* skip);
};

}  // namespace sim
