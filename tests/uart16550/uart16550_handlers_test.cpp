// The data, line and modem operations of the 16550 port at register level: a port built on a
// scripted UART, with its calls into the port manager recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "driver/platform/platform.h"
#include "driver/uart16550/uart_registers.h"
#include "host/fault_injection.h"
#include "sim/clock_wait.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"
#include "tests/support/sim_async.h"
#include "tests/uart16550/scripted_uart.h"
#include "tests/uart16550/recording_uart16550_port.h"

using namespace u16550test;

namespace {

// Used both for the bus window and for the register object. The two must agree, or the port's
// accesses would miss the scripted UART.
constexpr std::uint64_t kBase = 0x2E8;

// The members are declared in the order they depend on each other: the UART, its place on the bus,
// then the port that talks to it.
class PortAtRegisterLevel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(attached.ok());
        port.reset(new (std::nothrow) TestPort());
        ASSERT_NE(port, nullptr);
        port->registers = new (std::nothrow) UartRegisters(kBase, 1);
        ASSERT_NE(port->registers, nullptr);
        // Drops the accesses made while the port was being built, so each test's log starts with
        // its own first call.
        uart.TakeLog();
    }
    void TearDown() override {
        port.reset();  // before the device goes away
    }
    // Taking the log also empties it, so each call returns only the accesses since the one before.
    // A bare Log() in a test just discards them.
    std::vector<Access> Log() { return uart.TakeLog(); }

    ScriptedUart uart{1};
    Attached attached{sim::Space::Io, kBase, 8, &uart};
    PortPtr<TestPort> port;
};

}  // namespace

// ---- receive trigger and enable ----

TEST_F(PortAtRegisterLevel, WaterMarkerChoosesTheTriggerRow) {
    // The highest level not above the marker wins: 7 gives 4, 13 gives 8, and everything from 14
    // up gives 14. Below 4 both the bits and the level are 0. The bits are the two top bits of
    // FCR.
    struct Case {
        DWORD waterMarker;
        BYTE bits;
        BYTE level;
    } cases[] = {{0, 0x00, 0},  {3, 0x00, 0},  {4, 0x40, 4},   {7, 0x40, 4},         {8, 0x80, 8},
                 {13, 0x80, 8}, {14, 0xC0, 14}, {200, 0xC0, 14}, {0xFFFFFFFF, 0xC0, 14}};
    for (const Case& c : cases) {
        port->waterMarker = c.waterMarker;
        EXPECT_EQ(port->GetRxTriggerBits(), c.bits) << c.waterMarker;
        EXPECT_EQ(port->GetRxTriggerLevel(), c.level) << c.waterMarker;
    }
    // Both getters only calculate; the trigger reaches the UART when the receiver is enabled.
    EXPECT_TRUE(Log().empty());
}

TEST_F(PortAtRegisterLevel, EnableReceiverOnAFreshPortWritesTheTrigger) {
    struct Case {
        DWORD waterMarker;
        BYTE fcr;
    } cases[] = {{8, 0x83}, {14, 0xC3}, {0, 0x03}, {5, 0x43}};
    for (const Case& c : cases) {
        // Clears what the previous pass left in the shadow, so each pass sees a port whose FIFO
        // was never set up.
        port->registers->fcrShadow = 0;
        port->waterMarker = c.waterMarker;
        // The modem-status bit is already on and has to survive. For a marker of 8 the FCR value
        // is 0x80 | 0x01 | 0x02 = 0x83, and IER goes from 0x08 to 0x09.
        uart.Set(IER, 0x08);
        EXPECT_TRUE(port->EnableReceiver(TRUE));
        const std::vector<Access> expected = {
            W(FCR, c.fcr),  // trigger | FIFO on | receive reset
            R(IER, 0x08),   // read-modify-write of IER
            W(IER, 0x09),   // received-data interrupt on
            R(LSR, 0x60),   // stale line status read and dropped
        };
        EXPECT_EQ(Log(), expected) << "WaterMarker " << c.waterMarker;
    }
    // Switching off touches IER alone, so the FIFO setup and the trigger stay as they are.
    EXPECT_TRUE(port->EnableReceiver(FALSE));
    const std::vector<Access> off = {
        R(IER, 0x09),  // read
        W(IER, 0x08),  // received-data interrupt off
    };
    EXPECT_EQ(Log(), off);
}

