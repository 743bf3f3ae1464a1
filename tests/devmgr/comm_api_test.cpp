// The application comm API on the real driver and the simulated handheld.
#include <atomic>
#include <cstring>
#include <utility>

#include "sim/clock_wait.h"
#include "tests/devmgr/handheld_fixture.h"

namespace devmgr_test {
namespace {
// Line time of `count` characters at the given settings, in milliseconds.
double LineMs(size_t count, const sim::LineSettings& line) {
    // At 115200 baud with 8 data bits, no parity and one stop bit a character takes 10 bit times,
    // about 87 us, so 2048 characters come to about 178 ms.
    return Ms(count * sim::CharacterTime(line));
}

using devmgr::DeviceManager;

// ---- Data through a loopback plug, on every kind of port ----

class LoopbackTest : public HandheldTest, public ::testing::WithParamInterface<int> {
protected:
    // The parameter is the COM number; the plug brings the port's own output back to its input.
    void Wire(sim::Handheld& hw) override { hw.ConnectLoopback(GetParam()); }
};

TEST_P(LoopbackTest, WrittenBytesReadBackThroughThePlug) {
    HANDLE h = Open(GetParam());
    SetLine(h, 115200);
    // No interval limit and a total of 2 s for a read, far more than the payload's time on the
    // line, so lost bytes end in a failure and not in a hang.
    SetReadTimeouts(h, 0, 0, 2000);
    // The port number seeds the pattern, so each port sends different bytes.
    auto payload = Pattern(2048, GetParam());
    DWORD written = 0;
    const auto start = sim::SimClock::now();
    // The reader runs beside the write, taking the bytes out while they arrive. It refers to
    // locals, so it must be finished before the test returns.
    auto reader = Async("reader", [&] { return ReadAll(h, payload.size()); });
    ASSERT_TRUE(WriteFile(h, payload.data(), static_cast<DWORD>(payload.size()), &written, nullptr));
    EXPECT_EQ(written, payload.size());
    EXPECT_EQ(reader.get(), payload);
    // Back to back at the line's rate: the last byte is read as it arrives, no gaps on the way.
    EXPECT_NEAR(Ms(reader.finished_at() - start), LineMs(payload.size(), sim::Settings(115200)), 0.5);
    // The timing alone would not tell of characters the UART dropped; this count does.
    EXPECT_EQ(hw_->Uart(GetParam()).Counters().overruns, 0u);
    EXPECT_TRUE(CloseHandle(h));
    // The first close already ended the handle, so a second one has to be refused.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

INSTANTIATE_TEST_SUITE_P(Ports, LoopbackTest, ::testing::Values(1, 3, 4, 5),
                         [](const auto& info) { return "COM" + std::to_string(info.param); });

// ---- One data handle per port ----

class OpenRulesTest : public HandheldTest {};

// Access 0 gives a status handle. It opens beside the data handle and may read the modem lines,
// but not the line settings.
TEST_F(OpenRulesTest, SecondDataHandleIsRefusedButStatusHandlesAreNot) {
    HANDLE data = Open(4);
    EXPECT_EQ(CreateFileW(u"COM4:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACCESS));
    HANDLE status = Open(4, 0);
    DWORD modem = 0;
    EXPECT_TRUE(GetCommModemStatus(status, &modem));
    DCB dcb{};
    EXPECT_FALSE(GetCommState(status, &dcb)) << "needs data access";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACCESS));
    CloseHandle(data);
    // The place for a data handle is free as soon as the first one closes, even though the status
    // handle is still open.
    HANDLE again = Open(4);
    CloseHandle(again);
    CloseHandle(status);
}

// ---- Bad input ----

class BadInputTest : public HandheldTest {};

TEST_F(BadInputTest, UnknownPortNamesAreNotFound) {
    // These are a port that is not configured, a missing colon, a second digit, an empty name,
    // another prefix, index 0 and a trailing blank: the name has to match exactly.
    for (const char16_t* name : {u"COM9:", u"COM4", u"COM44:", u"", u"LPT1:", u"COM0:", u"COM4: "}) {
        SetLastError(0);
        EXPECT_EQ(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    // No name at all counts as a bad parameter, not as an unknown port.
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(BadInputTest, ClosedForeignAndNullHandlesAreInvalid) {
    HANDLE closed = Open(4);
    ASSERT_TRUE(CloseHandle(closed));
    // An open handle of the wrong kind, so the calls must recognise port handles and not merely
    // live ones.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    for (HANDLE h : {closed, event, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        char byte = 0;
        // Preset to a non-zero count, so the check after ReadFile shows that a failed read sets it
        // to 0.
        DWORD n = 7;
        DCB dcb{};
        COMMTIMEOUTS timeouts{};
        // Reset before each call: all of them expect the same error code, and one left by the
        // previous call would pass unnoticed.
        SetLastError(0);
        EXPECT_FALSE(ReadFile(h, &byte, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(n, 0u);
        SetLastError(0);
        EXPECT_FALSE(WriteFile(h, &byte, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(SetCommState(h, &dcb));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(SetCommTimeouts(h, &timeouts));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(WaitCommEvent(h, &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof(dcb), &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // The refused calls must have left the event's handle open.
    EXPECT_TRUE(CloseHandle(event));
}

// ---- CloseHandle while another thread is blocked in the driver ----

struct BlockedCall {
    const char* name;
    // The DWORD receives the byte count or the event mask, whichever the call gives, so one test
    // body can check both.
    std::function<BOOL(HANDLE, DWORD*)> call;
};

class CloseWhileBlockedTest : public HandheldTest, public ::testing::WithParamInterface<BlockedCall> {};

TEST_P(CloseWhileBlockedTest, TheCallReturnsAndTheHandleIsClosed) {
    HANDLE h = Open(4);
    SetReadTimeouts(h, 0, 0, 0);  // a read waits for its bytes without limit
    // Gives WaitCommEvent events to wait for; with the read it makes no difference.
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR | EV_CTS));
    // Preset, so the zero expected later must have been written by the abandoned call.
    DWORD result = 0xFFFF;
    auto blocked = Async(GetParam().name, [&] { return GetParam().call(h, &result); });
    // Nothing wakes it but the close: the port is unconnected.
    sim::SleepFor(100ms);
    // Still inside after 100 ms of simulated time, so the close below really meets a blocked call.
    EXPECT_FALSE(blocked.finished());
    const auto closing = sim::SimClock::now();
    EXPECT_TRUE(CloseHandle(h));
    const auto closed = sim::SimClock::now();
    // Waiting with a limit comes before get(), which would block for good if the close had not
    // woken the call.
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "the close did not wake the call";
    // At once: the first pre-close woke it (the close retries only every 20 ms).
    EXPECT_LT(Ms(closed - closing), 1.0);
    EXPECT_LT(Ms(blocked.finished_at() - closing), 1.0);
    EXPECT_TRUE(blocked.get()) << "an abandoned read or wait returns normally";
    EXPECT_EQ(result, 0u) << "no bytes and no events";
    DWORD modem = 0;
    EXPECT_FALSE(GetCommModemStatus(h, &modem));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The port was closed for real: a new data handle can be had.
    CloseHandle(Open(4));
}

// The lambdas in the table capture nothing, so their buffer is a global; it also outlives
// whichever thread is reading into it.
char g_buffer[64];

const BlockedCall kBlockedCalls[] = {
    {"ReadFile", [](HANDLE h, DWORD* n) { return ReadFile(h, g_buffer, sizeof(g_buffer), n, nullptr); }},
    {"WaitCommEvent", [](HANDLE h, DWORD* n) { return WaitCommEvent(h, n, nullptr); }},
};

INSTANTIATE_TEST_SUITE_P(Calls, CloseWhileBlockedTest, ::testing::ValuesIn(kBlockedCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Scripted peer on COM4: line settings, events, errors, modem lines ----

class PeerTest : public HandheldTest {
protected:
    // Only the address is kept: the peer belongs to the handheld and is valid no longer than that.
    // It starts at 19200 baud, the rate most of the tests below set on the port.
    void Wire(sim::Handheld& hw) override { peer_ = &hw.ConnectScriptedPeer(4, sim::Settings(19200)); }
    sim::ScriptedPeer* peer_ = nullptr;
};

struct DcbCase {
    DWORD baud;
    BYTE bits, parity, stop;
    // The same settings in the simulator's terms, for comparing with the UART and for setting the
    // peer.
    sim::LineSettings line;
};

class DcbRoundTripTest : public PeerTest, public ::testing::WithParamInterface<DcbCase> {};

// The settings are followed through the whole chain: what GetCommState gives back, what the UART
// really uses, and whether a peer set the same way receives the text.
TEST_P(DcbRoundTripTest, SetCommStateReachesTheUartAndReadsBack) {
    const auto& c = GetParam();
    HANDLE h = Open(4);
    SetLine(h, c.baud, c.bits, c.parity, c.stop);
    DCB back{};
    ASSERT_TRUE(GetCommState(h, &back));
    EXPECT_EQ(back.DCBlength, sizeof(DCB));
    EXPECT_EQ(back.BaudRate, c.baud);
    EXPECT_EQ(back.ByteSize, c.bits);
    EXPECT_EQ(back.Parity, c.parity);
    EXPECT_EQ(back.StopBits, c.stop);
    auto line = hw_->Uart(4).CurrentLineSettings();
    // The rate may differ by 2 percent, 2304 baud at 115200, as a UART derives it from its clock
    // with a whole-number divisor. The format must match exactly.
    EXPECT_NEAR(line.baud, c.line.baud, c.line.baud * 0.02);
    EXPECT_EQ(line.format, c.line.format);
    // And the peer at the same settings gets the bytes intact.
    peer_->SetSettings(c.line);
    const std::string text = "settings";
    DWORD written = 0;
    const auto start = sim::SimClock::now();
    ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    ASSERT_TRUE(peer_->WaitForReceived(text.size(), 5s));
    // Back to back, each character as long as the rate and format make it (a bit more or less
    // per character is 20 us at the fastest rate).
    EXPECT_NEAR(Ms(sim::SimClock::now() - start), LineMs(text.size(), c.line), 0.02);
    auto got = peer_->ReceivedBytes();
    // Keeps the data bits that were sent: 7 bits give 0x7F, 8 bits give 0xFF.
    unsigned mask = (1u << c.bits) - 1;
    for (size_t i = 0; i < text.size(); ++i) EXPECT_EQ(got[i], static_cast<unsigned char>(text[i]) & mask);
    CloseHandle(h);
}

const DcbCase kDcbCases[] = {
    {9600, 8, NOPARITY, ONESTOPBIT, sim::Settings(9600)},
    {19200, 7, EVENPARITY, ONESTOPBIT, sim::Settings(19200, 7, sim::Parity::Even)},
    {38400, 8, ODDPARITY, TWOSTOPBITS, sim::Settings(38400, 8, sim::Parity::Odd, sim::StopBits::Two)},
    {115200, 8, NOPARITY, ONESTOPBIT, sim::Settings(115200)},
};

INSTANTIATE_TEST_SUITE_P(Settings, DcbRoundTripTest, ::testing::ValuesIn(kDcbCases), [](const auto& info) {
    // The parity constants 0 to 4 pick their letter from the string, so 19200 baud with 7 bits,
    // even parity and one stop bit is named 19200_7E1.
    return std::to_string(info.param.baud) + "_" + std::to_string(info.param.bits) + "NOEMS"[info.param.parity] +
           (info.param.stop == TWOSTOPBITS ? "2" : "1");
});

TEST_F(PeerTest, TimeoutsRoundTrip) {
    HANDLE h = Open(4);
    // All five fields differ, so two of them swapped on the way would show in the comparison.
    // Being all DWORDs, they leave no padding that could upset memcmp.
    COMMTIMEOUTS set{MAXDWORD, 7, 300, 3, 900};
    ASSERT_TRUE(SetCommTimeouts(h, &set));
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(h, &back));
    EXPECT_EQ(std::memcmp(&set, &back, sizeof(set)), 0);
    CloseHandle(h);
}

TEST_F(PeerTest, WaitCommEventReportsReceivedCharacters) {
    HANDLE h = Open(4);
    SetLine(h, 19200);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR | EV_BREAK));
    DWORD mask = 0;
    // The mask is read back first, so a failure of the wait below cannot stem from a mask that was
    // never set.
    ASSERT_TRUE(GetCommMask(h, &mask));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR | EV_BREAK));
    auto wait = Async("waiter", [&] {
        DWORD events = 0;
        BOOL ok = WaitCommEvent(h, &events, nullptr);
        return std::make_pair(ok, events);
    });
    sim::SleepFor(50ms);
    EXPECT_FALSE(wait.finished()) << "nothing has arrived yet";
    // Taken right before the send: the event is due five character times later, 50 bits at 19200
    // baud or about 2.6 ms.
    const auto sent = sim::SimClock::now();
    peer_->Send("x");
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    // One frame, then the FIFO's character time-out (four more) raises the interrupt for a lone byte.
    EXPECT_NEAR(Ms(wait.finished_at() - sent), LineMs(5, sim::Settings(19200)), 0.02);
    auto [ok, events] = wait.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    SetReadTimeouts(h, 0, 0, 2000);
    // Reporting the event does not consume the byte; it is still there to be read.
    EXPECT_EQ(ReadAll(h, 1), std::vector<unsigned char>{'x'});
    CloseHandle(h);
}

TEST_F(PeerTest, ClearCommErrorReportsFramingErrorsFromAMismatchedPeer) {
    HANDLE h = Open(4);
    SetLine(h, 19200);
    DWORD errors = 0xFFFF;
    COMSTAT stat{};
    // Shows that no errors are pending before the mismatched data, and that the preset value gets
    // overwritten.
    ASSERT_TRUE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    // At 4800 baud each bit lasts four of the receiver's bit times. After the start bit 0x55 sends
    // 1, then 0, so the line runs low, high, low. The receiver expects its stop bit in its tenth
    // bit time, which falls into that third sent bit: low where it must be high, a framing error.
    std::vector<std::uint8_t> bytes(16, 0x55);
    peer_->SendWith(bytes, sim::Settings(4800));
    ASSERT_TRUE(peer_->WaitSent(10s));
    // Collect until the UART has taken the last garbled character and the driver has emptied it.
    DWORD seen = 0;
    // No real count equals this, so the first poll can never be taken for settled.
    std::uint64_t lastReceived = ~0ull;
    sim::PollUntil(
        [&] {
            EXPECT_TRUE(ClearCommError(h, &errors, &stat));
            // Each ClearCommError clears what it reports, so the bits are collected over the
            // polls.
            seen |= errors;
            auto counters = hw_->Uart(4).Counters();
            // Settled means that the count has not moved since the previous poll and that the
            // driver has emptied the FIFO; either alone could hold in the middle of the data.
            bool settled = counters.bytesReceived == lastReceived && hw_->Uart(4).State().rxFifo.empty();
            lastReceived = counters.bytesReceived;
            return (seen & CE_FRAME) != 0 && settled;
        },
        10s, 20ms);
    EXPECT_NE(seen & CE_FRAME, 0u) << std::hex << seen;
    // Every character sent at the wrong rate arrives as one garbled character with a framing error.
    EXPECT_EQ(hw_->Uart(4).Counters().bytesReceived, bytes.size());
    EXPECT_EQ(hw_->Uart(4).Counters().framingErrors, bytes.size());
    ASSERT_TRUE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors & CE_FRAME, 0u) << "reading the errors clears them";
    CloseHandle(h);
}

TEST_F(PeerTest, PurgeCommDiscardsReceivedBytes) {
    HANDLE h = Open(4);
    SetLine(h, 19200);
    peer_->Send("0123456789");
    ASSERT_TRUE(peer_->WaitSent(10s));
    DWORD errors = 0;
    COMSTAT stat{};
    // The peer having sent everything does not mean the driver has queued it yet, so the queue
    // count is polled up to 10. Purging sooner would let late bytes arrive afterwards.
    sim::PollUntil([&] { return ClearCommError(h, &errors, &stat) && stat.cbInQue >= 10; }, 5s);
    EXPECT_EQ(stat.cbInQue, 10u);
    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
    ASSERT_TRUE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 0u);
    // An interval of MAXDWORD with both totals 0 makes a read return at once with what is there,
    // so an empty queue gives success and 0 bytes.
    SetReadTimeouts(h, MAXDWORD, 0, 0);
    char buffer[16];
    DWORD got = 99;
    ASSERT_TRUE(ReadFile(h, buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(got, 0u);
    CloseHandle(h);
}

TEST_F(PeerTest, TransmitCommCharAndBreakReachThePeer) {
    HANDLE h = Open(4);
    SetLine(h, 19200);
    const auto start = sim::SimClock::now();
    ASSERT_TRUE(TransmitCommChar(h, 'Q'));
    ASSERT_TRUE(peer_->WaitForReceived(1, 5s));
    EXPECT_NEAR(Ms(sim::SimClock::now() - start), LineMs(1, sim::Settings(19200)), 0.02);
    EXPECT_EQ(peer_->ReceivedBytes(), std::vector<std::uint8_t>{'Q'});
    ASSERT_TRUE(SetCommBreak(h));
    // The break is held until the peer has noticed it; only then is it cleared.
    sim::PollUntil([&] { return peer_->BreaksReceived() != 0; }, 5s);
    ASSERT_TRUE(ClearCommBreak(h));
    EXPECT_GE(peer_->BreaksReceived(), 1u);
    CloseHandle(h);
}

TEST_F(PeerTest, ModemStatusFollowsThePeersLines) {
    HANDLE h = Open(4, 0);  // a status handle is enough
    struct Line {
        sim::ModemSignal signal;
        DWORD bit;
    };
    for (Line line : {Line{sim::ModemSignal::Cts, MS_CTS_ON}, Line{sim::ModemSignal::Dsr, MS_DSR_ON},
                      Line{sim::ModemSignal::Dcd, MS_RLSD_ON}, Line{sim::ModemSignal::Ri, MS_RING_ON}}) {
        // Each line is raised and dropped again before the next, and only its own bit is looked
        // at, so the other inputs may have any state.
        for (bool level : {true, false}) {
            peer_->SetModemLine(line.signal, level);
            // The status is read from the UART: the first call after the change sees it.
            DWORD status = 0;
            ASSERT_TRUE(GetCommModemStatus(h, &status));
            EXPECT_EQ((status & line.bit) != 0, level) << sim::ToString(line.signal) << " " << level;
        }
    }
    CloseHandle(h);
}

TEST_F(PeerTest, PropertiesAndQueueSizes) {
    HANDLE h = Open(4);
    COMMPROP prop{};
    // The masks are tested for single bits, as the driver may offer more than these.
    ASSERT_TRUE(GetCommProperties(h, &prop));
    EXPECT_EQ(prop.dwServiceMask, SP_SERIALCOMM);
    EXPECT_NE(prop.dwSettableBaud & BAUD_115200, 0u);
    EXPECT_NE(prop.wSettableData & DATABITS_8, 0u);
    EXPECT_NE(prop.dwProvCapabilities & PCF_RTSCTS, 0u);
    EXPECT_TRUE(SetupComm(h, 4096, 4096)) << "queue sizes are fixed, the call is accepted";
    CloseHandle(h);
}

// ---- DTR and RTS seen across a null-modem cable ----

class NullModemTest : public HandheldTest {
protected:
    // Crosses the two ports: what COM4 sends or drives arrives at COM5, and the other way round.
    void Wire(sim::Handheld& hw) override { hw.ConnectNullModem(4, 5); }
};

TEST_F(NullModemTest, EscapeCommFunctionDrivesThePeersInputs) {
    HANDLE a = Open(4);
    // Reading the modem lines needs no data access, so a status handle will do on this side.
    HANDLE b = Open(5, 0);
    struct Step {
        DWORD function;
        DWORD bit;
        bool level;
    };
    // DTR of one side appears as both DSR and RLSD on the other, RTS as CTS. Each line is first
    // cleared and then set, so both directions of the change are seen.
    for (Step s : {Step{CLRDTR, MS_DSR_ON, false}, Step{SETDTR, MS_DSR_ON, true}, Step{CLRRTS, MS_CTS_ON, false},
                   Step{SETRTS, MS_CTS_ON, true}, Step{CLRDTR, MS_RLSD_ON, false}, Step{SETDTR, MS_RLSD_ON, true}}) {
        ASSERT_TRUE(EscapeCommFunction(a, s.function)) << s.function;
        // The line changes with the write to the modem control register, seen by the next read.
        DWORD status = 0;
        ASSERT_TRUE(GetCommModemStatus(b, &status));
        EXPECT_EQ((status & s.bit) != 0, s.level) << "function " << s.function;
    }
    CloseHandle(b);
    CloseHandle(a);
}

TEST_F(NullModemTest, DataFlowsBothWaysAtOnce) {
    HANDLE a = Open(4);
    HANDLE b = Open(5);
    for (HANDLE h : {a, b}) {
        SetLine(h, 115200);
        SetReadTimeouts(h, 0, 0, 2000);
    }
    // Different seeds, so bytes that came back to their own sender would not match.
    auto ab = Pattern(4096, 1), ba = Pattern(4096, 2);
    const auto start = sim::SimClock::now();
    auto readA = Async("COM4 reader", [&] { return ReadAll(a, ba.size()); });
    auto readB = Async("COM5 reader", [&] { return ReadAll(b, ab.size()); });
    // Both readers and this writer have their own threads, while COM4's write runs on the test's
    // thread. That way the two directions really overlap.
    auto writeB = Async("COM5 writer", [&] {
        DWORD n = 0;
        // A short write counts as a failure too.
        return WriteFile(b, ba.data(), static_cast<DWORD>(ba.size()), &n, nullptr) && n == ba.size();
    });
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(a, ab.data(), static_cast<DWORD>(ab.size()), &n, nullptr));
    EXPECT_TRUE(writeB.get());
    EXPECT_EQ(readB.get(), ab);
    EXPECT_EQ(readA.get(), ba);
    // Both directions at full rate at the same time: the time of one direction, not of two.
    const double lineMs = LineMs(ab.size(), sim::Settings(115200));
    EXPECT_NEAR(Ms(readA.finished_at() - start), lineMs, 0.5);
    EXPECT_NEAR(Ms(readB.finished_at() - start), lineMs, 0.5);
    EXPECT_EQ(hw_->Uart(4).Counters().overruns, 0u);
    EXPECT_EQ(hw_->Uart(5).Counters().overruns, 0u);
    CloseHandle(a);
    CloseHandle(b);
}

// ---- Simulated processes ----

class ProcessTest : public PeerTest {};

TEST_F(ProcessTest, ExitPreClosesOnlyThatProcessesHandles) {
    // Handles count as belonging to the process that is current when they are opened: 100 gets the
    // data handle and a watcher, 200 the other status handle. Later calls do not depend on it, so
    // it goes back to 0.
    DeviceManager::SetCurrentProcess(100);
    HANDLE data = Open(4);
    HANDLE watcher = Open(4, 0);
    DeviceManager::SetCurrentProcess(200);
    HANDLE other = Open(4, 0);
    DeviceManager::SetCurrentProcess(0);
    // The read has no limit, so only the end of its process can bring it back.
    SetReadTimeouts(data, 0, 0, 0);
    ASSERT_TRUE(SetCommMask(watcher, EV_RXCHAR));
    ASSERT_TRUE(SetCommMask(other, EV_RXCHAR));
    auto read = Async("process 100 reader", [&] {
        char buffer[8];
        DWORD got = 0;
        ReadFile(data, buffer, sizeof(buffer), &got, nullptr);
        return got;
    });
    auto wait = [](HANDLE h) {
        // Preset, so that 0 from an abandoned wait is distinguishable from a mask that was never
        // written.
        DWORD events = 0xFFFF;
        WaitCommEvent(h, &events, nullptr);
        return events;
    };
    auto mine = Async("process 100 waiter", [&] { return wait(watcher); });
    auto theirs = Async("process 200 waiter", [&] { return wait(other); });
    sim::SleepFor(50ms);
    EXPECT_FALSE(read.finished());
    EXPECT_FALSE(mine.finished());
    DeviceManager::Instance().NotifyProcessExit(100);
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(read.get(), 0u);
    ASSERT_EQ(mine.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(mine.get(), 0u) << "abandoned, no events";
    // Gives a wrongly woken wait of process 200 time to return before it is checked.
    sim::SleepFor(50ms);
    EXPECT_FALSE(theirs.finished()) << "process 200 keeps waiting";
    // Process 200's wait is intact: a received byte still reaches it.
    peer_->Send("!");
    ASSERT_EQ(theirs.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(theirs.get(), static_cast<DWORD>(EV_RXCHAR));
    CloseHandle(data);
    CloseHandle(watcher);
    CloseHandle(other);
}

// ---- Power ----

class PowerTest : public HandheldTest, public ::testing::WithParamInterface<int> {
protected:
    void Wire(sim::Handheld& hw) override { hw.ConnectLoopback(GetParam()); }
    // Needs the port at 57600 baud with read time-outs set; 512 characters then take about 89 ms.
    // The seed should differ from round to round, so that bytes left over from an earlier one do
    // not match. A failed ASSERT leaves only this helper, not the calling test.
    void RoundTrip(HANDLE h, unsigned seed) {
        auto payload = Pattern(512, seed);
        const auto start = sim::SimClock::now();
        auto reader = Async("reader", [&] { return ReadAll(h, payload.size()); });
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, payload.data(), static_cast<DWORD>(payload.size()), &n, nullptr));
        EXPECT_EQ(reader.get(), payload);
        EXPECT_NEAR(Ms(reader.finished_at() - start), LineMs(payload.size(), sim::Settings(57600)), 0.5);
    }
};

TEST_P(PowerTest, DataFlowsAgainAfterSuspendAndResume) {
    HANDLE h = Open(GetParam());
    SetLine(h, 57600);
    SetReadTimeouts(h, 0, 0, 2000);
    // Proves the port works beforehand, so a failure of the second round points to the suspend or
    // resume.
    RoundTrip(h, 1);
    // Nothing but EV_POWER is in the mask, so no other event can end the wait.
    ASSERT_TRUE(SetCommMask(h, EV_POWER));
    auto power = Async("power waiter", [&] {
        DWORD events = 0;
        WaitCommEvent(h, &events, nullptr);
        return events;
    });
    sim::SleepFor(10ms);
    // The waiter must be blocked before the suspend, otherwise its quick return would say nothing
    // about the resume.
    EXPECT_FALSE(power.finished());
    DeviceManager::Instance().Suspend();
    DeviceManager::Instance().Resume();
    const auto resumed = sim::SimClock::now();
    ASSERT_EQ(power.wait_for(10s), std::future_status::ready) << "no EV_POWER after the resume";
    EXPECT_LT(Ms(power.finished_at() - resumed), 1.0) << "EV_POWER is raised by the resume itself";
    EXPECT_EQ(power.get(), static_cast<DWORD>(EV_POWER));
    DCB dcb{};
    // The driver's own record of the settings is checked here and the UART's registers just after;
    // the one could be right with the other lost.
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_EQ(dcb.BaudRate, 57600u);
    EXPECT_NEAR(hw_->Uart(GetParam()).CurrentLineSettings().baud, 57600, 57600 * 0.02)
        << "the UART's settings were restored";
    RoundTrip(h, 2);
    CloseHandle(h);
}

TEST_P(PowerTest, PowerManagerRequestsReachTheDriver) {
    HANDLE h = Open(GetParam());
    SetLine(h, 57600);
    SetReadTimeouts(h, 0, 0, 2000);
    // The request returns the power state reached as a number, and -1 for a port that does not
    // exist, as the last check shows.
    EXPECT_EQ(DeviceManager::Instance().RequestDevicePower(PortName(GetParam()), D4), static_cast<int>(D4));
    EXPECT_FALSE(hw_->Uart(GetParam()).Powered()) << "D4 takes the UART's power";
    EXPECT_EQ(DeviceManager::Instance().RequestDevicePower(PortName(GetParam()), D0), static_cast<int>(D0));
    EXPECT_TRUE(hw_->Uart(GetParam()).Powered());
    // The rate must be back after D0 alone: no SetCommState is made in between.
    EXPECT_NEAR(hw_->Uart(GetParam()).CurrentLineSettings().baud, 57600, 57600 * 0.02);
    RoundTrip(h, 3);
    EXPECT_EQ(DeviceManager::Instance().RequestDevicePower(u"COM9:", D0), -1);
    CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Ports, PowerTest, ::testing::Values(1, 4, 5),
                         [](const auto& info) { return "COM" + std::to_string(info.param); });

}  // namespace
}  // namespace devmgr_test
