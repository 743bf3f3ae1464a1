// COM_Read: validation, the time-out rules, copies across the ring end, flow-control releases,
// abort and close during a wait.
#include <atomic>
#include <future>

#include "tests/port_manager/pm_fixture.h"

namespace pmtest {
namespace {

// Exercises COM_Read through one data handle opened in SetUp, with the test port playing the line:
// Receive puts bytes into the 2048-byte ring and COM_Read takes them out. Time-outs set beforehand
// decide when a read gives up, and most tests pick values that return at once or never expire, so
// that a single cause can end the read. Tests of a blocked read put it on another thread and wait
// for it to block on receiveEvent before they purge, close or send more. The flow-control tests
// fill the ring past a limit and then read it down across the matching release point.
class Read : public PortManagerTest {
protected:
    void SetUp() override {
        PortManagerTest::SetUp();
        Init();
        data_ = Open();
    }
    DWORD_PTR data_ = 0;
};

// Failure is reported as MAXDWORD because 0 is a normal result, returned when a time-out passes
// without data. The calls in the table differ from a valid one in a single respect, so the error
// can be tied to that check.
TEST_F(Read, Validation) {
    DWORD_PTR status = Open(0);
    DWORD_PTR writeOnly = 0;
    BYTE buffer[4];
    const struct {
        const char* label;
        DWORD_PTR handle;
        BYTE* buffer;
        DWORD count;
        DWORD error;
    } cases[] = {
        {"no handle", 0, buffer, 4, ERROR_INVALID_HANDLE},
        {"no read access", status, buffer, 4, ERROR_INVALID_ACCESS},
        {"null buffer", data_, nullptr, 4, ERROR_INVALID_PARAMETER},
        {"zero count", data_, buffer, 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_EQ(COM_Read(c.handle, c.buffer, c.count), MAXDWORD);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Write access alone does not allow reading.
    ASSERT_TRUE(COM_Close(data_));
    writeOnly = Open(GENERIC_WRITE);
    SetLastError(0);
    EXPECT_EQ(COM_Read(writeOnly, buffer, 4), MAXDWORD);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ACCESS);
    // The port closed under a handle: ERROR_INVALID_HANDLE first.
    OpenContext orphan{};
    orphan.portDevice = port();
    orphan.access = GENERIC_READ;
    ASSERT_TRUE(COM_Close(writeOnly));
    ASSERT_TRUE(COM_Close(status));
    SetLastError(0);
    EXPECT_EQ(COM_Read(reinterpret_cast<DWORD_PTR>(&orphan), buffer, 4), MAXDWORD);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    data_ = 0;
}

struct Arrival {
    // Counted from the start of the read, not from the arrival before it.
    int afterMs;  // after the read starts
    std::string bytes;
};

struct TimeoutCase {
    const char* label;
    DWORD interval, multiplier, constant;
    DWORD count;
    std::string present;  // in the ring before the read
    std::vector<Arrival> arrivals;
    DWORD expectedBytes;
    int ms;  // when the read returns, in simulated time (nothing else here takes any)
};

class ReadTimeouts : public Read, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeouts, ReturnsWhenTheRulesSay) {
    const TimeoutCase& c = GetParam();
    ASSERT_TRUE(SetTimeouts(data_, c.interval, c.multiplier, c.constant));
    if (!c.present.empty()) hw()->Receive(c.present);
    std::atomic<bool> done{false};
    const auto start = Now();
    sim::Thread producer("producer", [&] {
        for (const auto& a : c.arrivals) {
            sim::SleepUntil(start + std::chrono::milliseconds(a.afterMs));
            if (done) return;
            hw()->Receive(a.bytes);
        }
    });
    std::vector<BYTE> buffer(c.count);
    SetLastError(0);
    const DWORD n = COM_Read(data_, buffer.data(), c.count);
    const long long elapsed = MillisSince(start);
    done = true;
    producer.join();
    EXPECT_EQ(n, c.expectedBytes);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(elapsed, c.ms);
    std::string expected = c.present;
    for (const auto& a : c.arrivals) expected += a.bytes;
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + std::min<DWORD>(n, c.count)),
              expected.substr(0, std::min<std::size_t>(n, expected.size())));
}

