/*
 * Opens a serial port, greets the far end and then turns comm events into report lines until "BYE"
 * arrives or the port fails. CommMonitor sets up the port and runs the event loop; received data
 * flows through Drain to TakeByte, which assembles lines, and on to Acknowledge, which answers on
 * the same port. A Monitor record carries the partial line, the counters and the done flag between
 * these steps. The event mask must be set before the first Drain, or bytes arriving in between
 * could go unnoticed.
 */
#include "comm_monitor.h"

#include <string.h>

namespace {

const DWORD kWatched = EV_RXCHAR | EV_BREAK | EV_ERR | EV_CTS | EV_DSR | EV_RLSD | EV_RING;

struct Monitor {
    HANDLE port;
    FILE* out;
    char line[256];
    // Characters collected so far in line; a partial line survives from one Drain to the next.
    DWORD length;
    DWORD lines;
    DWORD breaks;
    bool done;
};

void ReportErrors(Monitor* m) {
    DWORD errors = 0;
    COMSTAT status;
    if (!ClearCommError(m->port, &errors, &status) || errors == 0) return;
    fprintf(m->out, "errors:%s%s%s%s%s (0x%lX)\n", (errors & CE_FRAME) ? " framing" : "",
            (errors & CE_RXPARITY) ? " parity" : "", (errors & CE_OVERRUN) ? " overrun" : "",
            (errors & CE_RXOVER) ? " buffer-overflow" : "", (errors & CE_BREAK) ? " break" : "",
            static_cast<unsigned long>(errors));
}

// The event tells that a signal changed, not its level, so all four current levels are read and
// printed.
void ReportModem(Monitor* m) {
    DWORD status = 0;
    if (!GetCommModemStatus(m->port, &status)) return;
    fprintf(m->out, "modem: CTS %s DSR %s DCD %s RING %s\n", (status & MS_CTS_ON) ? "on" : "off",
            (status & MS_DSR_ON) ? "on" : "off", (status & MS_RLSD_ON) ? "on" : "off",
            (status & MS_RING_ON) ? "on" : "off");
}

void Acknowledge(Monitor* m) {
    // The longest reply is 4 + 255 + 2 characters and a terminator, 262 bytes, so it fits in 264
    // and n is its true length.
    char reply[sizeof(m->line) + 8];
    int n = snprintf(reply, sizeof(reply), "ACK %s\r\n", m->line);
    DWORD written = 0;
    if (!WriteFile(m->port, reply, static_cast<DWORD>(n), &written, NULL) || written != static_cast<DWORD>(n))
        fprintf(m->out, "cannot acknowledge (error %lu)\n", static_cast<unsigned long>(GetLastError()));
}

void TakeByte(Monitor* m, char c) {
    if (c == '\r') return;
    if (c != '\n') {
        // Keeps one place for the terminator: at length 255 further characters are dropped, and
        // the line ends normally at the next newline.
        if (m->length + 1 < sizeof(m->line)) m->line[m->length++] = c;
        return;
    }
    m->line[m->length] = '\0';
    m->length = 0;
    ++m->lines;
    fprintf(m->out, "line: %s\n", m->line);
    Acknowledge(m);
    if (strcmp(m->line, "BYE") == 0) m->done = true;
}

// Reads everything the port holds; the time-outs make each read return at once.
bool Drain(Monitor* m) {
    for (;;) {
        char buffer[128];
        DWORD got = 0;
        if (!ReadFile(m->port, buffer, sizeof(buffer), &got, NULL)) return false;
        if (got == 0) return true;
        // Once done is set, the rest of the input is still read but thrown away.
        for (DWORD i = 0; i < got && !m->done; ++i) TakeByte(m, buffer[i]);
    }
}

}  // namespace

DWORD CommMonitor(LPCWSTR portName, DWORD baudRate, FILE* out) {
    HANDLE port = CreateFileW(portName, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        fprintf(out, "cannot open the port (error %lu)\n", static_cast<unsigned long>(GetLastError()));
        return MAXDWORD;
    }
    DCB dcb;
    memset(&dcb, 0, sizeof(dcb));
    dcb.DCBlength = sizeof(dcb);
    // MAXDWORD followed by two zeros makes ReadFile return at once with what is buffered; 5000
    // limits a write to five seconds.
    COMMTIMEOUTS timeouts = {MAXDWORD, 0, 0, 0, 5000};
    // Starts from the current settings so that fields not assigned below keep their values.
    bool ready = GetCommState(port, &dcb);
    if (ready) {
        dcb.BaudRate = baudRate;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fNull = TRUE;  // a received break arrives as a zero byte; it is reported as a break
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        ready = SetCommState(port, &dcb) && SetupComm(port, 4096, 4096) && SetCommTimeouts(port, &timeouts) &&
                SetCommMask(port, kWatched);
    }
    if (!ready) {
        // The error is printed before CloseHandle, which could replace it.
        fprintf(out, "cannot set up the port (error %lu)\n", static_cast<unsigned long>(GetLastError()));
        CloseHandle(port);
        return MAXDWORD;
    }
    fprintf(out, "monitoring at %lu baud\n", static_cast<unsigned long>(baudRate));
    // Tells the device at the other end that it may start.
    DWORD written = 0;
    WriteFile(port, "READY\r\n", 7, &written, NULL);

    Monitor m;
    memset(&m, 0, sizeof(m));
    m.port = port;
    m.out = out;
    // Bytes that came before the mask was set raised no event: take them first.
    bool open = Drain(&m);
    while (open && !m.done) {
        DWORD events = 0;
        if (!WaitCommEvent(port, &events, NULL)) break;
        if (events == 0) break;  // the wait was abandoned: the port is closing
        // One wait can deliver several flags together, so each is tested separately.
        if (events & EV_BREAK) {
            ++m.breaks;
            fprintf(out, "break\n");
        }
        if (events & EV_ERR) ReportErrors(&m);
        if (events & (EV_CTS | EV_DSR | EV_RLSD | EV_RING)) ReportModem(&m);
        if (events & EV_RXCHAR) open = Drain(&m);
    }
    fprintf(out, "summary: %lu lines, %lu breaks\n", static_cast<unsigned long>(m.lines),
            static_cast<unsigned long>(m.breaks));
    CloseHandle(port);
    return m.lines;
}
