// One system thread whose body is a virtual operation, created suspended and resumed by the owner
// once the owning object is complete.
#pragma once

#include "driver/platform/kernel.h"

class WorkerThread {
public:
    WorkerThread(DWORD stackSize, BOOL createSuspended);
    // Not virtual: owners delete the object through its own class.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    BOOL Resume();
    BOOL WaitForExit(DWORD timeoutMs);

    virtual DWORD Run() = 0;

    static DWORD ThreadEntry(LPVOID object);

    // Written by the owner, read by the body after every wait.
    volatile BOOL stopRequested;
    HANDLE threadHandle;
    DWORD threadId;
    BOOL suspended;
    volatile LONG exitCode;
};