// GoogleTest finds this by argument lookup and prints the label for a failed case in place of the
// raw bytes of the structure.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.label; }

const TimeoutCase kTimeoutCases[] = {
    // Defaults (250, 10, 100): T = 10 x 10 + 100 = 200 ms.
    {"defaults, silent line", 250, 10, 100, 10, "", {}, 0, 200},
    // 3 bytes after 50 ms; the effective interval 250 + 80 = 330 ms outlasts the total.
    {"defaults, early bytes", 250, 10, 100, 10, "", {{50, "abc"}}, 3, 200},
    {"return at once, empty", MAXDWORD, 0, 0, 10, "", {}, 0, 0},
    {"return at once, data", MAXDWORD, 0, 0, 10, "hello", {}, 5, 0},
    {"first byte, data present", MAXDWORD, MAXDWORD, 500, 10, "xy", {}, 2, 0},
    {"first byte, silent", MAXDWORD, MAXDWORD, 500, 10, "", {}, 0, 500},
    {"first byte arrives", MAXDWORD, MAXDWORD, 500, 10, "", {{100, "q"}}, 1, 100},
    // No time-out: waits until every byte has come.
    {"no limit", 0, 0, 0, 9, "", {{30, "abc"}, {80, "def"}, {150, "ghi"}}, 9, 150},
    // Interval 100 + 8 x 5 = 140 ms after the bytes at 20 ms ends the read; the total (2050 ms) does
    // not. The read returns at 20 + 140 = 160 ms.
    {"interval gap", 100, 5, 2000, 10, "", {{20, "ab"}}, 2, 160},
    {"interval bridged", 100, 5, 2000, 6, "", {{20, "ab"}, {100, "cd"}, {180, "ef"}}, 6, 180},
    // No interval limit with I = 0: only the total (5 x 10 + 300 = 350 ms) ends it.
    {"no interval", 0, 5, 300, 10, "", {{20, "ab"}, {200, "cd"}}, 4, 350},
    // The total wraps in 32 bits: 0x80000000 x 2 + 100 = 100 ms.
    {"wrapped total", 0, 0x80000000u, 100, 2, "", {}, 0, 100},
};

INSTANTIATE_TEST_SUITE_P(Table, ReadTimeouts, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so "no
                             // limit" becomes "no_limit". Labels must stay distinct after this
                             // replacement, since duplicate names are rejected.
                             std::string name = info.param.label;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// The read adds up its waits from GetTickCount differences, which must hold across the 32-bit wrap
// of the counter: a read whose total time-out straddles the wrap returns after exactly that
// time-out, neither at once nor some 49 days later. A byte on each side of the wrap makes the read
// wait again and count what it waited.
TEST_F(Read, TotalTimeoutAcrossTheTickCountWrap) {
    struct TickOriginReset {
        ~TickOriginReset() {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch());
            host::SetTickCountOrigin(static_cast<DWORD>(ms.count()));
        }
    } reset;
    const struct {
        const char* label;
        DWORD wrapAfterMs;  // after the read starts
    } cases[] = {
        {"before the first byte", 10}, {"at the first byte", 30},  {"between the bytes", 50},
        {"at the second byte", 80},    {"after the last byte", 150}, {"at the time-out", 200},
    };
    ASSERT_TRUE(SetTimeouts(data_, 0, 0, 200));  // no interval limit: only the total ends the read
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        host::SetTickCountOrigin(0u - c.wrapAfterMs);
        ASSERT_EQ(GetTickCount(), 0xFFFFFFFFu - (c.wrapAfterMs - 1));
        const auto start = Now();
        sim::Thread producer("producer", [&] {
            sim::SleepUntil(start + std::chrono::milliseconds(30));
            hw()->Receive("a");
            sim::SleepUntil(start + std::chrono::milliseconds(80));
            hw()->Receive("b");
        });
        char buffer[8] = {};
        EXPECT_EQ(COM_Read(data_, buffer, sizeof(buffer)), 2u);
        EXPECT_EQ(MillisSince(start), 200);
        producer.join();
        EXPECT_EQ(std::string(buffer), "ab");
        EXPECT_EQ(GetTickCount(), 200u - c.wrapAfterMs);  // the counter did wrap during the read
    }
}

