// GpsPort's initialisation: the once-only receiver detection and its publication to the GPS
// Intermediate Driver, the Bluetooth serial-port settings, the device name and the status block.
#include "driver/board/board_gpio.h"
#include "driver/board/board_registry.h"
#include "driver/board/gps_port.h"
#include "driver/board/gps_pulse_thread.h"
#include "driver/port_manager/port_device.h"

namespace {

constexpr WCHAR kCorvaneKey[] = u"Corvane";
constexpr WCHAR kConfigGps[] = u"ConfigGPS";
constexpr WCHAR kConfiguredDeviceKey[] =
    u"System\\CurrentControlSet\\GPS Intermediate Driver\\Drivers\\Control Panel Configured Device";
constexpr WCHAR kMultiplexerKey[] = u"System\\CurrentControlSet\\GPS Intermediate Driver\\Multiplexer";
constexpr WCHAR kActiveDeviceKey[] =
    u"System\\CurrentControlSet\\GPS Intermediate Driver\\Multiplexer\\ActiveDevice";
constexpr WCHAR kBluetoothPortsKey[] = u"Software\\Microsoft\\Bluetooth\\Serial\\Ports";
constexpr WCHAR kIdentKey[] = u"Ident";

// COM names offered to Bluetooth; the literal's own terminator closes the list.
constexpr WCHAR kPortsWithReceiver[] = u"COM0\0COM3\0COM4\0COM5\0COM6\0";
constexpr WCHAR kPortsWithoutReceiver[] = u"COM0\0COM2\0COM3\0COM4\0COM5\0COM6\0COM7\0";
// Five names of five units plus the closing zero make 26 units, or 52 bytes; seven names make 36
// units, or 72 bytes. The full size is what gets written to the registry, so both terminators are
// included.
static_assert(sizeof(kPortsWithReceiver) == 52 && sizeof(kPortsWithoutReceiver) == 72);

constexpr WCHAR kNamePrefix[] = u"Vantrel";
constexpr DWORD kNamePrefixUnits = sizeof(kNamePrefix) / sizeof(WCHAR) - 1;
// Seven prefix units and at most eight identifier characters fill 15 units, which leaves the last
// one for the terminator.
constexpr DWORD kNameUnits = 16;
constexpr DWORD kDeviceIdBytes = 16;
constexpr DWORD kDeviceIdNameOffset = 8;
constexpr DWORD kDeviceIdNameBytes = 8;

// Opens the key without creating it and ignores the result of each deletion, so absent keys or
// values are harmless. Pass null as second to delete a single value.
void DeleteValues(LPCWSTR subKey, LPCWSTR first, LPCWSTR second) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, 0, &key) != static_cast<LONG>(ERROR_SUCCESS) || key == nullptr) {
        return;
    }
    RegDeleteValueW(key, first);
    if (second != nullptr) RegDeleteValueW(key, second);
    RegCloseKey(key);
}

bool CreateKey(LPCWSTR subKey, HKEY* key) {
    DWORD disposition = 0;
    *key = nullptr;
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, nullptr, 0, 0, nullptr, key, &disposition) ==
               static_cast<LONG>(ERROR_SUCCESS) &&
           *key != nullptr;
}

bool SetValue(HKEY key, LPCWSTR name, DWORD type, const void* data, DWORD bytes) {
    return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes) ==
           static_cast<LONG>(ERROR_SUCCESS);
}

// "Vantrel" followed by up to eight characters of bytes 8-15 of the device identifier.
void BuildDeviceName(const BYTE (&deviceId)[kDeviceIdBytes], WCHAR (&name)[kNameUnits]) {
    for (DWORD i = 0; i < kNameUnits; ++i) name[i] = 0;
    for (DWORD i = 0; i < kNamePrefixUnits; ++i) name[i] = kNamePrefix[i];
    // The identifier bytes need not end in a zero: convert from a terminated copy.
    char source[kDeviceIdNameBytes + 1];
    for (DWORD i = 0; i < kDeviceIdNameBytes; ++i) source[i] = static_cast<char>(deviceId[kDeviceIdNameOffset + i]);
    source[kDeviceIdNameBytes] = 0;
    // Conversion stops at the first zero byte or after eight characters. In the latter case
    // mbstowcs writes no terminator, and the string ends only because the array was zeroed
    // beforehand.
    if (mbstowcs(name + kNamePrefixUnits, source, kDeviceIdNameBytes) == static_cast<SIZE_T>(-1)) {
        // A failed conversion contributes no characters.
        for (DWORD i = kNamePrefixUnits; i < kNameUnits; ++i) name[i] = 0;
    }
    DWORD end = 0;
    while (end < kNameUnits - 1 && name[end] != 0) ++end;
    // Clears everything after the first zero, since the registry values are written from the whole
    // array and not just up to the terminator.
    for (DWORD i = end; i < kNameUnits; ++i) name[i] = 0;
}

