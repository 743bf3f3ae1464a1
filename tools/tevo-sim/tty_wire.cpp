/*
 * Joins a simulated COM port to a serial device through two threads. Characters and RTS/DTR
 * changes from the port are queued in outgoing_, and the writer thread carries them out in order;
 * changes of rate or format use the same queue, so earlier bytes leave at the old settings. The
 * reader thread turns device input into frames for transmitter_ and polls the modem lines and the
 * UART's settings. mutex_ guards the queue, the settings and the line levels, and is released
 * around device I/O. Start() configures the device before the threads run, and Stop() joins them
 * before closing it.
 */
#include "tty_wire.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tevo_sim {

namespace {

using WallClock = std::chrono::steady_clock;
// Both the reader's poll timeout and the interval of its checks; poll() reports no modem line
// changes, so they have to be asked for.
constexpr auto kModemPoll = std::chrono::milliseconds(10);
constexpr double kDefaultBaud = 9600;

bool SameSettings(const sim::LineSettings& a, const sim::LineSettings& b) {
    return a.format == b.format && std::lround(a.baud) == std::lround(b.baud);
}

}  // namespace

TtyWire::TtyWire(int com, sim::UartModel& uart, std::string path, unsigned fixedBaud)
    : com_(com),
      uart_(uart),
      path_(std::move(path)),
      fixedBaud_(fixedBaud),
      transmitter_([this](const sim::LineChar& c) { EmitCharacter(c); }) {}

TtyWire::~TtyWire() {
    // The threads must end first: the reader still calls SyncModemOutputs() and queues characters.
    Stop();
    DisconnectLine();
}

std::string TtyWire::EndpointName() const { return "COM" + std::to_string(com_) + " tty"; }

// The caller holds mutex_, which guards wanted_ and haveUartRate_. With a fixed 115200 and a UART
// at 9600 7E1 the result is 115200 7E1: only the rate is replaced, the frame follows the UART.
sim::LineSettings TtyWire::WantedLocked(const sim::LineSettings& uart) const {
    // A UART without a rate (divisor 0: not set up yet) leaves the device as it is.
    if (!(uart.baud > 0)) {
        if (haveUartRate_) return wanted_;
        return sim::Settings(fixedBaud_ != 0 ? fixedBaud_ : kDefaultBaud);
    }
    sim::LineSettings wanted = uart;
    if (fixedBaud_ != 0) wanted.baud = fixedBaud_;
    return wanted;
}

// Called without mutex_: Configure() can wait for output to drain, and OnLineCharacter() needs the
// lock meanwhile. wanted_ and frames_ change only when it succeeds.
bool TtyWire::ApplySettings(const sim::LineSettings& wanted, std::string* error) {
    sim::LineSettings taken;
    if (!device_.Configure(wanted, &taken, error)) return false;
    // A pty carries bytes, not frames: what the program writes reaches the UART in the UART's own
    // frame. A real device sends the frames it was able to take.
    std::lock_guard lock(mutex_);
    wanted_ = wanted;
    frames_ = device_.IsPty() ? wanted : taken;
    if (!device_.IsPty() && !SameSettings(taken, wanted)) {
        std::printf("COM%d.wire: %s took %s when asked for %s\n", com_, path_.c_str(), sim::ToString(taken).c_str(),
                    sim::ToString(wanted).c_str());
        std::fflush(stdout);
    }
    return true;
}

bool TtyWire::Start(std::string* error) {
    if (!device_.Open(path_, error)) return false;
    const sim::LineSettings uart = uart_.CurrentLineSettings();
    sim::LineSettings wanted;
    {
        std::lock_guard lock(mutex_);
        followed_ = uart;
        // Cleared so that a UART without a rate gets the fixed or default rate here instead of a
        // wanted_ not yet set; afterwards the flag tells whether the UART has had a rate.
        haveUartRate_ = false;
        wanted = WantedLocked(uart);
        haveUartRate_ = uart.baud > 0;
    }
    if (!ApplySettings(wanted, error)) {
        device_.Close();
        return false;
    }
    sim::ModemLevels inputs;
    // Whether this read works decides if the wire has modem lines. modemLines_ is set before the
    // threads start and not changed while they run, so they read it without the lock.
    modemLines_ = device_.ReadModemLines(&inputs);
    {
        std::lock_guard lock(mutex_);
        inputs_ = inputs;
    }
    reader_ = sim::Thread(EndpointName() + " reader", [this] { ReadDevice(); });
    writer_ = sim::Thread(EndpointName() + " writer", [this] { WriteDevice(); });
    return true;
}

void TtyWire::Stop() {
    {
        // Set under the lock, so the writer cannot miss the notification between testing stop_ and
        // going to sleep.
        std::lock_guard lock(mutex_);
        stop_ = true;
        ready_.NotifyAll();
    }
    // Both threads use the descriptor, so the device is closed only after they are joined. The
    // joinable tests let Stop() run without a successful Start(), and again from the destructor.
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    transmitter_.Clear();
    device_.Close();
}

