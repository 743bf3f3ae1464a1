// The assembled handheld: every device at its address on the bus, the board wiring (clock gating,
// RS-232 transceiver, GPS power and timing pulse) and the far-end cables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "driver/platform/interrupts.h"
#include "driver/platform/ioctl.h"
#include "driver/platform/kernel.h"
#include "host/interrupt_controller.h"
#include "sim/bus.h"
#include "sim/clock_wait.h"
#include "sim/handheld.h"
#include "sim/sim_thread.h"

namespace {

using namespace std::chrono_literals;
using sim::Bus;
using sim::Handheld;
using sim::Space;
namespace reg = sim::uart_reg;
namespace board = sim::board;

// Polls in simulated time.
template <typename Pred>
bool WaitUntil(Pred pred, sim::SimClock::duration timeout = 10s) {
    return sim::PollUntil(pred, timeout);
}

// Bus helpers: the driver reaches every device only through the bus.
std::uint32_t Rd(std::uint64_t address) { return Bus::Instance().Read(Space::Memory, address, 4); }
// Accesses are 4 bytes wide and go to memory space; COM4, which sits in I/O space, is reached
// through Bus directly with a width of 1.
void Wr(std::uint64_t address, std::uint32_t value) { Bus::Instance().Write(Space::Memory, address, 4, value); }

// Programs a board UART as the driver's open does: divisor, 8N1, FIFOs, unit on.
void ProgramBoardUart(std::uint64_t base, unsigned baud) {
    // Gives 8 for 115200 and 24 for 38400. The division truncates, so a rate that does not divide
    // 921600 evenly would come out slightly fast.
    const unsigned divisor = 921600 / baud;
    // With bit 7 of the line control register set, offsets 0x00 and 0x04 address the divisor. The
    // 0x03 further down closes the latch, so the last write to 0x04 turns the unit on; moved ahead
    // of it, 0x40 would end up in the divisor.
    Wr(base + 0x0C, 0x80);
    Wr(base + 0x00, divisor & 0xFF);
    Wr(base + 0x04, divisor >> 8);
    Wr(base + 0x0C, 0x03);
    Wr(base + 0x08, 0x07);
    Wr(base + 0x04, 0x40);
}

// Changes one clock bit and keeps the others by reading the word first. Both branches also set the
// bits of 0x80000021. Starting from 0, bit 22 on gives 0x80400021, and off again 0x80000021; in
// the off case the mask is applied last, so the clear wins.
void SetClockBit(unsigned bit, bool on) {
    const std::uint32_t word = Rd(board::kClockUnitBase + 0x0C);
    Wr(board::kClockUnitBase + 0x0C, on ? (word | (1u << bit) | 0x80000021u) : ((word | 0x80000021u) & ~(1u << bit)));
}

class HandheldTest : public ::testing::Test {
protected:
    void SetUp() override { hh = std::make_unique<Handheld>(); }
    void TearDown() override { hh.reset(); }
    std::unique_ptr<Handheld> hh;
};

TEST_F(HandheldTest, EveryDeviceSitsAtItsAddress) {
    // Addresses are written out instead of taken from the board constants, so a wrong constant
    // would show up here as well.
    const struct {
        const char* what;
        Space space;
        std::uint64_t base, length;
        const sim::BusDevice* device;
    } table[] = {
        {"COM1", Space::Memory, 0x40100000, 0x30, &hh->Uart(1)},
        {"COM2", Space::Memory, 0x40700000, 0x30, &hh->Uart(2)},
        {"COM3", Space::Memory, 0x40200000, 0x30, &hh->Uart(3)},
        {"COM4", Space::Io, 0x3F8, 8, &hh->Uart(4)},
        {"COM5", Space::Memory, 0x10000000, 0x20, &hh->Uart(5)},
        {"GPIO", Space::Memory, 0x40E00000, 0x4C0, &hh->Gpio()},
        {"clock unit", Space::Memory, 0x41340000, 0x18, &hh->Clocks()},
        {"pin configuration", Space::Memory, 0x40E10000, 0x700, &hh->PinConfig()},
        {"status block", Space::Memory, 0x80421000, 0xF0, &hh->Status()},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        // Starts at a value no first byte has, so a Find that leaves the offset untouched fails
        // the check for 0.
        std::uint64_t offset = 99;
        EXPECT_EQ(Bus::Instance().Find(row.space, row.base, &offset), row.device);
        EXPECT_EQ(offset, 0u);
        // A range includes its last byte and ends there: COM1 answers at 0x4010002F but not at
        // 0x40100030. Beyond the edges only a different result is asked for, since a neighbour may
        // own that address.
        EXPECT_EQ(Bus::Instance().Find(row.space, row.base + row.length - 1), row.device);
        EXPECT_NE(Bus::Instance().Find(row.space, row.base + row.length), row.device);
        EXPECT_NE(Bus::Instance().Find(row.space, row.base - 1), row.device);
    }
    // Resources the driver's registry names: IRQs and register spacing.
    const struct {
        int com;
        int irq;
        unsigned stride;
        unsigned fifo;
    } ports[] = {{1, 22, 4, 64}, {2, 20, 4, 64}, {3, 21, 4, 64}, {4, 4, 1, 16}, {5, 7, 4, 16}};
    for (const auto& p : ports) {
        EXPECT_EQ(hh->Uart(p.com).Irq(), p.irq) << p.com;
        EXPECT_EQ(hh->Uart(p.com).Stride(), p.stride) << p.com;
        EXPECT_EQ(hh->Uart(p.com).Capabilities().fifoSize, p.fifo) << p.com;
    }
    // Ports are numbered from 1 to 5 as the COM names are, so both 0 and 6 must throw.
    EXPECT_THROW(hh->Uart(0), std::out_of_range);
    EXPECT_THROW(hh->Uart(6), std::out_of_range);
}

TEST_F(HandheldTest, BlocksAnswerOverTheBus) {
    // Two writes to one offset, so that the record has to keep each value in order and not just
    // the last.
    Wr(board::kPinConfigBase + 0x620, 0xA641);
    Wr(board::kPinConfigBase + 0x620, 0xA640);
    EXPECT_THAT(hh->PinConfig().WritesTo(0x620), ::testing::ElementsAre(0xA641u, 0xA640u));
    // Read first, so that only bit 2 changes in the status word.
    Wr(board::kStatusBlockBase + 0x60, Rd(board::kStatusBlockBase + 0x60) | 0x4);
    EXPECT_TRUE(hh->Status().GpsPresent());
    // The bank at these offsets starts at GPIO 96, so bit 30 is GPIO 126: 0x40C makes it an
    // output, 0x118 drives it high, 0x124 low, and 0x100 reads its level back.
    Wr(board::kGpioBase + 0x40C, 0x40000000);
    Wr(board::kGpioBase + 0x118, 0x40000000);
    EXPECT_TRUE(hh->RingIndicatorLink());
    EXPECT_EQ(Rd(board::kGpioBase + 0x100) & 0x40000000u, 0x40000000u);
    Wr(board::kGpioBase + 0x124, 0x40000000);
    EXPECT_THAT(hh->RingIndicatorLinkHistory(), ::testing::ElementsAre(true, false));
    // The 16550 in I/O space: its scratch register at 0x3FF.
    Bus::Instance().Write(Space::Io, 0x3FF, 1, 0x5A);
    EXPECT_EQ(Bus::Instance().Read(Space::Io, 0x3FF, 1), 0x5Au);
    // COM5's scratch register, 4 bytes apart.
    Wr(board::kCom5MemBase + 7 * 4, 0xA5);
    EXPECT_EQ(Rd(board::kCom5MemBase + 7 * 4) & 0xFF, 0xA5u);
}

TEST_F(HandheldTest, ClockBitsGateTheirBoardUarts) {
    const struct {
        int com;
        unsigned bit;
    } table[] = {{1, 22}, {2, 23}, {3, 21}};
    for (const auto& row : table) EXPECT_FALSE(hh->Uart(row.com).ClockEnabled()) << "clocks start off";
    for (const auto& row : table) {
        SCOPED_TRACE(row.com);
        SetClockBit(row.bit, true);
        // Checks the other two ports as well, so a bit that also switched a neighbour would be
        // noticed. This relies on each row turning its clock off again before the next one starts.
        for (const auto& other : table) {
            EXPECT_EQ(hh->Uart(other.com).ClockEnabled(), other.com == row.com) << other.com;
        }
        SetClockBit(row.bit, false);
        EXPECT_FALSE(hh->Uart(row.com).ClockEnabled());
    }
}

TEST_F(HandheldTest, BoardUartSendsOnlyWithItsClockOn) {
    sim::ScriptedPeer& peer = hh->ConnectScriptedPeer(3, sim::Settings(115200));
    ProgramBoardUart(board::kCom3Base, 115200);
    Wr(board::kCom3Base, 'Q');
    // Clock off: the character waits in the transmitter.
    const sim::UartState held = hh->Uart(3).State();
    // The character may still be in the FIFO or already have moved on to the transmitter; the sum
    // accepts either place but demands that it is held exactly once.
    EXPECT_EQ(held.txFifo.size() + (held.transmitting ? 1u : 0u), 1u);
    EXPECT_TRUE(peer.ReceivedBytes().empty());
    // Nothing is written again after this, so the 'Q' that arrives is the one held since before
    // the clock ran.
    SetClockBit(board::kCom3ClockBit, true);
    ASSERT_TRUE(peer.WaitForReceived(1, 2s));
    EXPECT_THAT(peer.ReceivedBytes(), ::testing::ElementsAre('Q'));
}

// Brings COM1 up with clock, divisor and a peer at the far end, but with the RS-232 drivers off,
// so each test decides itself when they come on.
class TransceiverTest : public HandheldTest {
protected:
    void SetUp() override {
        HandheldTest::SetUp();
        peer = &hh->ConnectScriptedPeer(1, sim::Settings(115200));
        SetClockBit(board::kCom1ClockBit, true);
        ProgramBoardUart(board::kCom1Base, 115200);
        Wr(board::kGpioBase + 0x408, 0x00100000);  // GPIO 84 an output, low
    }
    // This bank starts at GPIO 64, so GPIO 84 is bit 20, 0x00100000. Offset 0x020 drives the pin
    // high, which enables the drivers, and 0x02C drives it low.
    void Transceiver(bool on) { Wr(board::kGpioBase + (on ? 0x020 : 0x02C), 0x00100000); }
    sim::ScriptedPeer* peer = nullptr;
};

TEST_F(TransceiverTest, DriversOffKeepTxRtsAndDtrOffTheCable) {
    EXPECT_FALSE(hh->TransceiverEnabled());
    EXPECT_FALSE(hh->Uart(1).LineDriverEnabled());
    Wr(board::kCom1Base + 0x10, 0x03);  // DTR and RTS on
    Wr(board::kCom1Base, 'X');
    // The 'X' has to be completely out before the drivers come on; otherwise part of it could
    // still reach the cable and spoil the check that only 'Y' arrives.
    ASSERT_TRUE(hh->Uart(1).WaitTransmitterIdle(2s));
    EXPECT_FALSE(peer->ModemInput(sim::ModemSignal::Dtr));
    EXPECT_FALSE(peer->ModemInput(sim::ModemSignal::Rts));
    Transceiver(true);
    EXPECT_TRUE(hh->Uart(1).LineDriverEnabled());
    // The modem control register has not been written since, so enabling the drivers alone must
    // bring out the levels it already holds.
    ASSERT_TRUE(peer->WaitForModemInput(sim::ModemSignal::Dtr, true, 2s));
    ASSERT_TRUE(peer->WaitForModemInput(sim::ModemSignal::Rts, true, 2s));
    Wr(board::kCom1Base, 'Y');
    // Waits for 'Y' as the last byte rather than for a count, so a stray 'X' ahead of it would
    // still be caught by the exact comparison below.
    ASSERT_TRUE(WaitUntil([&] {
        const auto bytes = peer->ReceivedBytes();
        return !bytes.empty() && bytes.back() == 'Y';
    }));
    // What was written while the drivers were off never reached the cable.
    EXPECT_THAT(peer->ReceivedBytes(), ::testing::ElementsAre('Y'));
    // DTR and RTS are still set in the UART; only the drivers take them off the cable.
    Transceiver(false);
    ASSERT_TRUE(peer->WaitForModemInput(sim::ModemSignal::Dtr, false, 2s));
    EXPECT_FALSE(peer->ModemInput(sim::ModemSignal::Rts));
}

TEST_F(TransceiverTest, ReceiversPassWhileDriversAreOff) {
    ASSERT_FALSE(hh->TransceiverEnabled());
    const struct {
        sim::ModemSignal signal;
        std::uint32_t msrBit;
    } inputs[] = {{sim::ModemSignal::Dsr, 0x20}, {sim::ModemSignal::Dcd, 0x80},
                  {sim::ModemSignal::Cts, 0x10}, {sim::ModemSignal::Ri, 0x40}};
    // Offset 0x18 is the modem status register, whose upper four bits give the present input
    // levels. Each line is dropped again before the next is raised.
    for (const auto& in : inputs) {
        SCOPED_TRACE(sim::ToString(in.signal));
        peer->SetModemLine(in.signal, true);
        EXPECT_TRUE(WaitUntil([&] { return (Rd(board::kCom1Base + 0x18) & in.msrBit) != 0; }));
        peer->SetModemLine(in.signal, false);
        EXPECT_TRUE(WaitUntil([&] { return (Rd(board::kCom1Base + 0x18) & in.msrBit) == 0; }));
    }
    peer->Send("rx");
    ASSERT_TRUE(hh->Uart(1).WaitRxFifoCount(2, 2s));
    // Each read of the base address takes one character out of the FIFO, so the two reads also
    // check the order.
    EXPECT_EQ(Rd(board::kCom1Base) & 0xFF, static_cast<std::uint32_t>('r'));
    EXPECT_EQ(Rd(board::kCom1Base) & 0xFF, static_cast<std::uint32_t>('x'));
}

// The driver's power switch of the receiver: GPIO 106 an output, low = on.
void GpsPower(bool on) {
    // GPIO 106 is bit 10 of the bank that starts at 96, hence 0x400. Because the switch is active
    // low, the clear register at 0x124 turns the receiver on and the set register at 0x118 turns
    // it off.
    Wr(board::kGpioBase + 0x40C, 0x00000400);
    Wr(board::kGpioBase + (on ? 0x124 : 0x118), 0x00000400);
}

TEST_F(HandheldTest, GpsReceiverOnComTwoFollowsGpio106) {
    EXPECT_EQ(hh->FarEndOf(2), Handheld::FarEnd::Gps);
    EXPECT_FALSE(hh->Gps().Powered()) << "the board keeps the receiver off until driven";
    SetClockBit(board::kCom2ClockBit, true);
    ProgramBoardUart(board::kCom2Base, 38400);
    // Power comes last: the text starts within milliseconds, and the UART must already be running
    // to catch its first characters.
    GpsPower(true);
    EXPECT_TRUE(hh->Gps().Powered());
    // Offset 0x24 holds the number of characters waiting. Once it reaches six, the reads below
    // need no check of their own.
    ASSERT_TRUE(WaitUntil([&] { return Rd(board::kCom2Base + 0x24) >= 6; }));
    std::string text;
    for (int i = 0; i < 6; ++i) text.push_back(static_cast<char>(Rd(board::kCom2Base) & 0xFF));
    EXPECT_EQ(text, "$GPTXT");
    GpsPower(false);
    EXPECT_FALSE(hh->Gps().Powered());
    // Writing the level for off does not count; only the one change to on does.
    EXPECT_EQ(hh->Gps().PowerOns(), 1u);
}

// The receiver detection of the GPS port, as the driver runs it: program the UART at 38400, power
// the receiver, sleep 100 ms, look for "$GPTXT"; on a difference power off, sleep, retry at 9600.
// The sleeps are the probe's own, in simulated time; the receiver has answered by then.
struct ProbeCase {
    double gpsBaud;
    unsigned expected;  // rate at which the probe finds the receiver
};

class GpsProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(GpsProbe, FindsTheReceiverAtItsRateOnly) {
    const ProbeCase& c = GetParam();
    sim::HandheldOptions options;
    options.gpsBaud = c.gpsBaud;
    Handheld hh(options);
    SetClockBit(board::kCom2ClockBit, true);
    const std::uint64_t u = board::kCom2Base;
    auto probe = [&](std::uint32_t divisor) {
        Wr(u + 0x04, 0);
        Wr(u + 0x0C, 0x80);
        Wr(u + 0x00, divisor);
        Wr(u + 0x04, 0);
        Wr(u + 0x0C, 0x03);
        Wr(u + 0x10, 0);
        Wr(u + 0x08, 0x07);
        Wr(u + 0x04, 0x40);
        GpsPower(true);
        sim::SleepFor(100ms);
        std::string text;
        if (Rd(u + 0x24) >= 6) {
            for (int i = 0; i < 6; ++i) text.push_back(static_cast<char>(Rd(u) & 0xFF));
        }
        return text;
    };
    unsigned found = 0;
    const std::string first = probe(0x18);
    ASSERT_EQ(first.size(), 6u) << "fewer than six characters within 100 ms at 38400";
    if (first == "$GPTXT") {
        found = 38400;
    } else {
        GpsPower(false);
        sim::SleepFor(100ms);
        if (probe(0x60) == "$GPTXT") found = 9600;
    }
    GpsPower(false);
    EXPECT_EQ(found, c.expected);
    EXPECT_EQ(hh.Gps().PowerOns(), c.expected == 38400 ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Rates, GpsProbe, ::testing::Values(ProbeCase{38400, 38400}, ProbeCase{9600, 9600}),
                         [](const auto& info) {
                             return "Gps" + std::to_string(static_cast<int>(info.param.gpsBaud));
                         });

TEST(GpsProbeSilent, SilentOrAbsentReceiverLeavesTheFifoEmpty) {
    for (auto presence : {sim::GpsReceiver::Presence::Silent, sim::GpsReceiver::Presence::Absent}) {
        sim::HandheldOptions options;
        options.gpsPresence = presence;
        Handheld hh(options);
        SetClockBit(board::kCom2ClockBit, true);
        ProgramBoardUart(board::kCom2Base, 38400);
        GpsPower(true);
        // A present receiver would have started talking within this time (the probe's wait).
        sim::SleepFor(100ms);
        EXPECT_EQ(Rd(board::kCom2Base + 0x24), 0u);
        EXPECT_TRUE(hh.Gps().Powered());
        EXPECT_EQ(hh.Gps().SentencesSent(), 0u);
    }
}

TEST_F(HandheldTest, TimingPulseReachesIrq156OnlyAfterThePlatformRequest) {
    std::mutex m;
    unsigned edges156 = 0;
    // The controller is shared by the whole process and the tracer refers to locals of this test,
    // so it has to be removed before the test returns. The count is locked because pulses arrive
    // while the test thread reads it.
    host::InterruptController::Instance().SetTracer([&](const host::InterruptTrace& t) {
        if (t.kind == host::InterruptTraceKind::Edge && t.irq == board::kGpsPulseIrq) {
            std::lock_guard<std::mutex> lock(m);
            ++edges156;
        }
    });
    std::atomic<unsigned> rises{0};
    hh->Gpio().Subscribe(board::kGpioGpsTimingPulse, [&](unsigned, bool level) { rises += level ? 1 : 0; });
    Wr(board::kGpioBase + 0x42C, 0x00000200);  // GPIO 105 an input
    GpsPower(true);
    // Two rises at the pin show that the pulse gets as far as the GPIO block, so the zero edges
    // below are due to the missing route.
    ASSERT_TRUE(WaitUntil([&] { return rises.load() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(edges156, 0u) << "no route yet";
    }
    EXPECT_EQ(hh->RoutedPulses(), 0u);

    // The request carries the GPIO number and then the mode; both come back unchanged in the route
    // entry checked below.
    DWORD words[2] = {105, 16};
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_GPIO_IRQ_ROUTE, words, sizeof words, nullptr, 0, nullptr));
    ASSERT_THAT(hh->GpioIrqRoutes(), ::testing::SizeIs(1));
    EXPECT_EQ(hh->GpioIrqRoutes()[0].gpio, 105u);
    EXPECT_EQ(hh->GpioIrqRoutes()[0].mode, 16u);
    EXPECT_TRUE(hh->GpioIrqRouted(105));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return edges156 >= 3;
    }));
    GpsPower(false);
    // Taken after power-off, when the receiver starts no new pulse, so the edge count can settle
    // on it.
    const auto routed = hh->RoutedPulses();
    EXPECT_GE(routed, 3u);
    // Each routed rising edge is one edge on IRQ 156, and the pulse count of the receiver covers both.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return edges156 == routed;
    }));
    // At least two pulses came before the route existed and were not routed, so the receiver's
    // total is ahead by two or more.
    EXPECT_LE(routed + 2, hh->Gps().Pulses());
    host::InterruptController::Instance().SetTracer({});
}

