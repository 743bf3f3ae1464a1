// Caller-memory services: every thread of the host process may read every buffer, so these only
// keep the values they are given (per thread) and copy.
#include <cstring>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"

namespace {
thread_local DWORD t_permissions = 1;
thread_local BOOL t_kernelMode = FALSE;
}  // namespace

DWORD GetCurrentPermissions() { return t_permissions; }

DWORD SetProcPermissions(DWORD permissions) {
    DWORD previous = t_permissions;
    t_permissions = permissions;
    return previous;
}

BOOL SetKMode(BOOL kernelMode) {
    BOOL previous = t_kernelMode;
    t_kernelMode = kernelMode;
    return previous;
}

BOOL CeSafeCopyMemory(LPVOID destination, LPCVOID source, DWORD bytes) {
    if (bytes == 0) return TRUE;
    if (destination == nullptr || source == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memmove(destination, source, bytes);
    return TRUE;
}
