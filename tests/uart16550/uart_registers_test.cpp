// The register files: addressing, the FCR shadow, the divisor-latch sequence, the power-cycle
// copies and the choice of accessors. Each expected sequence lists one access per line.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <vector>

#include "driver/platform/platform.h"
#include "driver/uart16550/mapped_uart_registers.h"
#include "driver/uart16550/uart_registers.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"
#include "sim/bus.h"
#include "tests/uart16550/scripted_uart.h"

using namespace u16550test;

namespace {

constexpr std::uint64_t kIoBase = 0x2F8;

// Drives eight registers at stride 1. Members are built in this order and destroyed in reverse, so
// the scripted chip outlives the attachment that points to it.
struct RegisterFileTest : ::testing::Test {
    ScriptedUart uart{1};
    Attached attached{sim::Space::Io, kIoBase, 8, &uart};
    std::unique_ptr<UartRegisters> regs{new (std::nothrow) UartRegisters(kIoBase, 1)};
    // The checks sit in SetUp because ASSERT macros need a function returning void; without them a
    // failed allocation would be dereferenced in the tests.
    void SetUp() override {
        ASSERT_TRUE(attached.ok());
        ASSERT_NE(regs, nullptr);
    }
};

}  // namespace

// No device is attached: only addresses are compared. Register k lies at base + k * stride, so
// with base 0x10000000 and stride 4 the last one (k = 7) is at 0x1000001C. A stride of 0 puts all
// eight on the base.
TEST(UartRegistersLayout, AddressesFollowTheStride) {
    struct Case {
        DWORD_PTR base;
        DWORD stride;
    } cases[] = {{0x3F8, 1}, {0x10000000, 4}, {0x1000, 0}};
    for (const Case& c : cases) {
        UartRegisters regs(c.base, c.stride);
        // Kept in offset order, since the index in the loop below stands for the register number.
        const DWORD_PTR addrs[] = {regs.rbrThrAddr, regs.ierAddr, regs.iirFcrAddr, regs.lcrAddr,
                                   regs.mcrAddr,    regs.lsrAddr, regs.msrAddr,    regs.scrAddr};
        for (unsigned k = 0; k < 8; ++k) {
            EXPECT_EQ(addrs[k], c.base + k * c.stride) << "stride " << c.stride << " register " << k;
        }
        EXPECT_EQ(regs.GetFCR(), 0);
        EXPECT_FALSE(regs.saved);
    }
}

// The window is eight registers of four bytes, 32 in all. One offset can hold two registers: THR
// takes 0x11 while RBR reads 0x00, and FCR takes 0x87 while IIR reads 0x01, so the log must tell
// reads from writes.
TEST(UartRegistersLayout, EachAccessorReachesItsRegisterAtStrideFour) {
    ScriptedUart uart(4);
    Attached attached(sim::Space::Io, 0x4000, 32, &uart);
    ASSERT_TRUE(attached.ok());
    UartRegisters regs(0x4000, 4);
    regs.WriteTHR(0x11);  // THR
    regs.WriteIER(0x05);  // IER
    regs.WriteFCR(0x87);  // FCR
    // Bit 7 (DLAB) is clear in 0x1B, so the later reads at offsets 0 and 1 reach RBR and IER and
    // not the divisor latch.
    regs.WriteLCR(0x1B);  // LCR
    regs.WriteMCR(0x0B);  // MCR
    regs.WriteLSR(0x00);  // LSR (never written by the port)
    regs.WriteMSR(0x00);  // MSR (never written by the port)
    regs.WriteSCR(0x5A);  // SCR
    regs.ReadRBR();
    regs.ReadIER();
    regs.ReadIIR();
    regs.ReadLCR();
    regs.ReadMCR();
    regs.ReadLSR();
    regs.ReadMSR();
    regs.ReadSCR();
    const std::vector<Access> expected = {
        W(THR, 0x11), W(IER, 0x05), W(FCR, 0x87), W(LCR, 0x1B), W(MCR, 0x0B), W(LSR, 0x00), W(MSR, 0x00),
        W(SCR, 0x5A), R(RBR, 0x00), R(IER, 0x05), R(IIR, 0x01), R(LCR, 0x1B), R(MCR, 0x0B), R(LSR, 0x60),
        R(MSR, 0x00), R(SCR, 0x5A),
    };
    EXPECT_EQ(uart.TakeLog(), expected);
    EXPECT_EQ(uart.misaligned(), 0u);
}

