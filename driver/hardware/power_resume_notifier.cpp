#include "driver/hardware/power_resume_notifier.h"

#include "driver/hardware/uart_port.h"
#include "driver/platform/interlocked.h"

PowerResumeNotifier::PowerResumeNotifier(UartPort* owner)
    : WorkerThread(0, TRUE), port(owner), wakeEvent(nullptr) {
    wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The owner judges the outcome by wakeEvent alone.
    Resume();
}

PowerResumeNotifier::~PowerResumeNotifier() {
    Stop();
    if (wakeEvent != nullptr) {
        CloseHandle(wakeEvent);
    }
    // ~WorkerThread terminates a thread that did not end in time.
}

BOOL PowerResumeNotifier::Stop() {
    if (threadHandle == nullptr) {
        return TRUE;  // never created, or already ended
    }
    // The flag is written before the event is set, so the woken body always sees it.
    InterlockedExchange(&stopRequested, TRUE);
    if (wakeEvent != nullptr) {
        EventModify(wakeEvent, EVENT_SET);
    }
    return WaitForExit(1000);
}

DWORD PowerResumeNotifier::Run() {
    for (;;) {
        if (ReadLongAtomic(&stopRequested) || wakeEvent == nullptr || port == nullptr) {
            return 0;
        }
        if (WaitForSingleObject(wakeEvent, INFINITE) != WAIT_OBJECT_0) {
            continue;
        }
        if (ReadLongAtomic(&stopRequested)) {
            continue;
        }
        port->NotifyPortManager(0);
    }
}

void* PowerResumeNotifier::operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

void PowerResumeNotifier::operator delete(void* memory) noexcept {
    if (memory != nullptr) {
        HeapFree(GetProcessHeap(), 0, memory);
    }
}