TEST_F(HandheldTest, RouteDeliversOneEdgePerRisingEdgeWhateverTheRequestCount) {
    std::mutex m;
    std::map<unsigned, unsigned> edges;
    host::InterruptController::Instance().SetTracer([&](const host::InterruptTrace& t) {
        if (t.kind == host::InterruptTraceKind::Edge) {
            std::lock_guard<std::mutex> lock(m);
            ++edges[t.irq];
        }
    });
    // With the receiver absent, the DriveInput calls below are the only source of edges, which
    // makes exact counts possible.
    hh->Gps().SetPresence(sim::GpsReceiver::Presence::Absent);  // no pulses of its own
    EXPECT_TRUE(hh->RouteGpioIrq(105, 16));
    EXPECT_TRUE(hh->RouteGpioIrq(105, 16));  // a second GPS port makes its own request
    EXPECT_TRUE(hh->RouteGpioIrq(10, 16));
    // Refused, and no entry is added: the three routes counted next are the two for GPIO 105 and
    // the one for GPIO 10.
    EXPECT_FALSE(hh->RouteGpioIrq(128, 16));
    EXPECT_EQ(hh->GpioIrqRoutes().size(), 3u);
    // Three rises and three falls on a pin routed twice must give 3 edges, not 6: falls do not
    // count, and the repeated request does not double the rises.
    for (int i = 0; i < 3; ++i) {
        hh->Gpio().DriveInput(105, true);
        hh->Gpio().DriveInput(105, false);
    }
    hh->Gpio().DriveInput(10, true);
    host::InterruptController::Instance().SetTracer({});
    std::lock_guard<std::mutex> lock(m);
    // The interrupt number is the GPIO number plus 51: 105 gives 156, and 10 gives 61.
    EXPECT_EQ(edges[156], 3u);
    EXPECT_EQ(edges[61], 1u);
    EXPECT_EQ(hh->RoutedPulses(105), 3u);
    EXPECT_EQ(hh->RoutedPulses(10), 1u);
    EXPECT_FALSE(hh->GpioIrqRouted(11));
}

