// The generic 16550 port end to end: COM4 (I/O space, byte registers) and COM5 (memory space,
// registers 4 bytes apart) as the handheld's registry describes them, driven through the stream
// entry points, with the simulated UARTs on a null-modem cable or a scripted peer. Everything runs
// on the simulation's virtual clock: line timing and the driver's time-outs are exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/platform.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/reg_file.h"
#include "host/registry_access.h"
#include "sim/bus.h"
#include "sim/clock_wait.h"
#include "sim/scripted_peer.h"
#include "sim/serial_line.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"
#include "sim/uart_model.h"
#include "host/kernel_objects.h"
#include "tests/support/sim_async.h"

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using sim::SimClock;

namespace {

constexpr DWORD kRw = GENERIC_READ | GENERIC_WRITE;

// Polls every simulated millisecond.
template <typename Pred>
bool WaitUntil(Pred pred, milliseconds timeout = milliseconds(10000)) {
    return sim::PollUntil(pred, timeout);
}

// Simulated microseconds since `start`.
long long UsSince(SimClock::time_point start) {
    return std::chrono::duration_cast<microseconds>(SimClock::now() - start).count();
}

// Wraps the raw entry point for typed structures. It takes a non-const input pointer, hence the
// const_cast, and the count of bytes returned is dropped, so callers judge a call by its BOOL
// alone.
BOOL Ioctl(DWORD_PTR handle, DWORD code, const void* in, DWORD inLen, void* out = nullptr, DWORD outLen = 0) {
    DWORD returned = 0;
    return COM_IOControl(handle, code, static_cast<PBYTE>(const_cast<void*>(in)), inLen, static_cast<PBYTE>(out),
                         outLen, &returned);
}

// The result of the call is not passed on. The structure starts zeroed, so if the driver fills
// nothing in, the caller sees zeros rather than stack contents.
DCB GetDcb(DWORD_PTR handle) {
    DCB dcb = {};
    Ioctl(handle, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof(dcb));
    return dcb;
}

bool SetDcb(DWORD_PTR handle, const DCB& dcb) { return Ioctl(handle, IOCTL_SERIAL_SET_DCB, &dcb, sizeof(dcb)) == TRUE; }

// Arguments follow the order of COMMTIMEOUTS. A read's total limit is readMultiplier * bytes
// requested + readConstant, in ms, while interval limits the gap between two bytes. MAXDWORD, 0, 0
// makes a read return at once with what is queued. The ASSERT leaves only this helper, not the
// calling test.
void SetTimeouts(DWORD_PTR handle, DWORD interval, DWORD readMultiplier, DWORD readConstant, DWORD writeMultiplier = 0,
                 DWORD writeConstant = 0) {
    COMMTIMEOUTS t = {interval, readMultiplier, readConstant, writeMultiplier, writeConstant};
    ASSERT_TRUE(Ioctl(handle, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof(t)));
}

// Reading the status also takes the error bits accumulated so far. Tests use that to start a case
// clean, and a caller that polls must gather Errors itself.
SERIAL_DEV_STATUS Status(DWORD_PTR handle) {
    SERIAL_DEV_STATUS status = {};
    Ioctl(handle, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status));
    return status;
}

// The flags of a COMSTAT are bit-fields packed into its first DWORD. Copying that DWORD out lets
// them be tested with the COMSTAT_ masks without a pointer cast.
DWORD ComStatFlags(const SERIAL_DEV_STATUS& s) {
    DWORD flags;
    std::memcpy(&flags, &s.ComStat, sizeof(flags));
    return flags;
}

// A payload that never repeats in a short window; with noFlowChars, free of XON and XOFF.
std::vector<BYTE> Payload(std::size_t size, std::uint32_t seed, bool noFlowChars) {
    std::vector<BYTE> out(size);
    std::uint32_t x = seed;
    for (auto& b : out) {
        // A linear congruential step modulo 2^32. The low bits of such a generator repeat quickly,
        // so the top byte is used. The sequence depends on the seed alone: seed 1 gives x =
        // 1015568748, whose top byte is 0x3C.
        x = x * 1664525u + 1013904223u;
        BYTE v = static_cast<BYTE>(x >> 24);
        // Adding one maps 0x11 to 0x12 and 0x13 to 0x14, and neither result is a flow character,
        // so one pass is enough.
        if (noFlowChars && (v == 0x11 || v == 0x13)) v = static_cast<BYTE>(v + 1);
        b = v;
    }
    return out;
}

// The first position at which two sequences differ, or -1.
long FirstDifference(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<long>(i);
    }
    // When one sequence is a prefix of the other, the difference is at the end of the shorter one:
    // 3 bytes against 5 with the same start gives 3. Lost tail bytes are therefore reported too.
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// 1 MiB at 115200 8N1 is this much line time; both directions run at once.
constexpr double kMebibyteLineSeconds = (1 << 20) * 10.0 / 115200;
// Simulated time after which a transfer counts as stopped.
constexpr int kTransferLimitSeconds = 600;
// One 8N1 character at 9600 baud: 10 bits.
constexpr long long kCharacterNs9600 = 10 * 1000000000LL / 9600;

// A transfer cannot beat the line; on top of it come the reader's seven lags, each until the
// receive ring has filled and flow control holds the sender (under a second each).
void ExpectLineBoundTime(double simSeconds) {
    EXPECT_GE(simSeconds, kMebibyteLineSeconds);
    EXPECT_LT(simSeconds, kMebibyteLineSeconds + 7.0);
}

