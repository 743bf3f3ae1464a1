/*
 * Carries characters and modem levels from one end of a serial line to the other. Delivery copies
 * a reference to the shared core, then calls the far end under the core's reader lock, so a
 * concurrent disconnect waits for it. Without a connected cable, characters are refused.
 */
#include "sim/line_endpoint.h"

#include "sim/line_core.h"
#include "sim/mutex.h"

namespace sim {

LineEndpoint::LineEndpoint() = default;

LineEndpoint::~LineEndpoint() {
    // The derived part is gone already: the far end hears of it, this end is not called back.
    if (auto core = Core()) LineCore::Disconnect(core, this);
}

std::shared_ptr<LineCore> LineEndpoint::Core(int* side) const {
    MutexLock lock(linkMutex_);
    if (side != nullptr) *side = side_;
    return core_;
}

bool LineEndpoint::IsConnected() const {
    auto core = Core();
    if (!core) return false;
    ReaderLock lock(core->mutex);
    return core->connected;
}

void LineEndpoint::DisconnectLine() {
    if (auto core = Core()) LineCore::Disconnect(core, nullptr);
}

bool LineEndpoint::EmitCharacter(const LineChar& ch) {
    int side = 0;
    auto core = Core(&side);
    if (!core) return false;
    ReaderLock lock(core->mutex);
    if (!core->connected) return false;
    core->FarEnd(side)->OnLineCharacter(ch);
    return true;
}

// Only changed levels cross the cable, and emitMutex_ makes comparing, sending and storing one
// step, so concurrent callers cannot deliver an older level last.
void LineEndpoint::SyncModemOutputs() {
    MutexLock emit(emitMutex_);
    int side = 0;
    auto core = Core(&side);
    const ModemLevels now = DrivenOutputs();
    if (core) {
        ReaderLock lock(core->mutex);
        if (core->connected) {
            LineEndpoint* far = core->FarEnd(side);
            for (const auto& [from, to] : core->map) {
                if (now.Get(from) != lastPushed_.Get(from)) far->OnModemInput(to, now.Get(from));
            }
        }
    }
    // Stored even without a cable, so the next call compares with the latest outputs.
    lastPushed_ = now;
}

}  // namespace sim
