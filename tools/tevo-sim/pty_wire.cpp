/*
 * Lets a program on a pty act as the device at the far end of a UART's line. Characters from the
 * UART are decoded and queued under the mutex, and the writer thread passes them to the pty, so
 * the line's caller does not wait for the program. In the other direction the reader thread hands
 * the program's bytes to the transmitter, which emits them as line characters.
 */
#include "pty_wire.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tevo_sim {

PtyWire::PtyWire(int com, sim::UartModel& uart)
    : com_(com), uart_(uart), transmitter_([this](const sim::LineChar& c) { EmitCharacter(c); }) {}

PtyWire::~PtyWire() {
    // The threads end before the line is disconnected, so the reader queues nothing more for it.
    Stop();
    DisconnectLine();
}

bool PtyWire::Start(std::string* error) {
    if (!pty_.Open(error)) return false;
    reader_ = sim::Thread(EndpointName() + " reader", [this] { ReadProgram(); });
    writer_ = sim::Thread(EndpointName() + " writer", [this] { WriteProgram(); });
    return true;
}

void PtyWire::Stop() {
    {
        // Under the mutex, so the writer cannot miss the wake-up between its check and its wait.
        std::lock_guard lock(mutex_);
        stop_ = true;
        ready_.NotifyAll();
    }
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    // After the joins, because the reader could otherwise queue new bytes behind the clearing.
    transmitter_.Clear();
    pty_.Close();
}

std::string PtyWire::EndpointName() const { return "COM" + std::to_string(com_) + " pty"; }

sim::ModemLevels PtyWire::DrivenOutputs() const {
    // A device is there and ready: CTS, DSR and DCD on.
    return sim::ModemLevels()
        .With(sim::ModemSignal::Cts, true)
        .With(sim::ModemSignal::Dsr, true)
        .With(sim::ModemSignal::Dcd, true);
}

void PtyWire::OnLineCharacter(const sim::LineChar& ch) {
    // A break carries no data byte, so nothing is queued for it.
    if (ch.breakCondition) return;
    // The program sees the bytes as sent, whatever rate the UART uses.
    auto received = sim::DecodeCharacter(ch, ch.settings);
    {
        std::lock_guard lock(mutex_);
        toProgram_.push_back(received.value);
        ready_.NotifyOne();
    }
}

void PtyWire::ReadProgram() {
    SyncModemOutputs();
    unsigned char buffer[1024];
    while (!stop_) {
        pollfd fd{pty_.Master(), POLLIN, 0};
        int ready;
        {
            sim::SimClock::ExternalBlock waiting("reading the program on a pty");
            ready = poll(&fd, 1, 100);
        }
        if (ready <= 0 || (fd.revents & POLLIN) == 0) continue;
        ssize_t got = read(pty_.Master(), buffer, sizeof(buffer));
        if (got <= 0) continue;
        // The UART's settings are looked up for each chunk, so a change of rate or format applies
        // from the next read on.
        transmitter_.Queue(std::span<const std::uint8_t>(buffer, static_cast<size_t>(got)), uart_.CurrentLineSettings());
    }
}

void PtyWire::WriteProgram() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // Testing the queue as well as the flag covers bytes that arrived while the lock was
        // released for writing.
        ready_.Wait(lock, [this] { return stop_ || !toProgram_.empty(); }, "bytes for the program on a pty");
        // Takes everything waiting in one go, so a burst of characters costs one write.
        std::string chunk(toProgram_.begin(), toProgram_.end());
        toProgram_.clear();
        // WriteAll may wait for room, and OnLineCharacter and Stop need this mutex meanwhile.
        lock.unlock();
        pty_.WriteAll(chunk.data(), chunk.size(), stop_);
        lock.lock();
    }
}

}  // namespace tevo_sim