class Handheld16550 : public ::testing::Test {
protected:
    void SetUp() override {
        host::ResetFaults();
        host::ClearRegistry();
        std::string error;
        ASSERT_TRUE(host::LoadRegFile(std::string(TEVO_SOURCE_DIR) + "/config/handheld.reg", &error)) << error;
        host::RegSetString(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\04", u"Key", u"Drivers\\BuiltIn\\COM4");
        host::RegSetString(HKEY_LOCAL_MACHINE, u"Drivers\\Active\\05", u"Key", u"Drivers\\BuiltIn\\COM5");
        com4 = sim::UartModel::Make16550("COM4", 4, 1);
        com5 = sim::UartModel::Make16550("COM5", 7, 4);
        ASSERT_TRUE(com4->AttachToBus(sim::Space::Io, 0x3F8, 8));
        ASSERT_TRUE(com5->AttachToBus(sim::Space::Memory, 0x10000000, 0x20));
    }
    void TearDown() override {
        for (DWORD_PTR h : handles) {
            COM_PreClose(h);
            COM_Close(h);
        }
        for (DWORD_PTR d : devices) {
            COM_PreDeinit(d);
            COM_Deinit(d);
        }
        peerCable.reset();
        cable.reset();
        peer.reset();
        com4.reset();
        com5.reset();
    }

    DWORD_PTR Init(const char16_t* active) {
        const DWORD_PTR d = COM_Init(active, nullptr);
        if (d != 0) devices.push_back(d);
        return d;
    }
    DWORD_PTR Open(DWORD_PTR device) {
        const DWORD_PTR h = COM_Open(device, kRw, 0);
        if (h != 0) handles.push_back(h);
        return h;
    }
    void Close(DWORD_PTR handle) {
        COM_PreClose(handle);
        COM_Close(handle);
        handles.erase(std::remove(handles.begin(), handles.end(), handle), handles.end());
    }
    void NullModem() { cable = sim::SerialLine::NullModem(*com4, *com5); }
    void PeerOn(sim::UartModel& uart, double baud) {
        peer = std::make_unique<sim::ScriptedPeer>("peer");
        peer->SetSettings(sim::Settings(baud));
        peerCable = sim::SerialLine::Straight(uart, *peer);
    }
    // Opens both ports at 115200 8N1 with the flow control given.
    void OpenPair(bool rtsCts, bool xonXoff) {
        NullModem();
        d4 = Init(u"Drivers\\Active\\04");
        d5 = Init(u"Drivers\\Active\\05");
        ASSERT_NE(d4, 0u);
        ASSERT_NE(d5, 0u);
        h4 = Open(d4);
        h5 = Open(d5);
        ASSERT_NE(h4, 0u);
        ASSERT_NE(h5, 0u);
        for (DWORD_PTR h : {h4, h5}) {
            DCB dcb = GetDcb(h);
            dcb.DCBlength = sizeof(DCB);
            dcb.BaudRate = 115200;
            dcb.ByteSize = 8;
            dcb.Parity = NOPARITY;
            dcb.StopBits = ONESTOPBIT;
            dcb.fOutxCtsFlow = rtsCts ? 1 : 0;
            dcb.fRtsControl = rtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
            dcb.fDtrControl = DTR_CONTROL_ENABLE;
            dcb.fOutX = xonXoff ? 1 : 0;
            dcb.fInX = xonXoff ? 1 : 0;
            dcb.XonChar = 0x11;
            dcb.XoffChar = 0x13;
            dcb.XonLim = 512;
            dcb.XoffLim = 512;
            ASSERT_TRUE(SetDcb(h, dcb));
            SetTimeouts(h, 0, 0, 2000);
        }
    }

    // Sends `data` on `from` and collects it on `to`, pausing the reader now and then so that the
    // receive ring fills and flow control has to act. Returns what arrived.
    static void Transfer(DWORD_PTR from, DWORD_PTR to, const std::vector<BYTE>& data, std::vector<BYTE>* got,
                         const std::function<bool()>& flowControlActed, SimClock::time_point deadline,
                         int* timesActed) {
        sim::Thread writer("writer", [&] {
            std::size_t sent = 0;
            while (sent < data.size() && SimClock::now() < deadline) {
                const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(16384, data.size() - sent));
                const DWORD n = COM_Write(from, data.data() + sent, chunk);
                if (n == MAXDWORD) break;
                sent += n;
            }
        });
        std::vector<BYTE> buffer(4096);
        std::size_t sinceLag = 0;
        while (got->size() < data.size() && SimClock::now() < deadline) {
            const DWORD n = COM_Read(to, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (n == MAXDWORD) break;
            got->insert(got->end(), buffer.begin(), buffer.begin() + n);
            sinceLag += n;
            if (sinceLag >= 128 * 1024) {
                // The reader lags behind the line until the ring has filled and flow control holds
                // the sender.
                sinceLag = 0;
                if (WaitUntil(flowControlActed, milliseconds(5000))) ++*timesActed;
            }
        }
        writer.join();
    }

    std::unique_ptr<sim::UartModel> com4, com5;
    std::unique_ptr<sim::SerialLine> cable, peerCable;
    std::unique_ptr<sim::ScriptedPeer> peer;
    std::vector<DWORD_PTR> devices, handles;
    DWORD_PTR d4 = 0, d5 = 0, h4 = 0, h5 = 0;
};

}  // namespace

TEST_F(Handheld16550, OneMebibyteEachWayWithRtsCts) {
    OpenPair(true, false);
    const auto a = Payload(1 << 20, 1, false);
    const auto b = Payload(1 << 20, 2, false);
    std::vector<BYTE> got5, got4;
    // While a reader lags, its port drops RTS, so the far end's CTS goes low.
    int held5 = 0, held4 = 0;
    const auto wallStart = std::chrono::steady_clock::now();
    const auto start = SimClock::now();
    const auto deadline = start + seconds(kTransferLimitSeconds);
    sim::Thread there("COM4 to COM5", [&] {
        Transfer(h4, h5, a, &got5, [&] { return !com5->State().cableOutputs.Get(sim::ModemSignal::Rts); }, deadline,
                 &held5);
    });
    Transfer(h5, h4, b, &got4, [&] { return !com4->State().cableOutputs.Get(sim::ModemSignal::Rts); }, deadline,
             &held4);
    there.join();
    const double simSecs = std::chrono::duration<double>(SimClock::now() - start).count();
    const double wallSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    EXPECT_EQ(FirstDifference(a, got5), -1) << "COM4 -> COM5, " << got5.size() << " bytes arrived";
    EXPECT_EQ(FirstDifference(b, got4), -1) << "COM5 -> COM4, " << got4.size() << " bytes arrived";
    EXPECT_GT(held5, 0) << "COM5 never dropped RTS: flow control did not act";
    EXPECT_GT(held4, 0) << "COM4 never dropped RTS: flow control did not act";
    EXPECT_EQ(com4->Counters().overruns, 0u);
    EXPECT_EQ(com5->Counters().overruns, 0u);
    EXPECT_EQ(Status(h4).Errors & CE_OVERRUN, 0u);
    EXPECT_EQ(Status(h5).Errors & CE_OVERRUN, 0u);
    ExpectLineBoundTime(simSecs);
    RecordProperty("wall_seconds", std::to_string(wallSecs));
    std::printf("1 MiB each way with RTS/CTS: %.3f s simulated, %.2f s wall, held %d/%d, interrupts COM4 %llu COM5 %llu,"
                " overruns %llu/%llu\n",
                simSecs, wallSecs, held4, held5, static_cast<unsigned long long>(com4->Counters().interruptsRaised),
                static_cast<unsigned long long>(com5->Counters().interruptsRaised),
                static_cast<unsigned long long>(com4->Counters().overruns),
                static_cast<unsigned long long>(com5->Counters().overruns));
}

