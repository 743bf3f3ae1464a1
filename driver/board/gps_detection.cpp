#include "driver/board/board_gpio.h"
#include "driver/board/gps_port.h"

namespace {

// The start of an NMEA text sentence, which the receiver sends first after power-on.
constexpr BYTE kExpectedText[] = {'$', 'G', 'P', 'T', 'X', 'T'};
constexpr DWORD kExpectedLength = sizeof(kExpectedText);
constexpr DWORD kConfiguredDeviceKeyBaud = 9600;
constexpr WCHAR kConfiguredDeviceKey[] =
    u"System\\CurrentControlSet\\GPS Intermediate Driver\\Drivers\\Control Panel Configured Device";

void ProgramProbe(volatile ULONG* uart, DWORD divisor) {
    board::WriteWindow(uart, board::kUartLcrOffset, board::kLcrDivisorLatch);
    board::WriteWindow(uart, board::kUartRbrOffset, divisor & 0xFF);
    board::WriteWindow(uart, board::kUartIerOffset, (divisor >> 8) & 0xFF);
    board::WriteWindow(uart, board::kUartLcrOffset, board::kLcrEightBits);
    board::WriteWindow(uart, board::kUartMcrOffset, 0);
    board::WriteWindow(uart, board::kUartFcrOffset, board::kGpsProbeFcr);
    board::WriteWindow(uart, board::kUartIerOffset, board::kGpsProbeIer);
}

// Six or more bytes waiting: compare them with the expected text, stopping at the first
// difference. *enough tells whether six bytes were there at all.
bool ReceivedExpectedText(volatile ULONG* uart, bool* enough) {
    *enough = (board::ReadWindow(uart, board::kUartRxFifoCountOffset) & 0xFF) >= kExpectedLength;
    if (!*enough) return false;
    for (DWORD i = 0; i < kExpectedLength; ++i) {
        if ((board::ReadWindow(uart, board::kUartRbrOffset) & 0xFF) != kExpectedText[i]) return false;
    }
    return true;
}

}  // namespace

DWORD DetectGpsBaudRate(BoardUartPort* port, BOOL* windowMapped) {
    volatile ULONG* uart = board::MapPhysical(board::kGpsUartPhysical, board::kGpsUartLength);
    if (windowMapped != nullptr) *windowMapped = uart != nullptr ? TRUE : FALSE;

    DWORD result = 0;
    ProgramProbe(uart, board::kGpsDivisor38400);
    SetGpsModulePower(port, TRUE);
    Sleep(board::kGpsProbeSettleMs);

    bool enough = false;
    if (ReceivedExpectedText(uart, &enough)) {
        result = 38400;
    } else if (enough) {
        // Six bytes that are not the text: the receiver may talk at the other rate.
        SetGpsModulePower(port, FALSE);
        Sleep(board::kGpsProbeSettleMs);
        board::WriteWindow(uart, board::kUartIerOffset, 0);
        ProgramProbe(uart, board::kGpsDivisor9600);
        SetGpsModulePower(port, TRUE);
        Sleep(board::kGpsProbeSettleMs);
        if (ReceivedExpectedText(uart, &enough)) {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfiguredDeviceKey, 0, 0, &key) ==
                    static_cast<LONG>(ERROR_SUCCESS) &&
                key != nullptr) {
                const DWORD baud = kConfiguredDeviceKeyBaud;
                RegSetValueExW(key, u"Baud", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&baud), sizeof(baud));
                RegCloseKey(key);
            }
            result = 9600;
        }
    }

    SetGpsModulePower(port, FALSE);
    board::UnmapPhysical(uart, board::kGpsUartLength);
    return result;
}
