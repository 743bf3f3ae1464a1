// BoardUartPort: initialisation, register window, divisors, FIFO room and triggers, open/close and
// the power hooks, on the COM1 and COM3 board UARTs of the simulated handheld.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/board/board_uart_port.h"
#include "driver/board/four_wire_port.h"
#include "driver/board/rs232_port.h"
#include "driver/uart16550/uart_registers.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "host/interrupt_controller.h"
#include "host/registry_access.h"
#include "sim/sim_clock.h"
#include "sim/uart_model.h"
#include "tests/board/board_boot.h"
#include "tests/board/board_test_util.h"

namespace {

using board_test::BoardBoot;
using board_test::DeviceKeyPath;
using board_test::DirectPort;
using board_test::WaitUntil;
using Kind = sim::UartTraceRecord::Kind;

// One register access reduced to what a test compares. The defaulted equality lets whole vectors
// of them be checked in one expectation.
struct Access {
    Kind kind;
    std::uint64_t offset;
    std::uint32_t value;
    bool operator==(const Access&) const = default;
};

// GoogleTest prints mismatches through this operator: a write of 8 to offset 0 reads W@0x0=0x8.
// The stream goes back to decimal at the end because std::hex would otherwise stick to later
// output.
std::ostream& operator<<(std::ostream& out, const Access& a) {
    return out << (a.kind == Kind::Write ? "W" : "R") << "@0x" << std::hex << a.offset << "=0x" << a.value
               << std::dec;
}

// Register accesses of one UART model while it is being recorded.
class AccessRecorder {
public:
    // The callback captures this, so the recorder must stay where it is and must not outlive the
    // UART model. The tests declare it after the BoardBoot, which makes it go first.
    explicit AccessRecorder(sim::UartModel& uart) : uart_(uart) {
        uart_.SetTraceCallback([this](const sim::UartTraceRecord& r) {
            // Interrupt records are not register accesses, and their timing would upset the
            // comparison of exact sequences.
            if (r.kind == Kind::Irq) return;
            std::lock_guard<std::mutex> lock(mutex_);
            accesses_.push_back({r.kind, r.offset, r.value});
        });
    }
    // Removes the callback, since it would otherwise write into a destroyed vector on the next
    // access.
    ~AccessRecorder() { uart_.SetTraceCallback({}); }
    // Hands over the log and leaves it empty, so a second call returns only what came in between.
    // The lock is held until the result has been built.
    std::vector<Access> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(accesses_);
    }
    // Counts without emptying the log, unlike Take.
    std::size_t Count(Kind kind, std::uint64_t offset) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const Access& a : accesses_) n += a.kind == kind && a.offset == offset;
        return n;
    }

private:
    sim::UartModel& uart_;
    std::mutex mutex_;
    std::vector<Access> accesses_;
};

// Byte offsets within the window, with registers four bytes apart. While bit 0x80 of LCR is set,
// offsets 0x00 and 0x04 reach the low and high divisor bytes instead of THR and IER.
constexpr std::uint64_t kThr = 0x00, kIer = 0x04, kFcr = 0x08, kLcr = 0x0C, kLsr = 0x14, kX20 = 0x20, kX28 = 0x28;

// Injected faults are shared by the whole process. Clearing them on both sides keeps a fault armed
// by a failed test, which may leave early, out of the next one.
class BoardUartPortTest : public ::testing::Test {
protected:
    void SetUp() override { host::ResetFaults(); }
    void TearDown() override { host::ResetFaults(); }
};

// ---- Initialisation ----

class InitSequenceTest : public BoardUartPortTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(InitSequenceTest, ProgramsUartInExactOrder) {
    const std::uint8_t lcrBefore = GetParam();
    BoardBoot boot;
    sim::UartModel& uart = boot.hw().Uart(1);
    // Written before the recorder is attached, so the preset does not show up in the recorded
    // sequence.
    uart.WriteRegister(sim::uart_reg::kLcr, lcrBefore);
    AccessRecorder recorder(uart);

    DirectPort direct(1, 128);
    ASSERT_NE(direct.port(), nullptr);
    // The bits already in LCR must survive the divisor load. Starting from 0x1C, the writes are
    // 0x9C to open the latch, 0x1C to close it, and 0x1F once the 8-bit word length is added.
    const std::uint8_t latch = lcrBefore | 0x80;
    const std::vector<Access> expected = {
        {Kind::Write, kFcr, 0x00},
        {Kind::Write, kX28, 0},
        {Kind::Write, kX20, 0},
        {Kind::Read, kLcr, lcrBefore},
        {Kind::Write, kLcr, latch},
        {Kind::Write, kThr, 8},  // DLL
        {Kind::Write, kIer, 0},  // DLM
        {Kind::Read, kLcr, latch},
        {Kind::Write, kLcr, static_cast<std::uint32_t>(latch & 0x7F)},
        {Kind::Read, kLcr, static_cast<std::uint32_t>(latch & 0x7F)},
        {Kind::Write, kLcr, static_cast<std::uint32_t>((latch & 0x7F) | 0x03)},
        {Kind::Write, kFcr, 0xC1},
    };
    // Compares the complete log, so an extra, missing or swapped access fails the test as surely
    // as a wrong value.
    EXPECT_EQ(recorder.Take(), expected);