TEST_F(PortAtRegisterLevel, FifoWritesAreBuiltFromTheShadow) {
    port->EnableReceiver(TRUE);  // shadow 0x83
    // Adds the transmit reset bit to the shadow: 0x83 | 0x04 = 0x87. The receive trigger set just
    // before must not be lost by this.
    port->EnableTransmitter(TRUE);
    EXPECT_EQ(uart.LastFcr(), 0x87);
    EXPECT_TRUE(port->txFifoEnabled);
    port->ClearTxFifo();
    EXPECT_EQ(uart.LastFcr(), 0x87);
    port->ClearRxFifo();
    EXPECT_EQ(uart.LastFcr(), 0x87);  // the shadow's reset bits are repeated
    // FCR is write-only, and reading its address returns IIR. The shadow is therefore the only
    // record of what was written, and any new FCR write has to start from it.
    for (const Access& a : Log()) {
        EXPECT_FALSE(!a.write && a.reg == IIR) << "FCR is never read back";
    }
    // Disabling the transmitter makes no register access at all, which the emptied log shows.
    port->EnableTransmitter(FALSE);
    EXPECT_TRUE(Log().empty());
    EXPECT_TRUE(port->txFifoEnabled);  // never goes back
}

// ---- line settings ----

TEST_F(PortAtRegisterLevel, BaudRatesProgramTheDivisorLatch) {
    // 115200 / 9600 = 12, and 115200 / 2000 = 57.6 becomes 58. The value for 50 is 2307, not the
    // 2304 a division would give, so a formula cannot stand in for these entries. 9601 is refused
    // and not rounded to a neighbour.
    struct Case {
        DWORD baud;
        BOOL ok;
        unsigned divisor;
    } cases[] = {{9600, TRUE, 12}, {115200, TRUE, 1}, {50, TRUE, 2307}, {2000, TRUE, 58},
                 {230400, FALSE, 0}, {134, FALSE, 0}, {9601, FALSE, 0}};
    uart.Set(LCR, 0x03);
    for (const Case& c : cases) {
        EXPECT_EQ(port->SetBaudRate(c.baud, FALSE), c.ok) << c.baud;
        const std::vector<Access> log = Log();
        if (!c.ok) {
            EXPECT_TRUE(log.empty()) << "a refused rate touches no register: " << c.baud;
            continue;
        }
        // The divisor latches share their addresses with the data register and IER and are
        // reachable only while DLAB is set, so DLAB must go off again before normal use. The
        // divisor 2307 is 0x0903: 0x03 goes to DLL and 0x09 to DLM.
        const std::vector<Access> expected = {
            R(LCR, 0x03),                                          // LCR as found
            W(LCR, 0x83),                                          // DLAB on
            W(DLL, static_cast<std::uint8_t>(c.divisor & 0xFF)),   // DLL
            W(DLM, static_cast<std::uint8_t>(c.divisor >> 8)),     // DLM
            W(LCR, 0x03),                                          // DLAB off
        };
        EXPECT_EQ(log, expected) << c.baud;
        // The divisor is also remembered in the register object, so it can be looked up without
        // opening the latch.
        EXPECT_EQ(port->registers->divisor, c.divisor);
    }
}

