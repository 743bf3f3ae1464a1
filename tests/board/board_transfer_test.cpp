// End to end: COM1 (RS-232 port) and COM3 (four-wire port) of config/handheld.reg on a null-modem
// cable move data both ways at 921600 baud with RTS/CTS flow control, in order and without loss.
// The lines run in virtual time: a mebibyte each way is 11.4 s of line time, taken as fast as the
// computing allows; real-time figures are in bench/.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "host/fault_injection.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"
#include "tests/board/board_boot.h"

namespace {

using board_test::BoardBoot;

// At 921600 baud and ten bits per character a line carries 92160 bytes per second, so 1 MiB would
// take about 11.4 seconds in real time.
constexpr std::size_t kBytes = 1024 * 1024;

constexpr DWORD kPurgeTx = PURGE_TXABORT;

// A linear congruential generator, so the data is the same on each run. The top byte is used
// because the low bits of such a generator repeat after short periods.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> data(size);
    std::uint32_t x = seed;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return data;
}

// Reads the current DCB first and changes only some fields, so the remaining ones keep the
// driver's values. Returns false at the first call that fails.
bool Configure(DWORD_PTR handle) {
    DCB dcb{};
    DWORD returned = 0;
    if (!COM_IOControl(handle, IOCTL_SERIAL_GET_DCB, nullptr, 0, reinterpret_cast<PBYTE>(&dcb), sizeof(dcb),
                       &returned)) {
        return false;
    }
    dcb.BaudRate = 921600;
    dcb.fBinary = 1;
    // Both ports need both halves of the handshake: on the null-modem cable the RTS of one end is
    // the CTS of the other.
    dcb.fOutxCtsFlow = 1;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!COM_IOControl(handle, IOCTL_SERIAL_SET_DCB, reinterpret_cast<PBYTE>(&dcb), sizeof(dcb), nullptr, 0,
                       nullptr)) {
        return false;
    }
    // A read ends after a gap of 5 ms between bytes, or after 200 ms in total even if nothing
    // came. The zero write timeouts let a write block without limit, which is why the test has to
    // purge at the end.
    COMMTIMEOUTS timeouts{5, 0, 200, 0, 0};
    return COM_IOControl(handle, IOCTL_SERIAL_SET_TIMEOUTS, reinterpret_cast<PBYTE>(&timeouts), sizeof(timeouts),
                         nullptr, 0, nullptr) != FALSE;
}

DWORD Errors(DWORD_PTR handle) {
    SERIAL_DEV_STATUS status{};
    DWORD returned = 0;
    COM_IOControl(handle, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, reinterpret_cast<PBYTE>(&status), sizeof(status),
                  &returned);
    return status.Errors;
}

