// ProcessPortInterrupts: receive with XON/XOFF filtering, the full ring, input flow control, the
// dispatch of transmit, modem and line causes, and EV_RXCHAR once per call.
#include <atomic>
#include <future>

#include "tests/port_manager/pm_fixture.h"

namespace pmtest {
namespace {

// These tests raise simulated interrupts through hw() and compare what the driver did: the calls
// logged by the hardware, the port's state flags, the queue count and the bytes a reader gets
// back. Each test starts from a fresh port with one open handle, data_, whose settings it changes
// through the DCB before bytes arrive. The thresholds checked follow from a 2048-byte ring that
// holds at most 2047 bytes. Hardware settings such as rxChunk and rxReraise decide how many passes
// or indications a batch of bytes takes, so they must be set before the bytes are received.
class Dispatch : public PortManagerTest {
protected:
    void SetUp() override {
        PortManagerTest::SetUp();
        Init();
        data_ = Open();
        // An interval of MAXDWORD with both totals zero makes a read return at once with whatever
        // is queued, so ReadAll cannot block on an empty ring.
        ASSERT_TRUE(SetTimeouts(data_, MAXDWORD, 0, 0));
    }

    // Starts from the current DCB, so settings a test made earlier survive the change.
    void SetXonXoff(BYTE xon, BYTE xoff) {
        DCB dcb = GetDcb(data_);
        dcb.fOutX = 1;
        dcb.XonChar = static_cast<char>(xon);
        dcb.XoffChar = static_cast<char>(xoff);
        ASSERT_TRUE(SetDcb(data_, dcb));
    }

    // The buffer is larger than a full ring, so one read empties it. A failed read, MAXDWORD,
    // comes back as an empty vector.
    std::vector<BYTE> ReadAll() {
        std::vector<BYTE> buffer(4096);
        DWORD n = COM_Read(data_, buffer.data(), static_cast<DWORD>(buffer.size()));
        buffer.resize(n == MAXDWORD ? 0 : n);
        return buffer;
    }

