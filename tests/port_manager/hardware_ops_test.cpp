// The hardware object and the operation table: null-port results, forwarding with fixed
// arguments, GetStatus, the infrared pair, Init and Deinit.
#include <functional>

#include "driver/hardware/hardware_object.h"
#include "tests/port_manager/pm_fixture.h"

namespace pmtest {
namespace {

// One row of the null-port table. The lambda hides each entry's own signature, so BOOL, DWORD and
// pointer results can all be compared as a DWORD in a single loop; Init's pointer is first reduced
// to 0 or 1.
struct NullCase {
    // The slot and the name serve the failure message alone; the loop does not index by them.
    int slot;
    const char* name;
    std::function<DWORD()> call;
    DWORD expected;
};

TEST(HardwareOpsNullPort, EveryEntryReturnsItsNullResult) {
    const HardwareOps& ops = g_hardwareOps;
    BYTE buffer[16] = {};
    DWORD count = 16;
    COMSTAT stat{};
    // The outputs start at recognisable non-zero values (0x77, 0x55, a count of 16). The lambdas
    // capture them by reference, so a write made through a null port is still visible after the
    // loop.
    DWORD modem = 0x77;
    COMMPROP props{};
    props.dwMaxBaud = 0x55;
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    DWORD returned = 0;
    // The null result is not uniform. Most BOOL entries give FALSE, but PostInit, EnableIr,
    // DisableIr and SetCommTimeouts give TRUE, and GetStatus gives 0xFFFFFFFF because 0 is its
    // answer for a port without line errors.
    const NullCase cases[] = {
        {0, "Init", [&] { return static_cast<DWORD>(ops.Init(u"x", nullptr, nullptr) != nullptr); }, 0},
        {1, "PostInit", [&] { return static_cast<DWORD>(ops.PostInit(nullptr)); }, TRUE},
        {2, "Deinit", [&] { return static_cast<DWORD>(ops.Deinit(nullptr)); }, FALSE},
        {3, "Open", [&] { return static_cast<DWORD>(ops.Open(nullptr)); }, FALSE},
        {4, "Close", [&] { return static_cast<DWORD>(ops.Close(nullptr)); }, FALSE},
        {5, "GetInterruptType", [&] { return ops.GetInterruptType(nullptr); }, 0},
        {6, "RxIntrHandler", [&] { return ops.RxIntrHandler(nullptr, buffer, &count); }, 0},
        {7, "TxIntrHandler", [&] { return ops.TxIntrHandler(nullptr, buffer, &count); }, 0},
        {8, "ModemIntrHandler", [&] { return ops.ModemIntrHandler(nullptr); }, 0},
        {9, "LineIntrHandler", [&] { return ops.LineIntrHandler(nullptr); }, 0},
        {10, "GetRxBufferSize", [&] { return ops.GetRxBufferSize(nullptr); }, 0},
        {11, "PowerOff", [&] { return static_cast<DWORD>(ops.PowerOff(nullptr)); }, FALSE},
        {12, "PowerOn", [&] { return static_cast<DWORD>(ops.PowerOn(nullptr)); }, FALSE},
        {13, "ClearDtr", [&] { return static_cast<DWORD>(ops.ClearDtr(nullptr)); }, FALSE},
        {14, "SetDtr", [&] { return static_cast<DWORD>(ops.SetDtr(nullptr)); }, FALSE},
        {15, "ClearRts", [&] { return static_cast<DWORD>(ops.ClearRts(nullptr)); }, FALSE},
        {16, "SetRts", [&] { return static_cast<DWORD>(ops.SetRts(nullptr)); }, FALSE},
        {17, "EnableIr", [&] { return static_cast<DWORD>(ops.EnableIr(nullptr, 115200)); }, TRUE},
        {18, "DisableIr", [&] { return static_cast<DWORD>(ops.DisableIr(nullptr)); }, TRUE},
        {19, "ClearBreak", [&] { return static_cast<DWORD>(ops.ClearBreak(nullptr)); }, FALSE},
        {20, "SetBreak", [&] { return static_cast<DWORD>(ops.SetBreak(nullptr)); }, FALSE},
        {21, "TransmitCommChar", [&] { return static_cast<DWORD>(ops.TransmitCommChar(nullptr, 'a')); }, FALSE},
        {22, "GetStatus", [&] { return ops.GetStatus(nullptr, &stat); }, 0xFFFFFFFFu},
        {23, "Reset", [&] { return static_cast<DWORD>(ops.Reset(nullptr)); }, FALSE},
        {24, "GetModemStatus", [&] { return ops.GetModemStatus(nullptr, &modem); }, 0},
        {25, "GetCommProperties", [&] { return ops.GetCommProperties(nullptr, &props); }, 0},
        {26, "PurgeComm", [&] { return static_cast<DWORD>(ops.PurgeComm(nullptr, PURGE_RXCLEAR)); }, FALSE},
        {27, "SetDcb", [&] { return static_cast<DWORD>(ops.SetDcb(nullptr, &dcb)); }, FALSE},
        {28, "SetCommTimeouts", [&] { return static_cast<DWORD>(ops.SetCommTimeouts(nullptr, &timeouts)); }, TRUE},
        {29, "Ioctl",
         [&] { return static_cast<DWORD>(ops.Ioctl(nullptr, IOCTL_POWER_GET, nullptr, 0, buffer, 16, &returned)); },
         FALSE},
    };
    // Together these two checks tie the rows to the table: a new entry breaks the build here, and
    // raising the 30 without adding a row then fails the assertion below.
    static_assert(sizeof(HardwareOps) == 30 * sizeof(void*));
    ASSERT_EQ(std::size(cases), 30u);
    // The baseline is taken once the case table exists, so storage held by its std::function
    // objects cannot shift the comparison at the end.
    const auto allocations = host::LiveAllocations();
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.slot << " " << c.name;
    }
    // Nothing was touched or freed.
    EXPECT_EQ(modem, 0x77u);
    EXPECT_EQ(props.dwMaxBaud, 0x55u);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(host::LiveAllocations(), allocations);
    // The address 1 passes a null test but is no usable port, so this result has to come from the
    // check of the null COMSTAT pointer, made before the port is touched.
    EXPECT_EQ(g_hardwareOps.GetStatus(reinterpret_cast<void*>(1), nullptr), 0xFFFFFFFFu);
}

// The object comes from the local heap, so it raises the local allocation count by one and is
// given back with LocalFree. The test still owns it here because it was not handed to Init.
TEST(HardwareObjectTest, CreateHoldsTheIndexAndTheTable) {
    const auto locals = host::LiveLocalAllocations();
    HardwareObject* object = CreateHardwareObject(130);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->bindFlags, 0u);
    EXPECT_EQ(object->deviceArrayIndex, 130u);
    EXPECT_EQ(object->ops, &g_hardwareOps);
    EXPECT_EQ(host::LiveLocalAllocations(), locals + 1);
    LocalFree(object);
    // With its first allocation failing, creation must return null. The reset afterwards keeps the
    // fault settings from leaking into a later test.
    host::FailNthCall(host::Fault::Allocation, 1);
    EXPECT_EQ(CreateHardwareObject(1), nullptr);
    host::ResetFaults();
}