// Power switching on one thread while the receiver pulses into a routed interrupt and a UART
// receives its output: every lock path between GPIO, receiver, UART and interrupt lines is crossed.
TEST_F(HandheldTest, PowerTogglesRacingPulsesNeitherDeadlockNorLoseCount) {
    hh->Gps().SetSecondLength(1ms);
    SetClockBit(board::kCom2ClockBit, true);
    ProgramBoardUart(board::kCom2Base, 38400);
    ASSERT_TRUE(hh->RouteGpioIrq(105, 16));
    Wr(board::kGpioBase + 0x42C, 0x00000200);
    constexpr int kCycles = 100;
    sim::Thread toggler("toggler", [] {
        for (int i = 0; i < kCycles; ++i) {
            GpsPower(true);
            // Power-on times spread over the receiver's 1 ms second and its start-up.
            sim::SleepFor(std::chrono::microseconds(300 + 650 * (i % 7)));
            GpsPower(false);
            sim::SleepFor(std::chrono::microseconds(10 * (i % 3)));
        }
    });
    // Meanwhile drain the UART as a reader would.
    std::atomic<bool> done{false};
    sim::Thread reader("reader", [&] {
        while (!done) {
            while (Rd(board::kCom2Base + 0x24) > 0) Rd(board::kCom2Base);
            sim::SleepFor(50us);
        }
    });
    toggler.join();
    done = true;
    reader.join();
    EXPECT_EQ(hh->Gps().PowerOns(), static_cast<std::uint64_t>(kCycles));
    EXPECT_GT(hh->Gps().Pulses(), 0u) << "some power-ons outlast a receiver second";
    EXPECT_FALSE(hh->Gps().Powered());
    // A pulse counted just before the last power-off may still be on its way to the GPIO.
    EXPECT_TRUE(WaitUntil([&] { return hh->RoutedPulses() == hh->Gps().Pulses(); }))
        << hh->RoutedPulses() << " routed, " << hh->Gps().Pulses() << " given";
}