TEST_F(Read, LargerThanTheRingInPieces) {
    ASSERT_TRUE(SetTimeouts(data_, 0, 0, 0));
    const DWORD total = 5000;
    std::vector<BYTE> sent(total);
    for (DWORD i = 0; i < total; ++i) sent[i] = static_cast<BYTE>(i * 7 + 1);
    auto reader = Async("reader", [&] {
        std::vector<BYTE> got(total);
        DWORD n = COM_Read(data_, got.data(), total);
        got.resize(n == MAXDWORD ? 0 : n);
        return got;
    });
    for (DWORD off = 0; off < total; off += 1000) {
        // Hand over the next piece once the ring has room for it.
        ASSERT_TRUE(WaitUntil([&] { return CommStatus(data_).ComStat.cbInQue < 1000; }));
        hw()->Receive(std::vector<BYTE>(sent.begin() + off, sent.begin() + off + 1000));
    }
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(reader.get(), sent);
}

TEST_F(Read, CopiesAcrossTheRingEndInOneCall) {
    ASSERT_TRUE(SetTimeouts(data_, MAXDWORD, 0, 0));
    // Writing and reading 2040 bytes moves both ring positions to 8 bytes before the end, so the
    // next 20 bytes must wrap.
    std::vector<BYTE> filler(2040, 'f');
    hw()->Receive(filler);
    std::vector<BYTE> sink(2040);
    ASSERT_EQ(COM_Read(data_, sink.data(), 2040), 2040u);
    ASSERT_EQ(port()->rxRead, 2040u);
    std::vector<BYTE> wrapped;
    for (int i = 0; i < 20; ++i) wrapped.push_back(static_cast<BYTE>('A' + i));
    hw()->Receive(wrapped);
    EXPECT_EQ(port()->rxWrite, 12u);  // 8 bytes at the end, 12 at the start
    std::vector<BYTE> got(32);
    // The time-outs make the read return without waiting, so a copy that stopped at the end of the
    // ring would give 8 bytes here and not 20.
    ASSERT_EQ(COM_Read(data_, got.data(), 32), 20u);
    got.resize(20);
    EXPECT_EQ(got, wrapped);
    EXPECT_EQ(port()->rxRead, 12u);
}

// Works on a copy and changes just the flow-control fields, so the limits and characters of the
// DCB passed in stay as they are.
DCB WithFlowControl(DCB dcb, bool inX, bool continueOnXoff, DWORD dtr, DWORD rts) {
    dcb.fInX = inX;
    dcb.fTXContinueOnXoff = continueOnXoff;
    dcb.fDtrControl = dtr;
    dcb.fRtsControl = rts;
    return dcb;
}