    const sim::UartState state = uart.State();
    EXPECT_EQ(state.divisor, 8);  // 115200 baud on the 14.7456 MHz clock
    EXPECT_EQ(state.lcr & 0x03, 0x03);
    EXPECT_EQ(state.lcr & 0x80, 0);
    EXPECT_EQ(state.fcr, 0xC1);
    // The divisor went through the byte registers: the register object's own record is untouched.
    auto* port = direct.as<BoardUartPort>();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->registers->divisor, 0);
    EXPECT_EQ(port->registers->GetFCR(), 0xC1);
    EXPECT_EQ(port->waterMarker, 32u);  // "WaterMarker" absent: the board default
}

INSTANTIATE_TEST_SUITE_P(LcrBefore, InitSequenceTest, ::testing::Values(0x00, 0x1C, 0x7E),
                         [](const auto& info) { return "Lcr" + std::to_string(info.param); });

// An empty irq or presetSysIntr means that the registry value is absent, which is not the same as
// 0. A request and a port are expected separately, because a port can come up without a request
// and a request can be refused.
struct SysIntrCase {
    const char* label;
    std::optional<DWORD> irq;
    std::optional<DWORD> presetSysIntr;
    bool refuseRequest;
    bool expectRequest;
    bool expectPort;
};

class SysIntrTest : public BoardUartPortTest, public ::testing::WithParamInterface<SysIntrCase> {};

TEST_P(SysIntrTest, RequestsAndStoresTheSystemInterrupt) {
    const SysIntrCase& c = GetParam();
    BoardBoot boot;
    const std::u16string key = DeviceKeyPath(3);
    HKEY root = HKEY_LOCAL_MACHINE;
    if (c.irq) {
        host::RegSetDword(root, key, u"Irq", *c.irq);
    } else {
        // Writing the value and then deleting it leaves no Irq behind, whatever the board's
        // registry held before.
        board_test::SetDword(root, key, u"Irq", 0);
        HKEY k = board_test::CreateKey(root, key);
        RegDeleteValueW(k, u"Irq");
        RegCloseKey(k);
    }
    if (c.presetSysIntr) host::RegSetDword(root, key, u"SysIntr", *c.presetSysIntr);
    // Only this control code is made to fail; other kernel calls go through as usual. The fault is
    // lifted right after construction so that it cannot affect the checks.
    if (c.refuseRequest) host::FailAllCalls(host::Fault::KernelIoControl, true, IOCTL_HAL_REQUEST_SYSINTR);

    DirectPort direct(3, 129);
    host::FailAllCalls(host::Fault::KernelIoControl, false, IOCTL_HAL_REQUEST_SYSINTR);

    // The call is counted even when it is refused, so this tells a port that never asked from one
    // that asked in vain.
    EXPECT_EQ(host::CallCount(host::Fault::KernelIoControl, IOCTL_HAL_REQUEST_SYSINTR), c.expectRequest ? 1u : 0u);
    const auto stored = host::RegGetDword(root, key, u"SysIntr");
    const auto requested = host::InterruptController::Instance().RequestedSysIntrs();
    // A granted request must be the only one, must be written back to the registry, and must lead
    // back to the configured IRQ.
    if (c.expectRequest && !c.refuseRequest) {
        ASSERT_EQ(requested.size(), 1u);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, requested[0]);
        EXPECT_EQ(host::InterruptController::Instance().IrqOf(*stored), *c.irq);
    } else {
        EXPECT_TRUE(requested.empty());
        // Without a granted request the registry stays as it was: both sides are empty, or both
        // hold the preset value.
        EXPECT_EQ(stored, c.presetSysIntr);
    }
    EXPECT_EQ(direct.port() != nullptr, c.expectPort);
    if (direct.port() != nullptr && stored) {
        // Covers both sources of the number: a fresh request and a value preset in the registry.
        EXPECT_EQ(direct.as<BoardUartPort>()->sysIntr, *stored);
    }
}

