// KernelIoControl: the device identifier, the GPIO interrupt route, buffer checks, unsupported
// codes and fault injection per control code.
#include <cstring>

#include <gtest/gtest.h>

#include "driver/platform/errors.h"
#include "driver/platform/interrupts.h"
#include "driver/platform/ioctl.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"
#include "host/hardware_host.h"

namespace {

// Armed faults, the device identifier and the route handler belong to the host, not to a test
// object, so they outlive a test. The fixture clears faults on both sides and puts the other two
// back afterwards; otherwise one test's setup would change the results of the next.
class KernelIoControlTest : public ::testing::Test {
protected:
    void SetUp() override { host::ResetFaults(); }
    void TearDown() override {
        host::ResetFaults();
        host::SetDeviceId(host::DefaultDeviceId());
        // An empty function takes the handler away again.
        host::SetGpioIrqRouteHandler({});
    }
};

TEST_F(KernelIoControlTest, DefaultDeviceIdHasAPrintableSerialInBytesEightToFifteen) {
    BYTE id[16] = {};
    DWORD returned = 0;
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, id, sizeof(id), &returned));
    EXPECT_EQ(returned, 16u);
    // 0x21 to 0x7E is printable ASCII without the space.
    for (int i = 8; i < 16; ++i) EXPECT_TRUE(id[i] >= 0x21 && id[i] <= 0x7E) << i;
    const host::DeviceId expected = host::DefaultDeviceId();
    EXPECT_EQ(0, std::memcmp(id, expected.data(), 16));
}

TEST_F(KernelIoControlTest, DeviceIdIsWhatTheConfigurationSet) {
    host::DeviceId custom{};
    // The bytes run from 0xA0 to 0xAF, none of them printable, and byte 10 then becomes zero. A
    // copy that stopped at a zero byte, as a string copy does, would lose bytes 11 to 15.
    for (int i = 0; i < 16; ++i) custom[i] = static_cast<std::uint8_t>(0xA0 + i);
    custom[10] = 0;
    host::SetDeviceId(custom);
    // Four bytes larger than the identifier and filled with 0xEE, so that a write past byte 15
    // shows up in id[16].
    BYTE id[20];
    std::memset(id, 0xEE, sizeof(id));
    // The pointer for the returned size is optional: null is accepted here.
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, id, sizeof(id), nullptr));
    EXPECT_EQ(0, std::memcmp(id, custom.data(), 16));
    EXPECT_EQ(id[16], 0xEE) << "only 16 bytes are written";
}

TEST_F(KernelIoControlTest, GpioRouteIsRecordedAndReachesTheHandler) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    // Accepts GPIO 105 only, so one handler gives both an accepted and a refused route. It holds a
    // reference to the local vector and must not be called once the test body has ended.
    host::SetGpioIrqRouteHandler([&](std::uint32_t gpio, std::uint32_t mode) {
        seen.emplace_back(gpio, mode);
        return gpio == 105;
    });
    // The fixture does not clear the recorded routes, so the checks below count from this
    // snapshot.
    const std::size_t before = host::GpioIrqRoutes().size();
    // The first word is the GPIO, 156 - 51 = 105, and the second is the mode.
    DWORD words[2] = {156 - 51, 16};
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_GPIO_IRQ_ROUTE, words, sizeof(words), nullptr, 0, nullptr));
    DWORD other[2] = {7, 16};
    // Cleared first, so that a non-zero error afterwards must come from the refused call.
    SetLastError(0);
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_GPIO_IRQ_ROUTE, other, sizeof(other), nullptr, 0, nullptr));
    EXPECT_NE(GetLastError(), 0u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(105u, 16u));
    const auto routes = host::GpioIrqRoutes();
    // Both requests are recorded, including the one the handler refused.
    ASSERT_EQ(routes.size(), before + 2);
    EXPECT_EQ(routes[before].gpio, 105u);
    EXPECT_EQ(routes[before].mode, 16u);

    host::SetGpioIrqRouteHandler({});
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_GPIO_IRQ_ROUTE, other, sizeof(other), nullptr, 0, nullptr))
        << "without a handler the request is accepted";
}

