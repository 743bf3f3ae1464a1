#include "driver/hardware/worker_thread.h"

#include "driver/platform/interlocked.h"

WorkerThread::WorkerThread(DWORD stackSize, BOOL createSuspended)
    : stopRequested(FALSE), threadHandle(nullptr), threadId(0), suspended(createSuspended), exitCode(-1) {
    // A failed creation leaves the handle null; Resume and WaitForExit then report it.
    threadHandle = CreateThread(nullptr, stackSize, &WorkerThread::ThreadEntry, this,
                                createSuspended ? CREATE_SUSPENDED : 0, &threadId);
}

WorkerThread::~WorkerThread() {
    if (threadHandle != nullptr) {
        // Not waited for, or it did not end in time.
        TerminateThread(threadHandle, 0xFFFFFFFFu);
        InterlockedExchange(&exitCode, -1);
        CloseHandle(threadHandle);
        threadHandle = nullptr;
    }
}

BOOL WorkerThread::Resume() {
    if (!suspended) {
        return TRUE;
    }
    if (ResumeThread(threadHandle) == 0xFFFFFFFFu) {
        return FALSE;
    }
    suspended = FALSE;
    return TRUE;
}

BOOL WorkerThread::WaitForExit(DWORD timeoutMs) {
    if (threadHandle == nullptr) {
        return FALSE;
    }
    // A thread that is still suspended would never end.
    if (!Resume()) {
        return FALSE;
    }
    if (WaitForSingleObject(threadHandle, timeoutMs) != WAIT_OBJECT_0) {
        return FALSE;
    }
    CloseHandle(threadHandle);
    threadHandle = nullptr;
    return TRUE;
}

DWORD WorkerThread::ThreadEntry(LPVOID object) {
    WorkerThread* self = static_cast<WorkerThread*>(object);
    const LONG code = static_cast<LONG>(self->Run());
    InterlockedExchange(&self->exitCode, code);
    ExitThread(static_cast<DWORD>(code));
}
