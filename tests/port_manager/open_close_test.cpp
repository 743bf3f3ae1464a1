// COM_Open, COM_PreClose, COM_Close and the delivery of comm events to handles.
#include <algorithm>
#include <atomic>
#include <future>

#include "tests/port_manager/pm_fixture.h"

namespace pmtest {
namespace {

// Drives the port manager through its COM_ entry points against a scripted port, and checks what
// opening, closing and comm events do to the port's openCount, dataHandle and stateFlags and to
// the masks and events of each handle. An OpenClose test starts with the port initialised and no
// handle open. Handles then come from Open, requests go through the control-code wrappers, and
// hw() both plays the line and logs the driver's hardware calls. Tests with a blocked thread first
// wait until it is seen waiting, and the ring race is staged by a hook on the hardware calls.
class OpenClose : public PortManagerTest {
protected:
    void SetUp() override {
        PortManagerTest::SetUp();
        // Comes after the base set-up, which writes the registry keys that COM_Init is pointed at.
        Init();
    }
};

TEST_F(OpenClose, OnlyOneDataHandleAtATime) {
    DWORD_PTR data = Open(GENERIC_READ);
    // The share mode passed below allows both reading and writing, yet each open is refused: the
    // single data slot is decided by the access bits alone.
    for (DWORD access : {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE}) {
        SetLastError(0);
        EXPECT_EQ(COM_Open(device_, access, FILE_SHARE_READ | FILE_SHARE_WRITE), 0u) << std::hex << access;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_ACCESS);
    }
    // Access 0 takes no data slot, so this open succeeds beside the data handle but still counts.
    // The count goes 2, then 1 when the data handle closes, then 2 again with the new one.
    DWORD_PTR status = Open(0);
    EXPECT_EQ(port()->openCount, 2u);
    EXPECT_EQ(port()->dataHandle, ctx(data));
    EXPECT_TRUE(COM_Close(data));
    EXPECT_EQ(port()->dataHandle, nullptr);
    DWORD_PTR again = Open(GENERIC_WRITE);
    EXPECT_EQ(port()->dataHandle, ctx(again));
    EXPECT_EQ(port()->openCount, 2u);
    EXPECT_TRUE(COM_Close(status));
    EXPECT_TRUE(COM_Close(again));
    EXPECT_EQ(port()->openCount, 0u);
}

TEST_F(OpenClose, BusNamespaceHandlesNeverCountAndNeverBringThePortUp) {
    DWORD_PTR bus = Open(DEVACCESS_BUSNAMESPACE | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    // The generic rights asked for along with the bus flag are dropped, which is why the read
    // further down is refused.
    EXPECT_EQ(ctx(bus)->access, DEVACCESS_BUSNAMESPACE);
    EXPECT_EQ(port()->openCount, 0u);
    EXPECT_EQ(port()->dataHandle, nullptr);
    EXPECT_EQ(hw()->Count("Open"), 0u);
    // A data handle beside it, then another bus handle while the data handle is open.
    DWORD_PTR data = Open();
    DWORD_PTR bus2 = Open(DEVACCESS_BUSNAMESPACE | GENERIC_READ);
    EXPECT_EQ(port()->openCount, 1u);
    EXPECT_EQ(port()->dataHandle, ctx(data));
    // A bus handle has no data access.
    BYTE byte = 0;
    SetLastError(0);
    EXPECT_EQ(COM_Read(bus2, &byte, 1), MAXDWORD);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ACCESS);
    EXPECT_TRUE(COM_Close(bus));
    EXPECT_TRUE(COM_Close(bus2));
    // Closing both bus handles leaves the count at 1 and the hardware open. Only the close of the
    // last counted handle reaches the hardware.
    EXPECT_EQ(port()->openCount, 1u);
    EXPECT_EQ(hw()->Count("Close"), 0u);
    EXPECT_TRUE(COM_Close(data));
    EXPECT_EQ(hw()->Count("Close"), 1u);
}

TEST_F(OpenClose, PostInitRunsOnlyWhileThePortIsClosed) {
    hw()->ClearCalls();
    DWORD_PTR bus = Open(DEVACCESS_BUSNAMESPACE);
    EXPECT_EQ(hw()->Count("PostInit"), 1u);  // closed port
    // The bus handle did not bring the port up, so this is still a first open and runs PostInit a
    // second time.
    DWORD_PTR data = Open();
    EXPECT_EQ(hw()->Count("PostInit"), 2u);  // first open
    hw()->ClearCalls();
    DWORD_PTR status = Open(0);
    DWORD_PTR bus2 = Open(DEVACCESS_BUSNAMESPACE);
    // Not under the live session: no interrupt or modem-control reprogramming.
    EXPECT_EQ(hw()->Count("PostInit"), 0u);
    EXPECT_EQ(hw()->Count("EnableModemInterrupt"), 0u);
    for (DWORD_PTR h : {bus, data, status, bus2}) EXPECT_TRUE(COM_Close(h));
}

DCB ScrambledDcb() {
    DCB dcb{};
    // The fill leaves non-zero bits in the reserved words and in the flag bits that are not set by
    // name, so a reset that cleared them would show in the byte comparison.
    std::memset(&dcb, 0xA5, sizeof(dcb));
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 115200;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    return dcb;
}

TEST_F(OpenClose, FirstOpenResetsTheDcbToItsOpenDefaults) {
    DWORD_PTR data = Open();
    const DCB before = ScrambledDcb();
    ASSERT_TRUE(SetDcb(data, before));
    // The data handle is the only one, so this closes the port and the next Open counts as a first
    // open again.
    ASSERT_TRUE(COM_Close(data));
    hw()->ClearCalls();
    data = Open();

    // Expected bytes: flag bits 15-31 and the reserved words kept, everything else the defaults.
    DCB expected = before;
    // 0x1011 sets bit 0 (fBinary), bit 4 (fDtrControl = 1, enable) and bit 12 (fRtsControl = 1,
    // enable). The mask keeps bits 15-31 of the fill, 0xA5A58000, so the expected value is
    // 0xA5A59011.
    const DWORD flags = (testsupport::DcbFlags(before) & 0xFFFF8000u) | 0x1011u;
    std::memcpy(reinterpret_cast<BYTE*>(&expected) + DCB_FLAGS_OFFSET, &flags, sizeof(flags));
    expected.DCBlength = 28;
    expected.BaudRate = 9600;
    expected.XonLim = 512;
    expected.XoffLim = 128;
    expected.ByteSize = 8;
    expected.Parity = NOPARITY;
    expected.StopBits = ONESTOPBIT;
    expected.XonChar = 0x11;
    expected.XoffChar = 0x13;
    expected.ErrorChar = 0x0D;
    expected.EofChar = 0x0D;
    expected.EvtChar = 0x0D;
    const DCB got = GetDcb(data);
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof(DCB)), 0);
    EXPECT_EQ(got.fBinary, 1u);
    EXPECT_EQ(got.fDtrControl, DTR_CONTROL_ENABLE);
    EXPECT_EQ(got.fRtsControl, RTS_CONTROL_ENABLE);
    EXPECT_EQ(got.fOutX | got.fInX | got.fParity | got.fOutxCtsFlow | got.fTXContinueOnXoff, 0u);
    EXPECT_EQ(port()->stateFlags & (STATE_XON_XOFF_ACTIVE | STATE_TX_HELD | STATE_XOFF_SENT |
                                    STATE_DTR_DROPPED | STATE_RTS_DROPPED),
              0u);

    // The port object holds the same settings: they were applied again once it was open.
    const DCB inPort = hw()->CurrentDcb();
    EXPECT_EQ(testsupport::DcbFlags(inPort), flags);
    EXPECT_EQ(inPort.XoffLim, 128);
    EXPECT_EQ(inPort.XonChar, 0x11);
    const long open = hw()->log()->IndexOf("Open");
    ASSERT_GE(open, 0);
    const long firstSet = hw()->log()->IndexOf("SetDcb");
    // The search resumes one past the first hit. The log was cleared before the reopen, so the two
    // entries belong to this open: one SetDcb before the hardware Open and one after it.
    const long secondSet = hw()->log()->IndexOf("SetDcb", static_cast<std::size_t>(firstSet) + 1);
    EXPECT_LT(firstSet, open);
    EXPECT_GT(secondSet, open);
    EXPECT_EQ(hw()->Calls()[static_cast<std::size_t>(secondSet)].a, flags);
}

