// COM_Write and the transmit pump.
#include <atomic>
#include <future>

#include "tests/port_manager/pm_fixture.h"

namespace pmtest {
namespace {

class Write : public PortManagerTest {
protected:
    void SetUp() override {
        PortManagerTest::SetUp();
        Init();
        data_ = Open();
        status_ = Open(0);
        ASSERT_TRUE(SetWaitMask(status_, EV_TXEMPTY));
    }

    testsupport::SimFuture<std::pair<DWORD, DWORD>> StartWrite(const std::string& text) {
        text_ = text;
        return testsupport::SimFuture<std::pair<DWORD, DWORD>>("writer", [this] {
            SetLastError(0);
            DWORD n = COM_Write(data_, text_.data(), static_cast<DWORD>(text_.size()));
            return std::make_pair(n, GetLastError());
        });
    }

    std::size_t TxCalls() const { return hw()->Count("TxIntrHandler"); }

    // Reading consumes: the whole pending set is cleared, not just EV_TXEMPTY, so a second call is
    // true only after a new event. The test and the exchange are separate steps, so call this once
    // the write has ended.
    bool TxEmptySignalled() {
        const bool got = (ctx(status_)->pendingEvents & EV_TXEMPTY) != 0;
        InterlockedExchange(&ctx(status_)->pendingEvents, 0);
        return got;
    }