TEST_F(Handheld16550, OneMebibyteEachWayWithXonXoff) {
    OpenPair(false, true);
    const auto a = Payload(1 << 20, 3, true);
    const auto b = Payload(1 << 20, 4, true);
    std::vector<BYTE> got5, got4;
    // While a reader lags, its port has sent XOFF.
    int xoff5 = 0, xoff4 = 0;
    const auto wallStart = std::chrono::steady_clock::now();
    const auto start = SimClock::now();
    const auto deadline = start + seconds(kTransferLimitSeconds);
    sim::Thread there("COM4 to COM5", [&] {
        Transfer(h4, h5, a, &got5, [&] { return (ComStatFlags(Status(h5)) & COMSTAT_XOFF_SENT) != 0; }, deadline,
                 &xoff5);
    });
    Transfer(h5, h4, b, &got4, [&] { return (ComStatFlags(Status(h4)) & COMSTAT_XOFF_SENT) != 0; }, deadline,
             &xoff4);
    there.join();
    const double simSecs = std::chrono::duration<double>(SimClock::now() - start).count();
    const double wallSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    EXPECT_EQ(FirstDifference(a, got5), -1) << "COM4 -> COM5, " << got5.size() << " bytes arrived";
    EXPECT_EQ(FirstDifference(b, got4), -1) << "COM5 -> COM4, " << got4.size() << " bytes arrived";
    EXPECT_GT(xoff5, 0) << "COM5 never sent XOFF: flow control did not act";
    EXPECT_GT(xoff4, 0) << "COM4 never sent XOFF: flow control did not act";
    EXPECT_EQ(com4->Counters().overruns, 0u);
    EXPECT_EQ(com5->Counters().overruns, 0u);
    ExpectLineBoundTime(simSecs);
    RecordProperty("wall_seconds", std::to_string(wallSecs));
    std::printf("1 MiB each way with XON/XOFF: %.3f s simulated, %.2f s wall, XOFF %d/%d, overruns %llu/%llu\n",
                simSecs, wallSecs, xoff4, xoff5, static_cast<unsigned long long>(com4->Counters().overruns),
                static_cast<unsigned long long>(com5->Counters().overruns));
}

TEST_F(Handheld16550, FloodedPortLosesBytesOnlyWhenItsRingIsFull) {
    PeerOn(*com4, 115200);
    d4 = Init(u"Drivers\\Active\\04");
    ASSERT_NE(d4, 0u);
    h4 = Open(d4);
    ASSERT_NE(h4, 0u);
    DCB dcb = GetDcb(h4);
    dcb.BaudRate = 115200;
    ASSERT_TRUE(SetDcb(h4, dcb));
    const auto flood = Payload(16384, 5, false);
    // Nobody reads while the 16384 bytes arrive, so the ring has to overflow. The three waits that
    // follow track the data in order: out of the peer, into the UART, out of its FIFO. Reading
    // before the last of them could catch the ring still filling.
    peer->Send(flood);
    ASSERT_TRUE(peer->WaitSent(std::chrono::seconds(60)));
    ASSERT_TRUE(WaitUntil([&] { return com4->Counters().bytesReceived == flood.size(); }));
    ASSERT_TRUE(WaitUntil([&] { return com4->State().rxFifo.empty(); }));

    SetTimeouts(h4, MAXDWORD, 0, 0);  // return what is there
    std::vector<BYTE> kept(flood.size());
    const DWORD n = COM_Read(h4, kept.data(), static_cast<DWORD>(kept.size()));
    ASSERT_NE(n, MAXDWORD);
    kept.resize(n);
    // The bounds leave the exact ring size open: it must hold at least 1024 bytes and less than
    // the 16384 sent.
    EXPECT_GE(n, 1024u);
    EXPECT_LT(n, flood.size());  // the ring was full
    // A match with the head of the flood shows that a full ring refuses new bytes; overwriting old
    // ones would have kept the tail.
    EXPECT_EQ(FirstDifference(std::vector<BYTE>(flood.begin(), flood.begin() + n), kept), -1)
        << "what is kept is the start of what was sent, unchanged";
    EXPECT_EQ(com4->Counters().overruns, 0u) << "no loss in the UART: the ring-full path drained it";
    EXPECT_EQ(Status(h4).Errors & CE_OVERRUN, 0u);
}