class HardwareOpsTest : public PortManagerTest {};

// Init hands the index to the port it creates and leaves 0 in the hardware object, while the table
// pointer stays. From then on the port holds the object, and Deinit frees both.
TEST_F(HardwareOpsTest, InitMovesTheIndexOutAndDeinitShutsDownFirst) {
    WriteDeviceDword(u"DeviceArrayIndex", 130);
    HardwareObject* object = CreateHardwareObject(130);
    ASSERT_NE(object, nullptr);
    // A made-up address is enough because the test merely compares the stored pointer. It would
    // stop working if Init or Deinit began to read through it.
    PortDevice* fakeDevice = reinterpret_cast<PortDevice*>(0x1000);
    void* port = g_hardwareOps.Init(kActivePath, fakeDevice, object);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(object->bindFlags, 0u);
    EXPECT_EQ(object->deviceArrayIndex, 0u);
    EXPECT_EQ(object->ops, &g_hardwareOps);
    // The context is a void pointer to the UartPort base, so it is cast back to that type before
    // going down to TestPort. A direct cast could give a wrong address if the base did not sit at
    // offset zero.
    auto* testPort = static_cast<TestPort*>(static_cast<UartPort*>(port));
    EXPECT_EQ(testPort->CreatedIndex(), 130u);
    EXPECT_EQ(testPort->hardwareObject, object);
    EXPECT_EQ(testPort->portDevice, fakeDevice);
    // The log is shared, so it can still be read after Deinit has destroyed the port that wrote to
    // it.
    auto log = testPort->log();
    const auto locals = host::LiveLocalAllocations();
    EXPECT_TRUE(g_hardwareOps.Deinit(port));
    EXPECT_EQ(host::LiveLocalAllocations(), locals - 1);  // the hardware object is freed
    // The lower bound comes first because a negative index, for an entry that was never logged,
    // would satisfy the order check below.
    ASSERT_GE(log->IndexOf("Shutdown"), 0);
    EXPECT_LT(log->IndexOf("Shutdown"), log->IndexOf("~TestPort"));
}

