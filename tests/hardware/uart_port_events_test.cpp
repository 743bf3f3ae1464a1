// Interrupt bookkeeping, comm-event reporting, receive filtering, purge dispatch and line errors.
#include "tests/hardware/port_fixture.h"

namespace {

using Events = PortTest;

TEST_F(Events, NotifyPortManagerHandsThePendingCausesToTheHandler) {
    ASSERT_NE(Make(), nullptr);
    // The handler fetches the causes through TakePendingInterrupts while NotifyPortManager holds
    // interruptLock: the lock is re-entered on the same thread.
    EXPECT_TRUE(port->NotifyPortManager(INTR_RX));
    EXPECT_TRUE(port->NotifyPortManager(INTR_LINE | INTR_MODEM));
    // The second entry lacks INTR_RX, which shows that the first fetch emptied the pending set and
    // nothing carried over.
    EXPECT_EQ(fake_pm::ProcessedCauses(), (std::vector<DWORD>{INTR_RX, INTR_LINE | INTR_MODEM}));
    EXPECT_EQ(port->TakePendingInterrupts(), 0u);
    // Handing over causes is separate from reporting events: NotifyPortManager alone signals
    // nothing.
    EXPECT_TRUE(fake_pm::Signals().empty());
}

TEST_F(Events, PendingCausesAccumulateUntilTakenOrReset) {
    ASSERT_NE(Make(), nullptr);
    fake_pm::SetProcessHook([] {});
    // Causes recorded while nobody takes them (the hook runs after the fetch) stay apart per call;
    // TakePendingInterrupts and ResetInterrupts clear what is left.
    port->pendingInterrupts = INTR_TX;
    EXPECT_EQ(port->TakePendingInterrupts(), INTR_TX);
    EXPECT_EQ(port->TakePendingInterrupts(), 0u);
    port->pendingInterrupts = INTR_RX | INTR_TX;
    EXPECT_TRUE(port->ResetInterrupts(TRUE));
    EXPECT_EQ(port->TakePendingInterrupts(), 0u);
}

TEST_F(Events, PostInitAndResetEnableInTheirOrder) {
    ASSERT_NE(Make(), nullptr);
    // A cause is planted first, so the zero checked afterwards proves that PostInit discards stale
    // interrupts.
    port->pendingInterrupts = INTR_MODEM;
    EXPECT_TRUE(port->PostInit());
    EXPECT_EQ(port->pendingInterrupts, 0u);
    EXPECT_EQ(port->Calls(), (std::vector<std::string>{"Modem+"}));

    port->ClearCalls();
    port->pendingInterrupts = INTR_RX;
    // Put the port under power manager control in D3, so that Reset has to undo both.
    port->pmControlled = TRUE;
    port->powerState = D3;
    EXPECT_TRUE(port->Reset());
    // The transmitter comes last, after the interrupt sources and the receiver. The list holds no
    // Save or Restore, so Reset returns to D0 without touching the saved hardware state.
    EXPECT_EQ(port->Calls(), (std::vector<std::string>{"Modem+", "Line+", "Rx+", "Tx+"}));
    EXPECT_EQ(port->pendingInterrupts, 0u);
    EXPECT_FALSE(port->pmControlled);
    EXPECT_EQ(port->CurrentPowerState(), D0);
}

TEST_F(Events, CarrierOnAClosedPortRaisesRs232Detected) {
    struct Case {
        bool open;
        DWORD events;
        DWORD modemStatus;
        std::size_t notifications;
    };
    ASSERT_NE(Make(), nullptr);
    const Case cases[] = {
        {false, EV_RLSD, MS_RLSD_ON, 1},
        {false, EV_RLSD | EV_CTS, MS_RLSD_ON | MS_CTS_ON, 1},
        {false, EV_RLSD, 0, 0},            // carrier went away
        {false, EV_CTS, MS_RLSD_ON, 0},    // not a carrier change
        {true, EV_RLSD, MS_RLSD_ON, 0},    // the open port's handles get EV_RLSD instead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        host::ClearNotifications();
        // Clearing the records for each row lets the check below expect exactly one signal.
        fake_pm::Reset();
        // The flag is written directly because Open would also program the line and request power,
        // which this table does not need.
        port->isOpen = c.open ? 1 : 0;
        EXPECT_TRUE(port->ReportCommEvents(c.events, c.modemStatus));
        EXPECT_EQ(host::NotificationCount(NOTIFICATION_EVENT_RS232_DETECTED), c.notifications);
        // The events go to the port manager either way; it decides who waits for them.
        const auto signals = fake_pm::Signals();
        ASSERT_EQ(signals.size(), 1u);
        EXPECT_EQ(signals[0].events, c.events);
    }
    // Put the flag back, so that teardown sees the closed port it started with.
    port->isOpen = 0;
}

// FilterRxChar applies the stored DCB to each received byte.
struct FilterCase {
    const char* name;
    bool fNull;
    bool fErrorChar;
    bool fDsrSensitivity;
    char errorChar;
    char evtChar;
    DWORD modemStatus;
    BYTE in;
    BOOL parityError;
    BOOL keep;
    BYTE out;
    bool rxFlag;
};
// GoogleTest finds this overload by argument lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

// Combines the port fixture with a table row, so each row runs on a new port with cleared signals.
class Filter : public PortTest, public ::testing::WithParamInterface<FilterCase> {};

// A row gives the settings, the received byte and three results: whether the byte is kept, its
// value afterwards and whether EV_RXFLAG is signalled. A dropped byte still has an expected value,
// because the filter leaves it unchanged.
TEST_P(Filter, AppliesTheDcbRules) {
    const FilterCase& c = GetParam();
    ASSERT_NE(Make(), nullptr);
    port->dcb.fNull = c.fNull;
    port->dcb.fErrorChar = c.fErrorChar;
    port->dcb.fDsrSensitivity = c.fDsrSensitivity;
    port->dcb.ErrorChar = c.errorChar;
    port->dcb.EvtChar = c.evtChar;
    // This is the value the fake's GetModemStatus returns, so it decides whether DSR counts as
    // low.
    port->modemStatus = c.modemStatus;
    BYTE byte = c.in;
    EXPECT_EQ(port->FilterRxChar(&byte, c.parityError), c.keep);
    EXPECT_EQ(byte, c.out);
    EXPECT_EQ(fake_pm::SignalledEvents(), c.rxFlag ? EV_RXFLAG : 0u);
}

// As a BYTE this is 165, but as a signed char it is -91. Comparing the two without a cast would
// never match, so the rows using it catch a filter that mixes the types.
constexpr char kA5 = static_cast<char>(0xA5);

// In ParityErrorReplaced, 0x41 arrives with a parity error and leaves as ErrorChar 0x3F; EvtChar
// is 0x3F too, yet no event follows, since a replacement is not matched. Rows not about the event
// character use 0x7E, which none of their input bytes equals. NullAsEvtChar shows that 0 is an
// ordinary event character and does not mean "none".
INSTANTIATE_TEST_SUITE_P(
    Cases, Filter,
    ::testing::Values(
        FilterCase{"PlainByte", false, false, false, 0, 0x7E, 0, 0x41, FALSE, TRUE, 0x41, false},
        FilterCase{"NullDropped", true, false, false, 0, 0x7E, 0, 0x00, FALSE, FALSE, 0x00, false},
        FilterCase{"NullKeptWithoutFNull", false, false, false, 0, 0x7E, 0, 0x00, FALSE, TRUE, 0x00, false},
        FilterCase{"NonNullKeptWithFNull", true, false, false, 0, 0x7E, 0, 0x01, FALSE, TRUE, 0x01, false},
        FilterCase{"ParityErrorReplaced", false, true, false, 0x3F, 0x3F, 0, 0x41, TRUE, TRUE, 0x3F, false},
        FilterCase{"ReplacementNotComparedWithEvtChar", false, true, false, kA5, kA5, 0, 0x41, TRUE, TRUE, 0xA5,
                   false},
        FilterCase{"ParityErrorKeptWithoutFErrorChar", false, false, false, 0x3F, 0x7E, 0, 0x41, TRUE, TRUE, 0x41,
                   false},
        FilterCase{"GoodByteWithFErrorChar", false, true, false, 0x3F, 0x7E, 0, 0x41, FALSE, TRUE, 0x41, false},
        FilterCase{"EvtCharAboveSeven", false, false, false, 0, kA5, 0, 0xA5, FALSE, TRUE, 0xA5, true},
        FilterCase{"EvtCharWithFErrorCharButNoError", false, true, false, 0x3F, kA5, 0, 0xA5, FALSE, TRUE, 0xA5,
                   true},
        FilterCase{"NullAsEvtChar", false, false, false, 0, 0, 0, 0x00, FALSE, TRUE, 0x00, true},
        FilterCase{"DsrLowDropped", false, false, true, 0, 0x7E, MS_CTS_ON, 0x41, FALSE, FALSE, 0x41, false},
        FilterCase{"DsrHighKept", false, false, true, 0, 0x7E, MS_DSR_ON, 0x41, FALSE, TRUE, 0x41, false},
        FilterCase{"DsrLowIgnoredWithoutSensitivity", false, false, false, 0, 0x7E, 0, 0x41, FALSE, TRUE, 0x41,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Events, FilterRejectsANullByte) {
    ASSERT_NE(Make(), nullptr);
    EXPECT_FALSE(port->FilterRxChar(nullptr, FALSE));
}

TEST_F(Events, PurgeClearsTheFifosItIsAskedFor) {
    struct Case {
        DWORD flags;
        std::vector<std::string> calls;
    };
    ASSERT_NE(Make(), nullptr);
    // The abort flags alone reach no hardware operation, and Purge still succeeds. With both clear
    // flags set, the receive FIFO is cleared before the transmit FIFO.
    const Case cases[] = {
        {PURGE_RXCLEAR, {"ClearRx"}},
        {PURGE_TXCLEAR, {"ClearTx"}},
        {PURGE_RXCLEAR | PURGE_TXCLEAR, {"ClearRx", "ClearTx"}},
        {PURGE_RXABORT | PURGE_TXABORT, {}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        port->ClearCalls();
        EXPECT_TRUE(port->Purge(c.flags));
        EXPECT_EQ(port->Calls(), c.calls);
    }
}

TEST_F(Events, CtsAndDsrLowFollowTheModemStatus) {
    struct Case {
        DWORD modemStatus;
        BOOL ctsLow;
        BOOL dsrLow;
    };
    ASSERT_NE(Make(), nullptr);
    // Each function looks at its own bit only and returns TRUE when that bit is off. With
    // MS_CTS_ON alone, CTS is not low but DSR is; ring and carrier change neither answer.
    for (const Case c : {Case{0, TRUE, TRUE}, Case{MS_CTS_ON, FALSE, TRUE}, Case{MS_DSR_ON, TRUE, FALSE},
                         Case{MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON, FALSE, FALSE},
                         Case{MS_RING_ON | MS_RLSD_ON, TRUE, TRUE}}) {
        SCOPED_TRACE(c.modemStatus);
        port->modemStatus = c.modemStatus;
        EXPECT_EQ(port->IsCtsLow(), c.ctsLow);
        EXPECT_EQ(port->IsDsrLow(), c.dsrLow);
    }
}

TEST_F(Events, LineErrorsAccumulateReportEvErrAndAreTakenOnce) {
    ASSERT_NE(Make(), nullptr);
    // A zero mask is no error, so it must not wake anyone with EV_ERR.
    port->AddLineErrors(0);
    EXPECT_EQ(port->lineErrors, 0u);
    EXPECT_TRUE(fake_pm::Signals().empty());

    port->AddLineErrors(CE_FRAME);
    port->AddLineErrors(CE_OVERRUN | CE_FRAME);
    const auto signals = fake_pm::Signals();
    // Each call with an error signals once, even though the second one repeats CE_FRAME.
    ASSERT_EQ(signals.size(), 2u);
    for (const auto& s : signals) {
        EXPECT_EQ(s.events, EV_ERR);
        EXPECT_EQ(s.port, &device);
    }
    // The masks are ORed, so the repeated CE_FRAME appears once. Taking them also clears them,
    // which is why the next call gets 0.
    EXPECT_EQ(port->TakeLineErrors(), CE_OVERRUN | CE_FRAME);
    EXPECT_EQ(port->TakeLineErrors(), 0u);
}

}  // namespace