TEST_F(OpenClose, TimeoutsSurviveCloseAndReopen) {
    DWORD_PTR data = Open();
    // Five different values, so that two fields swapped on the way in or out would be noticed.
    ASSERT_TRUE(SetTimeouts(data, 1, 2, 3, 4, 5));
    ASSERT_TRUE(COM_Close(data));
    data = Open();
    const auto t = IoctlOut<COMMTIMEOUTS>(data, IOCTL_SERIAL_GET_TIMEOUTS);
    EXPECT_EQ(t.ReadIntervalTimeout, 1u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 3u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 4u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 5u);
}

TEST_F(OpenClose, FirstOpenEmptiesTheRing) {
    DWORD_PTR data = Open();
    hw()->Receive(Bytes("stale"));
    ASSERT_TRUE(COM_Close(data));
    hw()->Receive(Bytes("while closed"));
    data = Open();
    EXPECT_EQ(CommStatus(data).ComStat.cbInQue, 0u);
    EXPECT_GE(hw()->Count("Purge"), 1u);
    hw()->Receive(Bytes("new"));
    // An interval of MAXDWORD with zero totals makes the read return at once with what the ring
    // holds, here the 3 bytes of "new", instead of waiting to fill 32.
    ASSERT_TRUE(SetTimeouts(data, MAXDWORD, 0, 0));
    char buffer[32] = {};
    EXPECT_EQ(COM_Read(data, buffer, sizeof(buffer)), 3u);
    EXPECT_STREQ(buffer, "new");
}