    DWORD_PTR data_ = 0;
};

struct FilterCase {
    const char* label;
    BYTE xon, xoff;
    bool heldBefore;
    std::vector<BYTE> received;
    std::vector<BYTE> kept;
    bool heldAfter;
};

TEST_F(Dispatch, XonXoffFiltering) {
    // The last control character decides the final hold: in "high characters" 0x93 holds, 0x91
    // releases and the second 0x93 holds again.
    const FilterCase cases[] = {
        {"XOFF removed and holds", 0x11, 0x13, false, {'A', 0x13, 'B'}, {'A', 'B'}, true},
        {"XON removed and releases", 0x11, 0x13, true, {'A', 0x11, 'B'}, {'A', 'B'}, false},
        {"consecutive controls", 0x11, 0x13, false, {0x13, 0x13, 0x11, 'C'}, {'C'}, false},
        {"last byte", 0x11, 0x13, false, {'D', 0x13}, {'D'}, true},
        {"high characters", 0x91, 0x93, false, {'E', 0x93, 0x91, 0x93, 'F'}, {'E', 'F'}, true},
        {"XON equal to XOFF acts as XOFF", 0x13, 0x13, true, {'G', 0x13, 'H'}, {'G', 'H'}, true},
        {"others kept", 0x11, 0x13, false, {0x12, 0x14, 0x91}, {0x12, 0x14, 0x91}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetXonXoff(c.xon, c.xoff);
        // All cases share one port, and several end with the transmitter held, so the starting
        // state is forced in both directions.
        if (c.heldBefore) {
            ASSERT_TRUE(IoctlIn(data_, IOCTL_SERIAL_SET_XOFF, 0));
        } else {
            ASSERT_TRUE(IoctlIn(data_, IOCTL_SERIAL_SET_XON, 0));
        }
        hw()->Receive(c.received);
        EXPECT_EQ((port()->stateFlags & STATE_TX_HELD) != 0, c.heldAfter);
        EXPECT_EQ(ReadAll(), c.kept);
    }
}

TEST_F(Dispatch, WithoutXonXoffTheCharactersAreData) {
    hw()->Receive(std::vector<BYTE>{'a', 0x13, 0x11, 'b'});
    EXPECT_EQ(port()->stateFlags & STATE_TX_HELD, 0u);
    EXPECT_EQ(ReadAll(), (std::vector<BYTE>{'a', 0x13, 0x11, 'b'}));
}

TEST_F(Dispatch, ReceivedXonContinuesTheHeldWriteInTheSameCall) {
    SetXonXoff(0x11, 0x13);
    hw()->Receive(std::vector<BYTE>{0x13});
    std::string text = "payload";
    auto writer = Async("writer", [&] { return COM_Write(data_, text.data(), static_cast<DWORD>(text.size())); });
    // The writer must already be blocked on the held transmitter; otherwise the XON could arrive
    // before there is a write to continue.
    ASSERT_TRUE(WaitForWaiter(port()->transmitDoneEvent));
    EXPECT_TRUE(hw()->Sent().empty());
    hw()->ClearCalls();
    hw()->Receive(std::vector<BYTE>{'k', 0x11});
    // Within that one interrupt: the receive, then the pump.
    const auto ops = hw()->log()->Ops();
    const auto rx = std::find(ops.begin(), ops.end(), "RxIntrHandler");
    const auto tx = std::find(ops.begin(), ops.end(), "TxIntrHandler");
    // Only tx needs this check: a missing receive would leave rx at the end and fail the
    // comparison below.
    ASSERT_NE(tx, ops.end());
    EXPECT_LT(rx, tx);
    EXPECT_EQ(hw()->Sent(), Bytes("payload"));
    // The bytes are already out, but the write finishes only after the transmitter reports ready.
    hw()->TransmitReady();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(writer.get(), 7u);
    EXPECT_EQ(ReadAll(), Bytes("k"));
}

TEST_F(Dispatch, AFullRingDrainsSixteenBytesPerIndicationAndDropsThem) {
    SetXonXoff(0x11, 0x13);
    std::vector<BYTE> fill(2047);
    for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<BYTE>('a' + i % 26);
    hw()->Receive(fill);
    ASSERT_EQ(CommStatus(data_).ComStat.cbInQue, 2047u);
    // Keeps the leftover bytes pending until the test interrupts again, so each indication can be
    // measured alone: 40 - 16 = 24, then 24 - 16 = 8.
    hw()->rxReraise = false;
    std::vector<BYTE> more(40, 'z');
    more[3] = 0x13;  // discarded with the data: no hold
    hw()->Receive(more);
    EXPECT_EQ(hw()->PendingRx(), 24u);
    EXPECT_EQ(hw()->Calls().back(), (PortCall{"RxIntrHandler", 16, 16}));
    EXPECT_EQ(port()->stateFlags & STATE_TX_HELD, 0u);
    hw()->Interrupt(INTR_RX);
    EXPECT_EQ(hw()->PendingRx(), 8u);
    EXPECT_EQ(CommStatus(data_).ComStat.cbInQue, 2047u);
    EXPECT_EQ(ReadAll(), fill);
}

TEST_F(Dispatch, LinesDropAboveThreeQuarters) {
    for (int line = 0; line < 2; ++line) {
        const bool rts = line == 0;
        SCOPED_TRACE(rts ? "RTS" : "DTR");
        DCB dcb = GetDcb(data_);
        dcb.fRtsControl = rts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        dcb.fDtrControl = rts ? DTR_CONTROL_ENABLE : DTR_CONTROL_HANDSHAKE;
        ASSERT_TRUE(SetDcb(data_, dcb));
        const char* op = rts ? "SetRts" : "SetDtr";
        hw()->ClearCalls();
        // 1536 is exactly three quarters of 2048 and must not drop the line; the 1537th byte does.
        hw()->Receive(std::vector<BYTE>(1536, 'x'));
        EXPECT_EQ(hw()->Count(op), 0u);
        hw()->Receive(std::vector<BYTE>(1, 'x'));
        EXPECT_EQ(hw()->Calls().back(), (PortCall{op, FALSE}));
        hw()->Receive(std::vector<BYTE>(100, 'x'));
        EXPECT_EQ(hw()->Count(op), 1u);  // not lowered again while dropped
        // Empties the ring so that the DTR pass counts from zero again.
        ASSERT_TRUE(Purge(data_, PURGE_RXCLEAR));
    }
}

TEST_F(Dispatch, FlowControlIsEvaluatedAlsoWhenNothingWasStored) {
    // Filled past 1536 while RTS handshaking is still off, so the threshold is already exceeded
    // when it is switched on.
    hw()->Receive(std::vector<BYTE>(1600, 'x'));
    DCB dcb = GetDcb(data_);
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    ASSERT_TRUE(SetDcb(data_, dcb));  // RTS was not dropped: raised
    ASSERT_TRUE(hw()->Rts());
    hw()->Interrupt(INTR_RX);  // an indication with no byte
    EXPECT_FALSE(hw()->Rts());
    EXPECT_NE(port()->stateFlags & STATE_RTS_DROPPED, 0u);
}

TEST_F(Dispatch, XoffSentOnceAtXoffLimFreeBytes) {
    DCB dcb = GetDcb(data_);
    dcb.fInX = 1;
    ASSERT_TRUE(SetDcb(data_, dcb));
    // 2048 - 1919 leaves 129 free, one more than the limit that triggers XOFF.
    hw()->Receive(std::vector<BYTE>(1919, 'x'));  // 129 free
    EXPECT_TRUE(hw()->Immediate().empty());
    hw()->Receive(std::vector<BYTE>(1, 'x'));  // 128 free
    EXPECT_EQ(hw()->Immediate(), std::vector<BYTE>{0x13});
    EXPECT_NE(port()->stateFlags & STATE_XOFF_SENT, 0u);
    // Sending XOFF also holds this port's own transmitter.
    EXPECT_NE(port()->stateFlags & STATE_TX_HELD, 0u);
    hw()->Receive(std::vector<BYTE>(50, 'x'));
    // An indication without data evaluates flow control again, and must not repeat the XOFF
    // either.
    hw()->Interrupt(INTR_RX);
    EXPECT_EQ(hw()->Immediate().size(), 1u);
}

TEST_F(Dispatch, CausesAreHandledInOrderWithinAPass) {
    // Queued without an interrupt, so that the single Interrupt below presents all four causes
    // together.
    hw()->QueueRx(Bytes("r"));
    hw()->ClearCalls();
    hw()->Interrupt(INTR_LINE | INTR_MODEM | INTR_TX | INTR_RX);
    std::vector<std::string> ops;
    for (const auto& op : hw()->log()->Ops()) {
        if (op.find("IntrHandler") != std::string::npos) ops.push_back(op);
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"RxIntrHandler", "TxIntrHandler", "ModemIntrHandler",
                                             "LineIntrHandler"}));
}

TEST_F(Dispatch, ReceiveEventAndRxCharOncePerCallAfterAllPasses) {
    DWORD_PTR status = Open(0);
    ASSERT_TRUE(SetWaitMask(status, EV_RXCHAR));
    // Twelve bytes at four per pass make three receive passes within one call.
    hw()->rxChunk = 4;
    PortDevice* p = port();
    OpenContext* watcher = ctx(status);
    std::atomic<int> passes{0};
    std::atomic<int> signalledEarly{0};
    // The hook runs at each receive pass, so an event raised at the end of pass one or two would
    // be seen by the next pass and counted as early.
    hw()->SetHook([&](TestPort&, const PortCall& call) {
        if (call.op != "RxIntrHandler") return;
        ++passes;
        if ((ReadDwordAtomic(&watcher->pendingEvents) & EV_RXCHAR) != 0) ++signalledEarly;
        if (host::EventIsSignalled(p->receiveEvent).value_or(false)) ++signalledEarly;
    });
    hw()->Receive(Bytes("0123456789ab"));
    EXPECT_EQ(passes.load(), 3);
    EXPECT_EQ(signalledEarly.load(), 0);
    EXPECT_EQ(host::EventIsSignalled(p->receiveEvent), std::optional<bool>(true));
    EXPECT_EQ(watcher->pendingEvents, static_cast<DWORD>(EV_RXCHAR));
    // The hook captures locals by reference, so it is removed before they go out of scope.
    hw()->SetHook(nullptr);
    EXPECT_EQ(ReadAll(), Bytes("0123456789ab"));
}

// A receive cause alone is not enough: with no byte stored, neither the watcher's event nor the
// reader's event may be set.
TEST_F(Dispatch, NothingStoredSignalsNothing) {
    DWORD_PTR status = Open(0);
    ASSERT_TRUE(SetWaitMask(status, EV_RXCHAR));
    hw()->Interrupt(INTR_RX);
    EXPECT_EQ(ctx(status)->pendingEvents, 0u);
    EXPECT_EQ(host::EventIsSignalled(port()->receiveEvent), std::optional<bool>(false));
}

}  // namespace
}  // namespace pmtest