TEST_F(HandheldTest, FarEndsCanBeRewired) {
    hh->ConnectNullModem(4, 5);
    EXPECT_EQ(hh->FarEndOf(4), Handheld::FarEnd::NullModem);
    EXPECT_EQ(hh->FarEndOf(5), Handheld::FarEnd::NullModem);
    // 9600 8N1 on both 16550s, then a byte from COM4 to COM5.
    auto program = [](Space space, std::uint64_t base, unsigned stride) {
        // Register r lies at base + r * stride, so the same sequence serves COM4 with bytes side
        // by side and COM5 with registers 4 bytes apart.
        auto w = [&](unsigned r, std::uint32_t v) { Bus::Instance().Write(space, base + r * stride, 1, v); };
        w(3, 0x80);
        // These two parts divide 115200 and not 921600: 115200 / 12 = 9600.
        w(0, 12);
        w(1, 0);
        w(3, 0x03);
        w(2, 0x07);
        // Turns on DTR, RTS and OUT2 in the modem control register.
        w(4, 0x0B);
    };
    program(Space::Io, board::kCom4IoBase, 1);
    program(Space::Memory, board::kCom5MemBase, 4);
    Bus::Instance().Write(Space::Io, board::kCom4IoBase, 1, 'n');
    ASSERT_TRUE(hh->Uart(5).WaitRxFifoCount(1, 2s));
    EXPECT_EQ(Bus::Instance().Read(Space::Memory, board::kCom5MemBase, 1), static_cast<std::uint32_t>('n'));
    // Rewiring one end of the null modem leaves the other unconnected.
    hh->ConnectLoopback(5);
    EXPECT_EQ(hh->FarEndOf(5), Handheld::FarEnd::Loopback);
    EXPECT_EQ(hh->FarEndOf(4), Handheld::FarEnd::None);
    EXPECT_FALSE(hh->Uart(4).IsConnected());
    EXPECT_TRUE(hh->Uart(5).IsConnected());
    // The GPS receiver moves between lines; the peer accessor follows the wiring.
    hh->ConnectGps(3);
    EXPECT_EQ(hh->FarEndOf(2), Handheld::FarEnd::None);
    EXPECT_EQ(hh->FarEndOf(3), Handheld::FarEnd::Gps);
    sim::ScriptedPeer& peer = hh->ConnectScriptedPeer(3);
    EXPECT_EQ(hh->PeerOf(3), &peer);
    EXPECT_FALSE(hh->Gps().IsConnected());
    hh->Disconnect(3);
    EXPECT_EQ(hh->PeerOf(3), nullptr);
    EXPECT_EQ(hh->FarEndOf(3), Handheld::FarEnd::None);
    // A null modem needs two different ports.
    EXPECT_THROW(hh->ConnectNullModem(1, 1), std::invalid_argument);
}

