// COM_IOControl: the code table (access, lengths, returned counts), wait masks and waits, purge,
// line settings, IOCTL_PSL_NOTIFY and the power codes.
#include <atomic>
#include <future>

#include "tests/port_manager/pm_fixture.h"

namespace pmtest {
namespace {

// Issues control codes on port handles and compares the result, the last error and the returned
// count with what the port's own fields and the simulated hardware's call log show afterwards.
// Tests start from an initialised port with one open handle in data_, and open a second handle
// where other access is needed. A call that blocks runs through Async. The test then uses
// WaitForWaiter to be sure the thread sits on its event before it triggers the release, and bounds
// the result with wait_for. Where the interleaving matters, a hook on a hardware call runs a
// second thread at exactly that point.
class DeviceIoctl : public PortManagerTest {
protected:
    void SetUp() override {
        PortManagerTest::SetUp();
        Init();
        data_ = Open();
    }
    // Tests that close this handle themselves set it back to 0, so no stale handle value stays in
    // the fixture.
    DWORD_PTR data_ = 0;
};

// One row drives four kinds of call in AccessLengthsAndReturnedCount: without access, with too
// short a record, with null pointers, and with exact lengths. Lengths are in bytes. Zero has to
// mean "no check", because the test tries the needed length minus one, and 0 - 1 would wrap to
// 0xFFFFFFFF.
struct CodeCase {
    const char* name;
    DWORD code;
    bool dataAccess;   // needs GENERIC_READ or GENERIC_WRITE
    DWORD inputNeeded;  // 0: no input check
    DWORD outputNeeded; // 0: no output check
    DWORD returned;     // count reported on success
};

// Inputs that every code accepts: a valid DCB, harmless time-outs, a purge of nothing, etc.
std::vector<BYTE> ValidInput(DWORD code, DWORD_PTR handle) {
    // The zeros serve as input for codes without a branch below; for a purge they mean no flags.
    // The size must stay at 64 or more, because the output checks pass 64 as the input length. It
    // is also longer than the largest record in the table, the 28-byte DCB.
    std::vector<BYTE> input(64, 0);
    if (code == IOCTL_SERIAL_SET_DCB) {
        // The current settings are read back because a zeroed DCB has a baud rate of 0, which is
        // refused. GET_DCB needs data access itself, so the handle passed in must have it; that is
        // why the caller gives data_ and not its status handle.
        DCB dcb = GetDcb(handle);
        std::memcpy(input.data(), &dcb, sizeof(dcb));
    }
    if (code == IOCTL_SERIAL_SET_TIMEOUTS) {
        // An interval of MAXDWORD with zero totals makes reads return at once with whatever is
        // buffered.
        COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
        std::memcpy(input.data(), &t, sizeof(t));
    }
    if (code == IOCTL_SERIAL_SET_WAIT_MASK) {
        DWORD mask = EV_CTS;
        std::memcpy(input.data(), &mask, sizeof(mask));
    }
    return input;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CodeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

// The lengths are literals and not sizeof expressions, so a record whose layout changes fails its
// row: COMMTIMEOUTS, for example, is five DWORDs, 20 bytes. WAIT_ON_MASK cannot be a row, because
// it fails while the mask is zero and otherwise blocks until an event; it has its own tests below.
const CodeCase kCodes[] = {
    {"SET_BREAK_ON", IOCTL_SERIAL_SET_BREAK_ON, true, 0, 0, 0},
    {"SET_BREAK_OFF", IOCTL_SERIAL_SET_BREAK_OFF, true, 0, 0, 0},
    {"SET_DTR", IOCTL_SERIAL_SET_DTR, true, 0, 0, 0},
    {"CLR_DTR", IOCTL_SERIAL_CLR_DTR, true, 0, 0, 0},
    {"SET_RTS", IOCTL_SERIAL_SET_RTS, true, 0, 0, 0},
    {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, true, 0, 0, 0},
    {"SET_XOFF", IOCTL_SERIAL_SET_XOFF, true, 0, 0, 0},
    {"SET_XON", IOCTL_SERIAL_SET_XON, true, 0, 0, 0},
    {"GET_WAIT_MASK", IOCTL_SERIAL_GET_WAIT_MASK, false, 0, 4, 4},
    {"SET_WAIT_MASK", IOCTL_SERIAL_SET_WAIT_MASK, false, 4, 0, 0},
    {"GET_COMMSTATUS", IOCTL_SERIAL_GET_COMMSTATUS, true, 0, 16, 16},
    {"GET_MODEMSTATUS", IOCTL_SERIAL_GET_MODEMSTATUS, false, 0, 4, 4},
    {"GET_PROPERTIES", IOCTL_SERIAL_GET_PROPERTIES, false, 0, 64, 64},
    {"SET_TIMEOUTS", IOCTL_SERIAL_SET_TIMEOUTS, true, 20, 0, 0},
    {"GET_TIMEOUTS", IOCTL_SERIAL_GET_TIMEOUTS, false, 0, 20, 20},
    {"PURGE", IOCTL_SERIAL_PURGE, true, 4, 0, 0},
    {"SET_QUEUE_SIZE", IOCTL_SERIAL_SET_QUEUE_SIZE, true, 8, 0, 0},
    {"IMMEDIATE_CHAR", IOCTL_SERIAL_IMMEDIATE_CHAR, true, 1, 0, 0},
    {"GET_DCB", IOCTL_SERIAL_GET_DCB, true, 0, 28, 28},
    {"SET_DCB", IOCTL_SERIAL_SET_DCB, true, 28, 0, 0},
    {"ENABLE_IR", IOCTL_SERIAL_ENABLE_IR, true, 0, 0, 0},
    {"DISABLE_IR", IOCTL_SERIAL_DISABLE_IR, true, 0, 0, 0},
};

// GoogleTest builds a new fixture for each row, so a code that changes the line state or the
// settings does not affect the next row.
class IoctlCodes : public DeviceIoctl, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(IoctlCodes, AccessLengthsAndReturnedCount) {
    const CodeCase& c = GetParam();
    // This handle has neither GENERIC_READ nor GENERIC_WRITE, while data_ has data access. Using
    // both separates a refusal for access from a refusal for bad arguments.
    DWORD_PTR status = Open(0);
    // The filler makes an overrun visible. At 128 bytes the buffer is longer than the largest
    // output record (64), so the byte just past a record exists for each row.
    std::vector<BYTE> output(128, 0xEE);
    DWORD returned = 0xABCD;

    // Access: a handle without data access.
    std::vector<BYTE> input = ValidInput(c.code, data_);
    // A successful call need not touch the last error, so an old value could satisfy a later
    // check. It is therefore cleared before a call whose error is examined.
    SetLastError(0);
    BOOL ok = Ioctl(status, c.code, input.data(), static_cast<DWORD>(input.size()), output.data(),
                    static_cast<DWORD>(output.size()), &returned);
    if (c.dataAccess) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_ACCESS);
    } else {
        EXPECT_TRUE(ok) << GetLastError();
    }