// Receiving sends XOFF when fewer than XoffLim (128) bytes are free, and reading sends XON when
// more than 128 are free. At exactly 128 neither happens. XON goes out once per XOFF, not with
// each further read.
TEST_F(Read, XonOnceMoreThanXoffLimBytesAreFree) {
    for (bool continueOnXoff : {false, true}) {
        SCOPED_TRACE(continueOnXoff ? "fTXContinueOnXoff" : "held while XOFF sent");
        ASSERT_TRUE(SetDcb(data_, WithFlowControl(GetDcb(data_), true, continueOnXoff, DTR_CONTROL_ENABLE,
                                                   RTS_CONTROL_ENABLE)));
        ASSERT_TRUE(SetTimeouts(data_, MAXDWORD, 0, 0));
        // Remembers how many bytes had been sent before this pass, so the second pass does not see
        // the XOFF and XON of the first.
        const auto sentSoFar = [&, base = hw()->Immediate().size()] {
            const auto all = hw()->Immediate();
            return std::vector<BYTE>(all.begin() + static_cast<std::ptrdiff_t>(base), all.end());
        };
        hw()->Receive(std::vector<BYTE>(1921, 'x'));  // 127 free of 2048: XOFF sent
        ASSERT_EQ(sentSoFar(), std::vector<BYTE>({0x13}));
        EXPECT_NE(port()->stateFlags & STATE_XOFF_SENT, 0u);
        // Sending XOFF also holds our own transmission, unless fTXContinueOnXoff allows it to go
        // on.
        EXPECT_EQ((port()->stateFlags & STATE_TX_HELD) != 0, !continueOnXoff);
        BYTE b;
        ASSERT_EQ(COM_Read(data_, &b, 1), 1u);  // 128 free: not more than XoffLim
        EXPECT_EQ(sentSoFar().size(), 1u);
        ASSERT_EQ(COM_Read(data_, &b, 1), 1u);  // 129 free
        EXPECT_EQ(sentSoFar(), std::vector<BYTE>({0x13, 0x11}));
        EXPECT_EQ(port()->stateFlags & (STATE_XOFF_SENT | STATE_TX_HELD), 0u);
        ASSERT_EQ(COM_Read(data_, &b, 1), 1u);
        EXPECT_EQ(sentSoFar().size(), 2u);  // once
        std::vector<BYTE> sink(2048);
        // Of 1921 bytes three have been read, leaving 1918. Taking them empties the ring for the
        // next pass and must not send another XON.
        ASSERT_EQ(COM_Read(data_, sink.data(), 2048), 1918u);
        EXPECT_EQ(sentSoFar().size(), 2u);
    }
}

// The line drops above three quarters of the ring (1536 of 2048) and comes back below one half
// (1024). The distance between the two keeps it from toggling with every byte.
TEST_F(Read, LinesRaisedOnceTheRingIsLessThanHalfFull) {
    for (int line = 0; line < 2; ++line) {
        const bool rts = line == 0;
        SCOPED_TRACE(rts ? "RTS" : "DTR");
        // The other line is set to plain enable, so that just the line under test follows the ring
        // level.
        ASSERT_TRUE(SetDcb(data_, WithFlowControl(GetDcb(data_), false, false,
                                                   rts ? DTR_CONTROL_ENABLE : DTR_CONTROL_HANDSHAKE,
                                                   rts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE)));
        ASSERT_TRUE(SetTimeouts(data_, MAXDWORD, 0, 0));
        auto level = [&] { return rts ? hw()->Rts() : hw()->Dtr(); };
        const DWORD dropped = rts ? STATE_RTS_DROPPED : STATE_DTR_DROPPED;
        hw()->Receive(std::vector<BYTE>(1536, 'x'));  // exactly three quarters: stays up
        EXPECT_TRUE(level());
        hw()->Receive(std::vector<BYTE>(1, 'x'));  // 1537: more than three quarters
        EXPECT_FALSE(level());
        EXPECT_NE(port()->stateFlags & dropped, 0u);
        std::vector<BYTE> sink(2048);
        ASSERT_EQ(COM_Read(data_, sink.data(), 513), 513u);  // 1024 left: half full, still low
        EXPECT_FALSE(level());
        ASSERT_EQ(COM_Read(data_, sink.data(), 1), 1u);  // 1023: raised
        EXPECT_TRUE(level());
        EXPECT_EQ(port()->stateFlags & dropped, 0u);
        // The ring still holds 1023 bytes; left there, they would make the 1536-byte step of the
        // second pass cross the limit too early.
        ASSERT_TRUE(Purge(data_, PURGE_RXCLEAR));
    }
}