// COM4's interrupt is an edge on the ISA bus, COM5's a level. A driver that finishes an interrupt
// with a cause still pending gets it again on COM5, and nothing more on COM4: there a bounded
// service loop that leaves a cause behind stalls the port, as on the handheld's ISA bus.
TEST_F(HandheldTest, IsaInterruptIsAnEdgeWhileTheInternalOneIsALevel) {
    struct Port {
        int com;
        Space space;
        std::uint64_t base;
        unsigned stride;
        DWORD sysIntr;
        bool edge;
    } ports[] = {{4, Space::Io, board::kCom4IoBase, 1, 16 + board::kCom4Irq, true},
                 {5, Space::Memory, board::kCom5MemBase, 4, 16 + board::kCom5Irq, false}};
    for (const Port& p : ports) {
        SCOPED_TRACE(p.com);
        auto r = [&](unsigned index) { return Bus::Instance().Read(p.space, p.base + index * p.stride, 1); };
        auto w = [&](unsigned index, std::uint32_t v) { Bus::Instance().Write(p.space, p.base + index * p.stride, 1, v); };
        w(reg::kLcr, 0x83);
        w(reg::kRbrThr, 1);
        w(reg::kIer, 0);
        w(reg::kLcr, 0x03);
        w(reg::kIirFcr, 0x01);   // FIFOs on, trigger 1
        w(reg::kMcr, 0x08);      // OUT2: the output reaches the line
        w(reg::kIer, 0x01);      // received data
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_TRUE(InterruptInitialize(p.sysIntr, event, nullptr, 0));
        sim::ScriptedPeer& peer = hh->ConnectScriptedPeer(p.com, sim::Settings(115200));
        peer.Send("A");
        ASSERT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
        // Done with the byte still in the FIFO: the cause stays pending.
        InterruptDone(p.sysIntr);
        EXPECT_EQ(WaitForSingleObject(event, 100), p.edge ? WAIT_TIMEOUT : WAIT_OBJECT_0);
        // Served (the line drops), a new byte raises a new edge on both.
        EXPECT_EQ(r(reg::kRbrThr), static_cast<std::uint32_t>('A'));
        InterruptDone(p.sysIntr);
        peer.Send("B");
        EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
        EXPECT_EQ(r(reg::kRbrThr), static_cast<std::uint32_t>('B'));
        InterruptDone(p.sysIntr);
        InterruptDisable(p.sysIntr);
        CloseHandle(event);
        hh->Disconnect(p.com);
    }
}

