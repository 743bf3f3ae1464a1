// COM_IOControl, COM_Read and COM_Write on an open port of the default handheld, booted once per
// process by the device manager on the virtual clock, with COM1, COM3, COM4 and COM5 on loopback
// plugs and the GPS receiver on COM2.
//
// An input is a port and an access mode, then a list of operations:
//   - an I/O control: the code from a table of the codes the driver knows (serial, power, process
//     notification, kernel codes it does not take) or raw from the input; input and output
//     buffers whose size is the record's, one byte short, a small count or a null pointer with a
//     length, each in a heap block of exactly that size so that any access past it is caught,
//     and a bytesReturned pointer or none;
//   - line settings (DCB bytes) or time-outs from the input, followed by a small write and read;
//   - a read, a write, a system suspend and resume, a reopen of the handle.
// Every call is checked: TRUE or FALSE only, a failure leaves an error code (IOCTL_SERIAL_ENABLE_IR
// alone refuses without one), bytesReturned never exceeds the output length, a read or write
// never reports more than it was asked.
//
// Inputs do not depend on each other: each opens the port (the first open resets the line
// settings), sets its time-outs and purges, and at its end closes the handle and returns the port
// to D0. A call that blocks (INFINITE time-outs, a comm-event wait that nothing ends, flow control
// that never releases) is ended after one simulated second by a watchdog thread that aborts the
// handle's reads, writes and waits, as an application would.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devmgr/device_manager.h"
#include "fuzz/fuzz_check.h"
#include "host/reg_file.h"
#include "host/registry_access.h"
#include "sim/clock_wait.h"
#include "sim/handheld.h"
#include "sim/sim_thread.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD kErrorSentinel = 0xE0F0E0F0u;

struct Code {
    DWORD code;
    DWORD inputSize;   // the record the code reads, 0 for none
    DWORD outputSize;  // the record the code writes, 0 for none
};

constexpr Code kCodes[] = {
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0},
    {IOCTL_SERIAL_SET_DTR, 0, 0},
    {IOCTL_SERIAL_CLR_DTR, 0, 0},
    {IOCTL_SERIAL_SET_RTS, 0, 0},
    {IOCTL_SERIAL_CLR_RTS, 0, 0},
    {IOCTL_SERIAL_SET_XOFF, 0, 0},
    {IOCTL_SERIAL_SET_XON, 0, 0},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(DWORD)},
    {IOCTL_SERIAL_SET_WAIT_MASK, sizeof(DWORD), 0},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, sizeof(DWORD)},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_DEV_STATUS)},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, sizeof(DWORD)},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(COMMPROP)},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(COMMTIMEOUTS), 0},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(COMMTIMEOUTS)},
    {IOCTL_SERIAL_PURGE, sizeof(DWORD), 0},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, sizeof(SERIAL_QUEUE_SIZES), 0},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0},
    {IOCTL_SERIAL_GET_DCB, 0, sizeof(DCB)},
    {IOCTL_SERIAL_SET_DCB, sizeof(DCB), 0},
    {IOCTL_SERIAL_ENABLE_IR, 0, 0},
    {IOCTL_SERIAL_DISABLE_IR, 0, 0},
    {IOCTL_POWER_CAPABILITIES, 0, sizeof(POWER_CAPABILITIES)},
    {IOCTL_POWER_GET, 0, sizeof(DWORD)},
    {IOCTL_POWER_SET, 0, sizeof(DWORD)},
    {IOCTL_POWER_QUERY, 0, sizeof(DWORD)},
    {IOCTL_REGISTER_POWER_RELATIONSHIP, 16, 0},
    {IOCTL_PSL_NOTIFY, sizeof(DEVICE_PSL_NOTIFY), 0},
    {IOCTL_HAL_GET_DEVICEID, 0, 16},
    {IOCTL_HAL_REQUEST_SYSINTR, 4, 4},
    {IOCTL_HAL_GPIO_IRQ_ROUTE, 8, 0},
};
constexpr std::size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