// The FCR of a 16550 is write-only: a read at its offset returns IIR. GetFCR therefore answers
// from the copy WriteFCR keeps, which is the last value written and not a union of all bits so
// far.
TEST_F(RegisterFileTest, FcrShadowKeepsEveryBitWithoutReadingTheChip) {
    EXPECT_EQ(regs->GetFCR(), 0);
    regs->WriteFCR(0x87);
    EXPECT_EQ(regs->GetFCR(), 0x87);  // reset bits included
    regs->WriteFCR(0x01);
    EXPECT_EQ(regs->GetFCR(), 0x01);
    const std::vector<Access> expected = {
        W(FCR, 0x87),  // the two GetFCR calls made no access
        W(FCR, 0x01),
    };
    EXPECT_EQ(uart.TakeLog(), expected);
}

// 2307 is 0x0903, so DLL gets 0x03 and DLM 0x09. The LCR 0x43 has the break bit (0x40) set and
// must come back with it. 0x1FFFF does not fit the 16-bit latch: both halves get 0xFF, the call
// still returns true and the divisor member holds 0xFFFF.
TEST_F(RegisterFileTest, WriteDivisorProgramsTheLatchAndRestoresLcr) {
    struct Case {
        std::uint8_t lcr;
        DWORD divisor;
    } cases[] = {{0x03, 2307}, {0x43, 12}, {0x1F, 0x1FFFF}};
    for (const Case& c : cases) {
        uart.Set(LCR, c.lcr);
        uart.TakeLog();
        EXPECT_TRUE(regs->WriteDivisor(c.divisor));
        const std::vector<Access> expected = {
            R(LCR, c.lcr),                                                // LCR as found
            W(LCR, static_cast<std::uint8_t>(c.lcr | 0x80)),              // DLAB on
            W(DLL, static_cast<std::uint8_t>(c.divisor & 0xFF)),          // DLL
            W(DLM, static_cast<std::uint8_t>((c.divisor >> 8) & 0xFF)),   // DLM
            W(LCR, c.lcr),                                                // DLAB as it was
        };
        EXPECT_EQ(uart.TakeLog(), expected) << "divisor " << c.divisor;
        EXPECT_EQ(regs->divisor, c.divisor & 0xFFFF);
        EXPECT_EQ(uart.Value(LCR), c.lcr);  // break bit and format survive
    }
}

TEST_F(RegisterFileTest, SaveAndRestoreInTheirFixedOrder) {
    // RestoreState replays the FCR shadow and the kept divisor, neither of which SaveState reads
    // from the chip, so both have to go through the register file first.
    regs->WriteFCR(0x87);
    regs->WriteDivisor(12);
    uart.Set(IER, 0x0F);
    uart.Set(LCR, 0x1B);
    uart.Set(MCR, 0x0B);
    uart.TakeLog();

    regs->SaveState();
    EXPECT_TRUE(regs->saved);
    const std::vector<Access> saveSeq = {
        R(IER, 0x0F),  // savedIer
        R(LCR, 0x1B),  // savedLcr
        R(MCR, 0x0B),  // savedMcr; FCR and the latch are not read
    };
    EXPECT_EQ(uart.TakeLog(), saveSeq);

    // Power loss: the chip comes back at its reset values.
    uart.Set(IER, 0x00);
    uart.Set(LCR, 0x00);
    uart.Set(MCR, 0x00);

    regs->RestoreState();
    // While DLAB is set, offset 1 is DLM, so an IER write placed before the last LCR write would
    // land in the divisor.
    const std::vector<Access> restoreSeq = {
        W(FCR, 0x87),  // the shadow, reset bits included
        W(LCR, 0x1B),  // savedLcr
        W(MCR, 0x0B),  // savedMcr
        R(LCR, 0x1B),  // divisor: LCR as just restored
        W(LCR, 0x9B),  // DLAB on
        W(DLL, 0x0C),  // DLL
        W(DLM, 0x00),  // DLM
        W(LCR, 0x1B),  // DLAB off again
        W(IER, 0x0F),  // savedIer last: nothing is enabled while the latch is open
    };
    EXPECT_EQ(uart.TakeLog(), restoreSeq);
    EXPECT_FALSE(regs->saved);
    EXPECT_EQ(uart.Divisor(), 12u);
}

// The saved flag gates the restore: it is false before the first save and false again after a
// restore, so old copies are not replayed.
TEST_F(RegisterFileTest, RestoreWithoutSaveAndSecondRestoreWriteNothing) {
    regs->RestoreState();
    EXPECT_TRUE(uart.TakeLog().empty());

    // Gives a wrongly repeated restore a divisor to program, which would show in the log.
    regs->WriteDivisor(1);
    regs->SaveState();
    regs->RestoreState();
    uart.TakeLog();
    regs->RestoreState();
    EXPECT_TRUE(uart.TakeLog().empty());
}

