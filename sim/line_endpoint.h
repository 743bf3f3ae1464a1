// One end of a serial line: anything with a TX pin, an RX pin and modem pins. The UART models are
// endpoints, and so is every model at the far end of a cable (scripted peer, GPS receiver, pty
// bridge). A SerialLine (serial_line.h) connects two endpoints, or one endpoint to itself through
// a loopback plug, and maps outputs to inputs as the cable is wired.
//
// Writing an external model:
//   class MyDevice : public sim::LineEndpoint {
//       void OnLineCharacter(const LineChar& ch) override;      // decode with DecodeCharacter()
//       void OnModemInput(ModemSignal s, bool level) override;  // e.g. the UART's RTS reaching us
//       ModemLevels DrivenOutputs() const override;             // what we drive (e.g. CTS, DCD)
//       std::string EndpointName() const override;
//       ~MyDevice() override { DisconnectLine(); ... }
//   };
// and send with EmitCharacter() (at the right moment: use a LineTransmitter for timing) and
// SyncModemOutputs() after changing what DrivenOutputs() returns.
//
// Threading: the On* callbacks run on the sending end's thread (for a character, the simulation's
// scheduler) while the line is held shared; they must return promptly and must not call
// EmitCharacter, SyncModemOutputs, DisconnectLine or SerialLine functions themselves (schedule such
// work on the clock: sim_timer.h). Everything else is thread-safe.
#pragma once

#include <memory>
#include <string>

#include "sim/line_types.h"
#include "sim/mutex.h"

namespace sim {

struct LineCore;

class LineEndpoint {
public:
    LineEndpoint();
    LineEndpoint(const LineEndpoint&) = delete;
    LineEndpoint& operator=(const LineEndpoint&) = delete;
    // A derived class must call DisconnectLine() in its own destructor, before its members go.
    virtual ~LineEndpoint();

    virtual std::string EndpointName() const = 0;

    // A frame from the far end has arrived at this end's RX pin (its last stop bit is over).
    virtual void OnLineCharacter(const LineChar& ch) = 0;
    // An input pin changed level because the far end (or the cable's removal) changed it.
    virtual void OnModemInput(ModemSignal signal, bool level) = 0;
    // The output levels this end drives onto the cable now (after any gating of its own).
    virtual ModemLevels DrivenOutputs() const = 0;

    bool IsConnected() const;
    // Removes the line this end is on (both ends become unconnected; their inputs fall to off).
    // Waits until no delivery through the line is under way.
    void DisconnectLine();

protected:
    // Sends a frame to the far end; false (dropped) when unconnected. Call without holding locks
    // that the far end's callbacks could need.
    bool EmitCharacter(const LineChar& ch);
    // Pushes the changes of DrivenOutputs() since the last push to the far end.
    void SyncModemOutputs();

private:
    friend struct LineCore;
    std::shared_ptr<LineCore> Core(int* side = nullptr) const;

    mutable Mutex linkMutex_;
    std::shared_ptr<LineCore> core_ TEVO_GUARDED_BY(linkMutex_);
    int side_ TEVO_GUARDED_BY(linkMutex_) = 0;

    Mutex emitMutex_;  // serialises SyncModemOutputs so changes arrive in order
    ModemLevels lastPushed_ TEVO_GUARDED_BY(emitMutex_);
};

}  // namespace sim