constexpr int kPorts[] = {1, 3, 4, 5, 2};
constexpr DWORD kAccess[] = {GENERIC_READ | GENERIC_WRITE, GENERIC_READ, GENERIC_WRITE, 0, DEVACCESS_BUSNAMESPACE};

// The input, read front to back; past its end every read gives zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    DWORD Word() {
        DWORD value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<DWORD>(Byte()) << (8 * i);
        return value;
    }
    void Bytes(std::uint8_t* out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) out[i] = Byte();
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A buffer argument: a heap block of exactly `length` bytes, or a null pointer with a length.
struct Buffer {
    std::unique_ptr<std::uint8_t[]> block;
    DWORD length = 0;
    PBYTE pointer() const { return block.get(); }
};

// The size byte: 0-63 the record, 64-127 one byte short of it, 128-191 a small count, 192-255 a
// null pointer that claims a length.
Buffer MakeBuffer(std::uint8_t selector, DWORD recordSize, Input& in, bool fill) {
    Buffer buffer;
    const DWORD small = selector & 63u;
    bool null = false;
    switch (selector >> 6) {
        case 0: buffer.length = recordSize; break;
        case 1: buffer.length = recordSize > 0 ? recordSize - 1 : 0; break;
        case 2: buffer.length = small; break;
        default:
            buffer.length = small;
            null = true;
            break;
    }
    if (!null) {
        buffer.block.reset(new std::uint8_t[buffer.length]);
        if (fill) {
            in.Bytes(buffer.block.get(), buffer.length);
        } else {
            std::memset(buffer.block.get(), 0xA5, buffer.length);
        }
    }
    return buffer;
}

// Ends a call that blocks: after a simulated second it aborts the handle's reads, writes and
// comm-event waits, again every 10 ms until the call has returned.
class Watchdog {
public:
    explicit Watchdog(const devmgr::DriverModule* module) : module_(module) {
        thread_ = sim::Thread("fuzz watchdog", [this] { Run(); });
    }

    // Around each call into the driver on `context`.
    void Arm(DWORD_PTR context) {
        std::lock_guard lock(mutex_);
        context_ = context;
        ++armed_;
        changed_.NotifyAll();
    }
    void Disarm() {
        std::unique_lock lock(mutex_);
        done_ = armed_;
        changed_.NotifyAll();
        changed_.Wait(lock, [this] { return !aborting_; }, "watchdog idle");
    }
    std::uint64_t Fired() const { return fired_; }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.Wait(lock, [this] { return armed_ > done_; }, "next call");
            const std::uint64_t call = armed_;
            if (changed_.WaitFor(lock, 1s, [&] { return done_ >= call; }, "call returns")) continue;
            ++fired_;
            while (done_ < call) {
                aborting_ = true;
                const DWORD_PTR context = context_;
                lock.unlock();
                Abort(context);
                lock.lock();
                aborting_ = false;
                changed_.NotifyAll();
                changed_.WaitFor(lock, 10ms, [&] { return done_ >= call; }, "aborted call returns");
            }
        }
    }

    void Abort(DWORD_PTR context) {
        DWORD purge = PURGE_RXABORT | PURGE_TXABORT;
        module_->ioControl(context, IOCTL_SERIAL_PURGE, reinterpret_cast<PBYTE>(&purge), sizeof(purge), nullptr, 0,
                           nullptr);
        DWORD mask = 0;
        DWORD returned = 0;
        module_->ioControl(context, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, reinterpret_cast<PBYTE>(&mask),
                           sizeof(mask), &returned);
        module_->ioControl(context, IOCTL_SERIAL_SET_WAIT_MASK, reinterpret_cast<PBYTE>(&mask), sizeof(mask), nullptr,
                           0, nullptr);
    }

    const devmgr::DriverModule* module_;
    std::mutex mutex_;
    sim::ClockCondition changed_;
    DWORD_PTR context_ = 0;
    std::uint64_t armed_ = 0;
    std::uint64_t done_ = 0;
    bool aborting_ = false;
    std::uint64_t fired_ = 0;
    sim::Thread thread_;
};