// Every registry step of a detection pass; returns the failures that count.
DWORD PublishDetection(DWORD baud) {
    DWORD failures = 0;
    const bool present = baud != 0;
    if (!present) {
        // Not counted, whether the keys exist or not.
        DeleteValues(kConfiguredDeviceKey, u"Baud", u"CommPort");
        DeleteValues(kMultiplexerKey, u"DriverInterface", nullptr);
        DeleteValues(kActiveDeviceKey, u"Index", u"Prefix");
    }

    HKEY key = nullptr;
    if (!CreateKey(kBluetoothPortsKey, &key)) {
        ++failures;
    } else {
        // The list for a present receiver leaves out COM2 and COM7.
        const bool written = present ? SetValue(key, u"SupportedPorts", REG_MULTI_SZ, kPortsWithReceiver,
                                                sizeof(kPortsWithReceiver))
                                     : SetValue(key, u"SupportedPorts", REG_MULTI_SZ, kPortsWithoutReceiver,
                                                sizeof(kPortsWithoutReceiver));
        if (!written) ++failures;
        RegCloseKey(key);
    }

    BYTE deviceId[kDeviceIdBytes] = {};
    // Without a device identifier there is no name to write, so the Ident key is not touched and
    // the step counts as one failure.
    if (!KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, deviceId, sizeof(deviceId), nullptr)) {
        ++failures;
    } else {
        WCHAR name[kNameUnits];
        BuildDeviceName(deviceId, name);
        if (!CreateKey(kIdentKey, &key)) {
            ++failures;
        } else {
            // Both values receive the same 32 bytes, and each failed write is counted separately.
            if (!SetValue(key, u"Name", REG_SZ, name, sizeof(name))) ++failures;
            if (!SetValue(key, u"OrigName", REG_SZ, name, sizeof(name))) ++failures;
            RegCloseKey(key);
        }
    }
    return failures;
}

// Stores the outcome so that later Init calls skip the probe. The result of the write is not
// reported; if it fails, the old value stays and the next Init detects again.
void RecordDecision(DWORD baud) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCorvaneKey, 0, 0, &key) != static_cast<LONG>(ERROR_SUCCESS) ||
        key == nullptr) {
        return;
    }
    // Any rate other than 0 and 38400 is recorded as 9600.
    const DWORD decision = baud == 0       ? board::kConfigGpsAbsent
                           : baud == 38400 ? board::kConfigGpsAt38400
                                           : board::kConfigGpsAt9600;
    SetValue(key, kConfigGps, REG_DWORD, &decision, sizeof(decision));
    RegCloseKey(key);
}

void SetReceiverPresent(volatile ULONG* statusBlock, bool present) {
    if (statusBlock == nullptr) return;
    // The other bits of the status word are carried over unchanged.
    ULONG word = board::ReadWindow(statusBlock, board::kStatusGpsWord);
    word = present ? (word | board::kStatusGpsPresent) : (word & ~board::kStatusGpsPresent);
    board::WriteWindow(statusBlock, board::kStatusGpsWord, word);
}

}  // namespace

BOOL GpsPort::Init() {
    volatile ULONG* statusBlock = board::MapPhysical(board::kStatusBlockPhysical, board::kStatusBlockLength);
    BOOL present = FALSE;

    if (BoardUartPort::Init() == TRUE && settingsDevice != nullptr && settingsDevice->enabled != 0) {
        InitGpsLines(this);
        board::SetClockEnableBit(ClockEnableRegister(), board::kClockBitGps, 1);

        DWORD config = board::kConfigGpsAbsent;
        if (!board::ReadDwordFromKey(HKEY_LOCAL_MACHINE, kCorvaneKey, kConfigGps, &config)) {
            config = board::kConfigGpsAbsent;
        }

        if (config == board::kConfigGpsUndecided) {
            BOOL probed = FALSE;
            const DWORD baud = DetectGpsBaudRate(this, &probed);
            present = baud != 0 ? TRUE : FALSE;
            // A GPS UART that could not be reached decided nothing: the GPS Intermediate Driver
            // and Bluetooth settings, the status bit and "ConfigGPS" stay as they are, and the
            // next initialisation tries again.
            if (probed) {
                SetReceiverPresent(statusBlock, present != FALSE);
                if (PublishDetection(baud) == 0) RecordDecision(baud);
            }
        } else if (config == board::kConfigGpsAt9600 || config == board::kConfigGpsAt38400) {
            SetReceiverPresent(statusBlock, true);
            present = TRUE;
        } else {
            SetReceiverPresent(statusBlock, false);
        }

        if (present) pulseThread = CreateThread(nullptr, 0, GpsPulseThreadMain, nullptr, 0, nullptr);
    }

    board::UnmapPhysical(statusBlock, board::kStatusBlockLength);
    return present;
}
