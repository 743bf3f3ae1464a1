// Line settings: DCB bookkeeping, open defaults, the divisor table and the interface mode.
#include "tests/hardware/port_fixture.h"

namespace {

using Settings = PortTest;

TEST_F(Settings, OpenLoadsTheDefaults) {
    ASSERT_NE(Make(), nullptr);
    // Infrared is selected before Open so that the wired mode read back below can only come from
    // Open resetting it.
    port->SetIrMode(TRUE, FALSE);
    ASSERT_TRUE(port->Open());
    EXPECT_EQ(port->dcb.DCBlength, 28u);
    EXPECT_EQ(port->dcb.BaudRate, 9600u);
    EXPECT_EQ(port->dcb.ByteSize, 8);
    EXPECT_EQ(port->dcb.Parity, NOPARITY);
    EXPECT_EQ(port->dcb.StopBits, ONESTOPBIT);
    // -1 is neither TRUE nor FALSE, so GetIrMode has to write both outputs for the checks to pass.
    BOOL ir = -1, wired = -1;
    port->GetIrMode(&ir, &wired);
    EXPECT_EQ(ir, FALSE);
    EXPECT_EQ(wired, TRUE);
    // Both outputs are optional; the call only has to survive two null pointers.
    port->GetIrMode(nullptr, nullptr);

    const COMMPROP& p = port->commProperties;
    EXPECT_EQ(p.wPacketLength, 0xFFFF);
    EXPECT_EQ(p.wPacketVersion, 0xFFFF);
    EXPECT_EQ(p.dwServiceMask, 1u);
    EXPECT_EQ(p.dwReserved1, 0u);
    EXPECT_EQ(p.dwMaxTxQueue, 16u);
    EXPECT_EQ(p.dwMaxRxQueue, 16u);
    EXPECT_EQ(p.dwMaxBaud, 0x20000u);
    EXPECT_EQ(p.dwProvSubType, 1u);
    EXPECT_EQ(p.dwProvCapabilities, 0x1FFu);
    EXPECT_EQ(p.dwSettableParams, 0x7Fu);
    EXPECT_EQ(p.dwSettableBaud, 0x1007FFFBu);
    EXPECT_EQ(p.wSettableData, 0x000F);
    EXPECT_EQ(p.wSettableStopParity, 0x1F05);
    EXPECT_EQ(p.dwCurrentTxQueue, 0u);
    EXPECT_EQ(p.dwCurrentRxQueue, 0u);
    EXPECT_EQ(p.dwProvSpec1, 0u);
    EXPECT_EQ(p.dwProvSpec2, 0u);
}

TEST_F(Settings, DefaultsAreStoredEvenWhenTheHardwareRefusesThem) {
    ASSERT_NE(Make(), nullptr);
    // These are exactly the values Open applies, so the baud rate, byte size and stop bits are all
    // refused. Open still succeeds and the DCB holds the defaults, unlike SetDcb, which keeps the
    // old value of a refused setting.
    port->refusedBaud = 9600;
    port->refusedByteSize = 8;
    port->refusedStopBits = ONESTOPBIT;
    ASSERT_TRUE(port->Open());
    EXPECT_EQ(port->dcb.BaudRate, 9600u);
    EXPECT_EQ(port->dcb.ByteSize, 8);
    EXPECT_EQ(port->dcb.StopBits, ONESTOPBIT);
    EXPECT_FALSE(port->LoadDefaultSettings());  // the result of the last call
    // No stop-bits setting has this value, so that step is accepted again. Baud rate and byte size
    // are still refused, yet the result turns TRUE: only the stop-bits step, the last one, decides
    // it.
    port->refusedStopBits = 0xFFFFFFFFu;
    EXPECT_TRUE(port->LoadDefaultSettings());
}

// Matches the line settings Open stores, with all flags and characters zero. A test that alters
// one line setting therefore makes SetDcb see one change.
DCB OpenDefaults() {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    return dcb;
}

// SetDcb applies what changed and keeps the old value of every setting the hardware refused.
struct DcbCase {
    const char* name;
    DWORD baud;
    BYTE byteSize;
    BYTE parity;
    BYTE stopBits;
    // A value the fake hardware turns down; 0xFFFFFFFF matches no rate or parity used here, so
    // nothing is refused.
    DWORD refusedBaud;
    DWORD refusedParity;
    BOOL result;
    DWORD storedBaud;
    BYTE storedByteSize;
    BYTE storedParity;
    // Expected hardware calls in order. An unchanged setting must not appear, while a refused one
    // does, because the hardware was asked.
    std::vector<std::string> calls;
};
void PrintTo(const DcbCase& c, std::ostream* out) { *out << c.name; }

class DcbUpdates : public PortTest, public ::testing::WithParamInterface<DcbCase> {};

TEST_P(DcbUpdates, AppliesAndStoresPartOfADcb) {
    const DcbCase& c = GetParam();
    ASSERT_NE(Make(), nullptr);
    ASSERT_TRUE(port->Open());
    port->refusedBaud = c.refusedBaud;
    port->refusedParity = c.refusedParity;
    // Drops whatever Open recorded, so the comparison below covers SetDcb alone.
    port->ClearCalls();

    DCB next = OpenDefaults();
    next.BaudRate = c.baud;
    next.ByteSize = c.byteSize;
    next.Parity = c.parity;
    next.StopBits = c.stopBits;
    next.fOutxCtsFlow = 1;
    next.fNull = 1;
    next.XonLim = 100;
    next.XoffLim = 50;
    next.XonChar = 0x11;
    next.XoffChar = 0x13;
    next.EvtChar = 0x7E;
    EXPECT_EQ(port->SetDcb(&next), c.result);
    EXPECT_EQ(port->Calls(), c.calls);
    EXPECT_EQ(port->dcb.BaudRate, c.storedBaud);
    EXPECT_EQ(port->dcb.ByteSize, c.storedByteSize);
    EXPECT_EQ(port->dcb.Parity, c.storedParity);
    // No case refuses the stop bits, so the requested value is always the stored one.
    EXPECT_EQ(port->dcb.StopBits, c.stopBits);
    // Everything else is taken as it is, accepted or not.
    EXPECT_EQ(port->dcb.fOutxCtsFlow, 1u);
    EXPECT_EQ(port->dcb.fNull, 1u);
    EXPECT_EQ(port->dcb.XonLim, 100);
    EXPECT_EQ(port->dcb.XoffLim, 50);
    EXPECT_EQ(port->dcb.XoffChar, 0x13);
    EXPECT_EQ(port->dcb.EvtChar, 0x7E);
}

// One failure does not stop the later steps. In RefusedParityKeepsTheOldParity, 9600 becomes 4800,
// parity 3 is tried and refused so NOPARITY stays, and the stop bits are still set; the result is
// FALSE. A zero baud rate also gives FALSE, but without any baud call reaching the hardware.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcbUpdates,
    ::testing::Values(
        DcbCase{"AllAccepted", 115200, 7, EVENPARITY, TWOSTOPBITS, 0xFFFFFFFFu, 0xFFFFFFFFu, TRUE, 115200, 7,
                EVENPARITY, {"Baud 115200", "Bits 7", "Parity 2", "Stop 2"}},
        DcbCase{"NothingChanged", 9600, 8, NOPARITY, ONESTOPBIT, 0xFFFFFFFFu, 0xFFFFFFFFu, TRUE, 9600, 8, NOPARITY,
                {}},
        DcbCase{"ZeroBaudKeepsTheOldRate", 0, 7, NOPARITY, ONESTOPBIT, 0xFFFFFFFFu, 0xFFFFFFFFu, FALSE, 9600, 7,
                NOPARITY, {"Bits 7"}},
        DcbCase{"RefusedBaudKeepsTheOldRate", 19200, 8, ODDPARITY, ONESTOPBIT, 19200, 0xFFFFFFFFu, FALSE, 9600, 8,
                ODDPARITY, {"Baud 19200", "Parity 1"}},
        DcbCase{"RefusedParityKeepsTheOldParity", 4800, 8, MARKPARITY, TWOSTOPBITS, 0xFFFFFFFFu, MARKPARITY, FALSE,
                4800, 8, NOPARITY, {"Baud 4800", "Parity 3", "Stop 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Settings, SetDcbRefusedWithoutAnyChange) {
    ASSERT_NE(Make(), nullptr);
    DCB next = OpenDefaults();
    // One line setting and one plain flag differ from the defaults, so a partly applied request
    // would show in either.
    next.BaudRate = 19200;
    next.fNull = 1;

    // Closed port.
    EXPECT_FALSE(port->SetDcb(&next));
    // The DCB is still zero here because the defaults are loaded by Open, not when the port is
    // made.
    EXPECT_EQ(port->dcb.BaudRate, 0u);
    EXPECT_EQ(port->dcb.fNull, 0u);
    EXPECT_TRUE(port->Calls().empty());

    ASSERT_TRUE(port->Open());
    port->ClearCalls();
    EXPECT_FALSE(port->SetDcb(nullptr));
    // Only the exact size of 28 is accepted; 27 and 29 are its nearest neighbours on both sides.
    for (DWORD length : {0u, 27u, 29u}) {
        next.DCBlength = length;
        EXPECT_FALSE(port->SetDcb(&next));
    }
    EXPECT_TRUE(port->Calls().empty());
    EXPECT_EQ(port->dcb.BaudRate, 9600u);
    EXPECT_EQ(port->dcb.fNull, 0u);
}

TEST_F(Settings, ReopenResetsTheLineButKeepsFlagsAndCharacters) {
    ASSERT_NE(Make(), nullptr);
    ASSERT_TRUE(port->Open());
    DCB next = OpenDefaults();
    next.BaudRate = 57600;
    next.ByteSize = 7;
    next.fNull = 1;
    next.EvtChar = 0x24;
    ASSERT_TRUE(port->SetDcb(&next));
    ASSERT_TRUE(port->Close());
    ASSERT_TRUE(port->Open());
    // The second Open rewrites the line settings only; the flag and event character set before
    // Close survive it.
    EXPECT_EQ(port->dcb.BaudRate, 9600u);
    EXPECT_EQ(port->dcb.ByteSize, 8);
    EXPECT_EQ(port->dcb.fNull, 1u);
    EXPECT_EQ(port->dcb.EvtChar, 0x24);
}

TEST_F(Settings, BaudRateChangesCarryTheInterfaceMode) {
    ASSERT_NE(Make(), nullptr);
    ASSERT_TRUE(port->Open());
    // This has to follow Open, which would switch the port back to wired mode.
    port->SetIrMode(TRUE, FALSE);
    port->ClearCalls();
    DCB next = OpenDefaults();
    next.BaudRate = 38400;
    EXPECT_TRUE(port->SetDcb(&next));
    // Only the baud rate differs from the stored settings, hence a single call; its suffix shows
    // that the current mode went along with the rate.
    EXPECT_EQ(port->Calls(), (std::vector<std::string>{"Baud 38400 ir"}));
}

TEST_F(Settings, LookupDivisorKnowsExactlyTheTableRates) {
    struct Entry {
        DWORD baud;
        DWORD divisor;
    };
    // From 300 baud up, each divisor is 115200 / baud, rounded: 2000 gives 57.6, hence 58. The
    // lower rates deviate, such as 50 with 2307 instead of 2304, so a plain formula cannot replace
    // the table.
    const Entry table[] = {{50, 2307},   {75, 1538},   {110, 1049},  {135, 858},   {150, 769},  {300, 384},
                           {600, 192},   {1200, 96},   {1800, 64},   {2000, 58},   {2400, 48},  {3600, 32},
                           {4800, 24},   {7200, 16},   {9600, 12},   {12800, 9},   {14400, 8},  {19200, 6},
                           {23040, 5},   {28800, 4},   {38400, 3},   {57600, 2},   {115200, 1}};
    ASSERT_NE(Make(false), nullptr);
    for (const Entry& e : table) {
        SCOPED_TRACE(e.baud);
        DWORD divisor = 0xDEAD;
        EXPECT_TRUE(port->LookupDivisor(e.baud, &divisor));
        EXPECT_EQ(divisor, e.divisor);
        // A null output is allowed, which lets a caller merely ask whether a rate is supported.
        EXPECT_TRUE(port->LookupDivisor(e.baud, nullptr));
    }
    // Near misses must fail rather than round to a neighbour, and a failed lookup must leave the
    // output untouched. Zero and rates above 115200 are refused as well.
    for (DWORD baud : {0u, 49u, 51u, 134u, 9601u, 115199u, 115201u, 230400u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(baud);
        DWORD divisor = 0xDEAD;
        EXPECT_FALSE(port->LookupDivisor(baud, &divisor));
        EXPECT_EQ(divisor, 0xDEADu);
    }
}

}  // namespace