TEST_F(PortAtRegisterLevel, ByteSizeParityAndStopBitEncodings) {
    // The starting LCR values carry extra bits to show that a setter changes only its own field.
    // Mark parity on 0x47 keeps the 0x40 and 0x07 and adds 0x28, giving 0x6F. 1.5 and 2 stop bits
    // share the bit 0x04; the UART uses 1.5 when the word has 5 bits.
    struct Case {
        const char* what;
        BOOL (Uart16550Port::*set)(DWORD);
        DWORD arg;
        BYTE lcrBefore;
        BOOL ok;
        BYTE lcrAfter;
    } cases[] = {
        {"5 bits", &Uart16550Port::SetByteSize, 5, 0x03, TRUE, 0x00},
        {"6 bits", &Uart16550Port::SetByteSize, 6, 0x03, TRUE, 0x01},
        {"7 bits", &Uart16550Port::SetByteSize, 7, 0x1C, TRUE, 0x1E},
        {"8 bits", &Uart16550Port::SetByteSize, 8, 0x40, TRUE, 0x43},
        {"4 bits", &Uart16550Port::SetByteSize, 4, 0x03, FALSE, 0x03},
        {"9 bits", &Uart16550Port::SetByteSize, 9, 0x03, FALSE, 0x03},
        {"no parity", &Uart16550Port::SetParity, NOPARITY, 0x3B, TRUE, 0x03},
        {"odd", &Uart16550Port::SetParity, ODDPARITY, 0x03, TRUE, 0x0B},
        {"even", &Uart16550Port::SetParity, EVENPARITY, 0x03, TRUE, 0x1B},
        {"mark", &Uart16550Port::SetParity, MARKPARITY, 0x47, TRUE, 0x6F},
        {"space", &Uart16550Port::SetParity, SPACEPARITY, 0x03, TRUE, 0x3B},
        {"parity 5", &Uart16550Port::SetParity, 5, 0x03, FALSE, 0x03},
        {"one stop", &Uart16550Port::SetStopBits, ONESTOPBIT, 0x1F, TRUE, 0x1B},
        {"1.5 stop", &Uart16550Port::SetStopBits, ONE5STOPBITS, 0x00, TRUE, 0x04},
        {"two stop", &Uart16550Port::SetStopBits, TWOSTOPBITS, 0x1B, TRUE, 0x1F},
        {"stop 3", &Uart16550Port::SetStopBits, 3, 0x03, FALSE, 0x03},
    };
    for (const Case& c : cases) {
        uart.Set(LCR, c.lcrBefore);
        Log();
        // The setters are called through member pointers, so one table covers three of them. Set
        // and Value work on the scripted UART directly and leave no trace in the log, which is why
        // the refusal check below still works.
        EXPECT_EQ((port.get()->*c.set)(c.arg), c.ok) << c.what;
        EXPECT_EQ(uart.Value(LCR), c.lcrAfter) << c.what;
        if (!c.ok) {
            EXPECT_TRUE(Log().empty()) << c.what << ": a refusal touches no register";
        }
    }
}

TEST_F(PortAtRegisterLevel, LcrThroughFormatBreakAndLineEnable) {
    // Each step adds its bits to the last: 0x03 | 0x18 = 0x1B for even parity, | 0x04 = 0x1F for
    // two stop bits, | 0x40 = 0x5F for break. Ending the break returns to 0x1F, so the format
    // survives it.
    uart.Set(LCR, 0x03);
    port->SetParity(EVENPARITY);
    EXPECT_EQ(uart.Value(LCR), 0x1B);
    port->SetStopBits(TWOSTOPBITS);
    EXPECT_EQ(uart.Value(LCR), 0x1F);
    port->SetBreak(TRUE);
    EXPECT_EQ(uart.Value(LCR), 0x5F);
    port->SetBreak(FALSE);
    EXPECT_EQ(uart.Value(LCR), 0x1F);
    port->SetByteSize(7);  // 7E2
    Log();
    // Enabling the line interrupt overwrites LCR, and the 7E2 just set is lost. Callers have to
    // apply the line format after this call, not before it.
    EXPECT_TRUE(port->EnableLineInterrupt(TRUE));
    const std::vector<Access> expected = {
        R(IER, 0x00),  // read
        W(IER, 0x04),  // line-status interrupt on
        W(LCR, 0x03),  // LCR as a whole: 8N1, no break, DLAB off
    };
    EXPECT_EQ(Log(), expected);
    // The disabling call changes only IER and leaves LCR alone.
    EXPECT_TRUE(port->EnableLineInterrupt(FALSE));
    EXPECT_EQ(uart.Value(IER), 0x00);
    EXPECT_EQ(uart.Value(LCR), 0x03);
}

// ---- modem lines ----

TEST_F(PortAtRegisterLevel, ModemInterruptDtrAndRts) {
    uart.Set(IER, 0x05);
    uart.Set(MCR, 0x03);
    // MCR is written as a whole, which turns 0x03 into 0x08. Whoever wants DTR or RTS on must
    // raise them again after enabling.
    EXPECT_TRUE(port->EnableModemInterrupt(TRUE));
    const std::vector<Access> on = {
        W(MCR, 0x08),  // OUT2 only: DTR and RTS drop
        R(IER, 0x05),  // read
        W(IER, 0x0D),  // modem-status interrupt on
        R(MSR, 0x00),  // stale deltas dropped
    };
    EXPECT_EQ(Log(), on);
    // The MSR read during enabling clears old change bits without reporting them, so an
    // application gets no event for something that happened earlier.
    EXPECT_TRUE(port->TakeReported().empty());

    // DTR is 0x01 and RTS is 0x02, and each setter leaves the other line and OUT2 alone: 0x08,
    // 0x09, 0x0B, 0x0A and back to 0x08.
    port->SetDtr(TRUE);
    EXPECT_EQ(uart.Value(MCR), 0x09);
    port->SetRts(TRUE);
    EXPECT_EQ(uart.Value(MCR), 0x0B);
    port->SetDtr(FALSE);
    EXPECT_EQ(uart.Value(MCR), 0x0A);
    port->SetRts(FALSE);
    EXPECT_EQ(uart.Value(MCR), 0x08);
    Log();

    EXPECT_TRUE(port->EnableModemInterrupt(FALSE));
    const std::vector<Access> off = {
        W(MCR, 0x00),  // OUT2, DTR, RTS off
        R(IER, 0x0D),  // read
        W(IER, 0x05),  // modem-status interrupt off
    };
    EXPECT_EQ(Log(), off);
}