// Init owns the hardware object even when it fails. The count taken after creation includes that
// object, so one less afterwards means Init freed it, and the caller must not free it again.
TEST_F(HardwareOpsTest, InitFailureFreesTheHardwareObject) {
    testsupport::SetPortSetup([](TestPort& p) { p.initResult = FALSE; });
    HardwareObject* object = CreateHardwareObject(5);
    const auto locals = host::LiveLocalAllocations();
    EXPECT_EQ(g_hardwareOps.Init(kActivePath, nullptr, object), nullptr);
    EXPECT_EQ(host::LiveLocalAllocations(), locals - 1);
    // A null hardware object: null, nothing freed.
    const auto all = host::LiveAllocations();
    EXPECT_EQ(g_hardwareOps.Init(kActivePath, nullptr, nullptr), nullptr);
    EXPECT_EQ(host::LiveAllocations(), all);
}

// Runs the table entries against a port that the port manager itself created and opened. The base
// set-up has to come first, then Init, then Open; the context pointer is valid until the next
// Deinit.
class HardwareOpsOnPort : public PortManagerTest {
protected:
    void SetUp() override {
        PortManagerTest::SetUp();
        Init();
        data_ = Open();
        hwPort_ = port()->hardwareContext;
    }
    DWORD_PTR data_ = 0;
    void* hwPort_ = nullptr;
};

TEST_F(HardwareOpsOnPort, FixedArgumentsOfTheSetAndClearEntries) {
    // Clear and set entries share one port call and differ in its argument: ClearDtr becomes
    // SetDtr with FALSE. The member pointer type admits just the entries that take a port and
    // return BOOL. PowerOff stands before PowerOn and Close before Open, so the port ends up
    // powered and open for the checks below.
    const struct {
        BOOL (*HardwareOps::*entry)(void*);
        PortCall expected;
    } cases[] = {
        {&HardwareOps::ClearDtr, {"SetDtr", FALSE}}, {&HardwareOps::SetDtr, {"SetDtr", TRUE}},
        {&HardwareOps::ClearRts, {"SetRts", FALSE}}, {&HardwareOps::SetRts, {"SetRts", TRUE}},
        {&HardwareOps::ClearBreak, {"SetBreak", FALSE}}, {&HardwareOps::SetBreak, {"SetBreak", TRUE}},
        {&HardwareOps::PowerOff, {"PowerDown"}}, {&HardwareOps::PowerOn, {"PowerUp"}},
        {&HardwareOps::Close, {"Close"}}, {&HardwareOps::Open, {"Open"}},
    };
    for (const auto& c : cases) {
        hw()->ClearCalls();
        (g_hardwareOps.*(c.entry))(hwPort_);
        // Guards front(), which is undefined on an empty vector. Just the first call is compared,
        // since an entry may cause further ones, as a power-down does when it saves the registers.
        ASSERT_FALSE(hw()->Calls().empty()) << c.expected.op;
        EXPECT_EQ(hw()->Calls().front(), c.expected);
    }
    hw()->ClearCalls();
    // 0xC3 has its top bit set, so a character that was sign-extended on the way to the port would
    // show up as a different number.
    EXPECT_TRUE(g_hardwareOps.TransmitCommChar(hwPort_, 0xC3));
    EXPECT_EQ(hw()->Calls().front(), (PortCall{"TransmitCommChar", 0xC3, TRUE}));
    // Null arguments are treated differently: null timeouts are accepted, while a null DCB is
    // refused before the port sees a SetDcb call.
    EXPECT_TRUE(g_hardwareOps.SetCommTimeouts(hwPort_, nullptr));
    EXPECT_FALSE(g_hardwareOps.SetDcb(hwPort_, nullptr));
    EXPECT_EQ(hw()->Count("SetDcb"), 0u);
}