    DWORD_PTR data_ = 0;
    DWORD_PTR status_ = 0;
    std::string text_;
};

TEST_F(Write, Validation) {
    DWORD_PTR readOnly = 0;
    const struct {
        const char* label;
        bool readOnlyHandle;
        const void* buffer;
        DWORD count;
        DWORD error;
    } cases[] = {
        {"no write access", true, "x", 1, ERROR_INVALID_ACCESS},
        {"null buffer", false, nullptr, 1, ERROR_INVALID_PARAMETER},
        {"zero count", false, "x", 0, ERROR_INVALID_PARAMETER},
    };
    ASSERT_TRUE(COM_Close(data_));
    readOnly = Open(GENERIC_READ);
    // The read-only case has to come first. From the first case without that flag onwards the
    // handle is reopened for writing, and nothing turns it back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.readOnlyHandle) {
            ASSERT_TRUE(COM_Close(readOnly));
            readOnly = Open(GENERIC_WRITE);
        }
        SetLastError(0);
        EXPECT_EQ(COM_Write(readOnly, c.buffer, c.count), MAXDWORD);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    EXPECT_EQ(COM_Write(0, "x", 1), MAXDWORD);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A write that fails validation signals no EV_TXEMPTY.
    EXPECT_FALSE(TxEmptySignalled());
    EXPECT_EQ(TxCalls(), 0u);
    // data_ still names the handle closed at the start, so it takes over the one that is open now.
    data_ = readOnly;
}

TEST_F(Write, ThePumpHandsTheBufferOverAndCompletesAtTheNextIndication) {
    auto writer = StartWrite("0123456789");
    ASSERT_TRUE(WaitUntil([&] { return hw()->Sent().size() == 10; }));
    // Acceptance of all ten bytes does not end the write. The writer stays blocked until a further
    // transmit indication finds nothing left to send.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    // The queue count still shows the full ten bytes although the hardware has taken them; it
    // drops to 0 when the write completes.
    EXPECT_EQ(CommStatus(data_).ComStat.cbOutQue, 10u);
    hw()->TransmitReady();  // nothing left: the pump says so and completes the write
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [n, error] = writer.get();
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(error, 0u);
    // The first number is the count offered. The second is 1 while a write is in progress and 0
    // once nothing is left, so {0, 0} is the call that completes the write.
    const std::vector<PortCall> expected = {{"TxIntrHandler", 10, 1}, {"TxIntrHandler", 0, 0}};
    std::vector<PortCall> tx;
    for (const auto& c : hw()->Calls()) {
        if (c.op == "TxIntrHandler") tx.push_back(c);
    }
    EXPECT_EQ(tx, expected);
    EXPECT_EQ(hw()->Sent(), Bytes("0123456789"));
    EXPECT_FALSE(hw()->TxInterruptWanted());
    EXPECT_TRUE(TxEmptySignalled());
    EXPECT_EQ(CommStatus(data_).ComStat.cbOutQue, 0u);
    EXPECT_EQ(port()->txBuffer, nullptr);
}

TEST_F(Write, PartialAcceptanceContinuesOnEveryIndication) {
    hw()->txAcceptLimit = 4;
    auto writer = StartWrite("abcdefghij");
    // COM_Write runs the pump once itself, so four bytes are out before any indication. The first
    // two indications bring the total to 8 and 10, and the third finds the buffer used up and
    // completes the write.
    for (std::size_t expected : {4u, 8u, 10u}) {
        ASSERT_TRUE(WaitUntil([&] { return hw()->Sent().size() == expected; })) << expected;
        hw()->TransmitReady();
    }
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(writer.get().first, 10u);
    EXPECT_EQ(hw()->Sent(), Bytes("abcdefghij"));
    const std::vector<DWORD> offers = [&] {
        std::vector<DWORD> v;
        for (const auto& c : hw()->Calls()) {
            if (c.op == "TxIntrHandler") v.push_back(c.a);
        }
        return v;
    }();
    // Each offer is the whole remainder, not a piece cut to the hardware's limit: 10, then 10 - 4
    // = 6, then 6 - 4 = 2, then 0.
    EXPECT_EQ(offers, (std::vector<DWORD>{10, 6, 2, 0}));
}

// A hardware operation called by the pump that leads back into the pump on the same thread only
// asks the running pump for one more pass.
TEST_F(Write, NestedPumpEntryMakesOneMorePass) {
    hw()->txAcceptLimit = 4;
    std::atomic<bool> armed{false};
    hw()->SetHook([&](TestPort& port, const PortCall& call) {
        // The exchange disarms the hook before it re-enters, so just one nested interrupt happens.
        // Without that, the extra pass would ask for another one in turn.
        if (call.op == "TxIntrHandler" && armed.exchange(false)) port.Interrupt(INTR_TX);
    });
    auto writer = StartWrite("abcdefghijkl");
    ASSERT_TRUE(WaitUntil([&] { return hw()->Sent().size() == 4; }));
    armed = true;
    hw()->TransmitReady();  // pass 1 takes 4 and re-enters; the outer pump's extra pass takes 4
    EXPECT_EQ(hw()->Sent().size(), 12u);
    // One call came from COM_Write and two from the single indication, 4 bytes each. A depth of 1
    // shows that the nested entry did not call the handler from inside itself, and the request
    // count is back at 0 when the outer pump leaves.
    EXPECT_EQ(TxCalls(), 3u);
    EXPECT_EQ(hw()->MaxTxDepth(), 1);
    EXPECT_EQ(port()->pumpRequests, 0);
    hw()->TransmitReady();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(writer.get().first, 12u);
    // The hook refers to the local flag, so it is removed before that flag goes out of scope.
    hw()->SetHook(nullptr);
}

TEST_F(Write, TimeoutReturnsTheCountAcceptedAndDropsTheRest) {
    ASSERT_TRUE(SetTimeouts(data_, 250, 10, 100, 1, 100));
    hw()->txAcceptLimit = 50;
    const std::string text(200, 'w');
    const auto start = Now();
    auto writer = StartWrite(text);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const long long elapsed = MillisSince(start, writer.finished_at());
    const auto [n, error] = writer.get();
    EXPECT_EQ(n, 50u);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(elapsed, 300);  // 1 x 200 + 100
    EXPECT_TRUE(TxEmptySignalled());
    EXPECT_EQ(port()->txBuffer, nullptr);
    // The rest is not sent later.
    hw()->TransmitReady();
    EXPECT_EQ(hw()->Sent().size(), 50u);
}

TEST_F(Write, HeldTransmissionOffersNothingUntilXon) {
    DCB dcb = GetDcb(data_);
    // Output flow control has to be on before the XOFF arrives, or the byte would not hold
    // transmission.
    dcb.fOutX = 1;
    ASSERT_TRUE(SetDcb(data_, dcb));
    hw()->Receive(std::vector<BYTE>{0x13});  // XOFF from the peer
    ASSERT_NE(port()->stateFlags & STATE_TX_HELD, 0u);
    auto writer = StartWrite("held");
    ASSERT_TRUE(WaitUntil([&] { return TxCalls() == 1; }));
    // While held, the handler is still called, but with a count of 0 and the flag at 1. That
    // differs from {0, 0}, which would mean that the write is finished.
    EXPECT_EQ(hw()->Calls().back(), (PortCall{"TxIntrHandler", 0, 1}));
    hw()->TransmitReady();
    EXPECT_TRUE(hw()->Sent().empty());
    hw()->Receive(std::vector<BYTE>{0x11});  // XON: the write continues in the same call
    EXPECT_EQ(hw()->Sent(), Bytes("held"));
    hw()->TransmitReady();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(writer.get().first, 4u);
}

TEST_F(Write, HeldTransmissionEndsAtTheTimeout) {
    DCB dcb = GetDcb(data_);
    dcb.fOutX = 1;
    ASSERT_TRUE(SetDcb(data_, dcb));
    ASSERT_TRUE(SetTimeouts(data_, 0, 0, 0, 0, 150));
    hw()->Receive(std::vector<BYTE>{0x13});
    const auto start = Now();
    auto writer = StartWrite("never");
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(MillisSince(start, writer.finished_at()), 150);
    EXPECT_EQ(writer.get().first, 0u);
    EXPECT_TRUE(TxEmptySignalled());
}

TEST_F(Write, RtsToggleRaisesBeforeEachHandOverAndLowersWhileStillWriting) {
    DCB dcb = GetDcb(data_);
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    ASSERT_TRUE(SetDcb(data_, dcb));
    hw()->txAcceptLimit = 2;
    PortDevice* p = port();
    std::atomic<int> lowered{0};
    std::atomic<int> loweredUnderWriteLock{0};
    hw()->SetHook([&](TestPort&, const PortCall& call) {
        if (call.op == "SetRts" && call.a == FALSE) {
            ++lowered;
            // Asked from another thread: is the writer's lock still held?
            sim::Thread probe("probe", [&] {
                if (TryEnterCriticalSection(&p->writeLock)) {
                    LeaveCriticalSection(&p->writeLock);
                } else {
                    ++loweredUnderWriteLock;
                }
            });
            probe.join();
        }
    });
    hw()->ClearCalls();
    auto writer = StartWrite("abcd");
    ASSERT_TRUE(WaitUntil([&] { return hw()->Sent().size() == 2; }));
    hw()->TransmitReady();
    hw()->TransmitReady();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(writer.get().first, 4u);
    std::vector<std::string> ops;
    for (const auto& c : hw()->Calls()) {
        if (c.op == "SetRts") ops.push_back(c.a ? "RTS+" : "RTS-");
        if (c.op == "TxIntrHandler") ops.push_back(c.b ? "data" : "none");
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"RTS+", "data", "RTS+", "data", "none", "RTS-"}));
    EXPECT_EQ(lowered.load(), 1);
    EXPECT_EQ(loweredUnderWriteLock.load(), 1);
    EXPECT_FALSE(hw()->Rts());
    hw()->SetHook(nullptr);
}