// The IRQs 1, 21 and 254 lead to a request, while 0, 255 and 4096 count as no IRQ. A preset
// SysIntr of 37 carries the port when the IRQ is absent and also when the request is refused;
// without it both cases give no port.
INSTANTIATE_TEST_SUITE_P(
    Irqs, SysIntrTest,
    ::testing::Values(SysIntrCase{"Irq21", 21, std::nullopt, false, true, true},
                      SysIntrCase{"Irq254", 254, std::nullopt, false, true, true},
                      SysIntrCase{"Irq1", 1, std::nullopt, false, true, true},
                      SysIntrCase{"Irq0", 0, std::nullopt, false, false, false},
                      SysIntrCase{"Irq255", 255, std::nullopt, false, false, false},
                      SysIntrCase{"Irq4096", 4096, std::nullopt, false, false, false},
                      SysIntrCase{"IrqAbsent", std::nullopt, std::nullopt, false, false, false},
                      SysIntrCase{"IrqAbsentStaticSysIntr", std::nullopt, 37, false, false, true},
                      SysIntrCase{"RequestRefused", 21, std::nullopt, true, true, false},
                      SysIntrCase{"RequestRefusedStaticSysIntr", 21, 37, true, true, true}),
    [](const auto& info) { return std::string(info.param.label); });

// An empty memBase or regStride leaves that value out of the registry. memLen is always written.
struct WindowCase {
    const char* label;
    std::optional<DWORD> memBase;
    DWORD memLen;
    std::optional<DWORD> regStride;
    bool expectPort;
};

class WindowTest : public BoardUartPortTest, public ::testing::WithParamInterface<WindowCase> {};

