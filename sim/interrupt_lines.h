// IRQ lines from simulated devices into the interrupt controller (which lives in the host).
#pragma once

namespace sim {

class InterruptSink {
public:
    virtual ~InterruptSink() = default;
    // Level-triggered line: asserted or not.
    virtual void SetLevel(unsigned irq, bool asserted) = 0;
    // Edge-triggered line (the GPS timing pulse).
    virtual void Edge(unsigned irq) = 0;
    // True while an interrupt taken on this line waits for its InterruptDone.
    virtual bool InService(unsigned irq) const = 0;
};

// The controller that device lines reach; devices created before one exists keep their level and
// it is delivered when the sink is installed.
void SetInterruptSink(InterruptSink* sink);
InterruptSink* GetInterruptSink();

// Convenience for devices: drive a line, remembered so that a late sink sees it.
void SetIrqLevel(unsigned irq, bool asserted);
void PulseIrq(unsigned irq);
bool IrqInService(unsigned irq);

}  // namespace sim