TEST_F(Handheld16550, ReadTimeouts) {
    PeerOn(*com5, 9600);
    d5 = Init(u"Drivers\\Active\\05");
    h5 = Open(d5);
    ASSERT_NE(h5, 0u);
    BYTE buffer[64];

    SetTimeouts(h5, 0, 0, 200);  // total time-out, no data
    auto start = SimClock::now();
    EXPECT_EQ(COM_Read(h5, buffer, sizeof(buffer)), 0u);
    long long us = UsSince(start);
    EXPECT_GE(us, 200000);
    EXPECT_LT(us, 201000);

    SetTimeouts(h5, 100, 0, 10000);  // interval time-out ends a short burst early
    peer->Send("hello");
    start = SimClock::now();
    std::vector<BYTE> got;
    while (got.size() < 5 && SimClock::now() - start < seconds(10)) {
        const DWORD n = COM_Read(h5, buffer, sizeof(buffer));
        ASSERT_NE(n, MAXDWORD);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    us = UsSince(start);
    std::printf("5 characters at 9600 with a 100 ms interval time-out: read in %lld us\n", us);
    // The five characters, the UART's character time-out of four more (below the trigger level),
    // then the interval time-out.
    const long long expected = 9 * kCharacterNs9600 / 1000 + 100000;
    EXPECT_GE(us, expected);
    EXPECT_LT(us, expected + 1000);
}

TEST_F(Handheld16550, CommEventWaits) {
    PeerOn(*com4, 9600);
    d4 = Init(u"Drivers\\Active\\04");
    h4 = Open(d4);
    ASSERT_NE(h4, 0u);
    struct Case {
        const char* what;
        DWORD mask;
        std::function<void(sim::ScriptedPeer&)> act;
    } cases[] = {
        {"EV_RXCHAR", EV_RXCHAR, [](sim::ScriptedPeer& p) { p.Send("x"); }},
        {"EV_ERR", EV_ERR, [](sim::ScriptedPeer& p) { const BYTE b = 0x41; p.SendWithErrors({&b, 1}, false, true); }},
        {"EV_BREAK", EV_BREAK, [](sim::ScriptedPeer& p) { p.SendBreak(); }},
        {"EV_CTS", EV_CTS, [](sim::ScriptedPeer& p) { p.SetModemLine(sim::ModemSignal::Cts, true); }},
        {"EV_DSR", EV_DSR, [](sim::ScriptedPeer& p) { p.SetModemLine(sim::ModemSignal::Dsr, true); }},
        {"EV_RLSD", EV_RLSD, [](sim::ScriptedPeer& p) { p.SetModemLine(sim::ModemSignal::Dcd, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Ioctl(h4, IOCTL_SERIAL_SET_WAIT_MASK, &c.mask, sizeof(c.mask)));
        std::atomic<bool> done{false};
        DWORD events = 0;
        BOOL ok = FALSE;
        sim::Thread waiter("waiter", [&] {
            ok = Ioctl(h4, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof(events));
            done.store(true);
        });
        c.act(*peer);
        const bool returned = WaitUntil([&] { return done.load(); }, milliseconds(10000));
        if (!returned) {
            const DWORD none = 0;
            Ioctl(h4, IOCTL_SERIAL_SET_WAIT_MASK, &none, sizeof(none));  // releases the waiter
        }
        waiter.join();
        EXPECT_TRUE(returned);
        EXPECT_TRUE(ok);
        EXPECT_EQ(events & c.mask, c.mask);
        // Drain whatever the action put in the ring and the error state.
        SetTimeouts(h4, MAXDWORD, 0, 0);
        BYTE sink[64];
        COM_Read(h4, sink, sizeof(sink));
        Status(h4);
    }
}

TEST_F(Handheld16550, PurgeEmptiesTheReceiveSide) {
    PeerOn(*com5, 9600);
    d5 = Init(u"Drivers\\Active\\05");
    h5 = Open(d5);
    ASSERT_NE(h5, 0u);
    const auto data = Payload(100, 6, false);
    peer->Send(data);
    ASSERT_TRUE(WaitUntil([&] { return Status(h5).ComStat.cbInQue == 100; }));
    const DWORD flags = PURGE_RXCLEAR | PURGE_TXCLEAR;
    ASSERT_TRUE(Ioctl(h5, IOCTL_SERIAL_PURGE, &flags, sizeof(flags)));
    EXPECT_EQ(Status(h5).ComStat.cbInQue, 0u);
    SetTimeouts(h5, MAXDWORD, 0, 0);
    BYTE buffer[128];
    EXPECT_EQ(COM_Read(h5, buffer, sizeof(buffer)), 0u);

    peer->Send("after");  // the port still receives
    SetTimeouts(h5, 100, 0, 5000);
    std::vector<BYTE> got;
    const auto start = SimClock::now();
    while (got.size() < 5 && SimClock::now() - start < seconds(10)) {
        const DWORD n = COM_Read(h5, buffer, sizeof(buffer));
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), "after");
}

TEST_F(Handheld16550, SuspendAndResumeRestoreTheUart) {
    struct Case {
        const char* what;
        bool com4Port;
    } cases[] = {{"COM4, I/O space", true}, {"COM5, mapped", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::UartModel& model = c.com4Port ? *com4 : *com5;
        PeerOn(model, 19200);
        const DWORD_PTR d = Init(c.com4Port ? u"Drivers\\Active\\04" : u"Drivers\\Active\\05");
        ASSERT_NE(d, 0u);
        const DWORD_PTR h = Open(d);
        ASSERT_NE(h, 0u);
        DCB dcb = GetDcb(h);
        dcb.BaudRate = 19200;
        dcb.ByteSize = 7;
        dcb.Parity = EVENPARITY;
        ASSERT_TRUE(SetDcb(h, dcb));
        Ioctl(h, IOCTL_SERIAL_SET_DTR, nullptr, 0);
        Ioctl(h, IOCTL_SERIAL_SET_RTS, nullptr, 0);
        const sim::UartState before = model.State();
        EXPECT_EQ(before.divisor, 6);

        COM_PowerDown(d);
        EXPECT_FALSE(model.State().powered);
        COM_PowerUp(d);
        ASSERT_TRUE(WaitUntil([&] { return model.State().powered; }));
        const sim::UartState after = model.State();
        EXPECT_EQ(after.divisor, before.divisor);
        EXPECT_EQ(after.lcr, before.lcr);
        EXPECT_EQ(after.ier, before.ier);
        EXPECT_EQ(after.mcr, before.mcr);

        // And it still talks.
        peer->SetSettings(sim::Settings(19200, 7, sim::Parity::Even));
        peer->Send("ok");
        SetTimeouts(h, 100, 0, 5000);
        BYTE buffer[8];
        std::vector<BYTE> got;
        const auto start = SimClock::now();
        while (got.size() < 2 && SimClock::now() - start < seconds(10)) {
            const DWORD n = COM_Read(h, buffer, sizeof(buffer));
            got.insert(got.end(), buffer, buffer + n);
        }
        EXPECT_EQ(std::string(got.begin(), got.end()), "ok");
        Close(h);
        peerCable.reset();
        peer.reset();
    }
}

TEST_F(Handheld16550, PeerWithTheWrongRateOrFormatReportsErrors) {
    struct Case {
        const char* what;
        sim::LineSettings peerSettings;
        BYTE parity;
        DWORD expected;
    } cases[] = {
        {"9600 peer, 115200 port", sim::Settings(9600), NOPARITY, CE_FRAME},
        {"8N1 peer, 8E1 port", sim::Settings(115200), EVENPARITY, CE_RXPARITY},
    };
    PeerOn(*com4, 115200);
    d4 = Init(u"Drivers\\Active\\04");
    h4 = Open(d4);
    ASSERT_NE(h4, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DCB dcb = GetDcb(h4);
        dcb.BaudRate = 115200;
        dcb.Parity = c.parity;
        dcb.fParity = c.parity != NOPARITY;
        ASSERT_TRUE(SetDcb(h4, dcb));
        Status(h4);  // clear
        const DWORD mask = EV_ERR;
        ASSERT_TRUE(Ioctl(h4, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask)));
        std::atomic<bool> done{false};
        DWORD events = 0;
        sim::Thread waiter("waiter", [&] {
            Ioctl(h4, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof(events));
            done.store(true);
        });
        peer->SetSettings(c.peerSettings);
        peer->Send("garbled text");
        const bool returned = WaitUntil([&] { return done.load(); });
        if (!returned) {
            const DWORD none = 0;
            Ioctl(h4, IOCTL_SERIAL_SET_WAIT_MASK, &none, sizeof(none));
        }
        waiter.join();
        EXPECT_TRUE(returned);
        EXPECT_EQ(events & EV_ERR, EV_ERR);
        ASSERT_TRUE(peer->WaitSent(seconds(10)));
        DWORD errors = 0;
        WaitUntil([&] {
            errors |= Status(h4).Errors;
            return (errors & c.expected) != 0;
        });
        EXPECT_EQ(errors & c.expected, c.expected);
        SetTimeouts(h4, 50, 0, 500);  // whatever arrived can be read; nothing hangs
        BYTE sink[64];
        EXPECT_NE(COM_Read(h4, sink, sizeof(sink)), MAXDWORD);
    }
}

TEST_F(Handheld16550, PortWithoutAUartComesUpAndNeverHangs) {
    com4->DetachFromBus();  // the window at 0x3F8 is empty
    const std::uint64_t straysBefore = sim::Bus::Instance().StrayAccesses();
    const auto start = SimClock::now();
    d4 = Init(u"Drivers\\Active\\04");
    ASSERT_NE(d4, 0u) << "no probing: the port comes up";
    h4 = Open(d4);
    ASSERT_NE(h4, 0u);
    SetTimeouts(h4, 0, 0, 100, 0, 200);
    BYTE buffer[32];
    EXPECT_NE(COM_Read(h4, buffer, sizeof(buffer)), MAXDWORD);
    const BYTE data[40] = {};
    EXPECT_NE(COM_Write(h4, data, sizeof(data)), MAXDWORD);
    const BYTE xoff = 0x13;
    Ioctl(h4, IOCTL_SERIAL_IMMEDIATE_CHAR, &xoff, 1);
    DWORD modem = 0;
    EXPECT_TRUE(Ioctl(h4, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, sizeof(modem)));
    DCB dcb = GetDcb(h4);
    dcb.BaudRate = 38400;
    SetDcb(h4, dcb);
    Close(h4);
    const long long us = UsSince(start);
    std::printf("port without a UART: %lld us from init to close\n", us);
    // The read's and the write's time-outs (100 ms and 200 ms) and nothing else waits.
    EXPECT_GE(us, 300000);
    EXPECT_LT(us, 301000);
    EXPECT_GT(sim::Bus::Instance().StrayAccesses(), straysBefore);
}

// ---- characters sent ahead of data ----

namespace {

bool SetLine(DWORD_PTR handle, DWORD baud, bool inX, bool ctsFlow) {
    DCB dcb = GetDcb(handle);
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = baud;
    dcb.fInX = inX ? 1 : 0;
    dcb.fOutX = 0;
    dcb.fTXContinueOnXoff = 1;  // writes go on while the peer is stopped
    dcb.fOutxCtsFlow = ctsFlow ? 1 : 0;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 512;
    dcb.XoffLim = 512;
    return SetDcb(handle, dcb);
}

// Letters only: none of them is a flow-control or an immediate character.
std::vector<BYTE> Letters(std::size_t size) {
    std::vector<BYTE> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<BYTE>('A' + i % 26);
    return out;
}

std::vector<BYTE> NonLetters(const std::vector<BYTE>& bytes) {
    std::vector<BYTE> out;
    for (BYTE b : bytes) {
        if (b < 'A' || b > 'Z') out.push_back(b);
    }
    return out;
}

}  // namespace

// Simulated milliseconds, fractional, from `start` to `end`.
double MsBetween(SimClock::time_point start, SimClock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// One 8N1 character at 115200 baud, in milliseconds.
const double kCharacterMs115200 = std::chrono::duration<double, std::milli>(sim::CharacterTime(sim::Settings(115200))).count();

// IOCTL_SERIAL_IMMEDIATE_CHAR while a write keeps the transmitter busy: every character reported
// sent reaches the peer, in order, and none is reported sent that did not. Each goes out ahead of
// the data still to be written, so it waits no longer than the FIFO ahead of it takes to drain.
TEST_F(Handheld16550, ImmediateCharactersDuringAWriteAllReachThePeer) {
    struct Case {
        const char* what;
        bool com4Port;
    } cases[] = {{"COM4, I/O space", true}, {"COM5, mapped", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::UartModel& model = c.com4Port ? *com4 : *com5;
        PeerOn(model, 115200);
        const DWORD_PTR d = Init(c.com4Port ? u"Drivers\\Active\\04" : u"Drivers\\Active\\05");
        ASSERT_NE(d, 0u);
        const DWORD_PTR h = Open(d);
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(SetLine(h, 115200, false, false));
        const auto data = Letters(8 * 1024);
        std::atomic<bool> stop{false};
        sim::Thread writer("writer", [&] {
            while (!stop.load()) {
                if (COM_Write(h, data.data(), static_cast<DWORD>(data.size())) == MAXDWORD) break;
            }
        });
        ASSERT_TRUE(WaitUntil([&] { return Status(h).ComStat.cbOutQue != 0; }));
        std::vector<BYTE> reported;
        int duringWrite = 0;
        double longestMs = 0;
        for (BYTE ch = 0xE0; ch < 0xE8; ++ch) {
            if (Status(h).ComStat.cbOutQue != 0) ++duringWrite;
            const auto start = SimClock::now();
            if (Ioctl(h, IOCTL_SERIAL_IMMEDIATE_CHAR, &ch, 1)) reported.push_back(ch);
            longestMs = std::max(longestMs, MsBetween(start, SimClock::now()));
        }
        stop = true;
        writer.join();
        EXPECT_GT(duringWrite, 0);
        EXPECT_EQ(reported.size(), 8u) << "a working transmitter sends every character";
        // Sixteen characters in the FIFO and the one in the shift register go before it, at most
        // (and 17 character times is what it takes when it comes just after a refill).
        EXPECT_LT(longestMs, 17 * kCharacterMs115200 + 0.05);
        EXPECT_GT(longestMs, 16 * kCharacterMs115200) << "no call had to wait for a full FIFO";
        ASSERT_TRUE(WaitUntil([&] { return NonLetters(peer->ReceivedBytes()).size() >= reported.size(); }));
        EXPECT_EQ(NonLetters(peer->ReceivedBytes()), reported);
        Close(h);
        peerCable.reset();
        peer.reset();
    }
}

// A flow-control character must pass a transmitter that CTS holds.
TEST_F(Handheld16550, ImmediateCharacterPassesAWriteHeldByCts) {
    PeerOn(*com4, 115200);
    d4 = Init(u"Drivers\\Active\\04");
    h4 = Open(d4);
    ASSERT_NE(h4, 0u);
    peer->SetModemLine(sim::ModemSignal::Cts, false);
    ASSERT_TRUE(SetLine(h4, 115200, false, true));
    SetTimeouts(h4, 0, 0, 0, 0, 3000);
    const auto data = Letters(2000);
    auto writer = testsupport::Async("writer", [&] { return COM_Write(h4, data.data(), static_cast<DWORD>(data.size())); });
    ASSERT_TRUE(WaitUntil([&] { return Status(h4).ComStat.cbOutQue != 0; }));
    const BYTE xoff = 0x13;
    const auto start = SimClock::now();
    EXPECT_TRUE(Ioctl(h4, IOCTL_SERIAL_IMMEDIATE_CHAR, &xoff, 1));
    const double ms = MsBetween(start, SimClock::now());
    ASSERT_TRUE(WaitUntil([&] { return !NonLetters(peer->ReceivedBytes()).empty(); }));
    EXPECT_EQ(NonLetters(peer->ReceivedBytes()), std::vector<BYTE>{0x13});
    EXPECT_LE(peer->ReceivedBytes().size(), 1u + 16u) << "only what was in the FIFO before CTS fell, if anything";
    // Nothing was in the FIFO, so the character leaves THR at once.
    EXPECT_LT(ms, 0.05);
    peer->SetModemLine(sim::ModemSignal::Cts, true);  // the write goes on
    EXPECT_EQ(writer.get(), data.size());
}

// A transmitter that cannot send: the character is reported as not sent once a full FIFO's drain
// time has passed (100 ms and 80 character times of 12 bits, whole milliseconds: 1 ms at 115200).
TEST_F(Handheld16550, ImmediateCharacterOnAStuckTransmitterFails) {
    PeerOn(*com4, 115200);
    d4 = Init(u"Drivers\\Active\\04");
    h4 = Open(d4);
    ASSERT_NE(h4, 0u);
    ASSERT_TRUE(SetLine(h4, 115200, false, false));
    com4->SetFaults(sim::UartFaults{std::nullopt, false, true});
    const BYTE data[40] = {};
    SetTimeouts(h4, 0, 0, 0, 0, 100);
    COM_Write(h4, data, sizeof(data));  // the FIFO stays full
    const BYTE ch = 0xE5;
    SetLastError(0);
    const auto start = SimClock::now();
    EXPECT_FALSE(Ioctl(h4, IOCTL_SERIAL_IMMEDIATE_CHAR, &ch, 1));
    const double ms = MsBetween(start, SimClock::now());
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_GE(ms, 180.0);
    EXPECT_LT(ms, 182.0);
    com4->SetFaults({});
    ASSERT_TRUE(WaitUntil([&] { return com4->State().txFifo.empty() && !com4->State().transmitting; }));
    const auto got = peer->ReceivedBytes();
    EXPECT_EQ(std::count(got.begin(), got.end(), 0xE5), 0) << "the character given up on stays unsent";
}

// Input flow control while the port writes: a peer that obeys XON/XOFF is stopped when the ring
// fills and started again as the reader drains it, every time, and nothing overruns.
TEST_F(Handheld16550, XonAndXoffDuringAWriteReachAPeerThatObeysThem) {
    struct Case {
        const char* what;
        bool com4Port;
    } cases[] = {{"COM4, I/O space", true}, {"COM5, mapped", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::UartModel& model = c.com4Port ? *com4 : *com5;
        PeerOn(model, 115200);
        std::atomic<int> xoffs{0}, xons{0};
        peer->SetResponder([&](sim::ScriptedPeer& p, const sim::ReceivedChar& ch) {
            if (ch.value == 0x13) {
                ++xoffs;
                p.PauseSending(true);
            } else if (ch.value == 0x11) {
                ++xons;
                p.PauseSending(false);
            }
        });
        const DWORD_PTR d = Init(c.com4Port ? u"Drivers\\Active\\04" : u"Drivers\\Active\\05");
        ASSERT_NE(d, 0u);
        const DWORD_PTR h = Open(d);
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(SetLine(h, 115200, true, false));
        SetTimeouts(h, MAXDWORD, 0, 0);
        const auto out = Letters(16 * 1024);
        std::atomic<bool> stop{false};
        sim::Thread writer("writer", [&] {
            while (!stop.load()) {
                if (COM_Write(h, out.data(), static_cast<DWORD>(out.size())) == MAXDWORD) break;
            }
        });
        constexpr int kCycles = 5;
        const auto in = Letters(kCycles * 2048);
        peer->Send(in);
        std::vector<BYTE> got;
        std::vector<BYTE> buffer(4096);
        for (int cycle = 1; cycle <= kCycles && got.size() < in.size(); ++cycle) {
            // The reader lags until the port has stopped the peer, then drains the ring; once it
            // is empty it waits for more until the port has started the peer again.
            WaitUntil([&] { return xoffs.load() >= cycle || peer->PendingToSend() == 0; }, milliseconds(5000));
            while (got.size() < in.size()) {
                const DWORD n = COM_Read(h, buffer.data(), static_cast<DWORD>(buffer.size()));
                ASSERT_NE(n, MAXDWORD);
                got.insert(got.end(), buffer.begin(), buffer.begin() + n);
                if (n != 0) continue;
                if (xons.load() >= cycle) break;
                if (!WaitUntil([&] { return Status(h).ComStat.cbInQue != 0 || xons.load() >= cycle; },
                               milliseconds(2000))) {
                    break;
                }
            }
        }
        // Whatever is left arrives once the peer is running again.
        SetTimeouts(h, 100, 0, 10000);
        while (got.size() < in.size()) {
            const DWORD n = COM_Read(h, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (n == 0 || n == MAXDWORD) break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
        stop = true;
        writer.join();
        EXPECT_EQ(got.size(), in.size()) << "the peer stayed stopped: XON lost";
        EXPECT_EQ(FirstDifference(in, got), -1);
        EXPECT_GE(xoffs.load(), 2) << "the ring never filled: the test did not exercise flow control";
        EXPECT_EQ(xons.load(), xoffs.load()) << "every XOFF was answered by an XON";
        EXPECT_EQ(model.Counters().overruns, 0u);
        EXPECT_EQ(Status(h).Errors & CE_OVERRUN, 0u);
        std::printf("%s: %d XOFF, %d XON, %llu overruns\n", c.what, xoffs.load(), xons.load(),
                    static_cast<unsigned long long>(model.Counters().overruns));
        Close(h);
        peerCable.reset();
        peer.reset();
    }
}

// The receive path sends XOFF on a transmitter that does not move at 150 baud: the interrupt
// thread does not wait for it, so reception goes on at the line's rate, teardown stops the thread
// in time and nothing hangs.
TEST_F(Handheld16550, TeardownWhileTheReceivePathSendsXoffOnAStuckTransmitter) {
    PeerOn(*com4, 150);
    d4 = Init(u"Drivers\\Active\\04");
    h4 = Open(d4);
    ASSERT_NE(h4, 0u);
    ASSERT_TRUE(SetLine(h4, 150, true, false));
    com4->SetFaults(sim::UartFaults{std::nullopt, false, true});
    const auto in = Letters(1800);
    peer->Send(in);
    // XOFF is due once 1536 bytes are in the 2048-byte ring; reception goes on meanwhile.
    ASSERT_TRUE(WaitUntil([&] { return Status(h4).ComStat.cbInQue >= 1536; }, milliseconds(200000)));
    // The ring reaches 1700 at the line's rate: the characters still to come, and a few character
    // times more (the receive trigger or the UART's character time-out) before the driver takes
    // them. A receive path that waits for its XOFF (a FIFO drain time of 6.5 s at 150 baud) loses
    // that pace.
    const double characterMs =
        std::chrono::duration<double, std::milli>(sim::CharacterTime(sim::Settings(150))).count();
    const double lineMs = (1700.0 - Status(h4).ComStat.cbInQue) * characterMs;
    EXPECT_TRUE(WaitUntil([&] { return Status(h4).ComStat.cbInQue >= 1700; },
                          milliseconds(static_cast<long long>(lineMs + 8 * characterMs))))
        << "the receive path waited for its XOFF";
    EXPECT_EQ(com4->Counters().overruns, 0u) << "the receive path stalled";
    const std::size_t parkedBefore = host::ParkedThreadCount();
    const auto teardown = SimClock::now();
    Close(h4);
    h4 = 0;
    COM_PreDeinit(d4);
    EXPECT_TRUE(COM_Deinit(d4));
    devices.clear();
    // No stop time-out (1 s) was waited for: the thread ended when asked.
    EXPECT_LT(MsBetween(teardown, SimClock::now()), 1.0) << "close and teardown waited for the interrupt thread";
    EXPECT_EQ(host::ParkedThreadCount(), parkedBefore) << "the interrupt thread had to be terminated";
}

// ---- receive errors ----

// The line-status interrupt (the highest priority) reads LSR before the receive loop does and so
// clears the parity error of the byte at the head of the FIFO: that byte is still replaced by the
// error character, and the error is reported once.
TEST_F(Handheld16550, ByteWithAParityErrorIsReplacedByTheErrorCharacter) {
    struct Case {
        const char* what;
        bool com4Port;
    } cases[] = {{"COM4, I/O space", true}, {"COM5, mapped", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::UartModel& model = c.com4Port ? *com4 : *com5;
        PeerOn(model, 9600);
        peer->SetSettings(sim::Settings(9600, 8, sim::Parity::Even));
        const DWORD_PTR d = Init(c.com4Port ? u"Drivers\\Active\\04" : u"Drivers\\Active\\05");
        ASSERT_NE(d, 0u);
        const DWORD_PTR h = Open(d);
        ASSERT_NE(h, 0u);
        DCB dcb = GetDcb(h);
        dcb.BaudRate = 9600;
        dcb.Parity = EVENPARITY;
        dcb.fParity = 1;
        dcb.fErrorChar = 1;
        dcb.ErrorChar = '?';
        ASSERT_TRUE(SetDcb(h, dcb));
        Status(h);  // no errors yet
        const BYTE a = 'A';
        peer->SendWithErrors({&a, 1}, true, false);
        peer->Send("BC");
        SetTimeouts(h, 200, 0, 5000);
        std::vector<BYTE> got;
        BYTE buffer[8];
        const auto start = SimClock::now();
        while (got.size() < 3 && SimClock::now() - start < seconds(10)) {
            const DWORD n = COM_Read(h, buffer, sizeof(buffer));
            ASSERT_NE(n, MAXDWORD);
            got.insert(got.end(), buffer, buffer + n);
        }
        EXPECT_EQ(std::string(got.begin(), got.end()), "?BC");
        EXPECT_EQ(Status(h).Errors & CE_RXPARITY, static_cast<DWORD>(CE_RXPARITY));
        Close(h);
        peerCable.reset();
        peer.reset();
    }
}

// ---- power ----

namespace {

// Bytes of `sent` that are missing from `got`, when `got` is `sent` with gaps: -1 when `got` holds
// anything altered or reordered, or a gap longer than maxGap.
long MissingWithGaps(const std::vector<BYTE>& sent, const std::vector<BYTE>& got, std::size_t maxGap) {
    std::size_t s = 0;
    long missing = 0;
    for (BYTE b : got) {
        std::size_t gap = 0;
        while (s < sent.size() && sent[s] != b) {
            ++s;
            ++gap;
        }
        if (s == sent.size() || gap > maxGap) return -1;
        missing += static_cast<long>(gap);
        ++s;
    }
    return missing + static_cast<long>(sent.size() - s);
}

}  // namespace

// Suspend and resume several times while a write is under way: the UART comes back as it was
// each time (no data byte reaches the divisor latch), the write finishes, every resume reports
// EV_POWER, and only the bytes in the FIFO at each power cut may be missing.
TEST_F(Handheld16550, SuspendAndResumeDuringATransfer) {
    struct Case {
        const char* what;
        bool com4Port;
        std::uint16_t divisor;  // 115200 baud
    } cases[] = {{"COM4, I/O space", true, 1}, {"COM5, mapped", false, 1}};
    constexpr int kCycles = 5;
    constexpr std::size_t kInFlight = 16 + 2;  // FIFO, holding and shift register
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::UartModel& model = c.com4Port ? *com4 : *com5;
        PeerOn(model, 115200);
        const DWORD_PTR d = Init(c.com4Port ? u"Drivers\\Active\\04" : u"Drivers\\Active\\05");
        ASSERT_NE(d, 0u);
        const DWORD_PTR h = Open(d);
        ASSERT_NE(h, 0u);
        const DWORD_PTR watcher = COM_Open(d, 0, 0);  // no data access: waits for EV_POWER
        ASSERT_NE(watcher, 0u);
        handles.push_back(watcher);
        ASSERT_TRUE(SetLine(h, 115200, false, false));
        const DWORD mask = EV_POWER;
        ASSERT_TRUE(Ioctl(watcher, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask)));
        const sim::UartState before = model.State();

        // Register writes by other threads are watched; while the resume has the divisor latch
        // open, it is held open a while, so that an interrupt path not kept out would write THR
        // (and so the latch) right then.
        const std::thread::id powerThread = std::this_thread::get_id();
        std::atomic<bool> resuming{false};
        std::atomic<int> otherWrites{0}, latchWrites{0};
        model.SetTraceCallback([&](const sim::UartTraceRecord& r) {
            if (r.kind != sim::UartTraceRecord::Kind::Write) return;
            const std::string reg = r.reg;
            if (std::this_thread::get_id() != powerThread) {
                ++otherWrites;
                if (reg == "DLL" || reg == "DLM") ++latchWrites;
                return;
            }
            if (resuming.load() && reg == "LCR" && (r.value & 0x80) != 0) {
                const int seen = otherWrites.load();
                WaitUntil([&] { return otherWrites.load() > seen; }, milliseconds(100));
            }
        });

        std::vector<BYTE> data(24 * 1024);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i % 251);
        SetTimeouts(h, 0, 0, 0, 0, 20000);
        const auto start = SimClock::now();
        auto writer = testsupport::Async("writer", [&] { return COM_Write(h, data.data(), static_cast<DWORD>(data.size())); });

        int powerEvents = 0;
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            const std::size_t target = (cycle + 1) * data.size() / (kCycles + 2);
            if (!WaitUntil([&] { return peer->ReceivedBytes().size() >= target; })) {
                ADD_FAILURE() << "the transfer stopped before cycle " << cycle;
                const DWORD abort = PURGE_TXABORT;
                Ioctl(h, IOCTL_SERIAL_PURGE, &abort, sizeof(abort));
                break;
            }
            std::atomic<bool> done{false};
            DWORD events = 0;
            sim::Thread waiter("power waiter", [&] {
                Ioctl(watcher, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof(events));
                done = true;
            });
            COM_PowerDown(d);
            EXPECT_FALSE(model.State().powered);
            resuming = true;
            COM_PowerUp(d);
            resuming = false;
            const bool reported = WaitUntil([&] { return done.load(); });
            if (!reported) Ioctl(watcher, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof(mask));  // releases it
            waiter.join();
            if (reported && (events & EV_POWER) != 0) ++powerEvents;
            const sim::UartState after = model.State();
            EXPECT_TRUE(after.powered);
            EXPECT_EQ(after.divisor, c.divisor) << "cycle " << cycle;
            EXPECT_EQ(after.lcr, before.lcr) << "cycle " << cycle;
            EXPECT_EQ(after.mcr, before.mcr) << "cycle " << cycle;
        }
        const DWORD written = writer.get();
        model.SetTraceCallback({});
        EXPECT_EQ(latchWrites.load(), 0) << "data reached the divisor latch";
        EXPECT_EQ(written, data.size()) << "the write was left stalled";
        // The line time of the data and each resume's 100 ms with the latch held open, no stall.
        EXPECT_LT(MsBetween(start, writer.finished_at()), data.size() * kCharacterMs115200 + kCycles * 100 + 10);
        EXPECT_EQ(powerEvents, kCycles);
        ASSERT_TRUE(WaitUntil([&] { return model.State().txFifo.empty() && !model.State().transmitting; }));
        const auto got = peer->ReceivedBytes();
        const long missing = MissingWithGaps(data, got, kInFlight);
        EXPECT_GE(missing, 0) << "bytes altered or reordered, or more lost than a FIFO's worth";
        EXPECT_LE(missing, static_cast<long>(kCycles * kInFlight));
        EXPECT_EQ(model.State().divisor, c.divisor);
        Close(h);
        peerCable.reset();
        peer.reset();
    }
}

// A write held by CTS when the system suspends: CTS rises while the port is powered down, with no
// change bit left for after the resume. The resume finds the hold over and the write goes on.
TEST_F(Handheld16550, WriteHeldByCtsGoesOnWhenCtsRoseDuringSuspend) {
    struct Case {
        const char* what;
        bool com4Port;
    } cases[] = {{"COM4, I/O space", true}, {"COM5, mapped", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::UartModel& model = c.com4Port ? *com4 : *com5;
        PeerOn(model, 115200);
        peer->SetModemLine(sim::ModemSignal::Cts, false);
        const DWORD_PTR d = Init(c.com4Port ? u"Drivers\\Active\\04" : u"Drivers\\Active\\05");
        ASSERT_NE(d, 0u);
        const DWORD_PTR h = Open(d);
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(SetLine(h, 115200, false, true));
        SetTimeouts(h, 0, 0, 0, 0, 5000);
        const auto data = Letters(200);
        auto writer = testsupport::Async("writer", [&] { return COM_Write(h, data.data(), static_cast<DWORD>(data.size())); });
        ASSERT_TRUE(WaitUntil([&] { return Status(h).ComStat.fCtsHold != 0 && Status(h).ComStat.cbOutQue != 0; }));
        COM_PowerDown(d);
        peer->SetModemLine(sim::ModemSignal::Cts, true);
        COM_PowerUp(d);
        const auto resumed = SimClock::now();
        EXPECT_EQ(writer.get(), data.size()) << "the held write was stranded by the suspend";
        // It goes on with the resume: the line time of what was held, not the 5 s write time-out.
        EXPECT_LT(MsBetween(resumed, writer.finished_at()), (data.size() + 1) * kCharacterMs115200);
        Close(h);
        peerCable.reset();
        peer.reset();
    }
}