TEST(HandheldLifecycle, TeardownDetachesEverythingAndAllowsANewHandheld) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Handheld hh;
        // Leave threads busy: receiver powered and pulsing, a peer sending.
        GpsPower(true);
        sim::ScriptedPeer& peer = hh.ConnectScriptedPeer(1, sim::Settings(9600));
        peer.Send("busy line");
        ASSERT_TRUE(WaitUntil([&] { return hh.Gps().Pulses() >= 1; }));
        EXPECT_NE(Bus::Instance().Find(Space::Memory, board::kGpioBase), nullptr);
        hh.Teardown();
        hh.Teardown();  // twice is harmless
        EXPECT_TRUE(hh.TornDown());
        for (std::uint64_t address : {board::kGpioBase, board::kClockUnitBase, board::kPinConfigBase,
                                      board::kStatusBlockBase, board::kCom1Base, board::kCom2Base,
                                      board::kCom3Base, board::kCom5MemBase}) {
            EXPECT_EQ(Bus::Instance().Find(Space::Memory, address), nullptr) << std::hex << address;
        }
        EXPECT_EQ(Bus::Instance().Find(Space::Io, board::kCom4IoBase), nullptr);
        // The platform request still succeeds with no handheld to route it.
        DWORD words[2] = {105, 16};
        EXPECT_TRUE(KernelIoControl(IOCTL_HAL_GPIO_IRQ_ROUTE, words, sizeof words, nullptr, 0, nullptr));
    }
}

TEST(HandheldLifecycle, SecondHandheldAtTheSameAddressesIsRefused) {
    Handheld first;
    // The refusal comes from the constructor, so no second object exists afterwards and its
    // destructor never runs.
    EXPECT_THROW(Handheld second, std::runtime_error);
    // The first one is untouched by the refused second.
    EXPECT_EQ(Bus::Instance().Find(Space::Memory, board::kCom1Base), &first.Uart(1));
}

}  // namespace