TEST_F(PortAtRegisterLevel, ModemStatusTranslation) {
    // The high half of MSR holds line levels and the low half the changes since the last read.
    // 0x3B means CTS and DSR are on (0x30) and CTS, DSR and carrier have changed (0x0B). In 0x04
    // the ring line has just dropped, which gives an event but no level.
    struct Case {
        BYTE msr;
        DWORD status;
        DWORD events;
    } cases[] = {
        {0x3B, MS_CTS_ON | MS_DSR_ON, EV_CTS | EV_DSR | EV_RLSD},
        {0x30, MS_CTS_ON | MS_DSR_ON, 0},
        {0x04, 0, EV_RING},
        {0xF0, MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON, 0},
        {0x88, MS_RLSD_ON, EV_RLSD},
        {0x01, 0, EV_CTS},
        {0x0F, 0, EV_CTS | EV_DSR | EV_RING | EV_RLSD},
    };
    for (const Case& c : cases) {
        uart.Script(MSR, {c.msr});
        EXPECT_EQ(port->GetModemStatus(), c.status) << std::hex << unsigned(c.msr);
        const auto reported = port->TakeReported();
        // Without a change bit nothing may be reported, even with every line on, as for 0xF0. With
        // several changes there is one report that carries them all.
        if (c.events == 0) {
            EXPECT_TRUE(reported.empty()) << std::hex << unsigned(c.msr);
        } else {
            ASSERT_EQ(reported.size(), 1u) << std::hex << unsigned(c.msr);
            EXPECT_EQ(reported[0].events, c.events);
            EXPECT_EQ(reported[0].modemStatus, c.status);
        }
    }
    // 0x19 is CTS on, with changes on CTS and carrier. The interrupt handler has to produce the
    // same events as the status query, because whichever reads MSR first clears the changes.
    uart.Script(MSR, {0x19});
    EXPECT_EQ(port->ModemIntrHandler(), 0u);
    EXPECT_EQ(port->ReportedUnion(), EV_CTS | EV_RLSD);
}

// ---- line status ----

TEST_F(PortAtRegisterLevel, LineStatusTranslation) {
    // Overrun is 0x02, parity 0x04, framing 0x08 and break 0x10. A break is an event but no CE_
    // error: 0x11 raises EV_BREAK only, while 0x1E gives all three errors and both events.
    struct Case {
        BYTE lsr;
        DWORD errors;
        bool breakSeen;
    } cases[] = {
        {0x1E, CE_OVERRUN | CE_RXPARITY | CE_FRAME, true},
        {0x60, 0, false},
        {0x62, CE_OVERRUN, false},
        {0x65, CE_RXPARITY, false},
        {0x08, CE_FRAME, false},
        {0x11, 0, true},
    };
    for (const Case& c : cases) {
        uart.Script(LSR, {c.lsr});
        EXPECT_EQ(port->CheckLineStatus(), c.lsr);
        // Taking the errors clears them; otherwise the 0x1E of the first case would still be seen
        // in the second.
        EXPECT_EQ(port->TakeLineErrors(), c.errors) << std::hex << unsigned(c.lsr);
        DWORD expectedEvents = (c.errors ? EV_ERR : 0) | (c.breakSeen ? EV_BREAK : 0);
        EXPECT_EQ(port->ReportedUnion(), expectedEvents) << std::hex << unsigned(c.lsr);
    }
    uart.Script(LSR, {0x12});
    EXPECT_EQ(port->LineIntrHandler(), 0u);
    EXPECT_EQ(port->TakeLineErrors(), CE_OVERRUN);
    EXPECT_EQ(port->ReportedUnion(), EV_ERR | EV_BREAK);
}

