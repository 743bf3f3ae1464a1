// XON and XOFF of input flow control and IOCTL_SERIAL_IMMEDIATE_CHAR when the hardware does not
// get the character out, and the interrupt side never waiting for a character the reader sends.
#include <atomic>
#include <chrono>

#include "tests/port_manager/pm_fixture.h"

namespace pmtest {
namespace {

class FlowCharacters : public PortManagerTest {
protected:
    void SetUp() override {
        PortManagerTest::SetUp();
        Init();
        data_ = Open();
        DCB dcb = GetDcb(data_);
        dcb.fInX = 1;
        dcb.fTXContinueOnXoff = 0;  // the port holds its writes while it has stopped the peer
        ASSERT_TRUE(SetDcb(data_, dcb));
        ASSERT_TRUE(SetTimeouts(data_, MAXDWORD, 0, 0));
    }
    DWORD Flags() { return StateFlags(port()); }
    DWORD_PTR data_ = 0;
};

TEST_F(FlowCharacters, XoffThatDidNotGoOutIsNotCountedAsSent) {
    hw()->immediateResult = FALSE;
    hw()->Receive(std::vector<BYTE>(1920, 'x'));  // 128 free: XOFF due
    EXPECT_EQ(hw()->Count("TransmitCommChar"), 1u);
    EXPECT_EQ(Flags() & (STATE_XOFF_SENT | STATE_TX_HELD), 0u) << "an XOFF that never left is not recorded";
    EXPECT_EQ(CommStatus(data_).ComStat.fXoffSent, 0u);

    // The next receive indication tries again, and this time it goes out.
    hw()->immediateResult = TRUE;
    hw()->Receive(std::vector<BYTE>(1, 'x'));
    EXPECT_EQ(hw()->Immediate(), std::vector<BYTE>{0x13});
    EXPECT_EQ(Flags() & (STATE_XOFF_SENT | STATE_TX_HELD), STATE_XOFF_SENT | STATE_TX_HELD);
}

TEST_F(FlowCharacters, XonThatDidNotGoOutLeavesThePeerStoppedUntilItDoes) {
    hw()->Receive(std::vector<BYTE>(1920, 'x'));
    ASSERT_EQ(hw()->Immediate(), std::vector<BYTE>{0x13});
    std::vector<BYTE> sink(100);

    hw()->immediateResult = FALSE;
    ASSERT_EQ(COM_Read(data_, sink.data(), 100), 100u);  // 228 free: XON due
    EXPECT_EQ(hw()->Count("TransmitCommChar"), 2u);
    EXPECT_EQ(Flags() & (STATE_XOFF_SENT | STATE_TX_HELD), STATE_XOFF_SENT | STATE_TX_HELD)
        << "the peer was never told to go on";

    hw()->immediateResult = TRUE;
    ASSERT_EQ(COM_Read(data_, sink.data(), 1), 1u);
    EXPECT_EQ(hw()->Immediate(), (std::vector<BYTE>{0x13, 0x11}));
    EXPECT_EQ(Flags() & (STATE_XOFF_SENT | STATE_TX_HELD), 0u);
}

TEST_F(FlowCharacters, PurgeWhoseXonDidNotGoOutKeepsXoffSent) {
    hw()->Receive(std::vector<BYTE>(1920, 'x'));
    hw()->immediateResult = FALSE;
    ASSERT_TRUE(Purge(data_, PURGE_RXCLEAR));
    EXPECT_NE(Flags() & STATE_XOFF_SENT, 0u);
    hw()->immediateResult = TRUE;
    ASSERT_TRUE(Purge(data_, PURGE_RXCLEAR));
    EXPECT_EQ(hw()->Immediate(), (std::vector<BYTE>{0x13, 0x11}));
    EXPECT_EQ(Flags() & STATE_XOFF_SENT, 0u);
}

TEST_F(FlowCharacters, ImmediateCharacterThatDidNotGoOutFails) {
    const BYTE ch = 'Q';
    hw()->immediateResult = FALSE;
    SetLastError(0);
    EXPECT_FALSE(Ioctl(data_, IOCTL_SERIAL_IMMEDIATE_CHAR, &ch, 1, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    hw()->immediateResult = TRUE;
    EXPECT_TRUE(Ioctl(data_, IOCTL_SERIAL_IMMEDIATE_CHAR, &ch, 1, nullptr, 0, nullptr));
    EXPECT_EQ(hw()->Immediate(), std::vector<BYTE>{'Q'});
}

// The reader's XON waits for the transmitter; the receive path (the interrupt thread) must go on
// meanwhile, and it sends no XOFF that would overtake the XON.
TEST_F(FlowCharacters, ReceiveIndicationNeverWaitsForAReadersXon) {
    hw()->Receive(std::vector<BYTE>(1920, 'x'));
    ASSERT_EQ(hw()->Immediate(), std::vector<BYTE>{0x13});
    std::atomic<bool> xonStarted{false}, xonRelease{false}, xonReturned{false};
    hw()->SetHook([&](TestPort&, const PortCall& call) {
        if (call.op != "TransmitCommChar" || call.a != 0x11) return;
        xonStarted = true;
        WaitUntil([&] { return xonRelease.load(); }, 5000);  // the transmitter is slow
        xonReturned = true;
    });
    sim::Thread reader("reader", [&] {
        std::vector<BYTE> sink(200);
        COM_Read(data_, sink.data(), 200);
    });
    ASSERT_TRUE(WaitUntil([&] { return xonStarted.load(); }));

    // Meanwhile bytes arrive and fill the ring to the XOFF limit again.
    const auto start = Now();
    hw()->Receive(std::vector<BYTE>(200, 'y'));
    const auto receiveTook = Now() - start;
    const bool receivedWhileXonInFlight = !xonReturned.load();
    const auto callsDuringXon = hw()->Count("TransmitCommChar");
    xonRelease = true;
    reader.join();
    hw()->SetHook(nullptr);
    EXPECT_TRUE(receivedWhileXonInFlight) << "the receive indication waited for the reader's XON";
    EXPECT_LT(receiveTook, std::chrono::milliseconds(1)) << "the receive indication waited";
    EXPECT_EQ(callsDuringXon, 2u) << "the first XOFF and the XON: no XOFF may overtake the XON being sent";
    EXPECT_EQ(CommStatus(data_).ComStat.cbInQue, 1920u);

    // Once the XON is out, the next indication sends the XOFF the full ring asks for.
    hw()->Receive(std::vector<BYTE>(1, 'z'));
    EXPECT_EQ(hw()->Immediate(), (std::vector<BYTE>{0x13, 0x11, 0x13}));
    EXPECT_NE(Flags() & STATE_XOFF_SENT, 0u);
}

}  // namespace
}  // namespace pmtest
