// The default handheld booted the way tevo-sim boots it: config/handheld.reg in the registry, the
// simulated hardware attached, every port activated by the device manager.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devmgr/comm_api.h"
#include "devmgr/device_manager.h"
#include "host/reg_file.h"
#include "host/registry_access.h"
#include "sim/handheld.h"
#include "sim/sim_clock.h"
#include "tests/support/sim_async.h"

#ifndef TEVO_CONFIG_DIR
#error "TEVO_CONFIG_DIR must name the folder of handheld.reg"
#endif

namespace devmgr_test {

using namespace std::chrono_literals;
using testsupport::Async;

// Simulated time between two points, in (fractional) milliseconds.
inline double Ms(sim::SimClock::duration elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

inline std::string HandheldRegPath() { return std::string(TEVO_CONFIG_DIR) + "/handheld.reg"; }

inline std::u16string PortName(int com) { return u"COM" + std::u16string(1, char16_t(u'0' + com)) + u":"; }

class HandheldTest : public ::testing::Test {
protected:
    // The lines run on the simulation's virtual clock: their timing is exact, whatever the host.
    void SetUp() override {
        host::ClearRegistry();
        std::string error;
        ASSERT_TRUE(host::LoadRegFile(HandheldRegPath(), &error)) << error;
        hw_ = std::make_unique<sim::Handheld>();
        Wire(*hw_);
        ASSERT_TRUE(devmgr::DeviceManager::Instance().ActivateAll(&activation_, &error)) << error;
    }
    void TearDown() override {
        devmgr::DeviceManager::Instance().DeactivateAll();
        hw_->Teardown();
    }
    // Cabling before activation; the default leaves the GPS receiver on COM2 and the rest open.
    virtual void Wire(sim::Handheld&) {}

    HANDLE Open(int com, DWORD access = GENERIC_READ | GENERIC_WRITE) {
        HANDLE h = CreateFileW(PortName(com).c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "COM" << com << " error " << GetLastError();
        return h;
    }
    static void SetLine(HANDLE h, DWORD baud, BYTE bits = 8, BYTE parity = NOPARITY, BYTE stop = ONESTOPBIT) {
        DCB dcb{};
        dcb.DCBlength = sizeof(dcb);
        ASSERT_TRUE(GetCommState(h, &dcb));
        dcb.BaudRate = baud;
        dcb.ByteSize = bits;
        dcb.Parity = parity;
        dcb.fParity = parity != NOPARITY;
        dcb.StopBits = stop;
        ASSERT_TRUE(SetCommState(h, &dcb)) << GetLastError();
    }
    static void SetReadTimeouts(HANDLE h, DWORD interval, DWORD multiplier, DWORD constant) {
        COMMTIMEOUTS t{interval, multiplier, constant, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(h, &t));
    }
    // Reads until count bytes arrived or the (simulated) deadline passed.
    static std::vector<unsigned char> ReadAll(HANDLE h, size_t count, std::chrono::milliseconds deadline = 10s) {
        std::vector<unsigned char> out;
        auto end = sim::SimClock::now() + deadline;
        while (out.size() < count && sim::SimClock::now() < end) {
            unsigned char buffer[512];
            DWORD got = 0;
            DWORD want = static_cast<DWORD>(std::min(sizeof(buffer), count - out.size()));
            if (!ReadFile(h, buffer, want, &got, nullptr)) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    static std::vector<unsigned char> Pattern(size_t n, unsigned seed = 1) {
        std::vector<unsigned char> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed * 7 + i / 256) & 0xFF);
        return v;
    }

    std::unique_ptr<sim::Handheld> hw_;
    std::vector<devmgr::ActivationResult> activation_;
};

}  // namespace devmgr_test