TEST(BoardTransferTest, Com1AndCom3BothWaysWithHardwareFlowControl) {
    host::ResetFaults();
    BoardBoot boot;
    boot.hw().ConnectNullModem(1, 3);
    ASSERT_NE(boot.Init(1), 0u);
    ASSERT_NE(boot.Init(3), 0u);
    const DWORD_PTR com1 = boot.Open(1);
    const DWORD_PTR com3 = boot.Open(3);
    ASSERT_NE(com1, 0u);
    ASSERT_NE(com3, 0u);
    ASSERT_TRUE(Configure(com1));
    ASSERT_TRUE(Configure(com3));

    const std::vector<std::uint8_t> toCom3 = Pattern(kBytes, 1);
    const std::vector<std::uint8_t> toCom1 = Pattern(kBytes, 2);
    std::vector<std::uint8_t> atCom1;
    std::vector<std::uint8_t> atCom3;
    std::atomic<bool> giveUp{false};
    // Simulated time: the line needs 11.4 s each way (both at once); far more is a transfer that
    // has stopped.
    const auto deadline = sim::SimClock::now() + std::chrono::seconds(120);

    auto writer = [&](DWORD_PTR handle, const std::vector<std::uint8_t>& data, std::atomic<std::size_t>* sent) {
        constexpr std::size_t kChunk = 4096;
        for (std::size_t at = 0; at < data.size() && !giveUp;) {
            const DWORD n = COM_Write(handle, data.data() + at, static_cast<DWORD>(std::min(kChunk, data.size() - at)));
            if (n == MAXDWORD) return;
            at += n;
            *sent = at;
        }
    };
    auto reader = [&](DWORD_PTR handle, std::vector<std::uint8_t>* out) {
        std::vector<std::uint8_t> buffer(512);  // well below the ring, so reads rarely wait for a gap
        auto progress = sim::SimClock::now();
        while (out->size() < kBytes && sim::SimClock::now() < deadline) {
            const DWORD n = COM_Read(handle, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (n == MAXDWORD) return;
            const auto now = sim::SimClock::now();
            if (n != 0) {
                progress = now;
            } else if (now - progress > std::chrono::seconds(10)) {
                return;  // stalled: nothing more is coming
            }
            out->insert(out->end(), buffer.begin(), buffer.begin() + n);
        }
    };

    const auto wallStart = std::chrono::steady_clock::now();
    const auto start = sim::SimClock::now();
    std::atomic<std::size_t> sent1{0}, sent3{0};
    sim::Thread r1("reader COM1", [&] { reader(com1, &atCom1); });
    sim::Thread r3("reader COM3", [&] { reader(com3, &atCom3); });
    sim::Thread w1("writer COM1", [&] { writer(com1, toCom3, &sent1); });
    sim::Thread w3("writer COM3", [&] { writer(com3, toCom1, &sent3); });
    r1.join();
    r3.join();
    giveUp = true;
    // A writer still blocked means the far end stopped reading: abandon the write.
    DWORD purge = kPurgeTx;
    if (sent1 < kBytes) COM_IOControl(com1, IOCTL_SERIAL_PURGE, reinterpret_cast<PBYTE>(&purge), 4, nullptr, 0, nullptr);
    if (sent3 < kBytes) COM_IOControl(com3, IOCTL_SERIAL_PURGE, reinterpret_cast<PBYTE>(&purge), 4, nullptr, 0, nullptr);
    w1.join();
    w3.join();
    const double simSeconds = std::chrono::duration<double>(sim::SimClock::now() - start).count();
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf("moved %zu bytes each way in %.3f s of simulated time, %.2f s of wall time, overruns %llu/%llu\n",
                kBytes, simSeconds, wallSeconds,
                static_cast<unsigned long long>(boot.hw().Uart(1).Counters().overruns),
                static_cast<unsigned long long>(boot.hw().Uart(3).Counters().overruns));
    RecordProperty("wall_seconds", std::to_string(wallSeconds));

    // The readers keep up: the line never pauses, so both directions take the line time of one.
    const double lineSeconds = kBytes * 10.0 / 921600;
    EXPECT_GE(simSeconds, lineSeconds);
    EXPECT_LT(simSeconds, lineSeconds + 0.1);
    ASSERT_EQ(atCom3.size(), kBytes);
    ASSERT_EQ(atCom1.size(), kBytes);
    EXPECT_TRUE(atCom3 == toCom3) << "COM1 -> COM3 data differ";
    EXPECT_TRUE(atCom1 == toCom1) << "COM3 -> COM1 data differ";
    EXPECT_EQ(boot.hw().Uart(1).Counters().overruns, 0u);
    EXPECT_EQ(boot.hw().Uart(3).Counters().overruns, 0u);
    EXPECT_EQ(boot.hw().Uart(1).Counters().lineErrors, 0u);
    EXPECT_EQ(boot.hw().Uart(3).Counters().lineErrors, 0u);
    EXPECT_EQ(Errors(com1) & (CE_OVERRUN | CE_RXOVER | CE_FRAME | CE_RXPARITY), 0u);
    EXPECT_EQ(Errors(com3) & (CE_OVERRUN | CE_RXOVER | CE_FRAME | CE_RXPARITY), 0u);
}

}  // namespace