    // Input length and pointer.
    if (c.inputNeeded != 0) {
        SetLastError(0);
        // One byte less than needed must already be refused: 27 for SET_DCB, and 0 for
        // IMMEDIATE_CHAR, which needs a single byte.
        EXPECT_FALSE(Ioctl(data_, c.code, input.data(), c.inputNeeded - 1, output.data(), 128, &returned));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        SetLastError(0);
        EXPECT_FALSE(Ioctl(data_, c.code, nullptr, c.inputNeeded, output.data(), 128, &returned));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Output length, pointer and returned-count pointer.
    if (c.outputNeeded != 0) {
        // Variant 0 is one byte short, variant 1 has no output buffer and variant 2 has no count
        // pointer. The other arguments stay valid, so each refusal has a single cause. For
        // GET_DCB, variant 0 passes 27 bytes.
        for (int variant = 0; variant < 3; ++variant) {
            SetLastError(0);
            EXPECT_FALSE(Ioctl(data_, c.code, input.data(), 64, variant == 1 ? nullptr : output.data(),
                               variant == 0 ? c.outputNeeded - 1 : c.outputNeeded,
                               variant == 2 ? nullptr : &returned))
                << variant;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << variant;
        }
    }

    // Exactly the needed lengths succeed and report the count.
    returned = 0xABCD;
    SetLastError(0);
    // Whatever the row does not need is passed as null or zero, so a code must also succeed
    // without the optional pointers. A code with no output record gets no count pointer either.
    ok = Ioctl(data_, c.code, c.inputNeeded ? input.data() : nullptr, c.inputNeeded,
               c.outputNeeded ? output.data() : nullptr, c.outputNeeded, c.outputNeeded ? &returned : nullptr);
    EXPECT_TRUE(ok) << GetLastError();
    if (c.outputNeeded != 0) {
        EXPECT_EQ(returned, c.returned);
        // Nothing written past the record.
        EXPECT_EQ(output[c.outputNeeded], 0xEE);
    }
    ASSERT_TRUE(COM_Close(status));
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, IoctlCodes, ::testing::ValuesIn(kCodes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceIoctl, MissingContextOrClosedPort) {
    SetLastError(0);
    EXPECT_FALSE(Ioctl(0, IOCTL_SERIAL_GET_DCB, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A zeroed context is a non-null handle that belongs to no port, so this reaches a different
    // check from the zero handle above.
    OpenContext orphan{};
    SetLastError(0);
    EXPECT_FALSE(Ioctl(reinterpret_cast<DWORD_PTR>(&orphan), IOCTL_SERIAL_GET_DCB, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The context now has a port and read access, and the call below uses a code that needs no
    // data access and passes a full 4-byte output. With data_ closed, the closed port is the one
    // reason left to refuse it.
    orphan.portDevice = port();
    orphan.access = GENERIC_READ;
    ASSERT_TRUE(COM_Close(data_));
    data_ = 0;
    DWORD mask = 0;
    DWORD returned = 0;
    SetLastError(0);
    EXPECT_FALSE(Ioctl(reinterpret_cast<DWORD_PTR>(&orphan), IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, 4, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceIoctl, UnknownCodesGoToTheHardwareLayer) {
    hw()->ClearCalls();
    DWORD out = 0;
    DWORD returned = 0;
    SetLastError(0);
    EXPECT_FALSE(Ioctl(data_, 0x001B0FF0, nullptr, 0, &out, 4, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The log entry carries the code unchanged and the 4-byte output length, which shows that the
    // refusal came from the hardware layer and not from an earlier filter.
    EXPECT_EQ(hw()->Calls().back(), (PortCall{"HandleIoctl", 0x001B0FF0, 4}));
    // Power capabilities through a data handle: handled by the port.
    POWER_CAPABILITIES caps{};
    EXPECT_TRUE(Ioctl(data_, IOCTL_POWER_CAPABILITIES, nullptr, 0, &caps, sizeof(caps), &returned));
    EXPECT_EQ(returned, sizeof(POWER_CAPABILITIES));
    EXPECT_EQ(caps.DeviceDx, 0x19);
}

TEST_F(DeviceIoctl, BusNamespaceHandlesReachOnlyThePowerCodes) {
    ASSERT_TRUE(COM_Close(data_));
    data_ = 0;
    // GENERIC_READ is added so that the refusals below cannot be put down to missing data access.
    // They must be ERROR_INVALID_HANDLE, not ERROR_INVALID_ACCESS. The open count stays 0, because
    // a bus handle does not count as an open of the port.
    DWORD_PTR bus = Open(DEVACCESS_BUSNAMESPACE | GENERIC_READ);
    EXPECT_EQ(port()->openCount, 0u);
    DCB dcb{};
    DWORD returned = 0;
    SetLastError(0);
    EXPECT_FALSE(Ioctl(bus, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof(dcb), &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(Ioctl(bus, IOCTL_PSL_NOTIFY, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // IOCTL_POWER_SET reaches the port with no data handle open.
    hw()->ClearCalls();
    // The requested state travels in the output buffer, with no input at all, and comes back
    // through the same buffer with a count of 4.
    DWORD state = D3;
    EXPECT_TRUE(Ioctl(bus, IOCTL_POWER_SET, nullptr, 0, &state, sizeof(state), &returned)) << GetLastError();
    EXPECT_EQ(hw()->Count("HandleIoctl"), 1u);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(state, static_cast<DWORD>(D3));
    // A power code the port refuses: ERROR_INVALID_PARAMETER.
    SetLastError(0);
    EXPECT_FALSE(Ioctl(bus, IOCTL_POWER_GET, nullptr, 0, &state, sizeof(state), &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The count going from 1 to 2 proves that the refused code was forwarded and turned down by
    // the port, not filtered out before it.
    EXPECT_EQ(hw()->Count("HandleIoctl"), 2u);
}

TEST_F(DeviceIoctl, WaitMaskAndWaitOnMask) {
    DWORD_PTR status = Open(0);
    // Zero mask: FALSE, ERROR_INVALID_PARAMETER, output 0, count 4.
    auto w = WaitOnMask(status);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(w.events, 0u);
    EXPECT_EQ(w.returned, 4u);

    ASSERT_TRUE(SetWaitMask(status, EV_RXCHAR));
    EXPECT_EQ(IoctlOut<DWORD>(status, IOCTL_SERIAL_GET_WAIT_MASK), static_cast<DWORD>(EV_RXCHAR));
    // The union covers the masks of the open handles. data_ has set none, so it equals this
    // handle's mask, and it must follow when the mask changes to EV_DSR below.
    EXPECT_EQ(port()->waitMaskUnion, static_cast<DWORD>(EV_RXCHAR));
    // An event before the wait is delivered at once.
    hw()->Receive(Bytes("a"));
    w = WaitOnMask(status);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.events, static_cast<DWORD>(EV_RXCHAR));

    // A wait that began first returns at the matching event.
    auto waiter = Async("waiter", [&] { return WaitOnMask(status); });
    // Without this wait the byte could arrive before the thread blocks, and the test would only
    // repeat the case above, where the event is already pending.
    ASSERT_TRUE(WaitForWaiter(ctx(status)->commEvent));
    hw()->Receive(Bytes("b"));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get().events, static_cast<DWORD>(EV_RXCHAR));

    // SET_WAIT_MASK from another thread releases a waiting WAIT_ON_MASK with 0.
    auto released = Async("released", [&] { return WaitOnMask(status); });
    ASSERT_TRUE(WaitForWaiter(ctx(status)->commEvent));
    ASSERT_TRUE(SetWaitMask(status, EV_DSR));
    ASSERT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    w = released.get();
    // A released wait succeeds with no events, unlike the call on a zero mask above, which fails.
    // Callers can tell the two apart only by the result, since both report 0 events and a count of
    // 4.
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.events, 0u);
    EXPECT_EQ(w.returned, 4u);
    EXPECT_EQ(port()->waitMaskUnion, static_cast<DWORD>(EV_DSR));
}

TEST_F(DeviceIoctl, WaitOnMaskWhileThePortClosesUnderIt) {
    ASSERT_TRUE(SetWaitMask(data_, EV_CTS));
    auto waiter = Async("waiter", [&] { return WaitOnMask(data_); });
    ASSERT_TRUE(WaitForWaiter(ctx(data_)->commEvent));
    OpenContext* handle = ctx(data_);
    // Close the port from under the wait without a pre-close, then wake it.
    EnterCriticalSection(&port()->openListLock);
    // Setting the count directly makes the port look closed while the context and its event stay
    // alive. The waiter sees this only when it wakes and checks again, which is why the event is
    // signalled afterwards.
    WriteDwordAtomic(&port()->openCount, 0);
    LeaveCriticalSection(&port()->openListLock);
    SetEvent(handle->commEvent);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto w = waiter.get();
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, ERROR_INVALID_HANDLE);
    EXPECT_EQ(w.events, 0u);
    EXPECT_EQ(w.returned, 4u);
    // data_ is still open, so the count goes back to 1 to match it.
    WriteDwordAtomic(&port()->openCount, 1);
}

TEST_F(DeviceIoctl, PslNotifyPreClosesOnlyForAnExitingProcess) {
    struct Case {
        const char* label;
        bool nullInput;
        DWORD length;
        DWORD size;
        DWORD flags;
        bool preCloses;
    } cases[] = {
        {"null input", true, 16, 16, DLL_PROCESS_EXITING, false},
        {"short input", false, 15, 16, DLL_PROCESS_EXITING, false},
        {"wrong size", false, 16, 12, DLL_PROCESS_EXITING, false},
        {"other flags", false, 16, 16, DLL_PROCESS_DETACH, false},
        {"exiting", false, 16, 16, DLL_PROCESS_EXITING, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DWORD_PTR status = Open(0);
        ASSERT_TRUE(SetWaitMask(status, EV_CTS));
        DEVICE_PSL_NOTIFY notify{c.size, c.flags, 1, 2};
        // The call reports TRUE even when it ignores the notification, so its result says nothing.
        // The wait mask does: a pre-close zeroes it, and otherwise EV_CTS is still there.
        EXPECT_TRUE(Ioctl(status, IOCTL_PSL_NOTIFY, c.nullInput ? nullptr : &notify, c.length, nullptr, 0, nullptr));
        EXPECT_EQ(ctx(status)->waitMask, c.preCloses ? 0u : static_cast<DWORD>(EV_CTS));
        ASSERT_TRUE(COM_Close(status));
    }
}

TEST_F(DeviceIoctl, DtrAndRtsRefusedOnlyInHandshakeMode) {
    const struct {
        DWORD dtr, rts;
        bool dtrAllowed, rtsAllowed;
    } cases[] = {
        {DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, true, true},
        {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE, false, true},
        {DTR_CONTROL_DISABLE, RTS_CONTROL_HANDSHAKE, true, false},
    };
    for (const auto& c : cases) {
        DCB dcb = GetDcb(data_);
        dcb.fDtrControl = c.dtr;
        dcb.fRtsControl = c.rts;
        ASSERT_TRUE(SetDcb(data_, dcb));
        for (DWORD code : {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS}) {
            const bool dtrCode = code == IOCTL_SERIAL_SET_DTR || code == IOCTL_SERIAL_CLR_DTR;
            const bool allowed = dtrCode ? c.dtrAllowed : c.rtsAllowed;
            // SetDcb and the previous code have left entries in the log. Without clearing it here,
            // the check for no calls after a refusal would fail.
            hw()->ClearCalls();
            SetLastError(0);
            EXPECT_EQ(IoctlIn(data_, code, 0) != FALSE, allowed) << std::hex << code;
            EXPECT_EQ(GetLastError(), allowed ? 0u : ERROR_INVALID_PARAMETER);
            const bool on = code == IOCTL_SERIAL_SET_DTR || code == IOCTL_SERIAL_SET_RTS;
            if (allowed) {
                EXPECT_EQ(hw()->Calls().back(), (PortCall{dtrCode ? "SetDtr" : "SetRts", on ? 1u : 0u}));
            } else {
                EXPECT_EQ(hw()->Calls().size(), 0u);
            }
        }
    }
}

TEST_F(DeviceIoctl, XoffAndXonCodes) {
    // Without XON/XOFF: no effect.
    EXPECT_TRUE(IoctlIn(data_, IOCTL_SERIAL_SET_XOFF, 0));
    EXPECT_EQ(port()->stateFlags & (STATE_TX_HELD | STATE_XOFF_SENT), 0u);
    DCB dcb = GetDcb(data_);
    dcb.fInX = 1;
    ASSERT_TRUE(SetDcb(data_, dcb));
    EXPECT_TRUE(IoctlIn(data_, IOCTL_SERIAL_SET_XOFF, 0));
    // With fInX on, SET_XOFF does two things: it records that the peer was told to stop, and it
    // holds our own transmitter. The status below reports them separately as fXoffSent and
    // fXoffHold.
    EXPECT_EQ(port()->stateFlags & (STATE_TX_HELD | STATE_XOFF_SENT), STATE_TX_HELD | STATE_XOFF_SENT);
    const auto st = CommStatus(data_);
    EXPECT_EQ(st.ComStat.fXoffHold, 1u);
    EXPECT_EQ(st.ComStat.fXoffSent, 1u);
    // A held write continues after SET_XON without any XON from the peer.
    std::string text = "go";
    auto writer = Async("writer", [&] { return COM_Write(data_, text.data(), 2); });
    ASSERT_TRUE(WaitForWaiter(port()->transmitDoneEvent));
    EXPECT_TRUE(hw()->Sent().empty());
    EXPECT_TRUE(IoctlIn(data_, IOCTL_SERIAL_SET_XON, 0));
    // The bytes are out as soon as the control code returns, before a transmit indication, so
    // SET_XON restarts the transmitter itself. The TransmitReady below is what lets the write
    // complete.
    EXPECT_EQ(hw()->Sent(), Bytes("go"));
    hw()->TransmitReady();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(writer.get(), 2u);
}

TEST_F(DeviceIoctl, CommStatusCountsErrorsAndQueues) {
    hw()->Receive(Bytes("12345"));
    hw()->RaiseLineErrors(CE_FRAME | CE_OVERRUN);
    auto st = CommStatus(data_);
    EXPECT_EQ(st.Errors, CE_FRAME | CE_OVERRUN);
    EXPECT_EQ(st.ComStat.cbInQue, 5u);
    EXPECT_EQ(st.ComStat.cbOutQue, 0u);
    // Reading the status also clears the collected errors, so a second read straight after it
    // reports none.
    EXPECT_EQ(CommStatus(data_).Errors, 0u);
    // cbOutQue is the whole write for as long as it lasts.
    hw()->txAcceptLimit = 30;
    std::string text(100, 'o');
    auto writer = Async("writer", [&] { return COM_Write(data_, text.data(), 100); });
    ASSERT_TRUE(WaitForWaiter(port()->transmitDoneEvent));
    EXPECT_EQ(CommStatus(data_).ComStat.cbOutQue, 100u);
    hw()->TransmitReady();
    EXPECT_EQ(CommStatus(data_).ComStat.cbOutQue, 100u);
    hw()->txAcceptLimit = MAXDWORD;
    hw()->TransmitReady();
    hw()->TransmitReady();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(writer.get(), 100u);
    EXPECT_EQ(CommStatus(data_).ComStat.cbOutQue, 0u);
    // The CTS hold flag comes from the hardware layer.
    DCB dcb = GetDcb(data_);
    dcb.fOutxCtsFlow = 1;
    ASSERT_TRUE(SetDcb(data_, dcb));
    // CTS has not been raised in this test, so turning on CTS flow control is enough to report a
    // hold, and raising the line ends it.
    EXPECT_EQ(CommStatus(data_).ComStat.fCtsHold, 1u);
    hw()->SetModemStatus(MS_CTS_ON);
    EXPECT_EQ(CommStatus(data_).ComStat.fCtsHold, 0u);
}

TEST_F(DeviceIoctl, PurgeReleasesFlowControlAndEmptiesTheRing) {
    DCB dcb = GetDcb(data_);
    dcb.fInX = 1;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    ASSERT_TRUE(SetDcb(data_, dcb));
    // The ring holds 2048 bytes. 1990 leaves 58 free, which is past the points for both the XOFF
    // and the line drops, so all four flags are set before the purge.
    hw()->Receive(std::vector<BYTE>(1990, 'x'));
    ASSERT_EQ(port()->stateFlags & (STATE_XOFF_SENT | STATE_TX_HELD | STATE_RTS_DROPPED | STATE_DTR_DROPPED),
              STATE_XOFF_SENT | STATE_TX_HELD | STATE_RTS_DROPPED | STATE_DTR_DROPPED);
    ASSERT_FALSE(hw()->Rts());
    ASSERT_FALSE(hw()->Dtr());
    hw()->ClearCalls();
    ASSERT_TRUE(Purge(data_, PURGE_RXCLEAR));
    // The hardware is purged before flow control is released; the XON and the raised lines come
    // after it in the log.
    EXPECT_EQ(hw()->Calls().front(), (PortCall{"Purge", PURGE_RXCLEAR}));
    EXPECT_EQ(hw()->Immediate().back(), 0x11);
    EXPECT_EQ(port()->stateFlags & (STATE_XOFF_SENT | STATE_TX_HELD | STATE_RTS_DROPPED | STATE_DTR_DROPPED), 0u);
    EXPECT_TRUE(hw()->Rts());
    EXPECT_TRUE(hw()->Dtr());
    EXPECT_EQ(CommStatus(data_).ComStat.cbInQue, 0u);
    // Equal read and write positions mean an empty ring.
    EXPECT_EQ(port()->rxRead, port()->rxWrite);
    // The discarded bytes are gone from the storage too.
    EXPECT_EQ(std::count(port()->rxBuffer, port()->rxBuffer + port()->rxSize, 'x'), 0);
}

// The receive purge may run while the producer is storing into the ring: bytes stored meanwhile
// are delivered intact or discarded, never as zeros.
TEST_F(DeviceIoctl, PurgeDuringAReceiveNeverDeliversZeros) {
    DWORD_PTR data = data_;
    std::atomic<bool> armed{true};
    hw()->SetHook([&, data](TestPort&, const PortCall& call) {
        // exchange makes the hook act once, so later interrupt calls pass through without starting
        // another purge.
        if (call.op == "RxIntrHandler" && armed.exchange(false)) {
            // The bytes are in the ring but not yet published.
            sim::Thread purger("purger", [data] {
                DWORD flags = PURGE_RXCLEAR;
                COM_IOControl(data, IOCTL_SERIAL_PURGE, reinterpret_cast<PBYTE>(&flags), 4, nullptr, 0, nullptr);
            });
            // Joining here makes the whole purge happen between the store and the publish. The
            // purge must therefore not wait for anything the receiving thread holds at this point,
            // or the join would never return.
            purger.join();
        }
    });
    hw()->Receive(Bytes("intact"));
    hw()->SetHook(nullptr);
    // The purge may have discarded the bytes, so the read must return at once on an empty ring and
    // not wait for data.
    ASSERT_TRUE(SetTimeouts(data_, MAXDWORD, 0, 0));
    std::vector<BYTE> got(32);
    const DWORD n = COM_Read(data_, got.data(), 32);
    got.resize(n);
    EXPECT_TRUE(got.empty() || got == Bytes("intact")) << std::string(got.begin(), got.end());
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), 0);
}

TEST_F(DeviceIoctl, PurgeAbortsAndQueues) {
    hw()->ClearCalls();
    ASSERT_TRUE(Purge(data_, PURGE_TXCLEAR | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_RXABORT));
    EXPECT_EQ(hw()->Count("ClearRxFifo"), 1u);
    EXPECT_EQ(hw()->Count("ClearTxFifo"), 1u);
    EXPECT_NE(port()->stateFlags & STATE_READ_ABORT, 0u);
    EXPECT_NE(port()->stateFlags & STATE_WRITE_ABORT, 0u);
    // Both aborts leave their event set, so a reader or writer about to wait still sees them; the
    // next read drops what the RX abort left (Read.AbortJustBeforeTheWaitIsNotLost).
    EXPECT_EQ(host::EventIsSignalled(port()->receiveEvent), std::optional<bool>(true));
    EXPECT_EQ(host::EventIsSignalled(port()->transmitDoneEvent), std::optional<bool>(true));
}

// "Dropped" refers to the mark in the port's state flags, and levelAfter to the line as the
// hardware reports it. Both are checked, because a line and its mark could disagree. The two lines
// follow different rules: from "up, nearly full", DTR goes low and RTS stays up.
struct LineCase {
    const char* label;
    bool dtrLine;      // the rule under test: DTR (else RTS)
    bool droppedBefore;
    bool aboveThreeQuarters;
    bool levelAfter;
    bool droppedAfter;
};

TEST_F(DeviceIoctl, SetLineSettingsHandshakeRules) {
    const LineCase cases[] = {
        // DTR is lowered here only if it was up.
        {"DTR up, nearly empty", true, false, false, true, false},
        {"DTR up, nearly full", true, false, true, false, true},
        {"DTR dropped, nearly full", true, true, true, true, false},
        {"DTR dropped, nearly empty", true, true, false, true, false},
        // RTS stays low only if it was already low.
        {"RTS up, nearly empty", false, false, false, true, false},
        {"RTS up, nearly full", false, false, true, true, false},
        {"RTS dropped, nearly full", false, true, true, false, true},
        {"RTS dropped, nearly empty", false, true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // This empties the ring left by the previous row. The time-outs must be the ones that
        // return at once, because the ring may already be empty.
        ASSERT_TRUE(SetTimeouts(data_, MAXDWORD, 0, 0));
        std::vector<BYTE> sink(2048);
        COM_Read(data_, sink.data(), 2048);
        DCB dcb = GetDcb(data_);
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        // The copy changes the mode of the tested line alone; the other stays on ENABLE and cannot
        // influence the result.
        DCB handshake = dcb;
        if (c.dtrLine) {
            handshake.fDtrControl = DTR_CONTROL_HANDSHAKE;
        } else {
            handshake.fRtsControl = RTS_CONTROL_HANDSHAKE;
        }
        const DWORD bit = c.dtrLine ? STATE_DTR_DROPPED : STATE_RTS_DROPPED;
        if (c.droppedBefore) {
            // The receive path drops the line in handshake mode; the application then leaves the
            // mode, which keeps the mark, and the ring holds what the case needs.
            ASSERT_TRUE(SetDcb(data_, handshake));
            // Three quarters of the 2048-byte ring is 1536, so 1600 bytes crosses the mark and
            // drops the line.
            hw()->Receive(std::vector<BYTE>(1600, 'x'));
            ASSERT_NE(StateFlags(port()) & bit, 0u);
            ASSERT_TRUE(SetDcb(data_, dcb));
            // The drain follows the switch out of handshake mode, so the read does not handle the
            // line under handshake rules. The mark has to survive it, which the assertion below
            // confirms.
            if (!c.aboveThreeQuarters) COM_Read(data_, sink.data(), 2048);
        } else {
            ASSERT_TRUE(SetDcb(data_, dcb));
            // Filling the ring in ENABLE mode leaves the line up and unmarked, which gives the
            // "up, nearly full" start that handshake mode would not allow.
            if (c.aboveThreeQuarters) hw()->Receive(std::vector<BYTE>(1600, 'x'));
        }
        ASSERT_EQ((StateFlags(port()) & bit) != 0, c.droppedBefore);
        ASSERT_TRUE(SetDcb(data_, handshake));
        EXPECT_EQ(c.dtrLine ? hw()->Dtr() : hw()->Rts(), c.levelAfter);
        EXPECT_EQ((StateFlags(port()) & bit) != 0, c.droppedAfter);
    }
}

TEST_F(DeviceIoctl, SetLineSettingsDrivesTheEnabledAndDisabledLines) {
    // One value serves for both lines because the DISABLE and ENABLE constants are the same
    // numbers for DTR and RTS.
    for (DWORD mode : {DTR_CONTROL_DISABLE, DTR_CONTROL_ENABLE}) {
        DCB dcb = GetDcb(data_);
        dcb.fDtrControl = mode;
        dcb.fRtsControl = mode;
        ASSERT_TRUE(SetDcb(data_, dcb));
        EXPECT_EQ(hw()->Dtr(), mode == DTR_CONTROL_ENABLE);
        EXPECT_EQ(hw()->Rts(), mode == RTS_CONTROL_ENABLE);
    }
    // Toggle leaves RTS alone.
    hw()->ClearCalls();
    DCB dcb = GetDcb(data_);
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    ASSERT_TRUE(SetDcb(data_, dcb));
    EXPECT_EQ(hw()->Count("SetRts"), 0u);
}

TEST_F(DeviceIoctl, RefusedDcbChangesNothing) {
    const DCB before = GetDcb(data_);
    DCB next = before;
    next.BaudRate = 57600;
    next.fOutX = 1;
    // The simulated hardware now refuses new settings. The changed baud rate and fOutX would show
    // up in the stored DCB or in the XON/XOFF flag if the port manager kept them before the
    // hardware agreed.
    hw()->setDcbResult = FALSE;
    hw()->ClearCalls();
    SetLastError(0);
    EXPECT_FALSE(SetDcb(data_, next));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const DCB after = GetDcb(data_);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(DCB)), 0);
    EXPECT_EQ(port()->stateFlags & STATE_XON_XOFF_ACTIVE, 0u);
    // Only the refused SetDcb and the one that puts the port object back to the DCB in force.
    const auto calls = hw()->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (PortCall{"SetDcb", testsupport::DcbFlags(next), 57600}));
    EXPECT_EQ(calls[1], (PortCall{"SetDcb", testsupport::DcbFlags(before), before.BaudRate}));
}

// A DCB the port object accepts only in part (a baud rate of 0 with CTS flow control): the call
// fails, and neither layer keeps any of it.
TEST_F(DeviceIoctl, PartlyRefusedDcbLeavesBothLayersOnTheOldSettings) {
    const DCB before = GetDcb(data_);
    DCB next = before;
    next.BaudRate = 0;
    next.fOutxCtsFlow = 1;
    next.ByteSize = 7;
    hw()->SetModemStatus(0);  // CTS low: a port object that took fOutxCtsFlow reports the hold
    SetLastError(0);
    EXPECT_FALSE(SetDcb(data_, next));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // This is the port manager's copy, while CurrentDcb below asks the port object. Both are
    // compared, because restoring one layer alone would leave them disagreeing.
    const DCB reported = GetDcb(data_);
    EXPECT_EQ(std::memcmp(&before, &reported, sizeof(DCB)), 0);
    const DCB inPort = hw()->CurrentDcb();
    EXPECT_EQ(std::memcmp(&before, &inPort, sizeof(DCB)), 0) << "the port object kept accepted fields";
    EXPECT_EQ(CommStatus(data_).ComStat.fCtsHold, 0u);
}

// The caller's record is read once: what the hardware accepted is what the port manager keeps.
TEST_F(DeviceIoctl, SetLineSettingsReadsTheCallersDcbOnce) {
    DCB dcb = GetDcb(data_);
    dcb.BaudRate = 19200;
    std::vector<BYTE> input(sizeof(DCB));
    std::memcpy(input.data(), &dcb, sizeof(DCB));
    // The hook overwrites the caller's buffer while the hardware is being given the settings. Code
    // that went back to the buffer afterwards would store 300 baud or turn on XON/XOFF, and the
    // checks below look for both.
    hw()->SetHook([&](TestPort&, const PortCall& call) {
        if (call.op == "SetDcb") {
            DCB changed = dcb;
            changed.BaudRate = 300;
            changed.fOutX = 1;
            std::memcpy(input.data(), &changed, sizeof(DCB));
        }
    });
    // The buffer is passed directly, so the hook changes the very memory the call was given and
    // not a copy of it.
    ASSERT_TRUE(Ioctl(data_, IOCTL_SERIAL_SET_DCB, input.data(), sizeof(DCB), nullptr, 0, nullptr));
    hw()->SetHook(nullptr);
    EXPECT_EQ(GetDcb(data_).BaudRate, 19200u);
    EXPECT_EQ(hw()->CurrentDcb().BaudRate, 19200u);
    EXPECT_EQ(GetDcb(data_).fOutX, 0u);
    EXPECT_EQ(port()->stateFlags & STATE_XON_XOFF_ACTIVE, 0u);
}

// Turning XON/XOFF off while the transmitter is held: nothing could release the hold any more, so
// it ends with it and the held write goes on.
TEST_F(DeviceIoctl, TurningXonXoffOffReleasesAHeldWrite) {
    DCB dcb = GetDcb(data_);
    dcb.fOutX = 1;
    dcb.fInX = 1;
    ASSERT_TRUE(SetDcb(data_, dcb));
    ASSERT_TRUE(IoctlIn(data_, IOCTL_SERIAL_SET_XOFF, 0));
    std::string text = "resume";
    auto writer = Async("writer", [&] { return COM_Write(data_, text.data(), 6); });
    ASSERT_TRUE(WaitForWaiter(port()->transmitDoneEvent));
    EXPECT_TRUE(hw()->Sent().empty());
    dcb.fOutX = 0;
    dcb.fInX = 0;
    ASSERT_TRUE(SetDcb(data_, dcb));
    EXPECT_EQ(port()->stateFlags & (STATE_XON_XOFF_ACTIVE | STATE_TX_HELD | STATE_XOFF_SENT), 0u);
    // The held bytes go out during SetDcb itself, before a transmit indication. Nothing had been
    // sent up to then, so no indication would have come to restart the write.
    EXPECT_EQ(hw()->Sent(), Bytes("resume"));
    hw()->TransmitReady();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(writer.get(), 6u);
}

// Leaving handshake mode while the receive path is lowering the line: the lowering decided under
// the old settings must not land after the raise the new settings make.
TEST_F(DeviceIoctl, LeavingHandshakeModeIsNotOvertakenByALoweringInFlight) {
    for (bool rts : {true, false}) {
        SCOPED_TRACE(rts ? "RTS" : "DTR");
        // Starting from an empty ring lets the 1600 bytes below cross the three-quarters mark
        // again in the second round.
        ASSERT_TRUE(Purge(data_, PURGE_RXCLEAR));
        DCB dcb = GetDcb(data_);
        dcb.fRtsControl = rts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        dcb.fDtrControl = rts ? DTR_CONTROL_ENABLE : DTR_CONTROL_HANDSHAKE;
        ASSERT_TRUE(SetDcb(data_, dcb));
        DCB enable = dcb;
        enable.fRtsControl = RTS_CONTROL_ENABLE;
        enable.fDtrControl = DTR_CONTROL_ENABLE;
        const char* line = rts ? "SetRts" : "SetDtr";
        std::atomic<bool> settled{false};
        sim::Thread setter;
        hw()->SetHook([&](TestPort&, const PortCall& call) {
            // setter doubles as the "already started" mark: once it holds a thread, the hook
            // ignores further calls.
            if (call.op != line || call.a != FALSE || setter.joinable()) return;
            // The lowering is on its way to the chip: the application switches to ENABLE now.
            setter = sim::Thread("setter", [&] {
                SetDcb(data_, enable);
                settled = true;
            });
            // The wait is bounded and is not a join, because the setter may have to wait for the
            // very lowering this hook is holding up. If it cannot finish now, it goes on after the
            // hook returns and is joined after Receive. The final line level must be right in
            // either order.
            WaitUntil([&] { return settled.load(); }, 300);
        });
        hw()->Receive(std::vector<BYTE>(1600, 'x'));  // more than three quarters: the line drops
        ASSERT_TRUE(setter.joinable());
        setter.join();
        hw()->SetHook(nullptr);
        EXPECT_EQ(GetDcb(data_).fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
        EXPECT_TRUE(rts ? hw()->Rts() : hw()->Dtr()) << "the line stayed low in ENABLE mode";
        std::vector<BYTE> sink(2048);
        SetTimeouts(data_, MAXDWORD, 0, 0);
        COM_Read(data_, sink.data(), 2048);
    }
}

// Input XON/XOFF turned off after our XOFF: the peer gets its XON and a write held by our own
// XOFF goes on, whether output XON/XOFF stays on or not.
TEST_F(DeviceIoctl, EndingInputXonXoffAfterOurXoffSendsXonAndReleasesTheWrite) {
    for (bool outXStays : {true, false}) {
        SCOPED_TRACE(outXStays ? "fOutX stays on" : "both off");
        ASSERT_TRUE(Purge(data_, PURGE_RXCLEAR));
        DCB dcb = GetDcb(data_);
        dcb.fOutX = 1;
        dcb.fInX = 1;
        // With this flag off, sending XOFF also stops our own transmitter, which is the hold this
        // test needs.
        dcb.fTXContinueOnXoff = 0;
        ASSERT_TRUE(SetDcb(data_, dcb));
        hw()->Receive(std::vector<BYTE>(1920, 'x'));  // our XOFF goes out and holds our writes
        ASSERT_EQ(StateFlags(port()) & (STATE_TX_HELD | STATE_XOFF_SENT), STATE_TX_HELD | STATE_XOFF_SENT);
        // The immediate characters add up over both rounds and already include the XOFF just sent.
        // Remembering the count lets the check below look only at what SetDcb adds, which must be
        // a single XON (0x11), neither missing nor repeated.
        const std::size_t sentBefore = hw()->Immediate().size();
        hw()->ClearCalls();
        std::string text = "onward";
        // The write gets a total time-out of 5000 ms, so a stalled write ends with a short count
        // and fails the check for 6 instead of blocking for good.
        ASSERT_TRUE(SetTimeouts(data_, MAXDWORD, 0, 0, 0, 5000));
        auto writer = Async("writer", [&] { return COM_Write(data_, text.data(), 6); });
        ASSERT_TRUE(WaitForWaiter(port()->transmitDoneEvent));
        dcb.fInX = 0;
        dcb.fOutX = outXStays ? 1 : 0;
        ASSERT_TRUE(SetDcb(data_, dcb));
        const auto immediate = hw()->Immediate();
        EXPECT_EQ(std::vector<BYTE>(immediate.begin() + static_cast<std::ptrdiff_t>(sentBefore), immediate.end()),
                  std::vector<BYTE>{0x11});
        EXPECT_EQ(StateFlags(port()) & (STATE_TX_HELD | STATE_XOFF_SENT), 0u);
        hw()->TransmitReady();
        ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(writer.get(), 6u) << "the write stalled";
        std::vector<BYTE> sink(2048);
        COM_Read(data_, sink.data(), 2048);
    }
}

TEST_F(DeviceIoctl, InfraredAndImmediateCharacterAndQueueSize) {
    hw()->ClearCalls();
    EXPECT_TRUE(IoctlIn(data_, IOCTL_SERIAL_ENABLE_IR, 0));
    // Turning infrared on sets the baud rate again, at the 9600 in force and with the infrared
    // argument TRUE. Turning it off does not, so the count below is still 1.
    EXPECT_EQ(hw()->Calls().back(), (PortCall{"SetBaudRate", 9600, TRUE}));
    BOOL ir = FALSE, wired = TRUE;
    hw()->GetIrMode(&ir, &wired);
    EXPECT_TRUE(ir);
    EXPECT_FALSE(wired);
    EXPECT_TRUE(IoctlIn(data_, IOCTL_SERIAL_DISABLE_IR, 0));
    hw()->GetIrMode(&ir, &wired);
    EXPECT_FALSE(ir);
    EXPECT_TRUE(wired);
    EXPECT_EQ(hw()->Count("SetBaudRate"), 1u);

    // The code needs one byte but accepts a longer record. Only the first byte is sent, so the
    // last immediate character is 0xA7 and not the zero after it.
    const BYTE ch[2] = {0xA7, 0x00};
    EXPECT_TRUE(Ioctl(data_, IOCTL_SERIAL_IMMEDIATE_CHAR, ch, 2, nullptr, 0, nullptr));
    EXPECT_EQ(hw()->Immediate().back(), 0xA7);

    SERIAL_QUEUE_SIZES sizes{4096, 4096};
    EXPECT_TRUE(IoctlIn(data_, IOCTL_SERIAL_SET_QUEUE_SIZE, sizes));
    // The request succeeds but does not resize the ring. The fill levels used in these tests, such
    // as 1600 for more than three quarters, rely on the 2048 bytes.
    EXPECT_EQ(port()->rxSize, 2048u);
    EXPECT_TRUE(IoctlIn(data_, IOCTL_SERIAL_SET_BREAK_ON, 0));
    EXPECT_TRUE(hw()->BreakOn());
    EXPECT_TRUE(IoctlIn(data_, IOCTL_SERIAL_SET_BREAK_OFF, 0));
    EXPECT_FALSE(hw()->BreakOn());
}

TEST_F(DeviceIoctl, PropertiesAndModemStatusComeFromThePort) {
    // Neither code needs data access, so a handle opened with none is enough to read the modem
    // lines and the properties.
    DWORD_PTR status = Open(0);
    hw()->SetModemStatus(MS_DSR_ON | MS_RLSD_ON);
    EXPECT_EQ(IoctlOut<DWORD>(status, IOCTL_SERIAL_GET_MODEMSTATUS), MS_DSR_ON | MS_RLSD_ON);
    const auto props = IoctlOut<COMMPROP>(status, IOCTL_SERIAL_GET_PROPERTIES);
    EXPECT_EQ(props.wPacketLength, 0xFFFF);
    EXPECT_EQ(props.dwServiceMask, SP_SERIALCOMM);
    EXPECT_EQ(props.dwMaxBaud, BAUD_115200);
    EXPECT_EQ(props.dwProvCapabilities, 0x1FFu);
}

}  // namespace
}  // namespace pmtest
