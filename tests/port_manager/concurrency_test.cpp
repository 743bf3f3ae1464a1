// Concurrency: comm events delivered while handles come and go, and a stress run of every entry
// point at once. Run under ThreadSanitizer too.
//
// The threads run on the simulation's clock: each one waits a little simulated time between its
// rounds (a thread that never waits would hold the clock), so at every step they all wake at once
// and race in real time. A deadlock or a thread that stops waiting is reported by the clock.
#include <atomic>
#include <random>

#include "tests/port_manager/pm_fixture.h"

namespace pmtest {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

class Concurrency : public PortManagerTest {
protected:
    void SetUp() override {
        PortManagerTest::SetUp();
        Init();
    }
};

// SignalCommEvents walks the open list on the interrupt thread, holding the port's locks, while
// other threads open, pre-close and close handles (and so call into the hardware layer under
// openListLock).
TEST_F(Concurrency, CommEventsWhileHandlesOpenAndClose) {
    DWORD_PTR data = Open();
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    sim::Thread interrupts("interrupts", [&] {
        DWORD modem = 0;
        while (!stop) {
            hw()->Receive(Bytes("ev"));
            modem ^= MS_CTS_ON;
            hw()->SetModemStatus(modem, EV_CTS | EV_RING);
            hw()->RaiseLineErrors(CE_FRAME);
            ++delivered;
            sim::SleepFor(microseconds(500));
        }
    });
    std::vector<sim::Thread> churners;
    std::atomic<long> cycles{0};
    for (int t = 0; t < 3; ++t) {
        churners.emplace_back("churner", [&, t] {
            while (!stop) {
                sim::SleepFor(microseconds(500 + 100 * t));
                DWORD_PTR h = COM_Open(device_, 0, 0);
                if (h == 0) continue;
                SetWaitMask(h, EV_RXCHAR | EV_CTS | EV_ERR);
                COM_PreClose(h);
                COM_Close(h);
                DWORD_PTR bus = COM_Open(device_, DEVACCESS_BUSNAMESPACE, 0);
                COM_Close(bus);
                ++cycles;
            }
        });
    }
    sim::Thread drain("drain", [&] {
        ASSERT_TRUE(SetTimeouts(data, MAXDWORD, 0, 0));
        std::vector<BYTE> sink(4096);
        while (!stop) {
            COM_Read(data, sink.data(), 4096);
            sim::SleepFor(microseconds(700));
        }
    });
    sim::SleepFor(milliseconds(1500));
    stop = true;
    interrupts.join();
    for (auto& t : churners) t.join();
    drain.join();
    EXPECT_GT(delivered.load(), 0);
    EXPECT_GT(cycles.load(), 0);
    EXPECT_EQ(port()->openCount, 1u);
    // Only the data handle is left.
    EXPECT_EQ(port()->openList.next, &ctx(data)->link);
    EXPECT_EQ(ctx(data)->link.next, &port()->openList);
}

// Reads, writes, comm-event waits, purges and pre-close/close on several threads for 2.5 s of
// simulated time, with the test port's interrupt thread delivering data and transmit indications.
TEST_F(Concurrency, StressEveryEntryPoint) {
    DWORD_PTR data = Open();
    const auto allocations = host::LiveAllocations();
    const auto kernelHandles = host::LiveHandles();
    ASSERT_TRUE(SetTimeouts(data, 20, 0, 30, 0, 40));
    DCB dcb = GetDcb(data);
    dcb.fInX = 1;
    dcb.fOutX = 1;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    ASSERT_TRUE(SetDcb(data, dcb));
    hw()->txAcceptLimit = 7;
    std::atomic<bool> stop{false};
    hw()->StartInterruptThread([&](TestPort& port) {
        static thread_local std::mt19937 rng(1);
        std::vector<BYTE> chunk(1 + rng() % 64);
        for (auto& b : chunk) b = static_cast<BYTE>(rng());
        port.Receive(chunk);
        port.TransmitReady();
        if (rng() % 8 == 0) port.SetModemStatus(rng() & (MS_CTS_ON | MS_DSR_ON), EV_CTS | EV_DSR);
        if (rng() % 16 == 0) port.RaiseLineErrors(CE_OVERRUN);
    }, microseconds(500));

    std::atomic<long> reads{0}, writes{0}, waits{0}, purges{0}, handles{0};
    std::vector<sim::Thread> threads;
    threads.emplace_back("reader", [&] {
        std::vector<BYTE> buffer(300);
        while (!stop) {
            DWORD n = COM_Read(data, buffer.data(), static_cast<DWORD>(buffer.size()));
            EXPECT_NE(n, MAXDWORD);
            ++reads;
        }
    });
    threads.emplace_back("writer", [&] {
        std::string text(100, 'w');
        while (!stop) {
            DWORD n = COM_Write(data, text.data(), static_cast<DWORD>(text.size()));
            EXPECT_LE(n, 100u);
            ++writes;
        }
    });
    threads.emplace_back("purger", [&] {
        std::mt19937 rng(2);
        const DWORD flags[] = {PURGE_RXCLEAR, PURGE_RXABORT, PURGE_TXABORT, PURGE_TXCLEAR,
                               PURGE_RXCLEAR | PURGE_RXABORT | PURGE_TXABORT};
        while (!stop) {
            Purge(data, flags[rng() % 5]);
            CommStatus(data);
            if (rng() % 4 == 0) IoctlIn(data, rng() % 2 ? IOCTL_SERIAL_SET_XON : IOCTL_SERIAL_SET_XOFF, 0);
            if (rng() % 8 == 0) {
                DCB d = dcb;
                d.fInX = rng() % 2;
                d.fOutX = rng() % 2;
                SetDcb(data, d);
            }
            ++purges;
            sim::SleepFor(microseconds(500));
        }
    });
    // Comm-event waiters on their own handles, released the way the device manager closes them:
    // pre-close, wait for the call to return, close.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back("event waiters", [&] {
            while (!stop) {
                DWORD_PTR h = COM_Open(device_, 0, 0);
                if (h == 0) {
                    sim::SleepFor(milliseconds(1));
                    continue;
                }
                ++handles;
                SetWaitMask(h, EV_RXCHAR | EV_TXEMPTY | EV_CTS | EV_ERR);
                sim::Thread waiter("event waiter", [h] {
                    int n = 0;
                    while (WaitOnMask(h).ok && ++n < 50) {
                    }
                });
                sim::SleepFor(milliseconds(3));
                COM_PreClose(h);
                waiter.join();
                ++waits;
                COM_Close(h);
            }
        });
    }
    sim::SleepFor(milliseconds(2500));
    stop = true;
    // Reads and writes end at their time-outs; the pre-close releases whatever still waits.
    COM_PreClose(data);
    for (auto& t : threads) t.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(writes.load(), 0);
    EXPECT_GT(waits.load(), 0);
    EXPECT_GT(purges.load(), 0);
    EXPECT_EQ(port()->openCount, 1u);
    // Every handle the waiters opened was released.
    EXPECT_EQ(host::LiveAllocations(), allocations);
    EXPECT_EQ(host::LiveHandles(), kernelHandles);
    EXPECT_TRUE(COM_Close(data));
}

}  // namespace
}  // namespace pmtest
