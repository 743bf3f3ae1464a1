// Runs comm_monitor on the simulated handheld: a scripted device on COM4 talks to it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "comm_monitor.h"
#include "devmgr/device_manager.h"
#include "host/reg_file.h"
#include "host/registry_access.h"
#include "sim/clock_wait.h"
#include "sim/handheld.h"
#include "sim/sim_clock.h"
#include "sim/sim_thread.h"

namespace {

using namespace std::chrono_literals;

// Runs CommMonitor on its own simulated thread against a scripted peer on COM4 and collects its
// report in a memory stream. The result crosses threads in lines_, under mutex_.
class CommMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::ClearRegistry();
        std::string error;
        ASSERT_TRUE(host::LoadRegFile(TEVO_CONFIG_DIR "/handheld.reg", &error)) << error;
        // On the simulation's virtual clock: the line's timing is exact and costs no wall time.
        hw_ = std::make_unique<sim::Handheld>();
        // The same rate as Start's default, so both ends agree unless a test changes one.
        peer_ = &hw_->ConnectScriptedPeer(4, sim::Settings(19200));
        std::vector<devmgr::ActivationResult> results;
        ASSERT_TRUE(devmgr::DeviceManager::Instance().ActivateAll(&results, &error)) << error;
        // The stream allocates text_, but the caller has to free it after fclose.
        out_ = open_memstream(&text_, &size_);
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override {
        devmgr::DeviceManager::Instance().DeactivateAll();  // ends a monitor still waiting
        // The monitor writes to out_, so the stream may close only after the join. Finish may have
        // joined already.
        if (monitor_.joinable()) monitor_.join();
        if (out_ != nullptr) fclose(out_);
        free(text_);
        hw_->Teardown();
    }
    // The thread keeps only the pointer, so the port name must outlive it; string literals do.
    void Start(const char16_t* port = u"COM4:", DWORD baud = 19200) {
        monitor_ = sim::Thread("comm_monitor", [this, port, baud] {
            DWORD lines = CommMonitor(port, baud, out_);
            std::lock_guard lock(mutex_);
            lines_ = lines;
            returned_.NotifyAll();
        });
    }
    // The monitor's greeting: from here on it receives.
    void WaitReady() { ASSERT_TRUE(peer_->WaitForReceived(7, 10s)) << "no READY from the monitor"; }
    // The monitor's report once it has returned.
    std::string Finish(DWORD* lines) {
        bool finished;
        {
            // The lock ends with this block: the thread takes mutex_ to publish its result, so a
            // join with it held could deadlock.
            std::unique_lock lock(mutex_);
            finished = returned_.WaitFor(lock, 20s, [this] { return lines_.has_value(); }, "the monitor's return");
        }
        EXPECT_TRUE(finished) << "the monitor did not finish";
        // Takes the port away so that the monitor returns and the join below can end. The thread
        // sets lines_ before it ends, so the value is there after the join.
        if (!finished) devmgr::DeviceManager::Instance().DeactivateAll();
        monitor_.join();
        *lines = *lines_;
        // text_ and size_ are brought up to date only by a flush or close.
        fflush(out_);
        return std::string(text_, size_);
    }
    // Waits until the monitor has acknowledged the line, so what follows is a separate event.
    void SendLine(const std::string& text) {
        // The search covers everything the peer has received, so each text should be new within a
        // test; a repeated one would match its earlier acknowledgement.
        peer_->Send(text + "\r\n");
        ASSERT_TRUE(WaitForPeerText("ACK " + text + "\r\n")) << text;
    }
    bool WaitForPeerText(const std::string& text) {
        auto deadline = sim::SimClock::now() + 10s;
        while (PeerText().find(text) == std::string::npos) {
            if (sim::SimClock::now() > deadline) return false;
            // Waits for one byte more than has arrived so far. A byte that slipped in after the
            // search is already counted, so the 20 ms limit makes sure the text is searched again.
            peer_->WaitForReceived(peer_->ReceivedBytes().size() + 1, 20ms);
        }
        return true;
    }
    std::string PeerText() {
        auto bytes = peer_->ReceivedBytes();
        return std::string(bytes.begin(), bytes.end());
    }