// The interrupt side lowers RTS while a read drains the ring below half full: the read's raise
// must not be overtaken by that lowering, or RTS stays low with nothing left to raise it.
TEST_F(Read, RaiseIsNotOvertakenByTheLoweringItAnswers) {
    ASSERT_TRUE(SetDcb(data_, WithFlowControl(GetDcb(data_), false, false, DTR_CONTROL_ENABLE,
                                               RTS_CONTROL_HANDSHAKE)));
    ASSERT_TRUE(SetTimeouts(data_, MAXDWORD, 0, 0));
    std::atomic<bool> drained{false};
    sim::Thread reader;
    hw()->SetHook([&](TestPort&, const PortCall& call) {
        if (call.op != "SetRts" || call.a != FALSE || reader.joinable()) return;
        // The lowering is on its way to the chip: a read drains the ring now.
        reader = sim::Thread("reader", [&] {
            std::vector<BYTE> sink(2048);
            COM_Read(data_, sink.data(), 2048);
            drained = true;
        });
        WaitUntil([&] { return drained.load(); }, 300);
    });
    hw()->Receive(std::vector<BYTE>(1537, 'x'));  // more than three quarters of 2048
    ASSERT_TRUE(reader.joinable());
    reader.join();
    hw()->SetHook(nullptr);
    EXPECT_TRUE(drained.load());
    EXPECT_TRUE(hw()->Rts());
    EXPECT_EQ(port()->stateFlags & STATE_RTS_DROPPED, 0u);
}

TEST_F(Read, AbortDuringAWaitReturnsTheBytesSoFar) {
    ASSERT_TRUE(SetTimeouts(data_, 0, 0, 0));
    auto reader = Async("reader", [&] {
        char buffer[16] = {};
        SetLastError(0);
        DWORD n = COM_Read(data_, buffer, sizeof(buffer));
        return std::make_tuple(n, std::string(buffer), GetLastError());
    });
    ASSERT_TRUE(WaitForWaiter(port()->receiveEvent));
    hw()->Receive(Bytes("abcd"));
    ASSERT_TRUE(WaitUntil([&] { return CommStatus(data_).ComStat.cbInQue == 0; }));
    ASSERT_TRUE(WaitForWaiter(port()->receiveEvent));
    ASSERT_TRUE(Purge(data_, PURGE_RXABORT));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [n, text, error] = reader.get();
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(text, "abcd");
    EXPECT_EQ(error, 0u);
    // The pulse left no signal behind: the next read waits its time-out.
    ASSERT_TRUE(SetTimeouts(data_, 0, 0, 100));
    const auto start = Now();
    BYTE b;
    EXPECT_EQ(COM_Read(data_, &b, 1), 0u);
    EXPECT_EQ(MillisSince(start), 100);
}

// PURGE_RXABORT while the reader is not waiting (here: while its flow-control release sends XON)
// must still end the read, though the pulse found no waiter.
TEST_F(Read, AbortWhileTheReaderIsBusyStillEndsTheRead) {
    DCB dcb = WithFlowControl(GetDcb(data_), true, false, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE);
    ASSERT_TRUE(SetDcb(data_, dcb));
    ASSERT_TRUE(SetTimeouts(data_, 0, 0, 5000));
    hw()->Receive(std::vector<BYTE>(1930, 'x'));  // XOFF sent
    ASSERT_NE(port()->stateFlags & STATE_XOFF_SENT, 0u);
    DWORD_PTR data = data_;
    hw()->SetHook([data](TestPort&, const PortCall& call) {
        if (call.op == "TransmitCommChar" && call.a == 0x11) {
            DWORD flags = PURGE_RXABORT;
            COM_IOControl(data, IOCTL_SERIAL_PURGE, reinterpret_cast<PBYTE>(&flags), sizeof(flags), nullptr, 0,
                          nullptr);
        }
    });
    std::vector<BYTE> sink(4000);
    const auto start = Now();
    EXPECT_EQ(COM_Read(data_, sink.data(), 4000), 1930u);
    EXPECT_EQ(MillisSince(start), 0);  // not the 5000 ms time-out
    hw()->SetHook(nullptr);
}

