#include "sim/line_endpoint.h"

#include <shared_mutex>

#include "sim/line_core.h"

namespace sim {

LineEndpoint::LineEndpoint() = default;

LineEndpoint::~LineEndpoint() {
    // The derived part is gone already: the far end hears of it, this end is not called back.
    if (auto core = Core()) LineCore::Disconnect(core, this);
}

std::shared_ptr<LineCore> LineEndpoint::Core(int* side) const {
    std::lock_guard<std::mutex> lock(linkMutex_);
    if (side != nullptr) *side = side_;
    return core_;
}

bool LineEndpoint::IsConnected() const {
    auto core = Core();
    if (!core) return false;
    std::shared_lock<std::shared_mutex> lock(core->mutex);
    return core->connected;
}

void LineEndpoint::DisconnectLine() {
    if (auto core = Core()) LineCore::Disconnect(core, nullptr);
}

bool LineEndpoint::EmitCharacter(const LineChar& ch) {
    int side = 0;
    auto core = Core(&side);
    if (!core) return false;
    std::shared_lock<std::shared_mutex> lock(core->mutex);
    if (!core->connected) return false;
    core->FarEnd(side)->OnLineCharacter(ch);
    return true;
}

void LineEndpoint::SyncModemOutputs() {
    std::lock_guard<std::mutex> emit(emitMutex_);
    int side = 0;
    auto core = Core(&side);
    const ModemLevels now = DrivenOutputs();
    if (core) {
        std::shared_lock<std::shared_mutex> lock(core->mutex);
        if (core->connected) {
            LineEndpoint* far = core->FarEnd(side);
            for (const auto& [from, to] : core->map) {
                if (now.Get(from) != lastPushed_.Get(from)) far->OnModemInput(to, now.Get(from));
            }
        }
    }
    lastPushed_ = now;
}

}  // namespace sim
