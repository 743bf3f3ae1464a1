// Turns resume signals into calls of UartPort::NotifyPortManager(0) outside the power handler.
#pragma once

#include <new>

#include "driver/hardware/worker_thread.h"

class UartPort;

class PowerResumeNotifier final : public WorkerThread {
public:
    explicit PowerResumeNotifier(UartPort* port);
    ~PowerResumeNotifier();

    DWORD Run() override;
    // Asks the thread to end and waits up to 1000 ms; FALSE when it did not end (the destructor
    // then terminates it).
    BOOL Stop();

    static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept;
    static void operator delete(void* memory) noexcept;
    static void* operator new(std::size_t bytes) = delete;

    UartPort* port;
    HANDLE wakeEvent;
};