struct Port {
    int com = 0;
    devmgr::ActivePort active;
};

struct Rig {
    std::unique_ptr<sim::Handheld> hw;
    Port ports[5];
    std::unique_ptr<Watchdog> watchdog;
};

Rig* g_rig = nullptr;

void Boot() {
    host::ClearRegistry();
    std::string error;
    FUZZ_CHECK(host::LoadRegFile(std::string(TEVO_CONFIG_DIR) + "/handheld.reg", &error), error);
    auto* rig = new Rig;
    rig->hw = std::make_unique<sim::Handheld>();
    for (int com : {1, 3, 4, 5}) rig->hw->ConnectLoopback(com);
    std::vector<devmgr::ActivationResult> results;
    FUZZ_CHECK(devmgr::DeviceManager::Instance().ActivateAll(&results, &error), error);
    for (std::size_t i = 0; i < 5; ++i) {
        const int com = kPorts[i];
        rig->ports[i].com = com;
        const std::u16string name = u"COM" + std::u16string(1, static_cast<char16_t>(u'0' + com)) + u":";
        FUZZ_CHECK(devmgr::DeviceManager::Instance().FindPort(name, &rig->ports[i].active),
                   "COM" + std::to_string(com) + " did not come up");
    }
    rig->watchdog = std::make_unique<Watchdog>(rig->ports[0].active.module);
    g_rig = rig;
}

class Session {
public:
    Session(const Port& port, DWORD access) : port_(port), m_(*port.active.module), access_(access) {}
    ~Session() { Close(); }

    bool Open() {
        SetLastError(kErrorSentinel);
        context_ = m_.open(port_.active.deviceContext, access_, 0);
        if (context_ == 0) {
            FUZZ_CHECK(GetLastError() != kErrorSentinel, "COM_Open failed without an error code");
            return false;
        }
        // Reads return what came within 20 ms, writes give up after 100 ms.
        COMMTIMEOUTS timeouts{MAXDWORD, 0, 20, 0, 100};
        Control(IOCTL_SERIAL_SET_TIMEOUTS, reinterpret_cast<PBYTE>(&timeouts), sizeof(timeouts), nullptr, 0, nullptr);
        DWORD purge = PURGE_RXABORT | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_TXCLEAR;
        Control(IOCTL_SERIAL_PURGE, reinterpret_cast<PBYTE>(&purge), sizeof(purge), nullptr, 0, nullptr);
        return true;
    }

    void Close() {
        if (context_ == 0) return;
        FUZZ_CHECK(m_.preClose(context_) == TRUE, "COM_PreClose failed");
        FUZZ_CHECK(m_.close(context_) == TRUE, "COM_Close failed");
        context_ = 0;
    }

    bool IsOpen() const { return context_ != 0; }

    BOOL Control(DWORD code, PBYTE input, DWORD inputLength, PBYTE output, DWORD outputLength, PDWORD returned) {
        DWORD before = returned != nullptr ? *returned : 0;
        SetLastError(kErrorSentinel);
        g_rig->watchdog->Arm(context_);
        const BOOL result = m_.ioControl(context_, code, input, inputLength, output, outputLength, returned);
        g_rig->watchdog->Disarm();
        const std::string what = "code 0x" + Hex(code) + " in " + std::to_string(inputLength) + " out " +
                                 std::to_string(outputLength) + " on COM" + std::to_string(port_.com);
        FUZZ_CHECK(result == TRUE || result == FALSE, what + ": BOOL " + std::to_string(result));
        if (result == FALSE && code != IOCTL_SERIAL_ENABLE_IR) {
            FUZZ_CHECK(GetLastError() != kErrorSentinel, what + ": failed without an error code");
        }
        if (returned != nullptr && *returned != before) {
            FUZZ_CHECK(*returned <= outputLength, what + ": bytesReturned " + std::to_string(*returned));
        }
        if (result == TRUE) ExpectReadBack(code, input, inputLength, what);
        return result;
    }