class DtrAutoClose : public PortManagerTest {};

TEST_F(DtrAutoClose, EveryCloseLowersDtrWhenDtrAutoIsSet) {
    // A missing value behaves like a set one, and any non-zero number such as 5 counts as set. Of
    // these cases only an explicit 0 leaves DTR alone.
    const struct {
        bool present;
        DWORD value;
        bool lowers;
    } cases[] = {{false, 0, true}, {true, 0, false}, {true, 1, true}, {true, 5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.present ? std::to_string(c.value) : "absent");
        // Removes the previous case's DtrAuto, without which "absent" could not be tested
        // reliably. It also wipes the keys from the fixture's set-up, so they are written again
        // before Init.
        host::ClearRegistry();
        WriteActiveKey();
        WriteDeviceDword(u"DeviceArrayIndex", 7);
        if (c.present) WriteDeviceDword(u"DtrAuto", c.value);
        Init();
        DWORD_PTR data = Open();
        DWORD_PTR status = Open(0);
        DWORD_PTR bus = Open(DEVACCESS_BUSNAMESPACE);
        // The data handle goes last because DTR is raised through it before each close. The first
        // two closes happen with the port still open, and lower the line all the same when DtrAuto
        // asks for it.
        for (DWORD_PTR closing : {status, bus, data}) {
            ASSERT_TRUE(IoctlIn(data, IOCTL_SERIAL_SET_DTR, 0));
            ASSERT_TRUE(hw()->Dtr());
            hw()->ClearCalls();
            ASSERT_TRUE(COM_Close(closing));
            EXPECT_EQ(hw()->Count("SetDtr"), c.lowers ? 1u : 0u);
            EXPECT_EQ(hw()->Dtr(), !c.lowers);
        }
        // Each case needs its own COM_Init to pick up the new registry values. Deinit also zeroes
        // device_, so TearDown does not take the port down twice.
        Deinit();
    }
}