// Meaningful only after Start(), which finds out whether the device is a pty and has modem lines.
std::string TtyWire::Description() const {
    const std::string port = "COM" + std::to_string(com_);
    std::string text = port + ".wire=tty:" + path_ + ": ";
    text += fixedBaud_ != 0 ? "at " + std::to_string(fixedBaud_) + " baud with " + port + "'s frame format"
                            : "follows " + port + "'s rate and frame format";
    if (modemLines_) {
        text += "; RTS and DTR drive the device's, its CTS, DSR, DCD and RI reach " + port;
    } else {
        text += std::string(device_.IsPty() ? "; a pty has no modem lines" : "; the device has no modem lines") +
                " (CTS, DSR and DCD held on, RTS and DTR go nowhere)";
    }
    if (device_.IsPty()) text += " and carries bytes only (no parity, framing errors or breaks)";
    return text;
}

sim::ModemLevels TtyWire::DrivenOutputs() const {
    // Without these levels a program that waits for CTS before it sends would stay silent.
    if (!modemLines_) {
        // A device is there and ready.
        return sim::ModemLevels()
            .With(sim::ModemSignal::Cts, true)
            .With(sim::ModemSignal::Dsr, true)
            .With(sim::ModemSignal::Dcd, true);
    }
    std::lock_guard lock(mutex_);
    return inputs_;
}

void TtyWire::OnLineCharacter(const sim::LineChar& ch) {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    // A frame at other settings than the device has: the device changes first, after what it
    // still sends at the old ones.
    if (ch.settings.baud > 0 && !SameSettings(ch.settings, followed_)) {
        // followed_ moves when the change is queued, not when it is carried out, so a run of
        // characters at the new rate queues it once and the reader's check does not repeat it.
        followed_ = ch.settings;
        outgoing_.push_back({Outgoing::Kind::Settings, 0, ch.settings});
    }
    if (ch.breakCondition) {
        outgoing_.push_back({Outgoing::Kind::Break, 0, {}});
    } else {
        // What a receiver at the device's settings makes of the frame (garbage at another rate).
        const sim::ReceivedChar received = sim::DecodeCharacter(ch, WantedLocked(ch.settings));
        outgoing_.push_back({Outgoing::Kind::Byte, received.value, {}});
    }
    ready_.NotifyOne();
}

void TtyWire::OnModemInput(sim::ModemSignal signal, bool level) {
    if (signal != sim::ModemSignal::Rts && signal != sim::ModemSignal::Dtr) return;
    std::lock_guard lock(mutex_);
    (signal == sim::ModemSignal::Rts ? rts_ : dtr_) = level;
    if (!modemLines_) return;
    outgoing_.push_back({Outgoing::Kind::ModemLines, 0, {}});
    ready_.NotifyOne();
}

// Undoes the PARMRK marking. markState_ outlives the call, so a mark split between two reads is
// still joined. The bytes 41 FF FF FF 00 42 give three frames: 0x41, 0xFF, and 0x42 with an error
// flag.
void TtyWire::Parse(const unsigned char* data, std::size_t length, const sim::LineSettings& settings) {
    std::vector<sim::LineChar> frames;
    frames.reserve(length);
    auto frame = [&](std::uint8_t value) {
        sim::LineChar ch;
        ch.bits = value;
        ch.settings = settings;
        return ch;
    };
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        switch (markState_) {
            case 0:
                if (c == 0xFF) {
                    markState_ = 1;
                } else {
                    frames.push_back(frame(c));
                }
                break;
            case 1:
                if (c == 0x00) {
                    markState_ = 2;
                } else {
                    frames.push_back(frame(0xFF));  // 0xFF 0xFF: the byte 0xFF
                    markState_ = 0;
                    // At i = 0 the unsigned step wraps round, and the loop's ++i brings it back to
                    // 0.
                    if (c != 0xFF) --i;             // not a mark after all: read it again
                }
                break;
            default: {
                sim::LineChar ch = frame(c);
                if (c == 0x00) {
                    ch.breakCondition = true;
                } else if (settings.format.parity != sim::Parity::None) {
                    ch.parityError = true;  // the device tells parity and framing errors apart no more
                } else {
                    ch.framingError = true;
                }
                frames.push_back(ch);
                markState_ = 0;
                break;
            }
        }
    }
    for (const sim::LineChar& ch : frames) transmitter_.Queue(ch);
}

void TtyWire::PollModemLines() {
    if (!modemLines_) return;
    sim::ModemLevels now;
    if (!device_.ReadModemLines(&now)) return;
    {
        std::lock_guard lock(mutex_);
        if (now == inputs_) return;
        inputs_ = now;
    }
    // DrivenOutputs() takes mutex_ itself, so the lock is released before the new levels are
    // passed on.
    SyncModemOutputs();
}