// PURGE_RXABORT in the instant between the reader's last look at ReadAbort and its wait: with zero
// time-outs the read would otherwise wait for data that never comes.
namespace {
std::atomic<DWORD_PTR> g_abortHandle{0};
std::atomic<HANDLE> g_abortEvent{nullptr};
void AbortAtTheWaitEntry(HANDLE object, DWORD milliseconds) {
    if (object != g_abortEvent.load() || milliseconds != INFINITE) return;
    const DWORD_PTR handle = g_abortHandle.exchange(0);
    if (handle == 0) return;  // once
    DWORD flags = PURGE_RXABORT;
    COM_IOControl(handle, IOCTL_SERIAL_PURGE, reinterpret_cast<PBYTE>(&flags), sizeof(flags), nullptr, 0, nullptr);
}
}  // namespace

TEST_F(Read, AbortJustBeforeTheWaitIsNotLost) {
    ASSERT_TRUE(SetTimeouts(data_, 0, 0, 0));
    g_abortEvent = port()->receiveEvent;
    g_abortHandle = data_;
    host::SetWaitEntryHook(&AbortAtTheWaitEntry);
    const auto start = Now();
    auto reader = Async("reader", [&] {
        BYTE buffer[8];
        return COM_Read(data_, buffer, sizeof(buffer));
    });
    const bool returned = reader.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    host::SetWaitEntryHook(nullptr);
    EXPECT_EQ(g_abortHandle.load(), 0u) << "the abort was never issued";
    if (!returned) hw()->Receive(Bytes("x"));  // lets the lost read end
    EXPECT_TRUE(returned) << "the abort was lost: the read waits for data";
    EXPECT_EQ(reader.get(), returned ? 0u : 1u);
    EXPECT_EQ(MillisSince(start, reader.finished_at()), 0) << "the abort ended the wait only later";

    // Nothing is left behind for the next read: it waits its whole time-out. Nor is anything left
    // by an abort that no read was there to see.
    ASSERT_TRUE(SetTimeouts(data_, 0, 0, 100));
    for (bool unseenAbort : {false, true}) {
        SCOPED_TRACE(unseenAbort ? "after an abort with no read" : "after the aborted read");
        if (unseenAbort) {
            ASSERT_TRUE(Purge(data_, PURGE_RXABORT));
        }
        const auto next = Now();
        BYTE b;
        EXPECT_EQ(COM_Read(data_, &b, 1), 0u);
        EXPECT_EQ(MillisSince(next), 100);
    }
}

TEST_F(Read, PortClosedDuringAWait) {
    ASSERT_TRUE(SetTimeouts(data_, 0, 0, 0));
    auto reader = Async("reader", [&] {
        char buffer[16] = {};
        SetLastError(0);
        DWORD n = COM_Read(data_, buffer, sizeof(buffer));
        return std::make_pair(n, GetLastError());
    });
    ASSERT_TRUE(WaitForWaiter(port()->receiveEvent));
    hw()->Receive(Bytes("ab"));
    ASSERT_TRUE(WaitUntil([&] { return CommStatus(data_).ComStat.cbInQue == 0; }));
    ASSERT_TRUE(WaitForWaiter(port()->receiveEvent));
    ASSERT_TRUE(COM_Close(data_));  // the last handle: the port closes
    data_ = 0;
    hw()->Receive(Bytes("c"));  // wakes the reader
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [n, error] = reader.get();
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
}

TEST_F(Read, ReadsAreSequential) {
    ASSERT_TRUE(SetTimeouts(data_, 0, 0, 0));
    auto first = Async("first reader", [&] {
        char buffer[4] = {};
        COM_Read(data_, buffer, 4);
        return std::string(buffer, 4);
    });
    ASSERT_TRUE(WaitForWaiter(port()->receiveEvent));
    auto second = Async("second reader", [&] {
        char buffer[2] = {};
        COM_Read(data_, buffer, 2);
        return std::string(buffer, 2);
    });
    hw()->Receive(Bytes("ab"));
    ASSERT_TRUE(WaitUntil([&] { return CommStatus(data_).ComStat.cbInQue == 0; }));
    hw()->Receive(Bytes("cdef"));
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first.get(), "abcd");
    EXPECT_EQ(second.get(), "ef");
}

}  // namespace
}  // namespace pmtest