// A hold flag needs two things: flow control on that line is enabled and the line is off. With CTS
// flow on, modem status 0 gives the CTS hold, and MS_CTS_ON gives none; with flow control off the
// line does not matter.
TEST_F(HardwareOpsOnPort, GetStatusHoldFlags) {
    const struct {
        bool ctsFlow, dsrFlow;
        DWORD modem;
        DWORD expectedLowBits;
    } cases[] = {
        {false, false, 0, 0},
        {true, false, 0, COMSTAT_CTS_HOLD},
        {true, false, MS_CTS_ON, 0},
        {false, true, 0, COMSTAT_DSR_HOLD},
        {false, true, MS_DSR_ON, 0},
        {true, true, 0, COMSTAT_CTS_HOLD | COMSTAT_DSR_HOLD},
        {false, false, MS_CTS_ON | MS_DSR_ON, 0},
    };
    for (const auto& c : cases) {
        DCB dcb = GetDcb(data_);
        dcb.fOutxCtsFlow = c.ctsFlow;
        dcb.fOutxDsrFlow = c.dsrFlow;
        ASSERT_TRUE(SetDcb(data_, dcb));
        hw()->SetModemStatus(c.modem);
        // The caller's other flag bits stay; the counts are zeroed.
        COMSTAT stat{};
        // The two hold flags are the lowest bits of COMSTAT's flag word, so every bit except those
        // starts set. memcpy moves the bit fields as one DWORD. With both lines holding,
        // 0xFFFFFFFC becomes 0xFFFFFFFF; without a hold it must come back unchanged.
        DWORD flags = 0xFFFFFFFCu;
        std::memcpy(&stat, &flags, sizeof(flags));
        stat.cbInQue = 9;
        stat.cbOutQue = 9;
        EXPECT_EQ(g_hardwareOps.GetStatus(hwPort_, &stat), 0u);
        std::memcpy(&flags, &stat, sizeof(flags));
        EXPECT_EQ(flags, 0xFFFFFFFCu | c.expectedLowBits);
        EXPECT_EQ(stat.cbInQue, 0u);
        EXPECT_EQ(stat.cbOutQue, 0u);
    }
}

// Reading the status consumes the errors: the first call returns CE_FRAME and the second returns
// 0, so a caller that drops the result loses the error.
TEST_F(HardwareOpsOnPort, GetStatusTakesTheLineErrors) {
    hw()->RaiseLineErrors(CE_FRAME);
    COMSTAT stat{};
    EXPECT_EQ(g_hardwareOps.GetStatus(hwPort_, &stat), static_cast<DWORD>(CE_FRAME));
    EXPECT_EQ(g_hardwareOps.GetStatus(hwPort_, &stat), 0u);
}