// Pointer and size are set independently: with input or output false the call gets a null pointer
// together with the stated size, so a case can claim 4 bytes and supply none.
struct BufferCase {
    const char* name;
    DWORD code;
    bool input;
    DWORD inputSize;
    bool output;
    DWORD outputSize;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class KernelIoControlBuffers : public KernelIoControlTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(KernelIoControlBuffers, ShortOrMissingBuffersAreInvalidParameters) {
    const BufferCase& c = GetParam();
    // Read as little-endian words this is 22 and 16, usable as an interrupt number or as a GPIO
    // and mode pair. The contents are therefore plausible, and a refusal has to come from the
    // pointers or sizes.
    BYTE input[16] = {22, 0, 0, 0, 16, 0, 0, 0};
    BYTE output[16];
    std::memset(output, 0x5A, sizeof(output));
    // A refused request must not use up a SYSINTR number, so the count is compared before and
    // after.
    const auto requested = host::InterruptController::Instance().RequestedSysIntrs().size();
    SetLastError(0);
    EXPECT_FALSE(KernelIoControl(c.code, c.input ? input : nullptr, c.inputSize, c.output ? output : nullptr,
                                 c.outputSize, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(output[0], 0x5A) << "nothing written";
    EXPECT_EQ(host::InterruptController::Instance().RequestedSysIntrs().size(), requested);
}

// The short cases offer 3 of 4 input bytes, 2 of 4 output bytes, 15 of 16 identifier bytes and one
// of the two route words.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelIoControlBuffers,
    ::testing::Values(BufferCase{"SysIntrNoInput", IOCTL_HAL_REQUEST_SYSINTR, false, 4, true, 4},
                      BufferCase{"SysIntrShortInput", IOCTL_HAL_REQUEST_SYSINTR, true, 3, true, 4},
                      BufferCase{"SysIntrNoOutput", IOCTL_HAL_REQUEST_SYSINTR, true, 4, false, 4},
                      BufferCase{"SysIntrShortOutput", IOCTL_HAL_REQUEST_SYSINTR, true, 4, true, 2},
                      BufferCase{"DeviceIdNoOutput", IOCTL_HAL_GET_DEVICEID, false, 0, false, 16},
                      BufferCase{"DeviceIdShortOutput", IOCTL_HAL_GET_DEVICEID, false, 0, true, 15},
                      BufferCase{"GpioRouteNoInput", IOCTL_HAL_GPIO_IRQ_ROUTE, false, 8, false, 0},
                      BufferCase{"GpioRouteOneWord", IOCTL_HAL_GPIO_IRQ_ROUTE, true, 4, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelIoControlTest, IrqOutOfRangeGetsNoSysIntr) {
    DWORD irq = 256;
    // A non-zero start value tells an untouched output from one that was cleared.
    DWORD sysIntr = 0x77;
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, 4, &sysIntr, 4, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sysIntr, 0x77u);
}

TEST_F(KernelIoControlTest, OtherCodesAreNotSupported) {
    BYTE buffer[64] = {};
    // Valid codes of the serial and power interfaces are refused here just like unknown numbers.
    for (DWORD code : {0u, 0x01010055u, 0x01013FA4u, IOCTL_SERIAL_SET_DCB, IOCTL_POWER_SET}) {
        SetLastError(0);
        EXPECT_FALSE(KernelIoControl(code, buffer, sizeof(buffer), buffer, sizeof(buffer), nullptr)) << code;
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << code;
    }
}

TEST_F(KernelIoControlTest, InjectedFaultHitsOnlyItsOwnCode) {
    // Arms the second call with this code: the first succeeds, the second fails and the third
    // succeeds again.
    host::FailNthCall(host::Fault::KernelIoControl, 2, IOCTL_HAL_REQUEST_SYSINTR);
    DWORD irq = 22;
    DWORD sysIntr = 0;
    BYTE id[16];
    DWORD route[2] = {105, 16};
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, 4, &sysIntr, 4, nullptr));
    // Other codes in between neither fail nor count towards it.
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, id, 16, nullptr));
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_GPIO_IRQ_ROUTE, route, 8, nullptr, 0, nullptr));
    const auto requested = host::InterruptController::Instance().RequestedSysIntrs().size();
    // Cleared because the first call stored a number here; the check below then shows that the
    // failed call wrote none.
    sysIntr = 0;
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, 4, &sysIntr, 4, nullptr));
    EXPECT_EQ(sysIntr, 0u);
    EXPECT_EQ(host::InterruptController::Instance().RequestedSysIntrs().size(), requested) << "no number used up";
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, 4, &sysIntr, 4, nullptr));
    // The count includes the failed call: one success, one failure, one success.
    EXPECT_EQ(host::CallCount(host::Fault::KernelIoControl, IOCTL_HAL_REQUEST_SYSINTR), 3u);
    EXPECT_EQ(host::CallCount(host::Fault::KernelIoControl, IOCTL_HAL_GET_DEVICEID), 1u);

    // Unlike the fault above, this one stays in force until it is switched off with false for the
    // same code.
    host::FailAllCalls(host::Fault::KernelIoControl, true, IOCTL_HAL_GET_DEVICEID);
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, id, 16, nullptr));
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, id, 16, nullptr));
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_GPIO_IRQ_ROUTE, route, 8, nullptr, 0, nullptr));
    host::FailAllCalls(host::Fault::KernelIoControl, false, IOCTL_HAL_GET_DEVICEID);
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, id, 16, nullptr));
}

}  // namespace