    std::unique_ptr<sim::Handheld> hw_;
    sim::ScriptedPeer* peer_ = nullptr;
    FILE* out_ = nullptr;
    char* text_ = nullptr;
    size_t size_ = 0;
    std::mutex mutex_;
    sim::ClockCondition returned_;
    // Empty until CommMonitor has returned, which keeps any count, MAXDWORD included, distinct
    // from "still running".
    std::optional<DWORD> lines_;
    // Declared last, so it is destroyed before the mutex and condition its lambda uses.
    sim::Thread monitor_;
};

TEST_F(CommMonitorTest, ReportsLinesBreaksErrorsAndModemChanges) {
    Start();
    WaitReady();
    EXPECT_EQ(PeerText(), "READY\r\n");
    SendLine("hello");
    peer_->SendBreak();
    peer_->SetModemLine(sim::ModemSignal::Cts, true);
    SendLine("world");
    // At 4800 baud each bit lasts four bit times of the 19200 baud receiver. The four zero bits of
    // 0x0F hold the line low for 16 of them, longer than a 10-bit frame, so a stop bit is found
    // low.
    std::vector<std::uint8_t> garbage(8, 0x0F);
    peer_->SendWith(garbage, sim::Settings(4800));
    ASSERT_TRUE(peer_->WaitSent(10s));
    peer_->Send("\r\n");  // ends the garbled line
    SendLine("BYE");
    DWORD lines = 0;
    std::string report = Finish(&lines);

    EXPECT_NE(report.find("monitoring at 19200 baud\n"), std::string::npos) << report;
    auto hello = report.find("line: hello\n"), world = report.find("line: world\n"), bye = report.find("line: BYE\n");
    ASSERT_NE(hello, std::string::npos) << report;
    ASSERT_NE(world, std::string::npos) << report;
    ASSERT_NE(bye, std::string::npos) << report;
    EXPECT_LT(hello, world);
    EXPECT_LT(world, bye);
    EXPECT_NE(report.find("break\n"), std::string::npos) << report;
    EXPECT_NE(report.find("modem: CTS on"), std::string::npos) << report;
    EXPECT_NE(report.find("errors: framing"), std::string::npos) << report;
    EXPECT_NE(report.find("summary: "), std::string::npos) << report;
    // Not exactly 3, because the garbled bytes may count as a line of their own.
    EXPECT_GE(lines, 3u);
    std::string acks = PeerText();
    EXPECT_NE(acks.find("ACK hello\r\n"), std::string::npos) << acks;
    EXPECT_LT(acks.find("ACK hello\r\n"), acks.find("ACK world\r\n")) << acks;
    EXPECT_NE(acks.find("ACK BYE\r\n"), std::string::npos) << acks;
}

// There is no WaitReady here, since a port that does not open brings no greeting.
TEST_F(CommMonitorTest, AnUnknownPortIsReported) {
    Start(u"COM9:");
    DWORD lines = 0;
    std::string report = Finish(&lines);
    EXPECT_EQ(lines, MAXDWORD);
    EXPECT_NE(report.find("cannot open the port (error 2)"), std::string::npos) << report;
}

TEST_F(CommMonitorTest, ClosingThePortUnderItEndsTheMonitor) {
    Start();
    WaitReady();
    SendLine("one");
    // The acknowledgement of "one" has arrived by now, so the count is exactly 1. TearDown calls
    // this a second time.
    devmgr::DeviceManager::Instance().DeactivateAll();
    DWORD lines = 0;
    std::string report = Finish(&lines);
    EXPECT_EQ(lines, 1u);
    EXPECT_NE(report.find("summary: 1 lines"), std::string::npos) << report;
}

}  // namespace