// A save on top of a pending one replaces the copies: IER was 0x01 at the first and 0x0D at the
// second, so 0x0D must be restored.
TEST_F(RegisterFileTest, SecondSaveTakesFreshCopies) {
    uart.Set(IER, 0x01);
    regs->SaveState();
    uart.Set(IER, 0x0D);
    regs->SaveState();
    regs->RestoreState();
    // Without this flag the test would pass even if the restore wrote no IER at all.
    bool sawIer = false;
    for (const Access& a : uart.Writes()) {
        if (a.reg == IER && !sawIer) {
            EXPECT_EQ(a.value, 0x0D);
            sawIer = true;
        }
    }
    EXPECT_TRUE(sawIer);
}

// LCR 0x03 has DLAB clear, so an LCR write with bit 7 set could come only from the divisor
// sequence. Opening the latch here would replace the chip's divisor with a value nobody had set.
TEST_F(RegisterFileTest, RestoreBeforeAnyDivisorLeavesTheLatchAlone) {
    uart.Set(LCR, 0x03);
    regs->SaveState();
    uart.TakeLog();
    regs->RestoreState();
    for (const Access& a : uart.TakeLog()) {
        EXPECT_FALSE(a.reg == LCR && a.write && (a.value & 0x80)) << "DLAB set without a divisor to program";
    }
}

TEST(UartRegistersValidity, BaseZeroIsNotValid) {
    UartRegisters none(0, 1);
    EXPECT_FALSE(none.IsValid());
    MappedUartRegisters mappedNone(0, 4);
    EXPECT_FALSE(mappedNone.IsValid());
    UartRegisters some(0x3F8, 1);
    EXPECT_TRUE(some.IsValid());
}

TEST(UartRegistersAccessors, IoAndMappedFilesUseTheirOwnSpace) {
    // The same physical address in both spaces, with a different device in each.
    constexpr std::uint64_t kPhysical = 0x5000;
    ScriptedUart ioUart(1), memUart(4);
    Attached io(sim::Space::Io, kPhysical, 8, &ioUart);
    Attached mem(sim::Space::Memory, kPhysical, 32, &memUart);
    ASSERT_TRUE(io.ok());
    ASSERT_TRUE(mem.ok());

    UartRegisters ioRegs(kPhysical, 1);
    ioRegs.WriteSCR(0xA1);
    ioRegs.WriteDivisor(3);
    EXPECT_EQ(ioUart.Value(SCR), 0xA1);
    EXPECT_EQ(ioUart.Divisor(), 3u);
    EXPECT_TRUE(memUart.TakeLog().empty());

    PHYSICAL_ADDRESS phys;
    phys.QuadPart = kPhysical;
    PVOID mapped = MmMapIoSpace(phys, 32, FALSE);
    ASSERT_NE(mapped, nullptr);
    // Drops the accesses made through ioRegs, so that the empty log checked at the end speaks for
    // the mapped file alone.
    ioUart.TakeLog();
    {
        // Takes the virtual address from MmMapIoSpace, not the physical one. The block ends the
        // object's life before the mapping is removed.
        MappedUartRegisters memRegs(reinterpret_cast<DWORD_PTR>(mapped), 4);
        memRegs.WriteSCR(0xB2);
        // Two different bytes, so swapped DLL and DLM writes would read back as 0x0309.
        memRegs.WriteDivisor(0x0903);
        memRegs.WriteFCR(0xC7);
        EXPECT_EQ(memRegs.GetFCR(), 0xC7);
        EXPECT_EQ(memRegs.ReadSCR(), 0xB2);
    }
    EXPECT_EQ(memUart.Value(SCR), 0xB2);
    EXPECT_EQ(memUart.Divisor(), 0x0903u);
    EXPECT_EQ(memUart.LastFcr(), 0xC7);
    EXPECT_TRUE(ioUart.TakeLog().empty());
    EXPECT_EQ(memUart.misaligned(), 0u);
    MmUnmapIoSpace(mapped, 0);
}

TEST(UartRegistersAccessors, RegisterFilesComeFromTheProcessHeap) {
    // Only differences from this count are checked, as other allocations may be live already.
    const std::size_t before = host::LiveHeapAllocations();
    UartRegisters* regs = new (std::nothrow) MappedUartRegisters(0x1000, 1);
    ASSERT_NE(regs, nullptr);
    EXPECT_EQ(host::LiveHeapAllocations(), before + 1);
    delete regs;  // through the virtual destructor
    EXPECT_EQ(host::LiveHeapAllocations(), before);

    // When the allocation fails, the nothrow form yields null and no constructor runs. The reset
    // afterwards keeps the fault setting away from later tests.
    host::FailNthCall(host::Fault::Allocation, 1);
    EXPECT_EQ(new (std::nothrow) UartRegisters(0x3F8, 1), nullptr);
    host::ResetFaults();
}
