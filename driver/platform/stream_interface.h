// The stream-interface entry points a COM driver module exports, with C linkage. The device and
// open contexts are pointer-sized.
#pragma once

#include "driver/platform/types.h"

extern "C" {
// The result is the device context handed to the other device-level calls; zero reports failure.
DWORD_PTR COM_Init(LPCWSTR activeKeyPath, LPVOID busContext);
BOOL COM_Deinit(DWORD_PTR deviceContext);
BOOL COM_PreDeinit(DWORD_PTR deviceContext);
// Returns a separate context for each open, which read, write, control and close then receive;
// zero means the open failed.
DWORD_PTR COM_Open(DWORD_PTR deviceContext, DWORD access, DWORD shareMode);
// Comes before COM_Close, so that threads still blocked in the driver on this open can be released
// first.
BOOL COM_PreClose(DWORD_PTR openContext);
BOOL COM_Close(DWORD_PTR openContext);
// The result is the number of bytes read, which can be less than count when a time-out ends the
// read.
DWORD COM_Read(DWORD_PTR openContext, LPVOID buffer, DWORD count);
DWORD COM_Write(DWORD_PTR openContext, LPCVOID buffer, DWORD count);
DWORD COM_Seek(DWORD_PTR openContext, LONG distance, DWORD method);
BOOL COM_IOControl(DWORD_PTR openContext, DWORD code, PBYTE input, DWORD inputLength, PBYTE output,
                   DWORD outputLength, PDWORD bytesReturned);
// Power calls take the device context, not an open one, and must not block.
void COM_PowerUp(DWORD_PTR deviceContext);
void COM_PowerDown(DWORD_PTR deviceContext);
BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
}

// Entry-point types as the device manager resolves them.
using COM_InitFn = DWORD_PTR (*)(LPCWSTR, LPVOID);
using COM_DeinitFn = BOOL (*)(DWORD_PTR);
using COM_PreDeinitFn = BOOL (*)(DWORD_PTR);
using COM_OpenFn = DWORD_PTR (*)(DWORD_PTR, DWORD, DWORD);
using COM_PreCloseFn = BOOL (*)(DWORD_PTR);
using COM_CloseFn = BOOL (*)(DWORD_PTR);
using COM_ReadFn = DWORD (*)(DWORD_PTR, LPVOID, DWORD);
using COM_WriteFn = DWORD (*)(DWORD_PTR, LPCVOID, DWORD);
using COM_SeekFn = DWORD (*)(DWORD_PTR, LONG, DWORD);
using COM_IOControlFn = BOOL (*)(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD);
using COM_PowerFn = void (*)(DWORD_PTR);
using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);