// Switching infrared on also sends the baud rate to the port, while switching it off changes the
// mode flags and makes no recorded port call.
TEST_F(HardwareOpsOnPort, InfraredEntries) {
    hw()->ClearCalls();
    EXPECT_TRUE(g_hardwareOps.EnableIr(hwPort_, 115200));
    // Both variables start at the opposite of what is expected, so a GetIrMode that wrote nothing
    // would fail.
    BOOL ir = FALSE, wired = TRUE;
    hw()->GetIrMode(&ir, &wired);
    EXPECT_TRUE(ir);
    EXPECT_FALSE(wired);
    EXPECT_EQ(hw()->Calls(), (std::vector<PortCall>{{"SetBaudRate", 115200, TRUE}}));
    hw()->ClearCalls();
    EXPECT_TRUE(g_hardwareOps.DisableIr(hwPort_));
    hw()->GetIrMode(&ir, &wired);
    EXPECT_FALSE(ir);
    EXPECT_TRUE(wired);
    EXPECT_TRUE(hw()->Calls().empty());
}

TEST_F(HardwareOpsOnPort, QueriesAndHandlersForward) {
    // A port whose device key asks for a receive buffer.
    ASSERT_TRUE(COM_Close(data_));
    // The buffer size is taken from the device key during Init, so the port has to be torn down
    // and built again after the value is written. The context pointer must then be fetched anew,
    // because the old port is gone.
    Deinit();
    WriteDeviceDword(u"RxBufferSize", 3000);
    Init();
    data_ = Open();
    hwPort_ = port()->hardwareContext;
    EXPECT_EQ(g_hardwareOps.GetRxBufferSize(hwPort_), 3000u);
    EXPECT_EQ(port()->rxSize, 6000u);  // the port manager's ring holds twice that

    // Modem status: the port's lines; without an output pointer the port is not asked.
    hw()->SetModemStatus(MS_RING_ON | MS_CTS_ON);
    DWORD modem = 0;
    EXPECT_TRUE(g_hardwareOps.GetModemStatus(hwPort_, &modem));
    EXPECT_EQ(modem, static_cast<DWORD>(MS_RING_ON | MS_CTS_ON));
    hw()->ClearCalls();
    EXPECT_TRUE(g_hardwareOps.GetModemStatus(hwPort_, nullptr));
    EXPECT_TRUE(hw()->Calls().empty());

    // Properties: the port's record as its open filled it.
    COMMPROP props{};
    EXPECT_TRUE(g_hardwareOps.GetCommProperties(hwPort_, &props));
    EXPECT_EQ(props.dwSettableBaud, 0x1007FFFBu);
    EXPECT_EQ(props.dwMaxBaud, 0x20000u);
    EXPECT_EQ(props.dwProvCapabilities, 0x1FFu);

    // Purge: the hardware queues named by the flags, receive first; the aborts reach nothing.
    const struct {
        DWORD flags;
        std::vector<PortCall> calls;
    } purges[] = {
        {PURGE_TXCLEAR, {{"Purge", PURGE_TXCLEAR}, {"ClearTxFifo"}}},
        {PURGE_RXCLEAR, {{"Purge", PURGE_RXCLEAR}, {"ClearRxFifo"}}},
        {PURGE_RXCLEAR | PURGE_TXCLEAR, {{"Purge", PURGE_RXCLEAR | PURGE_TXCLEAR}, {"ClearRxFifo"}, {"ClearTxFifo"}}},
        {PURGE_RXABORT | PURGE_TXABORT, {{"Purge", PURGE_RXABORT | PURGE_TXABORT}}},
    };
    // Whole call lists are compared, so an extra FIFO clear fails as surely as a missing one. With
    // both clear flags the receive FIFO must come before the transmit FIFO; with just the abort
    // flags the purge is recorded and no FIFO is cleared.
    for (const auto& p : purges) {
        hw()->ClearCalls();
        EXPECT_TRUE(g_hardwareOps.PurgeComm(hwPort_, p.flags));
        EXPECT_EQ(hw()->Calls(), p.calls) << p.flags;
    }

    // Reset: the interrupt enables and paths in their order, each switched on.
    hw()->ClearCalls();
    EXPECT_TRUE(g_hardwareOps.Reset(hwPort_));
    EXPECT_EQ(hw()->Calls(), (std::vector<PortCall>{{"EnableModemInterrupt", TRUE},
                                                    {"EnableLineInterrupt", TRUE},
                                                    {"EnableReceiver", TRUE},
                                                    {"EnableTransmitter", TRUE}}));
}

}  // namespace
}  // namespace pmtest
