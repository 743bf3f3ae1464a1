/*
 * Records what the hardware layer reports to the port manager, so that a test can read it back.
 * The two entry points append to shared lists under g_mutex, while the accessors return copies, so
 * other threads may go on recording. Records pile up until Reset.
 */
#include "tests/hardware/fake_port_manager.h"

#include "driver/hardware/hardware_object.h"
#include "driver/hardware/uart_port.h"
#include "driver/port_manager/port_manager.h"

namespace fake_pm {
namespace {

std::mutex g_mutex;
std::vector<SignalRecord> g_signals;
std::vector<DWORD> g_causes;
std::function<void()> g_hook;

}  // namespace

void Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_signals.clear();
    g_causes.clear();
    g_hook = nullptr;
}

std::vector<SignalRecord> Signals() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_signals;
}

DWORD SignalledEvents() {
    DWORD all = 0;
    for (const SignalRecord& record : Signals()) all |= record.events;
    return all;
}

std::vector<DWORD> ProcessedCauses() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_causes;
}

std::size_t ProcessCalls() { return ProcessedCauses().size(); }

void SetProcessHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hook = std::move(hook);
}

}  // namespace fake_pm

void ProcessPortInterrupts(PortDevice* port) {
    auto* object = static_cast<UartPort*>(port->hardwareContext);
    // A null hardwareContext is still recorded, with cause 0, so ProcessCalls counts the call.
    const DWORD causes = object != nullptr ? object->TakePendingInterrupts() : 0;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(fake_pm::g_mutex);
        fake_pm::g_causes.push_back(causes);
        hook = fake_pm::g_hook;
    }
    // The hook runs from a copy with g_mutex released; a blocking hook therefore holds up only its
    // own caller, and it may use the accessors without deadlock.
    if (hook) hook();
}

void SignalCommEvents(PortDevice* port, DWORD events) {
    std::lock_guard<std::mutex> lock(fake_pm::g_mutex);
    fake_pm::g_signals.push_back({port, events});
}

// The operation table's Init reaches the factory; these tests build their ports themselves.
UartPort* CreatePortObject(LPCWSTR, PortDevice*, HardwareObject*, DWORD) { return nullptr; }