void TtyWire::ReadDevice() {
    SyncModemOutputs();
    unsigned char buffer[4096];
    auto nextCheck = WallClock::now();
    while (!stop_) {
        pollfd fd{device_.Fd(), POLLIN, 0};
        int ready;
        {
            sim::SimClock::ExternalBlock waiting("reading a serial device");
            ready = poll(&fd, 1, static_cast<int>(kModemPoll.count()));
            // The far end of a pty pair that has gone away reports a hang-up at once: wait anyway.
            if (ready > 0 && (fd.revents & POLLIN) == 0) usleep(10000);
        }
        if (ready > 0 && (fd.revents & POLLIN) != 0) {
            const ssize_t got = read(device_.Fd(), buffer, sizeof(buffer));
            if (got > 0) {
                sim::LineSettings settings;
                {
                    std::lock_guard lock(mutex_);
                    settings = frames_;
                }
                // Bytes from a pty that follows the UART take the UART's frame of this moment, as
                // a pty wire's do; a real device sends in the settings it has.
                if (device_.IsPty() && fixedBaud_ == 0) {
                    const sim::LineSettings uart = uart_.CurrentLineSettings();
                    if (uart.baud > 0) settings = uart;
                }
                Parse(buffer, static_cast<std::size_t>(got), settings);
            }
        }
        // Input can wake the loop far more often than every 10 ms; the checks below keep their own
        // pace.
        if (WallClock::now() < nextCheck) continue;
        nextCheck = WallClock::now() + kModemPoll;
        PollModemLines();
        // The UART set up or changed without sending anything yet.
        const sim::LineSettings uart = uart_.CurrentLineSettings();
        std::lock_guard lock(mutex_);
        if (uart.baud > 0 && !SameSettings(uart, followed_)) {
            followed_ = uart;
            outgoing_.push_back({Outgoing::Kind::Settings, 0, uart});
            ready_.NotifyOne();
        }
    }
}

bool TtyWire::WriteAll(const std::string& bytes) {
    std::size_t offset = 0;
    // A write may take only part of the bytes, so offset moves on by what went out. With no room,
    // the wait ends after 100 ms at most to look at stop_ again.
    while (offset < bytes.size() && !stop_) {
        const ssize_t put = ::write(device_.Fd(), bytes.data() + offset, bytes.size() - offset);
        if (put > 0) {
            offset += static_cast<std::size_t>(put);
        } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd fd{device_.Fd(), POLLOUT, 0};
            sim::SimClock::ExternalBlock waiting("waiting for room on a serial device");
            poll(&fd, 1, 100);
        } else {
            return false;
        }
    }
    return offset == bytes.size();
}

void TtyWire::WriteDevice() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        ready_.Wait(lock, [this] { return stop_ || !outgoing_.empty(); }, "characters for a serial device");
        if (stop_) break;
        std::deque<Outgoing> items;
        // Takes the whole queue at once, so OnLineCharacter() and OnModemInput() can go on adding
        // while the device is slow.
        items.swap(outgoing_);
        // Copied while the lock is held. ModemLines entries carry no levels, so those in this
        // batch all drive these latest ones.
        const bool rts = rts_, dtr = dtr_;
        lock.unlock();
        std::string bytes;
        // Bytes are gathered into one write and flushed before any other kind of entry, which
        // keeps the order: A, B, Settings, C writes AB, changes the device, then writes C. What a
        // failed write leaves is dropped, and a failure during a stop is not reported.
        auto flush = [&] {
            if (!bytes.empty() && !WriteAll(bytes) && !stop_) {
                std::fprintf(stderr, "tevo-sim: COM%d.wire: writing %s failed: %s\n", com_, path_.c_str(),
                             std::strerror(errno));
            }
            bytes.clear();
        };
        for (const Outgoing& item : items) {
            switch (item.kind) {
                case Outgoing::Kind::Byte: bytes.push_back(static_cast<char>(item.value)); break;
                case Outgoing::Kind::Break:
                    flush();
                    device_.SendBreak();
                    break;
                case Outgoing::Kind::ModemLines:
                    flush();
                    device_.DriveModemLines(rts, dtr);
                    break;
                case Outgoing::Kind::Settings: {
                    flush();
                    sim::LineSettings wanted;
                    {
                        std::lock_guard relock(mutex_);
                        // Settings entries are queued only with a rate above 0, so the result
                        // comes from the UART and the flag can be set: from then on a UART without
                        // a rate keeps wanted_.
                        wanted = WantedLocked(item.settings);
                        haveUartRate_ = true;
                    }
                    std::string error;
                    if (!ApplySettings(wanted, &error)) std::fprintf(stderr, "tevo-sim: COM%d.wire: %s\n", com_, error.c_str());
                    break;
                }
            }
        }
        flush();
        lock.lock();
    }
}

}  // namespace tevo_sim
