// Power hooks: the register copies kept across a power cycle. No lock: they run on the power path.
#include "driver/uart16550/uart16550_port.h"

#include "driver/uart16550/uart_registers.h"

void Uart16550Port::SaveHardwareState() {
    if (registers != nullptr) {
        registers->SaveState();
    }
}

void Uart16550Port::RestoreHardwareState() {
    if (registers != nullptr) {
        registers->RestoreState();
    }
}