// ---- transmit ----

TEST_F(PortAtRegisterLevel, TransmitFillSizes) {
    std::vector<BYTE> data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(0x30 + i);
    // With the FIFO in use an empty transmitter takes 16 bytes, without it just one. If THRE is
    // clear, nothing may be written, since it would overwrite a byte not yet sent.
    struct Case {
        const char* what;
        bool fifo;
        BYTE lsr;
        DWORD offered;
        DWORD taken;
    } cases[] = {
        {"fifo, empty transmitter, 40 offered", true, 0x60, 40, 16},
        {"fifo, 5 offered", true, 0x20, 5, 5},
        {"no fifo yet", false, 0x60, 40, 1},
        {"THRE clear", true, 0x00, 40, 0},
    };
    for (const Case& c : cases) {
        InterlockedExchange(&port->txFifoEnabled, c.fifo ? TRUE : FALSE);
        uart.Set(LSR, c.lsr);
        uart.Set(IER, 0x0D);
        // The scripted UART keeps everything sent since the test began, so each case looks only at
        // what was added.
        const size_t before = uart.Transmitted().size();
        DWORD count = c.offered;
        // The count goes in as the number offered and comes back as the number taken. The caller
        // must advance by the latter.
        port->TxIntrHandler(data.data(), &count);
        EXPECT_EQ(count, c.taken) << c.what;
        const auto sent = uart.Transmitted();
        ASSERT_EQ(sent.size() - before, c.taken) << c.what;
        for (DWORD i = 0; i < c.taken; ++i) EXPECT_EQ(sent[before + i], data[i]) << c.what;
        // IER starts at 0x0D and ends at 0x0F even when no byte fitted, so the next empty
        // transmitter calls for the rest.
        EXPECT_EQ(uart.Value(IER), 0x0F) << c.what << ": THR-empty interrupt stays on";
    }
}