    // A setting that was taken reads back as it was given.
    void ExpectReadBack(DWORD code, const BYTE* input, DWORD inputLength, const std::string& what) {
        DWORD readCode = 0;
        DWORD size = 0;
        if (code == IOCTL_SERIAL_SET_DCB) {
            readCode = IOCTL_SERIAL_GET_DCB;
            size = sizeof(DCB);
        } else if (code == IOCTL_SERIAL_SET_TIMEOUTS) {
            readCode = IOCTL_SERIAL_GET_TIMEOUTS;
            size = sizeof(COMMTIMEOUTS);
        } else if (code == IOCTL_SERIAL_SET_WAIT_MASK) {
            readCode = IOCTL_SERIAL_GET_WAIT_MASK;
            size = sizeof(DWORD);
        } else {
            return;
        }
        if (input == nullptr || inputLength < size) return;
        BYTE back[sizeof(DCB)] = {};
        DWORD returned = 0;
        FUZZ_CHECK(m_.ioControl(context_, readCode, nullptr, 0, back, size, &returned) == TRUE,
                   what + ": the setting cannot be read back");
        FUZZ_CHECK(returned == size && std::memcmp(back, input, size) == 0, what + ": the setting reads back changed");
    }

    void Write(const std::uint8_t* bytes, DWORD count) {
        std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[count]);
        std::memcpy(block.get(), bytes, count);
        g_rig->watchdog->Arm(context_);
        const DWORD written = m_.write(context_, block.get(), count);
        g_rig->watchdog->Disarm();
        FUZZ_CHECK(written == MAXDWORD || written <= count, "COM_Write reported " + std::to_string(written));
    }

    void Read(DWORD count) {
        std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[count]);
        g_rig->watchdog->Arm(context_);
        const DWORD got = m_.read(context_, block.get(), count);
        g_rig->watchdog->Disarm();
        FUZZ_CHECK(got == MAXDWORD || got <= count, "COM_Read reported " + std::to_string(got));
    }

private:
    static std::string Hex(DWORD value) {
        char text[12];
        std::snprintf(text, sizeof text, "%08x", value);
        return text;
    }

    const Port& port_;
    const devmgr::DriverModule& m_;
    DWORD access_;
    DWORD_PTR context_ = 0;
};

void IoControl(Session& s, Input& in) {
    const std::uint8_t pick = in.Byte();
    Code code = pick < 2 * kCodeCount ? kCodes[pick % kCodeCount] : Code{in.Word(), 16, 16};
    if (pick >= 2 * kCodeCount && pick < 2 * kCodeCount + 16) {
        // A near neighbour of a known code: the same device type and function range.
        code.code = kCodes[pick % kCodeCount].code + 4u * (pick & 7u) + 4u;
    }
    const std::uint8_t inSize = in.Byte();
    const std::uint8_t outSize = in.Byte();
    const bool nullReturned = (in.Byte() & 1) != 0;
    Buffer input = MakeBuffer(inSize, code.inputSize, in, true);
    Buffer output = MakeBuffer(outSize, code.outputSize, in, code.code == IOCTL_POWER_SET);
    DWORD returned = 0xFFFF0000u;
    s.Control(code.code, input.pointer(), input.length, output.pointer(), output.length,
              nullReturned ? nullptr : &returned);
}