TEST_F(Write, AbortReturnsTheCountAcceptedSoFar) {
    hw()->txAcceptLimit = 3;
    auto writer = StartWrite("0123456789");
    // The writer must already be waiting when the abort comes. By then its own pump pass has run,
    // which is why exactly 3 bytes are accepted.
    ASSERT_TRUE(WaitForWaiter(port()->transmitDoneEvent));
    ASSERT_TRUE(Purge(data_, PURGE_TXABORT));
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [n, error] = writer.get();
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(TxEmptySignalled());
    // The next write starts clean: the abort does not leak into it.
    hw()->txAcceptLimit = MAXDWORD;
    auto next = StartWrite("xy");
    ASSERT_TRUE(WaitUntil([&] { return hw()->Sent().size() == 5; }));
    // An abort left signalled would end this write without an indication. It is still waiting
    // after both bytes were accepted (3 + 2 = 5 sent in all), so the earlier abort was consumed.
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    hw()->TransmitReady();
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(next.get().first, 2u);
}

TEST_F(Write, PreCloseReleasesABlockedWrite) {
    // With a limit of 0 the hardware takes nothing, so the write can only end through the
    // pre-close. It then returns 0 with no error, unlike a write whose port was fully closed.
    hw()->txAcceptLimit = 0;
    auto writer = StartWrite("stuck");
    ASSERT_TRUE(WaitForWaiter(port()->transmitDoneEvent));
    ASSERT_TRUE(COM_PreClose(data_));
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [n, error] = writer.get();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(error, 0u);
}

TEST_F(Write, PortClosedDuringTheWait) {
    // Both handles have to go, since the port stays open as long as one of them is left.
    ASSERT_TRUE(COM_Close(status_));
    status_ = 0;
    hw()->txAcceptLimit = 0;
    auto writer = StartWrite("gone");
    ASSERT_TRUE(WaitForWaiter(port()->transmitDoneEvent));
    ASSERT_TRUE(COM_Close(data_));
    // The writer thread reads data_ when it starts, so the member may be cleared only now that the
    // writer is known to be waiting.
    data_ = 0;
    hw()->TransmitReady();  // the pump finds the port closed and ends the write
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [n, error] = writer.get();
    // The count is the number accepted, 0, and not MAXDWORD as for a write that fails validation;
    // only the last error tells of the closed port.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
}

TEST_F(Write, WritesAreSequential) {
    auto first = StartWrite("first");
    ASSERT_TRUE(WaitUntil([&] { return hw()->Sent().size() == 5; }));
    std::string second = "second";
    auto other = Async("second writer", [&] {
        return COM_Write(data_, second.data(), static_cast<DWORD>(second.size()));
    });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(hw()->Sent().size(), 5u);
    hw()->TransmitReady();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(WaitUntil([&] { return hw()->Sent().size() == 11; }));
    hw()->TransmitReady();
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get(), 6u);
    EXPECT_EQ(hw()->Sent(), Bytes("firstsecond"));
}

}  // namespace
}  // namespace pmtest