TEST_F(PortAtRegisterLevel, NothingToSendSwitchesTheThrInterruptOff) {
    uart.Set(IER, 0x0F);
    DWORD count = 0;
    BYTE byte = 0;
    // A count of zero means nothing is waiting, unlike taking zero of 40 bytes above. Bit 0x02
    // goes off, 0x0F to 0x0D, and sending needs EnableTxInterrupt to start again.
    port->TxIntrHandler(&byte, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(uart.Value(IER), 0x0D);
    EXPECT_TRUE(uart.Transmitted().empty());
}

TEST_F(PortAtRegisterLevel, OutputFlowControlHoldsAndAModemChangeRestarts) {
    struct Case {
        const char* what;
        bool cts;
        BYTE lowMsr;      // line down
        BYTE riseMsr;     // delta + line up
        DWORD riseEvent;
    } cases[] = {
        {"CTS", true, 0x20, 0x31, EV_CTS},
        {"DSR", false, 0x10, 0x32, EV_DSR},
    };
    std::vector<BYTE> data(20, 0x55);
    for (const Case& c : cases) {
        // One kind of flow control at a time. In each case the other line is up, so only the one
        // selected can cause the hold.
        port->dcb.fOutxCtsFlow = c.cts ? 1 : 0;
        port->dcb.fOutxDsrFlow = c.cts ? 0 : 1;
        InterlockedExchange(&port->txFifoEnabled, TRUE);
        uart.Set(IER, 0x0F);
        uart.Set(MSR, c.lowMsr);
        const size_t before = uart.Transmitted().size();
        DWORD count = 20;
        port->TxIntrHandler(data.data(), &count);
        // The bytes are refused and not lost: a count of 0 tells the caller to offer them again.
        // With the THR-empty interrupt off, a modem change is what gets things moving.
        EXPECT_EQ(count, 0u) << c.what;
        EXPECT_EQ(uart.Transmitted().size(), before) << c.what;
        EXPECT_EQ(uart.Value(IER), 0x0D) << c.what << ": held, THR-empty interrupt off";

        // A modem change that leaves the line down keeps it held.
        uart.Script(MSR, {static_cast<BYTE>(c.lowMsr | 0x08)});
        port->ModemIntrHandler();
        EXPECT_EQ(uart.Value(IER), 0x0D) << c.what;

        // The line comes up: the modem-status interrupt restarts transmission.
        uart.Script(MSR, {c.riseMsr});
        // Throws away the reports from the earlier reads, so the check below sees only what this
        // interrupt reports.
        port->TakeReported();
        port->ModemIntrHandler();
        EXPECT_EQ(uart.Value(IER), 0x0F) << c.what << ": THR-empty interrupt on again";
        EXPECT_EQ(port->ReportedUnion() & c.riseEvent, c.riseEvent) << c.what;

        // And the next handler call sends.
        uart.Set(MSR, 0x30);
        // The handler reads MSR afresh, so the level must be up there too. 16 of the 20 bytes then
        // fit in the FIFO.
        count = 20;
        port->TxIntrHandler(data.data(), &count);
        EXPECT_EQ(count, 16u) << c.what;
    }
}

TEST_F(PortAtRegisterLevel, ModemChangeWithoutAHoldLeavesTheTransmitterAlone) {
    port->dcb.fOutxCtsFlow = 1;
    // The transmitter is idle here and not held, so CTS coming up must not switch its interrupt
    // on: there is nothing to send.
    uart.Set(IER, 0x0D);
    uart.Script(MSR, {0x11});
    port->ModemIntrHandler();
    EXPECT_EQ(uart.Value(IER), 0x0D);
}

// A character sent ahead of data: written at once on an empty transmitter, otherwise first at the
// next transmit step (before any data, whatever holds the data back); the caller waits until it
// has left THR and is told when it did not. The caller re-checks the transmitter every character
// time (12 bits rounded up to whole milliseconds: 1 ms at 115200, 2 ms at 9600) and gives up after
// a full FIFO's drain time, 100 ms + 80 character times.
TEST_F(PortAtRegisterLevel, TransmitCommCharWaitsForTheCharacterToLeave) {
    struct Case {
        const char* what;
        DWORD baud;               // 0: no divisor programmed
        std::vector<BYTE> lsr;    // scripted LSR reads before the fallback
        BYTE lsrFallback;
        BOOL result;
        std::vector<std::uint8_t> written;
        long long ms;             // simulated time the call takes
    } cases[] = {
        // Busy at the queueing and at the first two re-checks, empty at the third: two waits. First,
        // because a character that left on a re-check leaves the caller's wake-up set, and the next
        // call's first wait then ends at once.
        {"empties after a few checks, no pulse", 115200, {0x00, 0x00, 0x00}, 0x60, TRUE, {0x13}, 2},
        {"empty transmitter", 115200, {}, 0x60, TRUE, {0x13}, 0},
        {"written, never leaves", 9600, {0x60}, 0x00, FALSE, {0x13}, 100 + 80 * 2},
        {"never empties", 9600, {}, 0x00, FALSE, {}, 100 + 80 * 2},
        {"no divisor: the baud generator is stopped", 0, {}, 0x60, FALSE, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        port->registers->divisor = 0;
        if (c.baud != 0) {
            ASSERT_TRUE(port->SetBaudRate(c.baud, FALSE));
        }
        port->dcb.BaudRate = c.baud;
        uart.Set(IER, 0x0D);
        uart.Set(LSR, c.lsrFallback);
        uart.Script(LSR, c.lsr);
        const std::size_t before = uart.Transmitted().size();
        const auto start = sim::SimClock::now();
        EXPECT_EQ(port->TransmitCommChar(0x13), c.result);
        const double ms = std::chrono::duration<double, std::milli>(sim::SimClock::now() - start).count();
        // Only the waits take time; the give-up may come a re-check late where the tick count's
        // whole milliseconds cut the limit.
        EXPECT_GE(ms, static_cast<double>(c.ms));
        EXPECT_LT(ms, static_cast<double>(c.ms) + (c.ms > 100 ? 2.0 : 0.1));
        const auto all = uart.Transmitted();
        EXPECT_EQ(std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.written);
        if (!c.lsr.empty() && c.result) {
            EXPECT_EQ(uart.Value(IER) & 0x02, 0x02);  // asked for THR-empty meanwhile
        }
        // A character given up on is not sent later.
        uart.Set(LSR, 0x60);
        DWORD count = 0;
        port->TxIntrHandler(nullptr, &count);
        EXPECT_EQ(uart.Transmitted().size(), before + c.written.size());
    }
}

// A wait that fails fails again: the caller gives up at once, reports the character not sent and
// withdraws it, instead of spinning to the give-up time.
TEST_F(PortAtRegisterLevel, TransmitCommCharGivesUpWhenItsWaitFails) {
    ASSERT_TRUE(port->SetBaudRate(9600, FALSE));
    port->dcb.BaudRate = 9600;
    uart.Set(IER, 0x0D);
    uart.Set(LSR, 0x00);  // busy: the character is queued and waited for
    const std::size_t before = uart.Transmitted().size();
    host::FailNthCall(host::Fault::Wait, 1);
    const auto start = sim::SimClock::now();
    EXPECT_EQ(port->TransmitCommChar(0x13), FALSE);
    host::FailNthCall(host::Fault::Wait, 0);
    EXPECT_LT(sim::SimClock::now() - start, std::chrono::milliseconds(100));
    uart.Set(LSR, 0x60);
    DWORD count = 0;
    port->TxIntrHandler(nullptr, &count);
    EXPECT_EQ(uart.Transmitted().size(), before) << "a character given up on went out later";
}

TEST_F(PortAtRegisterLevel, CharacterSentAheadGoesBeforeTheWaitingData) {
    struct Case {
        const char* what;
        bool ctsHold;
        std::vector<std::uint8_t> written;
    } cases[] = {
        {"data flowing", false, {0x13, 'a', 'b', 'c', 'd', 'e'}},
        {"data held by CTS", true, {0x13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(port->EnableTransmitter(TRUE));  // FIFO in use
        ASSERT_TRUE(port->SetBaudRate(300, FALSE));
        port->dcb.BaudRate = 300;  // 40 ms character time: the caller re-checks seldom
        port->dcb.fOutxCtsFlow = c.ctsHold ? 1 : 0;
        uart.Set(MSR, 0x00);
        uart.Set(LSR, 0x00);  // the transmitter is busy
        const std::size_t before = uart.Transmitted().size();
        auto caller = testsupport::Async("caller", [&] { return port->TransmitCommChar(0x13); });
        ASSERT_TRUE(WaitUntil([&] { return (uart.Value(IER) & 0x02) != 0; }));  // queued, waits for THRE
        // The THR-empty interrupt: the transmit step with data pending.
        uart.Set(LSR, 0x60);
        const BYTE data[] = {'a', 'b', 'c', 'd', 'e'};
        DWORD count = sizeof(data);
        const auto interrupt = sim::SimClock::now();
        port->TxIntrHandler(data, &count);
        EXPECT_EQ(caller.get(), TRUE);
        // The transmit step wakes the caller at once, not its next re-check a character time on.
        EXPECT_LT(caller.finished_at() - interrupt, std::chrono::microseconds(100));
        const auto all = uart.Transmitted();
        EXPECT_EQ(std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.written);
        EXPECT_EQ(count, c.ctsHold ? 0u : 5u);
    }
}

// ---- receive ----

TEST_F(PortAtRegisterLevel, ReceiveStopsAtTheRoomGiven) {
    std::vector<BYTE> lsr(10, 0x61);
    std::vector<BYTE> rbr;
    for (BYTE i = 1; i <= 10; ++i) rbr.push_back(i);
    uart.Script(LSR, lsr);
    uart.Script(RBR, rbr);
    BYTE buffer[16] = {};
    // Ten bytes are ready but there is room for four. The other six must stay in the UART, because
    // a byte read from RBR is gone from there.
    DWORD count = 4;
    EXPECT_EQ(port->RxIntrHandler(buffer, &count), 0u);
    ASSERT_EQ(count, 4u);
    for (BYTE i = 0; i < 4; ++i) EXPECT_EQ(buffer[i], i + 1);
    const std::vector<Access> firstTwo = {
        R(LSR, 0x61),  // data ready, checked before each byte
        R(RBR, 0x01),  // the byte
    };
    const auto log = Log();
    // The drain does not look at LSR a fifth time. That read would clear error bits belonging to a
    // byte it has no room for.
    ASSERT_EQ(log.size(), 8u);  // four LSR/RBR pairs, nothing more
    EXPECT_EQ(std::vector<Access>(log.begin(), log.begin() + 2), firstTwo);

    count = 16;
    port->RxIntrHandler(buffer, &count);
    ASSERT_EQ(count, 6u);  // the six left, then data-ready clear ends the drain
    for (BYTE i = 0; i < 6; ++i) EXPECT_EQ(buffer[i], i + 5);
}

TEST_F(PortAtRegisterLevel, ReceiveFiltersByTheDcb) {
    // Three rules at once: bytes with errors are replaced by '?', null bytes are dropped, and 0xA5
    // raises an event. EvtChar is a char and may be negative, yet it has to match the received
    // byte.
    port->dcb.fErrorChar = 1;
    port->dcb.ErrorChar = 0x3F;
    port->dcb.fNull = 1;
    port->dcb.EvtChar = static_cast<char>(0xA5);
    //                 byte 'A'  null (dropped)  parity error  EvtChar
    uart.Script(LSR, {0x61, 0x61, 0x65, 0x61});
    uart.Script(RBR, {'A', 0x00, 'x', 0xA5});
    BYTE buffer[3] = {};
    DWORD count = 3;
    port->RxIntrHandler(buffer, &count);
    // Four bytes are read into three places: 'A' is stored, 0x00 is skipped, 'x' with LSR 0x65
    // becomes 0x3F, and 0xA5 is stored as it is.
    ASSERT_EQ(count, 3u);  // the null byte used no room
    EXPECT_EQ(buffer[0], 'A');
    EXPECT_EQ(buffer[1], 0x3F);  // replaced by the error character
    EXPECT_EQ(buffer[2], 0xA5);
    EXPECT_EQ(port->TakeLineErrors(), CE_RXPARITY);
    EXPECT_EQ(port->ReportedUnion(), EV_ERR | EV_RXFLAG);
}

TEST_F(PortAtRegisterLevel, ReceiveWithoutBufferOrCountTouchesNothing) {
    BYTE buffer[4];
    DWORD count = 4;
    // The pointers are checked before any register is read, so a call with a null one cannot
    // consume a byte or clear an error.
    EXPECT_EQ(port->RxIntrHandler(nullptr, &count), 0u);
    EXPECT_EQ(port->RxIntrHandler(buffer, nullptr), 0u);
    EXPECT_TRUE(Log().empty());
}

TEST_F(PortAtRegisterLevel, ClearRxFifoDuringADrainDiscardsIt) {
    uart.Set(LSR, 0x61);  // data keeps coming
    uart.Set(RBR, 0x42);
    std::atomic<int> rbrReads{0};
    sim::Thread purger;
    uart.OnRead([&](unsigned reg) {
        if (reg == RBR && rbrReads.fetch_add(1) == 2) {
            purger = sim::Thread("purger", [&] { port->ClearRxFifo(); });
            // The purge announces itself before it waits for the lock the drain holds.
            sim::PollUntil([&] { return ReadLongAtomic(&port->rxAbort) != 0; }, std::chrono::seconds(10));
        }
    });
    BYTE buffer[64];
    DWORD count = sizeof(buffer);
    port->RxIntrHandler(buffer, &count);
    uart.OnRead(nullptr);
    ASSERT_TRUE(purger.joinable());
    purger.join();
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(rbrReads.load(), 3);  // stopped at the next byte
    EXPECT_EQ(uart.LastFcr() & 0x02, 0x02);
}

// ---- interrupt enables ----

TEST_F(PortAtRegisterLevel, ResetInterruptsProgramsIer) {
    // 0x0D is received data 0x01, line status 0x04 and modem status 0x08. Switching off leaves
    // modem status on, and the THR-empty bit 0x02 has its own switch that keeps the others.
    port->ResetInterrupts(TRUE);
    EXPECT_EQ(uart.Value(IER), 0x0D);
    port->ResetInterrupts(FALSE);
    EXPECT_EQ(uart.Value(IER), 0x08);
    port->EnableTxInterrupt(TRUE);
    EXPECT_EQ(uart.Value(IER), 0x0A);
    port->EnableTxInterrupt(FALSE);
    EXPECT_EQ(uart.Value(IER), 0x08);
}

TEST(InterruptIdentification, IirValuesMapToInterruptTypes) {
    // Only the low four bits decide: 0xC0 just says that the FIFOs are on, so 0xC4 and 0x04 both
    // give 2. The receive time-out 0x0C counts as received data too. A modem change is 0x00, so a
    // zero IIR is a real interrupt and must not be taken for none.
    struct Case {
        BYTE iir;
        DWORD type;
    } cases[] = {{0x06, 1}, {0xC6, 1}, {0x04, 2}, {0xC4, 2}, {0x0C, 2}, {0xCC, 2}, {0x0E, 2},
                 {0x02, 4}, {0xC2, 4}, {0x00, 8}, {0xC0, 8}, {0x08, 0}, {0x0A, 0}, {0xC8, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(Uart16550Port::InterruptTypeFromIir(c.iir), c.type) << std::hex << unsigned(c.iir);
    }
}