// The rule is 16 * stride <= MemLen, with a stride of 4 when the value is absent. A length of 48
// is enough for stride 3 (16 * 3 = 48) but not for stride 4, which needs 64.
TEST_P(WindowTest, WindowMustHoldSixteenRegistersOfTheStride) {
    const WindowCase& c = GetParam();
    BoardBoot boot;
    const std::u16string key = DeviceKeyPath(3);
    // Removes the board's own values first. A case without a stride or base would otherwise run
    // with the configured ones and prove nothing.
    HKEY k = board_test::CreateKey(HKEY_LOCAL_MACHINE, key);
    RegDeleteValueW(k, u"RegStride");
    RegDeleteValueW(k, u"MemBase");
    RegCloseKey(k);
    if (c.memBase) host::RegSetDword(HKEY_LOCAL_MACHINE, key, u"MemBase", *c.memBase);
    host::RegSetDword(HKEY_LOCAL_MACHINE, key, u"MemLen", c.memLen);
    if (c.regStride) host::RegSetDword(HKEY_LOCAL_MACHINE, key, u"RegStride", *c.regStride);

    {
        // The inner scope destroys the port before the mapping checks below it, which hold for
        // refused windows as well as for mapped ones.
        DirectPort direct(3, 129);
        ASSERT_EQ(direct.port() != nullptr, c.expectPort);
        if (direct.port() != nullptr) {
            auto* port = direct.as<BoardUartPort>();
            // The registers are 4 bytes apart whatever "RegStride" says.
            EXPECT_EQ(port->registers->stride, 4u);
            // LCR is register 3, so at 4 bytes each it lies 12 bytes above the base.
            EXPECT_EQ(port->registers->lcrAddr - port->registers->baseAddress, 12u);
            // The port keeps the registry's stride as given, with 4 as the default, although the
            // register object does not use it for its addresses.
            EXPECT_EQ(port->regStride, c.regStride.value_or(4));
            EXPECT_EQ(host::LiveMappingsOf(sim::board::kCom3Base, c.memLen), 1u);
        }
    }
    // Whatever was mapped is released with the port.
    EXPECT_EQ(host::LiveMappingsOf(sim::board::kCom3Base, 0x1000), 0u);
    // The port maps the GPIO and clock unit windows besides its own registers, so their release is
    // checked too.
    EXPECT_EQ(host::LiveMappingsOf(sim::board::kGpioBase, sim::board::kGpioLength), 0u);
    EXPECT_EQ(host::LiveMappingsOf(sim::board::kClockUnitBase, sim::board::kClockUnitLength), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowTest,
    ::testing::Values(WindowCase{"Len63NoStride", sim::board::kCom3Base, 63, std::nullopt, false},
                      WindowCase{"Len64NoStride", sim::board::kCom3Base, 64, std::nullopt, true},
                      WindowCase{"Len63Stride1", sim::board::kCom3Base, 63, 1, true},
                      WindowCase{"Len16Stride1", sim::board::kCom3Base, 16, 1, true},
                      WindowCase{"Len15Stride1", sim::board::kCom3Base, 15, 1, false},
                      WindowCase{"Len48Stride4", sim::board::kCom3Base, 0x30, 4, false},
                      WindowCase{"Len48Stride3", sim::board::kCom3Base, 0x30, 3, true},
                      // 16 x 0x10000000 needs 4 GiB: it must not wrap to 0 in 32 bits.
                      WindowCase{"Len48StrideWrapsIn32Bits", sim::board::kCom3Base, 0x30, 0x10000000, false},
                      WindowCase{"BaseZero", 0, 0x30, 1, false},
                      WindowCase{"NoMemoryWindow", std::nullopt, 0x30, 1, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A window that cannot be mapped fails the port and is never written through.
class MappingFailureTest : public BoardUartPortTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(MappingFailureTest, FailsWithoutTouchingAnUnmappedWindow) {
    BoardBoot boot;
    // These counters keep running across tests in the process, so the checks compare against
    // values taken just before the failure.
    const auto strays = sim::Bus::Instance().StrayAccesses();
    const auto before = host::MappingStats();
    // The parameter picks which mapping call fails. Those before it succeed and must be undone
    // when the port gives up.
    host::FailNthCall(host::Fault::Mapping, GetParam());
    {
        DirectPort direct(3, 129);
        EXPECT_EQ(direct.port(), nullptr);
    }
    const auto after = host::MappingStats();
    // Exactly one more failed mapping shows that the injected fault was really hit, and that the
    // port did not try and fail again.
    EXPECT_EQ(after.failedMaps, before.failedMaps + 1);
    EXPECT_EQ(after.unmappedAccesses, before.unmappedAccesses);
    // A mapping that failed must not be handed to the unmap call during cleanup.
    EXPECT_EQ(after.badUnmaps, before.badUnmaps);
    EXPECT_EQ(sim::Bus::Instance().StrayAccesses(), strays);
    EXPECT_EQ(host::LiveMappingCount(), 0u);
    // A port that gives up halfway must leave its clock off.
    EXPECT_FALSE(boot.hw().Clocks().ClockEnabled(21));
}

// 1: the UART window, 2: the GPIO controller, 3: the clock unit.
std::string MappingName(const ::testing::TestParamInfo<unsigned>& info) {
    switch (info.param) {
        case 1: return "UartWindow";
        case 2: return "GpioController";
        default: return "ClockUnit";
    }
}
INSTANTIATE_TEST_SUITE_P(Windows, MappingFailureTest, ::testing::Values(1u, 2u, 3u), MappingName);

// The pin block is optional, unlike the three windows before it. Losing it skips the pin writes,
// but the GPIO direction and the clock are still set up and the port is usable.
TEST_F(BoardUartPortTest, UnmappablePinBlockStillBringsThePortUp) {
    BoardBoot boot;
    host::FailNthCall(host::Fault::Mapping, 4);  // after the three windows: the pin block
    const auto before = host::MappingStats();
    DirectPort direct(1, 128);
    ASSERT_NE(direct.port(), nullptr);
    EXPECT_EQ(host::MappingStats().unmappedAccesses, before.unmappedAccesses);
    EXPECT_TRUE(boot.hw().PinConfig().Writes().empty());
    EXPECT_TRUE(boot.hw().Gpio().IsOutput(84));
    EXPECT_TRUE(boot.hw().Clocks().ClockEnabled(22));
}

// ---- Divisors ----

struct DivisorCase {
    DWORD baud;
    bool found;
    // Ignored when found is false: the test then expects the output to be left as it was.
    DWORD divisor;
};

class LookupDivisorTest : public BoardUartPortTest, public ::testing::WithParamInterface<DivisorCase> {};

TEST_P(LookupDivisorTest, SearchesThePortManagersTable) {
    BoardBoot boot;
    ASSERT_NE(boot.Init(3), 0u);
    UartPort* port = boot.Port(3);
    // A value that no table entry has, so a failed lookup that still wrote to the output would be
    // noticed.
    DWORD divisor = 0xDEAD;
    EXPECT_EQ(port->LookupDivisor(GetParam().baud, &divisor), GetParam().found ? TRUE : FALSE);
    EXPECT_EQ(divisor, GetParam().found ? GetParam().divisor : 0xDEADu);
}

// Found rates have the divisor 921600 / baud: 9600 gives 96 and 50 gives 18432. 460800 would
// divide evenly to 2 and is still refused, because the rate must be in the table; nothing is
// calculated or rounded to a neighbour, as 9601 shows.
INSTANTIATE_TEST_SUITE_P(Rates, LookupDivisorTest,
                         ::testing::Values(DivisorCase{115200, true, 8}, DivisorCase{921600, true, 1},
                                           DivisorCase{230400, true, 4}, DivisorCase{50, true, 18432},
                                           DivisorCase{9600, true, 96}, DivisorCase{38400, true, 24},
                                           DivisorCase{460800, false, 0}, DivisorCase{110, false, 0},
                                           DivisorCase{9601, false, 0}, DivisorCase{49, false, 0},
                                           DivisorCase{1000000, false, 0}, DivisorCase{0, false, 0}),
                         [](const auto& info) { return "Baud" + std::to_string(info.param.baud); });

// A null output pointer is allowed and turns the lookup into a plain question whether the rate is
// supported.
TEST_F(BoardUartPortTest, LookupDivisorWithoutOutPointer) {
    BoardBoot boot;
    ASSERT_NE(boot.Init(3), 0u);
    EXPECT_TRUE(boot.Port(3)->LookupDivisor(9600, nullptr));
}

TEST_F(BoardUartPortTest, RegistryOverrideReachesTheUart) {
    BoardBoot boot;
    // The value's name is the rate in decimal. It replaces the usual 96 for 9600 baud by 100 and
    // touches no other rate: 19200 keeps 921600 / 19200 = 48. It is written before Init so that
    // the port starts with it.
    host::RegSetDword(HKEY_LOCAL_MACHINE, DeviceKeyPath(3), u"9600", 100);
    ASSERT_NE(boot.Init(3), 0u);
    DWORD divisor = 0;
    EXPECT_TRUE(boot.Port(3)->LookupDivisor(9600, &divisor));
    EXPECT_EQ(divisor, 100u);
    EXPECT_TRUE(boot.Port(3)->LookupDivisor(19200, &divisor));
    EXPECT_EQ(divisor, 48u);
    // An open loads 9600 baud: the overridden divisor is what the UART gets.
    ASSERT_NE(boot.Open(3), 0u);
    EXPECT_EQ(boot.hw().Uart(3).State().divisor, 100);
    // A rate the table lacks is refused and leaves the UART alone.
    EXPECT_FALSE(boot.Port(3)->SetBaudRate(460800, FALSE));
    EXPECT_EQ(boot.hw().Uart(3).State().divisor, 100);
    EXPECT_TRUE(boot.Port(3)->SetBaudRate(921600, FALSE));
    EXPECT_EQ(boot.hw().Uart(3).State().divisor, 1);
}

// ---- Transmit room and receive triggers ----

struct TxRoomCase {
    int queued;      // bytes put in the transmit FIFO of the stopped unit
    bool fifoUsable;
    // The expected LSR bits 0x20 (transmit holding register empty) and 0x40 (transmitter empty).
    std::uint8_t lsrTxBits;
    // With the FIFO in use, an empty transmitter offers all 64 places. Bit 0x20 alone, as with 10
    // bytes queued, guarantees only 32. Without the FIFO there is room for one byte when 0x20 is
    // set.
    DWORD room;
};

class TxFifoRoomTest : public BoardUartPortTest, public ::testing::WithParamInterface<TxRoomCase> {};

TEST_P(TxFifoRoomTest, RoomFollowsLsr) {
    const TxRoomCase& c = GetParam();
    BoardBoot boot;
    ASSERT_NE(boot.Init(3), 0u);  // the unit stays off until the first open: nothing is sent
    sim::UartModel& uart = boot.hw().Uart(3);
    for (int i = 0; i < c.queued; ++i) uart.WriteRegister(sim::uart_reg::kRbrThr, 0x55);
    // Makes sure the model is in the intended state before the port is asked, so a wrong room
    // can't be blamed on the setup.
    ASSERT_EQ(uart.State().lsr & 0x60, c.lsrTxBits);

    auto* port = boot.PortAs<BoardUartPort>(3);
    // Overrides the port's own flag after the bytes are queued. The same FIFO contents can then be
    // judged with and without FIFO use.
    InterlockedExchange(&port->txFifoEnabled, c.fifoUsable ? TRUE : FALSE);
    EXPECT_EQ(port->GetTxFifoRoom(), c.room);
}

// The room comes from the status bits and not from a count: 10 queued bytes give 32, not 54, as
// LSR tells no more than that.
INSTANTIATE_TEST_SUITE_P(Lsr, TxFifoRoomTest,
                         ::testing::Values(TxRoomCase{0, true, 0x60, 64}, TxRoomCase{10, true, 0x20, 32},
                                           TxRoomCase{40, true, 0x00, 0}, TxRoomCase{0, false, 0x60, 1},
                                           TxRoomCase{10, false, 0x20, 1}, TxRoomCase{40, false, 0x00, 0}),
                         [](const auto& info) {
                             return "Queued" + std::to_string(info.param.queued) +
                                    (info.param.fifoUsable ? "Fifo" : "NoFifo");
                         });

struct LineErrorCase {
    const char* label;
    bool sendBreak;
    DWORD expectedError;
};

class TxFifoRoomLineErrorTest : public BoardUartPortTest, public ::testing::WithParamInterface<LineErrorCase> {};

// Reading LSR for the transmit room clears the error bits of a character being received: they must
// be reported, not lost.
TEST_P(TxFifoRoomLineErrorTest, ReportsErrorsOfTheCharacterBeingReceived) {
    BoardBoot boot;
    ASSERT_NE(boot.Init(3), 0u);
    sim::UartModel& uart = boot.hw().Uart(3);
    sim::ScriptedPeer& peer =
        boot.hw().ConnectScriptedPeer(3, sim::Settings(115200, 8, sim::Parity::Odd, sim::StopBits::One));
    uart.WriteRegister(sim::uart_reg::kLcr, 0x0B);  // 8O1, so a wrong parity bit shows
    uart.WriteRegister(sim::uart_reg::kIer, 0x40);  // unit on, no interrupt: nobody else reads LSR
    UartPort* port = boot.Port(3);
    // Discards errors noted before this point, so the final check can only be met by the character
    // sent below.
    port->TakeLineErrors();

    // Has four one bits, so its correct odd parity bit is 1.
    const std::uint8_t byte = 0x5A;
    if (GetParam().sendBreak) {
        peer.SendBreak();
    } else {
        peer.SendWithErrors({&byte, 1}, true, false);
    }
    // The error bits arrive with the character, so the test must wait for it before it looks at
    // LSR.
    ASSERT_TRUE(uart.WaitRxFifoCount(1, std::chrono::seconds(5)));
    // The mask covers parity (0x04), framing (0x08) and break (0x10). The model's state is read
    // here without clearing them; only the port's own register read may do that.
    ASSERT_NE(uart.State().lsr & 0x1C, 0);

    boot.PortAs<BoardUartPort>(3)->GetTxFifoRoom();
    EXPECT_EQ(uart.State().lsr & 0x1C, 0);  // the read cleared them ...
    EXPECT_NE(port->TakeLineErrors() & GetParam().expectedError, 0u);  // ... and they were reported
}

// A break is expected to show up as a framing error. The test masks the result, so further error
// bits alongside it do no harm.
INSTANTIATE_TEST_SUITE_P(Errors, TxFifoRoomLineErrorTest,
                         ::testing::Values(LineErrorCase{"Parity", false, CE_RXPARITY},
                                           LineErrorCase{"Break", true, CE_FRAME}),
                         [](const auto& info) { return std::string(info.param.label); });

// The configured threshold and what the port must make of it: the two top bits for FCR and the
// number of bytes they stand for.
struct TriggerCase {
    std::optional<DWORD> waterMarker;
    BYTE bits;
    BYTE level;
};

class RxTriggerTest : public BoardUartPortTest, public ::testing::WithParamInterface<TriggerCase> {};

// The threshold is rounded down to a level the hardware has, 32, 16, 8 or 1. So 31 gives 16 and
// 1000 gives 32, while 0 ends up at 1, as there is no lower level.
TEST_P(RxTriggerTest, BoardTriggerTable) {
    const TriggerCase& c = GetParam();
    BoardBoot boot;
    if (c.waterMarker) host::RegSetDword(HKEY_LOCAL_MACHINE, DeviceKeyPath(3), u"WaterMarker", *c.waterMarker);
    ASSERT_NE(boot.Init(3), 0u);
    auto* port = boot.PortAs<BoardUartPort>(3);
    EXPECT_EQ(port->GetRxTriggerBits(), c.bits);
    EXPECT_EQ(port->GetRxTriggerLevel(), c.level);
}

INSTANTIATE_TEST_SUITE_P(WaterMarker, RxTriggerTest,
                         ::testing::Values(TriggerCase{std::nullopt, 0xC0, 32}, TriggerCase{1000, 0xC0, 32},
                                           TriggerCase{32, 0xC0, 32}, TriggerCase{31, 0x80, 16},
                                           TriggerCase{16, 0x80, 16}, TriggerCase{15, 0x40, 8},
                                           TriggerCase{8, 0x40, 8}, TriggerCase{7, 0x00, 1},
                                           TriggerCase{1, 0x00, 1}, TriggerCase{0, 0x00, 1}),
                         [](const auto& info) {
                             return info.param.waterMarker ? "WaterMarker" + std::to_string(*info.param.waterMarker)
                                                           : std::string("Absent");
                         });

// ---- Open, close and power ----

TEST_F(BoardUartPortTest, OpenAndCloseSwitchUnitAndTimeoutBits) {
    BoardBoot boot;
    ASSERT_NE(boot.Init(3), 0u);
    sim::UartModel& uart = boot.hw().Uart(3);
    // The mask joins the unit enable bit 0x40 and the receive timeout bit 0x10. Init alone sets
    // neither; the unit stays off until the first open.
    EXPECT_EQ(uart.State().ier & 0x50, 0);
    const DWORD_PTR handle = boot.Open(3);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(uart.State().ier & 0x50, 0x50);
    EXPECT_TRUE(uart.State().unitEnabled);
    // A second open of the port object is refused and leaves IER alone.
    EXPECT_FALSE(boot.Port(3)->Open());
    EXPECT_EQ(uart.State().ier & 0x50, 0x50);
    boot.Close(handle);
    EXPECT_EQ(uart.State().ier & 0x50, 0);
    // The port is closed already, so a second close is refused just like the second open.
    EXPECT_FALSE(boot.Port(3)->Close());
}

struct DrainCase {
    const char* label;
    bool stuck;
};

class CloseDrainTest : public BoardUartPortTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(CloseDrainTest, WaitsForTheTransmitterAtMostAboutASecond) {
    BoardBoot boot;
    ASSERT_NE(boot.Init(3), 0u);
    sim::UartModel& uart = boot.hw().Uart(3);
    const DWORD_PTR handle = boot.Open(3);
    ASSERT_NE(handle, 0u);
    if (GetParam().stuck) {
        sim::UartFaults faults;
        faults.transmitterStuck = true;
        uart.SetFaults(faults);
    }
    // Attached after the open and the fault setup, so the LSR reads counted below belong to the
    // close alone.
    AccessRecorder recorder(uart);
    const auto start = sim::SimClock::now();
    boot.Close(handle);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(sim::SimClock::now() - start).count();
    const std::size_t lsrReads = recorder.Count(Kind::Read, kLsr);
    std::printf("close with %s transmitter: %lld us, %zu LSR reads\n", GetParam().label,
                static_cast<long long>(us), lsrReads);
    if (GetParam().stuck) {
        // A thousand checks 1 ms apart (simulated time), then the close goes on.
        EXPECT_GE(lsrReads, 1000u);
        // 1000 waits of 1 ms make 1,000,000 us. The upper bound leaves less than one further wait
        // for all the register accesses of the close.
        EXPECT_GE(us, 1000000);
        EXPECT_LT(us, 1001000);
    } else {
        // An idle transmitter is seen on the first looks at LSR, so the loop must end before its
        // first sleep.
        EXPECT_LE(lsrReads, 2u);
        EXPECT_LT(us, 1000);  // no wait at all: register accesses only
    }
    EXPECT_EQ(uart.State().ier & 0x50, 0);  // closed anyway
}

INSTANTIATE_TEST_SUITE_P(Transmitter, CloseDrainTest,
                         ::testing::Values(DrainCase{"empty", false}, DrainCase{"stuck", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(BoardUartPortTest, SaveStateTurnsUnitOffAndRestoreTurnsItOn) {
    BoardBoot boot;
    ASSERT_NE(boot.Init(3), 0u);
    sim::UartModel& uart = boot.hw().Uart(3);
    ASSERT_NE(boot.Open(3), 0u);
    const std::uint8_t ierOpen = uart.State().ier;
    ASSERT_EQ(ierOpen & 0x40, 0x40);

    UartPort* port = boot.Port(3);
    port->SaveHardwareState();
    // 0xBF clears only the unit enable bit 0x40. The interrupt enables and the timeout bit keep
    // their values for the restore.
    EXPECT_EQ(uart.State().ier, ierOpen & 0xBF);
    EXPECT_FALSE(uart.State().unitEnabled);
    port->RestoreHardwareState();
    // The whole register must match the value from before the save, not just the unit bit.
    EXPECT_EQ(uart.State().ier, ierOpen);
    EXPECT_TRUE(uart.State().unitEnabled);
}

TEST_F(BoardUartPortTest, SuspendAndResumeRestoreTheUart) {
    BoardBoot boot;
    const DWORD_PTR context = boot.Init(3);
    ASSERT_NE(context, 0u);
    sim::UartModel& uart = boot.hw().Uart(3);
    ASSERT_NE(boot.Open(3), 0u);
    const sim::UartState before = uart.State();

    AccessRecorder recorder(uart);
    COM_PowerDown(context);
    // The unit was switched off before the power went.
    bool unitOffWritten = false;
    // The log is taken before COM_PowerUp runs, so only writes made while powering down can
    // satisfy the check.
    for (const Access& a : recorder.Take()) {
        if (a.kind == Kind::Write && a.offset == kIer && (a.value & 0x40) == 0) unitOffWritten = true;
    }
    EXPECT_TRUE(unitOffWritten);
    COM_PowerUp(context);

    // Compares the line format, modem control and divisor besides IER, because an application that
    // had the port open must find its settings unchanged after a resume.
    const sim::UartState after = uart.State();
    EXPECT_EQ(after.ier, before.ier);
    EXPECT_EQ(after.lcr, before.lcr);
    EXPECT_EQ(after.mcr, before.mcr);
    EXPECT_EQ(after.divisor, before.divisor);
    EXPECT_TRUE(after.unitEnabled);
}

}  // namespace

namespace {

// A divisor of 0 from the registry stops the baud generator: nothing ever leaves THR, so a
// character sent ahead of data is reported as not sent, at once, however slow the rate.
TEST_F(BoardUartPortTest, ImmediateCharacterOnAStoppedBaudGeneratorFailsAtOnce) {
    BoardBoot boot;
    board_test::SetDword(HKEY_LOCAL_MACHINE, DeviceKeyPath(3), u"300", 0);
    ASSERT_NE(boot.Init(3), 0u);
    const DWORD_PTR handle = boot.Open(3);
    ASSERT_NE(handle, 0u);
    DCB dcb = {};
    DWORD returned = 0;
    ASSERT_TRUE(COM_IOControl(handle, IOCTL_SERIAL_GET_DCB, nullptr, 0, reinterpret_cast<PBYTE>(&dcb), sizeof(dcb),
                              &returned));
    // The open itself used 9600 baud, whose divisor is intact. The zero divisor reaches the UART
    // only with this change of rate.
    dcb.BaudRate = 300;
    ASSERT_TRUE(COM_IOControl(handle, IOCTL_SERIAL_SET_DCB, reinterpret_cast<PBYTE>(&dcb), sizeof(dcb), nullptr, 0,
                              nullptr));
    BYTE ch = 'Q';
    // Clears the last error so that the code checked below must come from this call.
    SetLastError(0);
    const auto start = sim::SimClock::now();
    EXPECT_FALSE(COM_IOControl(handle, IOCTL_SERIAL_IMMEDIATE_CHAR, &ch, 1, nullptr, 0, nullptr));
    const auto elapsed = sim::SimClock::now() - start;
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    // No wait at all, not one character time (40 ms at 300 baud): a few register accesses.
    EXPECT_LT(elapsed, std::chrono::microseconds(100)) << "the call waited for the transmitter";
    boot.Close(handle);
}

// The port's windows and register object go before the 16550 teardown: the interrupt thread must be
// stopped first, or it would reach a released window or a freed register object in the middle of
// a burst of receive interrupts.
TEST_F(BoardUartPortTest, DestroyingTheBoardPortStopsItsThreadBeforeReleasingWindows) {
    BoardBoot boot;
    ASSERT_NE(boot.Init(3), 0u);
    const DWORD_PTR handle = boot.Open(3);
    ASSERT_NE(handle, 0u);
    // A receive cause that never clears keeps the interrupt thread in the registers all the time.
    sim::UartFaults faults;
    faults.stuckInterruptCause = 0x04;
    boot.hw().Uart(3).SetFaults(faults);
    const auto reads = boot.hw().Uart(3).Counters().registerReads;
    // A thousand further reads prove that the interrupt thread is busy in the registers at the
    // moment the port is deleted, which is the race this test needs.
    ASSERT_TRUE(WaitUntil([&] { return boot.hw().Uart(3).Counters().registerReads > reads + 1000; }));

    // Taken while the thread is still running. Any access it makes after the windows are released
    // would raise one of these counters.
    const auto unmapped = host::MappingStats().unmappedAccesses;
    const auto strays = sim::Bus::Instance().StrayAccesses();
    // Destroy the object itself, without the operation table's own stop step in front of it.
    PortDevice* device = boot.Device(3);
    UartPort* port = boot.Port(3);
    delete port;
    // The pointer now refers to a freed object. Clearing it keeps the close and deinit calls below
    // from reaching the port through it.
    device->hardwareContext = nullptr;
    EXPECT_EQ(host::MappingStats().unmappedAccesses, unmapped);
    EXPECT_EQ(sim::Bus::Instance().StrayAccesses(), strays);
    // Deleting the object must also switch off its clock and release its register window, without
    // help from the operation table.
    EXPECT_FALSE(boot.hw().Clocks().ClockEnabled(21));
    EXPECT_EQ(host::LiveMappingsOf(sim::board::kCom3Base, 0x30), 0u);

    // The port manager's record outlives the object here: close it without a port behind it.
    HardwareObject* hardwareObject = device->hardwareObject;
    boot.Close(handle);
    boot.Deinit(3);
    // Freed last, after the close and deinit calls that may still use the record. The pointer was
    // saved beforehand because the device is not to be relied on after Deinit.
    LocalFree(hardwareObject);
}

}  // namespace
