// The GPS receiver's port (device array index 130): powers the receiver while open, decides once
// whether a receiver is fitted and at which rate it talks, publishes that to the platform, and
// starts the timing-pulse thread when a receiver is present.
#pragma once

#include "driver/board/board_uart_port.h"

namespace board {

// The GPS UART, programmed directly by the detection.
inline constexpr DWORD kGpsUartPhysical = 0x40700000u;
inline constexpr DWORD kGpsUartLength = 0x30u;
inline constexpr DWORD kUartRbrOffset = 0x00;  // also THR and DLL
inline constexpr DWORD kUartIerOffset = 0x04;  // also DLM
inline constexpr DWORD kUartFcrOffset = 0x08;
inline constexpr DWORD kUartLcrOffset = 0x0C;
inline constexpr DWORD kUartMcrOffset = 0x10;
inline constexpr DWORD kUartRxFifoCountOffset = 0x24;

inline constexpr DWORD kGpsDivisor38400 = 0x18;
inline constexpr DWORD kGpsDivisor9600 = 0x60;
inline constexpr DWORD kGpsProbeFcr = 0x07;          // both FIFOs reset and on, trigger 1
inline constexpr DWORD kGpsProbeIer = 0x40;          // unit on, no interrupts
inline constexpr DWORD kGpsProbeSettleMs = 100;

// Platform status block: a word whose bit 2 says a receiver is fitted.
inline constexpr DWORD kStatusBlockPhysical = 0x80421000u;
inline constexpr DWORD kStatusBlockLength = 0xF0u;
inline constexpr DWORD kStatusGpsWord = 0x60u;
inline constexpr DWORD kStatusGpsPresent = 0x4u;

// "ConfigGPS" under HKEY_LOCAL_MACHINE "Corvane".
inline constexpr DWORD kConfigGpsUndecided = 0;
inline constexpr DWORD kConfigGpsAt9600 = 1;
inline constexpr DWORD kConfigGpsAt38400 = 2;
inline constexpr DWORD kConfigGpsAbsent = 3;

}  // namespace board

class GpsPort : public BoardUartPort {
public:
    GpsPort(LPCWSTR activeKeyPath, PortDevice* portDevice, HardwareObject* hardwareObject);
    ~GpsPort() override;                   // 0

    BOOL Init() override;                  // 1
    BOOL Open() override;                  // 3
    BOOL Close() override;                 // 4
    BOOL SetDtr(BOOL on) override;         // 32

    // The timing-pulse thread started by a successful initialisation; it is never stopped.
    HANDLE pulseThread;
};

// Receiver off, GPS pins configured, GPIO 105 input, GPIO 106 and 107 outputs.
BOOL InitGpsLines(BoardUartPort* port);
void SetGpsModulePower(BoardUartPort* port, BOOL on);
// 38400, 9600, or 0 when no receiver answered. windowMapped (may be null) tells whether the GPS
// UART could be reached at all, so that an unmapped window is not taken for a missing receiver.
DWORD DetectGpsBaudRate(BoardUartPort* port, BOOL* windowMapped = nullptr);
