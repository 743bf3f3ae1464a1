/*
 * Turns application calls into calls of the driver's exported functions. CreateFileW looks up an
 * active port, opens the driver on it and wraps the returned context in a DeviceFile behind a
 * handle. Later calls find that DeviceFile through WithFile, which keeps it entered while the
 * driver runs; the comm helpers go through Control, which sends one I/O control with the right
 * buffers. Calls return FALSE on failure, and overlapped requests are refused before they reach
 * the driver.
 */
#include "devmgr/comm_api.h"

#include "devmgr/device_file.h"
#include "devmgr/device_manager.h"

using devmgr::DeviceFile;
using devmgr::DeviceManager;

namespace {

// Runs fn(file) for a call inside the driver, bracketed so closing waits for it.
template <typename Fn>
BOOL WithFile(HANDLE handle, Fn fn) {
    host::HandleRef ref(handle);
    auto* file = ref.as<DeviceFile>();
    // A handle that is no device file and one already closing give the same error. A failed Enter
    // has counted nothing, so it must not be paired with Leave.
    if (file == nullptr || !file->Enter()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BOOL result = fn(*file);
    // Must follow each successful Enter: DeviceFile::OnClose waits until the count of calls is
    // back to zero.
    file->Leave();
    return result;
}

// Common path of DeviceIoControl and the comm helpers. The driver gets a local count to write to,
// so callers may pass null for bytesReturned; the count is copied out even when the control fails.
BOOL Control(HANDLE handle, DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
             LPDWORD bytesReturned) {
    return WithFile(handle, [&](DeviceFile& file) {
        DWORD returned = 0;
        BOOL ok = file.port.module->ioControl(file.openContext, code, static_cast<PBYTE>(input), inputSize,
                                              static_cast<PBYTE>(output), outputSize, &returned);
        if (bytesReturned != nullptr) *bytesReturned = returned;
        return ok;
    });
}

}  // namespace

// Only the name, access and share mode matter here; the unnamed parameters are ignored. The
// driver's open decides whether the access and sharing are granted.
HANDLE CreateFileW(LPCWSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    devmgr::ActivePort port;
    // Works on a copy of the port, so the manager's lock is not held while the driver opens.
    if (!DeviceManager::Instance().FindPort(fileName, &port)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DWORD_PTR openContext = port.module->open(port.deviceContext, access, shareMode);
    if (openContext == 0) {
        // Keeps the driver's own error code if it set one, and otherwise makes sure the caller
        // doesn't see a failure with ERROR_SUCCESS.
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_OPEN_FAILED);
        return INVALID_HANDLE_VALUE;
    }
    // Records the opening process, which NotifyProcessExit later uses to pick the files of a
    // process that has ended.
    auto* file = new DeviceFile(port, openContext, access, DeviceManager::CurrentProcess());
    HANDLE handle = host::RegisterHandle(file);
    // Puts the handle on the list that DeactivateAll and NotifyProcessExit walk through.
    devmgr::TrackDeviceFile(handle, file);
    return handle;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    if (bytesRead != nullptr) *bytesRead = 0;
    if (overlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return WithFile(handle, [&](DeviceFile& file) {
        DWORD n = file.port.module->read(file.openContext, buffer, bytesToRead);
        // MAXDWORD is the driver's failure value. Any other count is a success, zero included, so
        // a read that times out without data returns TRUE with *bytesRead at 0.
        if (n == MAXDWORD) return FALSE;
        if (bytesRead != nullptr) *bytesRead = n;
        return TRUE;
    });
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    if (overlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return WithFile(handle, [&](DeviceFile& file) {
        DWORD n = file.port.module->write(file.openContext, buffer, bytesToWrite);
        // As with reads, only MAXDWORD is a failure; a count below bytesToWrite still returns
        // TRUE, so callers must check it and send the rest themselves.
        if (n == MAXDWORD) return FALSE;
        if (bytesWritten != nullptr) *bytesWritten = n;
        return TRUE;
    });
}

BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                     LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    if (overlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return Control(handle, code, input, inputSize, output, outputSize, bytesReturned);
}

// The size passed is that of the structure, whatever the caller put in DCBlength.
BOOL SetCommState(HANDLE file, LPDCB dcb) {
    return Control(file, IOCTL_SERIAL_SET_DCB, dcb, sizeof(DCB), nullptr, 0, nullptr);
}

BOOL GetCommState(HANDLE file, LPDCB dcb) {
    DWORD returned = 0;
    return Control(file, IOCTL_SERIAL_GET_DCB, nullptr, 0, dcb, sizeof(DCB), &returned);
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    return Control(file, IOCTL_SERIAL_SET_TIMEOUTS, timeouts, sizeof(COMMTIMEOUTS), nullptr, 0, nullptr);
}

BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    DWORD returned = 0;
    return Control(file, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, timeouts, sizeof(COMMTIMEOUTS), &returned);
}

BOOL SetCommMask(HANDLE file, DWORD eventMask) {
    // The address of the parameter is enough, because the driver call ends before this function
    // returns.
    return Control(file, IOCTL_SERIAL_SET_WAIT_MASK, &eventMask, sizeof(eventMask), nullptr, 0, nullptr);
}

BOOL GetCommMask(HANDLE file, LPDWORD eventMask) {
    DWORD returned = 0;
    return Control(file, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, eventMask, sizeof(DWORD), &returned);
}

// Can block inside the driver for as long as no event comes. It counts as a call in progress
// meanwhile, so closing the handle has to wake it with a pre-close first.
BOOL WaitCommEvent(HANDLE file, LPDWORD eventMask, LPOVERLAPPED overlapped) {
    if (overlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    DWORD returned = 0;
    return Control(file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, eventMask, sizeof(DWORD), &returned);
}

// Maps each function to a control without buffers: SETRTS becomes IOCTL_SERIAL_SET_RTS. An unknown
// function fails before the handle is looked at.
BOOL EscapeCommFunction(HANDLE file, DWORD function) {
    DWORD code;
    switch (function) {
        case SETXOFF: code = IOCTL_SERIAL_SET_XOFF; break;
        case SETXON: code = IOCTL_SERIAL_SET_XON; break;
        case SETRTS: code = IOCTL_SERIAL_SET_RTS; break;
        case CLRRTS: code = IOCTL_SERIAL_CLR_RTS; break;
        case SETDTR: code = IOCTL_SERIAL_SET_DTR; break;
        case CLRDTR: code = IOCTL_SERIAL_CLR_DTR; break;
        case SETBREAK: code = IOCTL_SERIAL_SET_BREAK_ON; break;
        case CLRBREAK: code = IOCTL_SERIAL_SET_BREAK_OFF; break;
        case SETIR: code = IOCTL_SERIAL_ENABLE_IR; break;
        case CLRIR: code = IOCTL_SERIAL_DISABLE_IR; break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    return Control(file, code, nullptr, 0, nullptr, 0, nullptr);
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
    return Control(file, IOCTL_SERIAL_PURGE, &flags, sizeof(flags), nullptr, 0, nullptr);
}

// One driver call supplies both results, so either pointer may be null. If the control fails,
// neither output is written.
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT status) {
    SERIAL_DEV_STATUS devStatus{};
    DWORD returned = 0;
    if (!Control(file, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &devStatus, sizeof(devStatus), &returned))
        return FALSE;
    if (errors != nullptr) *errors = devStatus.Errors;
    if (status != nullptr) *status = devStatus.ComStat;
    return TRUE;
}

BOOL GetCommModemStatus(HANDLE file, LPDWORD modemStatus) {
    DWORD returned = 0;
    return Control(file, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, modemStatus, sizeof(DWORD), &returned);
}

BOOL GetCommProperties(HANDLE file, LPCOMMPROP properties) {
    DWORD returned = 0;
    return Control(file, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, properties, sizeof(COMMPROP), &returned);
}

BOOL TransmitCommChar(HANDLE file, char character) {
    // The character travels as a one-byte input buffer.
    return Control(file, IOCTL_SERIAL_IMMEDIATE_CHAR, &character, 1, nullptr, 0, nullptr);
}

BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    SERIAL_QUEUE_SIZES sizes{inQueue, outQueue};
    return Control(file, IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof(sizes), nullptr, 0, nullptr);
}

// Sends the same control as EscapeCommFunction with SETBREAK; ClearCommBreak matches CLRBREAK.
BOOL SetCommBreak(HANDLE file) { return Control(file, IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, nullptr, 0, nullptr); }

BOOL ClearCommBreak(HANDLE file) { return Control(file, IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0, nullptr, 0, nullptr); }