// Line settings or time-outs from the input, then a small write and a read of it.
void SettingsThenTransfer(Session& s, Input& in, bool dcb) {
    if (dcb) {
        DCB settings{};
        if ((in.Byte() & 1) != 0) {
            in.Bytes(reinterpret_cast<std::uint8_t*>(&settings), sizeof(settings));
        } else {
            // The port's own settings with fields changed: rates it may or may not make, frame
            // formats just in and out of range, any flag word and flow-control characters.
            static constexpr DWORD kRates[] = {110,    300,    1200,   2400,   4800,   9600,   14400,  19200,
                                               38400,  57600,  115200, 230400, 460800, 921600, 0,      1,
                                               921599, 3686400, 4000000, 0xFFFFFFFF};
            DWORD returned = 0;
            s.Control(IOCTL_SERIAL_GET_DCB, nullptr, 0, reinterpret_cast<PBYTE>(&settings), sizeof(settings), &returned);
            const std::uint8_t rate = in.Byte();
            settings.BaudRate = rate < 2 * std::size(kRates) ? kRates[rate % std::size(kRates)] : in.Word();
            settings.ByteSize = static_cast<BYTE>(4 + in.Byte() % 6);
            settings.Parity = static_cast<BYTE>(in.Byte() % 6);
            settings.StopBits = static_cast<BYTE>(in.Byte() % 4);
            const DWORD flags = in.Word();
            std::memcpy(reinterpret_cast<std::uint8_t*>(&settings) + DCB_FLAGS_OFFSET, &flags, sizeof(flags));
            settings.XonLim = static_cast<WORD>(in.Word());
            settings.XoffLim = static_cast<WORD>(in.Word());
            settings.XonChar = static_cast<char>(in.Byte());
            settings.XoffChar = static_cast<char>(in.Byte());
            settings.EvtChar = static_cast<char>(in.Byte());
        }
        s.Control(IOCTL_SERIAL_SET_DCB, reinterpret_cast<PBYTE>(&settings), sizeof(settings), nullptr, 0, nullptr);
    } else {
        COMMTIMEOUTS timeouts;
        in.Bytes(reinterpret_cast<std::uint8_t*>(&timeouts), sizeof(timeouts));
        s.Control(IOCTL_SERIAL_SET_TIMEOUTS, reinterpret_cast<PBYTE>(&timeouts), sizeof(timeouts), nullptr, 0,
                  nullptr);
    }
    std::uint8_t bytes[32];
    const DWORD count = in.Byte() % (sizeof(bytes) + 1);
    in.Bytes(bytes, count);
    s.Write(bytes, count);
    s.Read(count);
}

// A system suspend and resume of every port, the open one among them.
void SuspendResume() {
    devmgr::DeviceManager::Instance().Suspend();
    devmgr::DeviceManager::Instance().Resume();
}

// Back to full power through the power manager's handle, whatever the input asked for.
void RestorePower(const Port& port) {
    const devmgr::DriverModule& m = *port.active.module;
    const DWORD_PTR bus = m.open(port.active.deviceContext, DEVACCESS_BUSNAMESPACE, 0);
    FUZZ_CHECK(bus != 0, "the power manager's open failed");
    DWORD state = D0;
    DWORD returned = 0;
    m.ioControl(bus, IOCTL_POWER_SET, nullptr, 0, reinterpret_cast<PBYTE>(&state), sizeof(state), &returned);
    m.preClose(bus);
    m.close(bus);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const Port& port = g_rig->ports[in.Byte() % 5];
    {
        Session session(port, kAccess[in.Byte() % (sizeof(kAccess) / sizeof(kAccess[0]))]);
        if (session.Open()) {
            for (int op = 0; op < 24 && !in.Empty(); ++op) {
                switch (in.Byte() % 9) {
                    case 0:
                    case 1:
                    case 2: IoControl(session, in); break;
                    case 3: SettingsThenTransfer(session, in, true); break;
                    case 4: SettingsThenTransfer(session, in, false); break;
                    case 5: {
                        std::uint8_t bytes[64];
                        const DWORD count = in.Byte() % (sizeof(bytes) + 1);
                        in.Bytes(bytes, count);
                        session.Write(bytes, count);
                        break;
                    }
                    case 6: session.Read(in.Byte() % 65); break;
                    case 7: SuspendResume(); break;
                    default:
                        session.Close();
                        if (!session.Open()) op = 24;
                        break;
                }
            }
        }
    }
    RestorePower(port);
    return 0;
}
