/*
 * Plugs and unplugs simulated serial cables. Connect builds a LineCore shared by the SerialLine
 * and its ends, then carries each end's present outputs across. Disconnect clears the core's
 * connected flag first, then detaches the ends and turns off the inputs the cable drove. Neither
 * function nests the core's mutex with an end's linkMutex_.
 */
#include "sim/serial_line.h"

#include <algorithm>

#include "sim/line_core.h"
#include "sim/mutex.h"

namespace sim {

std::vector<std::pair<ModemSignal, ModemSignal>> SerialLine::SignalMap(CableWiring wiring) {
    using S = ModemSignal;
    switch (wiring) {
        case CableWiring::NullModem:
        case CableWiring::LoopbackPlug:
            // Dtr is listed twice because one output drives two inputs. Ri has no pair, so this
            // cable leaves it alone when plugged and unplugged.
            return {{S::Rts, S::Cts}, {S::Dtr, S::Dsr}, {S::Dtr, S::Dcd}};
        case CableWiring::Straight:
            return {{S::Rts, S::Rts}, {S::Dtr, S::Dtr}, {S::Cts, S::Cts},
                    {S::Dsr, S::Dsr}, {S::Dcd, S::Dcd}, {S::Ri, S::Ri}};
    }
    return {};
}

std::shared_ptr<LineCore> LineCore::Connect(CableWiring wiring, LineEndpoint& a, LineEndpoint* b) {
    a.DisconnectLine();
    if (b != nullptr && b != &a) b->DisconnectLine();
    auto core = std::make_shared<LineCore>();
    // A missing or identical second end overrides the requested wiring: Straight with b null
    // becomes LoopbackPlug.
    core->wiring = b == nullptr || b == &a ? CableWiring::LoopbackPlug : wiring;
    core->map = SerialLine::SignalMap(core->wiring);
    core->ends[0] = &a;
    core->ends[1] = core->wiring == CableWiring::LoopbackPlug ? &a : b;
    {
        WriterLock lock(core->mutex);
        core->connected = true;
    }
    const int sides = core->wiring == CableWiring::LoopbackPlug ? 1 : 2;
    for (int side = 0; side < sides; ++side) {
        LineEndpoint* end = core->ends[side];
        MutexLock lock(end->linkMutex_);
        end->core_ = core;
        end->side_ = side;
    }
    // Each end's present outputs reach the far end's inputs at once.
    for (int side = 0; side < sides; ++side) {
        LineEndpoint* end = core->ends[side];
        // Held from reading the outputs until lastPushed_ records them, so no other holder of
        // emitMutex_ comes in between.
        MutexLock emit(end->emitMutex_);
        const ModemLevels outputs = end->DrivenOutputs();
        {
            ReaderLock lock(core->mutex);
            // The lock was released after connected was set, so a Disconnect may have come first;
            // nothing is pushed then.
            if (core->connected) {
                for (const auto& [from, to] : core->map) core->FarEnd(side)->OnModemInput(to, outputs.Get(from));
            }
        }
        end->lastPushed_ = outputs;
    }
    return core;
}

void LineCore::Disconnect(const std::shared_ptr<LineCore>& core, const LineEndpoint* skip) {
    LineEndpoint* ends[2];
    int sides;
    {
        // Waits for pushes made under the reader lock, so the inputs turned off below are not
        // raised again by Connect.
        WriterLock lock(core->mutex);
        // A repeated call ends here, which lets the destructor follow an explicit Disconnect.
        if (!core->connected) return;
        core->connected = false;
        ends[0] = core->ends[0];
        ends[1] = core->ends[1];
        sides = core->wiring == CableWiring::LoopbackPlug ? 1 : 2;
    }
    for (int side = 0; side < sides; ++side) {
        MutexLock lock(ends[side]->linkMutex_);
        // An end that has meanwhile joined another line keeps its new core.
        if (ends[side]->core_ == core) ends[side]->core_.reset();
    }
    // Unplugged inputs read as off.
    for (int side = 0; side < sides; ++side) {
        LineEndpoint* far = core->wiring == CableWiring::LoopbackPlug ? ends[0] : ends[1 - side];
        if (far == skip) continue;
        std::vector<ModemSignal> done;
        for (const auto& [from, to] : core->map) {
            (void)from;
            if (std::find(done.begin(), done.end(), to) != done.end()) continue;
            done.push_back(to);
            far->OnModemInput(to, false);
        }
    }
}

// Connect receives the wiring as requested, so wiring_ applies the same loopback rule to agree
// with core->wiring.
SerialLine::SerialLine(CableWiring wiring, LineEndpoint& a, LineEndpoint* b)
    : wiring_(b == nullptr || b == &a ? CableWiring::LoopbackPlug : wiring), core_(LineCore::Connect(wiring, a, b)) {}

SerialLine::~SerialLine() { Disconnect(); }

std::unique_ptr<SerialLine> SerialLine::NullModem(LineEndpoint& a, LineEndpoint& b) {
    return std::make_unique<SerialLine>(CableWiring::NullModem, a, &b);
}

std::unique_ptr<SerialLine> SerialLine::Straight(LineEndpoint& dte, LineEndpoint& dce) {
    return std::make_unique<SerialLine>(CableWiring::Straight, dte, &dce);
}

std::unique_ptr<SerialLine> SerialLine::LoopbackPlug(LineEndpoint& end) {
    return std::make_unique<SerialLine>(CableWiring::LoopbackPlug, end, nullptr);
}

bool SerialLine::Connected() const {
    ReaderLock lock(core_->mutex);
    return core_->connected;
}

// With no end to skip, both ends see their inputs fall.
void SerialLine::Disconnect() { LineCore::Disconnect(core_, nullptr); }

}  // namespace sim
