// Kernel services: critical sections, events, waits, threads, time, last error, heaps, caller
// memory, notifications and string helpers.
#pragma once

#include "driver/platform/types.h"

// ---- Critical sections (recursive) ----
// Storage for the host's lock lives inside the record, so initialising one never allocates. Its
// alignment is what the heaps guarantee at either word size (16 bytes with 64-bit pointers, 8 on
// the handheld), so records holding one can come from the local heap.
struct CRITICAL_SECTION {
    alignas(std::max_align_t) unsigned char opaque[64];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);

// ---- Events and waits ----
inline constexpr DWORD EVENT_PULSE = 1;
inline constexpr DWORD EVENT_RESET = 2;
inline constexpr DWORD EVENT_SET = 3;

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080u;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL EventModify(HANDLE event, DWORD function);
inline BOOL SetEvent(HANDLE event) { return EventModify(event, EVENT_SET); }
inline BOOL ResetEvent(HANDLE event) { return EventModify(event, EVENT_RESET); }
inline BOOL PulseEvent(HANDLE event) { return EventModify(event, EVENT_PULSE); }
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds);
BOOL CloseHandle(HANDLE object);

// ---- Threads ----
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004u;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD THREAD_PRIORITY_NORMAL_256 = 251;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, DWORD stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
DWORD ResumeThread(HANDLE thread);
DWORD SuspendThread(HANDLE thread);
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
[[noreturn]] void ExitThread(DWORD exitCode);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
HANDLE GetCurrentThread();  // pseudo-handle of the calling thread
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
BOOL CeSetThreadPriority(HANDLE thread, int priority);
int CeGetThreadPriority(HANDLE thread);

// ---- Time ----
DWORD GetTickCount();
void Sleep(DWORD milliseconds);

// ---- Last error ----
DWORD GetLastError();
void SetLastError(DWORD error);

// ---- Local heap and the ordinary (process) heap ----
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);  // NULL on success

inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008u;
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);

// ---- Caller memory ----
DWORD GetCurrentPermissions();
DWORD SetProcPermissions(DWORD permissions);  // returns the previous permissions
BOOL SetKMode(BOOL kernelMode);               // returns the previous mode
BOOL CeSafeCopyMemory(LPVOID destination, LPCVOID source, DWORD bytes);

// ---- Notifications ----
inline constexpr LONG NOTIFICATION_EVENT_RS232_DETECTED = 9;
BOOL CeEventHasOccurred(LONG notificationEvent, LPWSTR commandLine);

// ---- Modules ----
BOOL DisableThreadLibraryCalls(HMODULE module);

// ---- Strings on 16-bit characters ----
// Converts a value to text in the given radix; returns buffer.
WCHAR* _itow(int value, WCHAR* buffer, int radix);
// Converts at most count characters of a multibyte (here: 8-bit) string; a zero byte ends the
// conversion. Returns the units stored, not counting a terminator, or (size_t)-1 on a byte that
// does not convert.
SIZE_T mbstowcs(WCHAR* destination, const char* source, SIZE_T count);