TEST_F(OpenClose, FailedHardwareOpenIsRetriedByTheNextOpen) {
    const auto allocations = host::LiveAllocations();
    const auto handles = host::LiveHandles();
    hw()->openResult = FALSE;
    SetLastError(0);
    EXPECT_EQ(COM_Open(device_, GENERIC_READ | GENERIC_WRITE, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_OPEN_FAILED);
    EXPECT_EQ(port()->openCount, 0u);
    EXPECT_EQ(port()->dataHandle, nullptr);
    // The list is circular, and a head that points to itself means that no context of the failed
    // open stayed linked.
    EXPECT_TRUE(port()->openList.next == &port()->openList);
    EXPECT_EQ(host::LiveAllocations(), allocations);
    EXPECT_EQ(host::LiveHandles(), handles);

    hw()->openResult = TRUE;
    hw()->ClearCalls();
    DWORD_PTR data = Open();
    EXPECT_EQ(port()->openCount, 1u);
    EXPECT_EQ(hw()->Count("Open"), 1u);
    // One SetDcb before the hardware open and one after it, as in any first open: the retry runs
    // the whole sequence rather than resuming the failed one.
    EXPECT_EQ(hw()->Count("SetDcb"), 2u);
    EXPECT_TRUE(COM_Close(data));
}

TEST_F(OpenClose, OpenFailsWithoutMemoryOrEvent) {
    const auto allocations = host::LiveAllocations();
    const auto handles = host::LiveHandles();
    for (host::Fault fault : {host::Fault::Allocation, host::Fault::EventCreation}) {
        host::FailNthCall(fault, 1);
        EXPECT_EQ(COM_Open(device_, GENERIC_READ, 0), 0u);
        // Disarms the fault before the checks and before the next round. Each failure must bring
        // allocations and handles back to the counts taken above.
        host::ResetFaults();
        EXPECT_EQ(port()->dataHandle, nullptr);
        EXPECT_EQ(port()->openCount, 0u);
        EXPECT_EQ(host::LiveAllocations(), allocations);
        EXPECT_EQ(host::LiveHandles(), handles);
    }
    DWORD_PTR data = Open(GENERIC_READ);
    EXPECT_TRUE(COM_Close(data));
}

TEST_F(OpenClose, PreCloseAndCloseWithoutAPort) {
    for (auto fn : {COM_PreClose, COM_Close}) {
        SetLastError(0);
        EXPECT_FALSE(fn(0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // A zeroed context is a non-null handle whose port pointer is null, which must be refused
        // in the same way as handle 0.
        OpenContext orphan{};
        SetLastError(0);
        EXPECT_FALSE(fn(reinterpret_cast<DWORD_PTR>(&orphan)));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(OpenClose, PreCloseReleasesTheHandlesWaitsButNotOthers) {
    DWORD_PTR data = Open();
    DWORD_PTR statusA = Open(0);
    DWORD_PTR statusB = Open(0);
    ASSERT_TRUE(SetWaitMask(statusA, EV_CTS));
    ASSERT_TRUE(SetWaitMask(statusB, EV_CTS));
    auto waitA = Async("waitA", [&] { return WaitOnMask(statusA); });
    auto waitB = Async("waitB", [&] { return WaitOnMask(statusB); });
    // Both threads must be blocked before the pre-close; otherwise the test would not show that a
    // wait in progress is released.
    ASSERT_TRUE(WaitForWaiter(ctx(statusA)->commEvent));
    ASSERT_TRUE(WaitForWaiter(ctx(statusB)->commEvent));
    EXPECT_TRUE(COM_PreClose(statusA));
    ASSERT_EQ(waitA.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto a = waitA.get();
    // A wait released by the pre-close succeeds with no events, so a caller tells it from a real
    // event by the zero mask.
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.events, 0u);
    EXPECT_EQ(ctx(statusA)->waitMask, 0u);
    // An access-0 pre-close does not abort the data handle's read and write.
    EXPECT_EQ(port()->stateFlags & (STATE_READ_ABORT | STATE_WRITE_ABORT), 0u);
    EXPECT_EQ(waitB.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The other handle still gets its event.
    hw()->SetModemStatus(MS_CTS_ON, EV_CTS);
    ASSERT_EQ(waitB.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waitB.get().events, static_cast<DWORD>(EV_CTS));
    // The pre-closed handle can still be used.
    EXPECT_EQ(IoctlOut<DWORD>(statusA, IOCTL_SERIAL_GET_MODEMSTATUS), MS_CTS_ON);
    EXPECT_TRUE(COM_PreClose(data));
    EXPECT_EQ(port()->stateFlags & (STATE_READ_ABORT | STATE_WRITE_ABORT), STATE_READ_ABORT | STATE_WRITE_ABORT);
}

TEST_F(OpenClose, PreCloseOfABlockedReadReturnsTheBytesSoFar) {
    DWORD_PTR data = Open();
    // With all time-outs zero, the read ends only when its 16 bytes are full or it is aborted, so
    // 3 bytes keep it waiting.
    ASSERT_TRUE(SetTimeouts(data, 0, 0, 0));
    auto reader = Async("reader", [&] {
        char buffer[16] = {};
        SetLastError(0);
        DWORD n = COM_Read(data, buffer, sizeof(buffer));
        return std::make_pair(n, std::string(buffer));
    });
    ASSERT_TRUE(WaitForWaiter(port()->receiveEvent));
    hw()->Receive(Bytes("abc"));
    // An empty queue shows that the reader has taken "abc"; the next check shows that it is
    // waiting again. Only then does the pre-close meet a blocked read that already holds data.
    ASSERT_TRUE(WaitUntil([&] { return CommStatus(data).ComStat.cbInQue == 0; }));
    ASSERT_TRUE(WaitForWaiter(port()->receiveEvent));
    EXPECT_TRUE(COM_PreClose(data));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto r = reader.get();
    EXPECT_EQ(r.first, 3u);
    EXPECT_EQ(r.second, "abc");
}

TEST_F(OpenClose, CommEventsReachOnlyHandlesWhoseMaskMatches) {
    DWORD_PTR data = Open();
    DWORD_PTR both = Open(0);
    DWORD_PTR none = Open(0);
    DWORD_PTR other = Open(0);
    ASSERT_TRUE(SetWaitMask(both, EV_RXCHAR | EV_CTS));
    ASSERT_TRUE(SetWaitMask(other, EV_DSR));
    hw()->Receive(Bytes("z"));
    EXPECT_EQ(ctx(both)->pendingEvents, static_cast<DWORD>(EV_RXCHAR));
    EXPECT_EQ(ctx(none)->pendingEvents, 0u);
    EXPECT_EQ(ctx(other)->pendingEvents, 0u);
    // The whole mask is recorded, not only the shared bits.
    hw()->SetModemStatus(MS_CTS_ON | MS_DSR_ON, EV_CTS | EV_DSR | EV_RING);
    EXPECT_EQ(ctx(both)->pendingEvents, static_cast<DWORD>(EV_RXCHAR | EV_CTS | EV_DSR | EV_RING));
    EXPECT_EQ(ctx(other)->pendingEvents, static_cast<DWORD>(EV_CTS | EV_DSR | EV_RING));
    EXPECT_EQ(ctx(none)->pendingEvents, 0u);
    // The wait reports only the bits in the handle's own mask. DSR and RING were recorded as
    // pending but are filtered out here.
    const auto w = WaitOnMask(both);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.events, static_cast<DWORD>(EV_RXCHAR | EV_CTS));
    (void)data;
}

// A modem change on the closed port (a handle's mask still in the union from before the close)
// reaches no handle: SignalCommEvents reports the port as closed.
TEST_F(OpenClose, CommEventsOnAClosedPortAreNotDelivered) {
    DWORD_PTR data = Open();
    ASSERT_TRUE(SetWaitMask(data, EV_CTS));
    // A bus handle does not count as an open, so the port closes with the data handle while this
    // context stays valid for checking that nothing was delivered.
    DWORD_PTR bus = Open(DEVACCESS_BUSNAMESPACE);
    ASSERT_TRUE(COM_Close(data));  // the port closes; the mask stays in waitMaskUnion
    // The last error belongs to the calling thread, so it is cleared, set and read within the same
    // one.
    auto signal = Async("modem change", [&] {
        SetLastError(0);
        hw()->SetModemStatus(MS_CTS_ON, EV_CTS);  // the interrupt thread reports the change
        return GetLastError();
    });
    EXPECT_EQ(signal.get(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(ReadDwordAtomic(&ctx(bus)->pendingEvents), 0u);

    // Reopened, the port starts afresh: only changes from now on are reported.
    data = Open();
    // CTS is in the mask so that the change made while the port was closed would appear in the
    // result if it had been kept. Only DSR may come back.
    ASSERT_TRUE(SetWaitMask(data, EV_CTS | EV_DSR));
    sim::Thread change("modem change", [&] { hw()->SetModemStatus(MS_CTS_ON | MS_DSR_ON, EV_DSR); });
    const auto w = WaitOnMask(data);
    change.join();
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.events, static_cast<DWORD>(EV_DSR));
    ASSERT_TRUE(COM_Close(bus));
}

// The first open empties the ring while the interrupt side may be storing bytes into it: a byte
// stored meanwhile is either discarded or delivered intact, never replaced by the reset's zeros.
TEST_F(OpenClose, FirstOpenRingResetRacingTheProducer) {
    DWORD_PTR data = Open();
    hw()->Receive(Bytes("stale"));
    ASSERT_TRUE(COM_Close(data));
    const DWORD_PTR device = device_;
    // The exchange on each armed flag lets its hook branch run once, so later purges and receive
    // interrupts pass straight through.
    std::atomic<bool> openArmed{true}, rxArmed{true}, copied{false};
    sim::Thread receiver;
    hw()->SetHook([&](TestPort&, const PortCall& call) {
        if (call.op == "Purge" && call.a == PURGE_RXCLEAR && openArmed.exchange(false)) {
            // The first open is about to empty the ring: bytes arrive now.
            receiver = sim::Thread("receiver", [&] { hw()->Receive(Bytes("intact")); });
            // Holds the open just before it empties the ring until the receiver has reached
            // RxIntrHandler with its bytes stored.
            WaitUntil([&] { return copied.load(); });
        } else if (call.op == "RxIntrHandler" && rxArmed.exchange(false)) {
            // In the ring, not yet published: the open empties the ring right now.
            copied = true;
            // Holds the receiver until the open has counted its handle, so the ring is emptied
            // between storing and publishing. The limit of 2000 ms lets the test go on if the open
            // cannot finish while the receiver is held.
            WaitUntil([&] { return OpenCount(reinterpret_cast<PortDevice*>(device)) != 0; }, 2000);
        }
    });
    data = Open();
    // Joinable only if the purge hook ran, which proves that the race was really staged.
    ASSERT_TRUE(receiver.joinable());
    receiver.join();
    hw()->SetHook(nullptr);
    ASSERT_TRUE(SetTimeouts(data, MAXDWORD, 0, 0));
    std::vector<BYTE> got(32);
    const DWORD n = COM_Read(data, got.data(), 32);
    got.resize(n == MAXDWORD ? 0 : n);
    EXPECT_TRUE(got.empty() || got == Bytes("intact")) << std::string(got.begin(), got.end());
    // "intact" contains no zero byte, so a zero in the result could only come from the reset
    // overwriting stored data.
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), 0);
}

}  // namespace
}  // namespace pmtest
