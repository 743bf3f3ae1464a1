#!/usr/bin/python3
"""End-to-end tests of tevo-sim: run as `serve_test.py TEVO_SIM CASE`.

Real Linux programs (pyserial here) drive the ptys that `tevo-sim serve` exposes, through the
driver and the simulated lines. Every wait has a deadline; leftovers are killed in teardown.
"""
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

import serial  # Debian python3-serial

TEVO = os.path.abspath(sys.argv[1])
# A cross-built tevo-sim runs under the emulator that CTest names (empty for a native build).
EMULATOR = shlex.split(os.environ.get("TEVO_TEST_EMULATOR", ""))
FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL: " + message, flush=True)
    return condition


def group_gone(pgid, timeout=10.0):
    """True once no process of the group is left."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.02)
    return False


class Serve:
    """A running `tevo-sim serve`, its output collected line by line."""

    def __init__(self, args, workdir):
        self.pty_file = os.path.join(workdir, "ptys-%d" % time.monotonic_ns())
        self.proc = subprocess.Popen(EMULATOR + [TEVO, "serve", "--pty-file", self.pty_file] + args,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)
        self.lines = []
        self.errors = []
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._collect, args=(self.proc.stdout, self.lines), daemon=True),
                        threading.Thread(target=self._collect, args=(self.proc.stderr, self.errors), daemon=True)]
        for r in self.readers:
            r.start()

    def _collect(self, stream, into):
        for line in stream:
            with self.cond:
                into.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pattern, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if re.search(pattern, line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._more_coming():
                    return None
                self.cond.wait(min(left, 0.1))

    def _more_coming(self):
        return any(r.is_alive() for r in self.readers)

    def ptys(self, timeout=30.0):
        """The COMn.app / COMn.wire paths, once the pty file exists."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.pty_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("no pty file; stderr: %s" % "\n".join(self.errors))
            time.sleep(0.02)
        with open(self.pty_file) as f:
            return dict(line.strip().split("=", 1) for line in f if "=" in line)

    def stop(self, sig=signal.SIGTERM, timeout=60.0):
        """Sends the signal; the exit status, or None when it did not end in time."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for r in self.readers:
            r.join(10)
        return status

    def close(self):
        pgid = self.proc.pid
        if self.proc.poll() is None:
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(30)
        check(group_gone(pgid), "processes of tevo-sim left running")
        check(not any("Sanitizer" in line for line in self.errors), "sanitizer report: %s" % "\n".join(self.errors))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open_pty(path, baud=115200):
    return serial.Serial(path, baud, timeout=0.2, write_timeout=30)


def read_exactly(port, count, timeout=60.0):
    data = bytearray()
    deadline = time.monotonic() + timeout
    while len(data) < count and time.monotonic() < deadline:
        try:
            data += port.read(count - len(data))
        except serial.SerialException:
            break
    return bytes(data)


def transfer_both_ways(a, b, size, timeout=120.0):
    """Sends size random bytes a→b and b→a at once; returns (sent_ab, got_ab, sent_ba, got_ba)."""
    ab, ba = os.urandom(size), os.urandom(size)
    results = {}

    def send(port, data):
        try:
            port.write(data)
        except serial.SerialException:
            pass

    def receive(port, count, key):
        results[key] = read_exactly(port, count, timeout)

    threads = [threading.Thread(target=send, args=(a, ab)), threading.Thread(target=send, args=(b, ba)),
               threading.Thread(target=receive, args=(b, size, "ab")),
               threading.Thread(target=receive, args=(a, size, "ba"))]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout + 10
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    return ab, results.get("ab", b""), ba, results.get("ba", b"")


def first_difference(sent, got):
    for i, (x, y) in enumerate(zip(sent, got)):
        if x != y:
            return i
    return min(len(sent), len(got))


def check_transfer(name, sent, got):
    check(got == sent, "%s: %d of %d bytes, first difference at %d" % (name, len(got), len(sent),
                                                                       first_difference(sent, got)))


# ---- cases ----

def case_help(workdir):
    run = subprocess.run(EMULATOR + [TEVO, "--help"], capture_output=True, text=True, timeout=30)
    check(run.returncode == 0, "--help exit status %d" % run.returncode)
    check("usage: tevo-sim" in run.stdout, "--help prints no usage")
    for option in ("--registry", "--save-registry", "--wire", "--expose", "--speed", "--clock", "--pty-file",
                   "--trace", "virtual", "real", "free"):
        check(option in run.stdout, "--help does not mention " + option)


def case_bad_input(workdir):
    malformed = os.path.join(workdir, "malformed.reg")
    with open(malformed, "w") as f:
        f.write('REGEDIT4\n[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\COM4]\n"Index"=dwurd:4\n')
    portless = os.path.join(workdir, "portless.reg")
    with open(portless, "w") as f:
        f.write('REGEDIT4\n[HKEY_LOCAL_MACHINE\\Corvane]\n"ConfigGPS"=dword:00000000\n')
    cases = [
        (["frobnicate"], "frobnicate"),
        (["serve", "stray"], '"stray"'),
        (["serve", "--bogus"], "unknown option --bogus"),
        (["serve", "--bogus", "value"], "unknown option --bogus"),
        (["serve", "--wire", "COM9=loopback"], '"COM9"'),
        (["serve", "--wire", "COM4"], "expected COMn=WHAT"),
        (["serve", "--wire", "COM4=banana"], '"banana"'),
        (["serve", "--wire", "COM4=COM4"], "two different ports"),
        (["serve", "--wire", "COM4=gps:fast"], "bad GPS rate"),
        # Found by fuzzing: rates and factors the line and the clock cannot turn into time.
        (["serve", "--wire", "COM2=gps:nan"], "bad GPS rate"),
        (["serve", "--wire", "COM2=gps:1152009600"], "bad GPS rate"),
        (["serve", "--speed", "1e-300"], "--speed 1e-300"),
        (["serve", "--wire", "COM1=gps", "--wire", "COM3=gps"], "one GPS receiver"),
        (["serve", "--wire", "COM4=loopback", "--wire", "COM4=pty"], "wired twice"),
        (["serve", "--expose", "COM7"], '"COM7"'),
        (["serve", "--expose", "COM4=115200,9Z1"], '"9Z1"'),
        (["serve", "--expose", "COM4=fast"], 'bad rate "fast"'),
        (["serve", "--expose", "COM4", "--expose", "COM4"], "exposed twice"),
        # Parsed, but the 16550's 1.8432 MHz clock cannot make the rate: the driver refuses it.
        (["serve", "--expose", "COM4=921600"], "--expose COM4: SetCommState(921600,8N1,none) failed"),
        (["serve", "--speed", "0"], "--speed 0"),
        (["serve", "--speed", "fast"], "--speed fast"),
        (["serve", "--clock", "fast"], "--clock fast: expected virtual, real or free"),
        (["serve", "--clock", "Virtual"], "--clock Virtual: expected virtual, real or free"),
        (["serve", "--clock"], "--clock needs a value"),
        (["serve", "--clock="], "--clock : expected virtual, real or free"),
        (["serve", "--speed", "max", "--clock", "real"], "--speed max is the virtual clock, not --clock real"),
        (["serve", "--clock", "free", "--speed", "max"], "--speed max is the virtual clock, not --clock free"),
        (["serve", "--clock", "virtual", "--speed", "4"], "--speed FACTOR needs the real clock, not --clock virtual"),
        (["serve", "--speed", "max", "--speed", "2"], "--speed given twice"),
        # The demo takes the same clock options.
        (["--clock", "fast"], "--clock fast: expected virtual, real or free"),
        (["--clock"], "--clock needs a value"),
        (["--clock=slow"], "--clock slow: expected virtual, real or free"),
        (["--speed=max", "--clock=free"], "--speed max is the virtual clock, not --clock free"),
        (["--bogus=1"], "unknown option --bogus=1"),
        (["--speed", "max", "--clock", "real"], "--speed max is the virtual clock, not --clock real"),
        (["--clock", "free", "--speed", "3"], "--speed FACTOR needs the real clock, not --clock free"),
        (["--speed", "0"], "--speed 0"),
        (["--bogus"], "unknown option --bogus"),
        (["serve", "--trace", "COM8"], "--trace COM8"),
        (["serve", "--registry"], "--registry needs a value"),
        (["serve", "--registry", os.path.join(workdir, "missing.reg")], "missing.reg"),
        (["serve", "--registry", workdir], "not a regular file"),
        (["serve", "--registry", malformed], "malformed.reg:3"),
        (["serve", "--registry", portless], "portless.reg"),
    ]
    for args, expected in cases:
        check_refused(args, expected, workdir)


NULL_MODEM_BYTES = 64 * 1024
NULL_MODEM_LINE_RATE = 921600 / 10  # bytes per second at 8N1


def run_demo(args, timeout=240):
    """Runs the demo to its end; returns its output, checked for success."""
    proc = subprocess.Popen(EMULATOR + [TEVO] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    started = time.monotonic()
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        check(False, "%s: the demo did not finish in %d s" % (args, timeout))
    print("demo %s: %.1f s of wall time" % (" ".join(args) or "(defaults)", time.monotonic() - started))
    print(out)
    print(err, file=sys.stderr)
    check(proc.returncode == 0, "demo %s: exit status %s: %s" % (args, proc.returncode, err.strip()))
    check("All done" in out, "demo %s: did not report success" % args)
    check("Sanitizer" not in err, "demo %s: sanitizer report" % args)
    check(group_gone(proc.pid), "demo %s: processes left running" % args)
    return out


def check_null_modem_figures(args, out, clock):
    """The demo's figures of its null-modem transfer: the bytes, the simulated time and line-rate
    fraction, the wall time and speed, each consistent with the others."""
    simulated = re.search(r"^  (\d+) bytes in ([\d.]+) s of simulated time \((\w+) clock\): (\d+) bytes/s, "
                          r"([\d.]+) of the line rate$", out, re.M)
    wall = re.search(r"^  ([\d.]+) s of wall time: ([\d.]+) times the line rate$", out, re.M)
    if not check(simulated is not None and wall is not None, "demo %s: no transfer figures" % args):
        return
    count, seconds, mode, rate, fraction = (int(simulated[1]), float(simulated[2]), simulated[3],
                                            int(simulated[4]), float(simulated[5]))
    wall_seconds, wall_speed = float(wall[1]), float(wall[2])
    print("demo %s: %.3f of the line rate in simulated time, %.1f times the line rate in wall time (%.3f s)"
          % (args, fraction, wall_speed, wall_seconds))
    check(count == NULL_MODEM_BYTES, "demo %s: %d bytes moved" % (args, count))
    check(mode == clock, "demo %s: ran on the %s clock, expected %s" % (args, mode, clock))
    # RTS/CTS keeps the line busy end to end, and nothing goes faster than the line.
    check(0.99 <= fraction <= 1.001, "demo %s: %.3f of the line rate" % (args, fraction))
    check(seconds >= NULL_MODEM_BYTES / NULL_MODEM_LINE_RATE - 0.001, "demo %s: %.3f s is faster than the line"
          % (args, seconds))
    check(abs(rate - count / seconds) <= max(2.0, rate * 0.002), "demo %s: %d bytes/s from %d bytes in %.3f s"
          % (args, rate, count, seconds))
    check(abs(fraction - rate / NULL_MODEM_LINE_RATE) <= 0.0015, "demo %s: fraction %.3f for %d bytes/s"
          % (args, fraction, rate))
    check(wall_seconds > 0, "demo %s: no wall time" % args)
    if wall_seconds > 0:
        check(abs(wall_speed - count / wall_seconds / NULL_MODEM_LINE_RATE) <= 0.051 + wall_speed * 0.01,
              "demo %s: %.1f times the line rate from %.3f s" % (args, wall_speed, wall_seconds))
    if clock == "real":
        # A real clock at the wall's speed: the transfer takes at least its line time of wall time.
        check(wall_seconds >= seconds * 0.98, "demo %s: %.3f s of wall time for %.3f s simulated"
              % (args, wall_seconds, seconds))


def case_demo(workdir):
    """The demo on its default (virtual) clock and on the real one. (On the free clock host latency
    reaches the FIFOs: on a busy machine the transfer may lose bytes, as it should.)"""
    for args, clock in (([], "virtual"), (["--speed=max"], "virtual"), (["--clock", "real"], "real")):
        out = run_demo(args)
        check_null_modem_figures(args, out, clock)
        summary = re.search(r"^real clock: (\d+) lags beyond 100 ms forgiven, ([\d.]+) s in all$", out, re.M)
        check((summary is not None) == (clock == "real"), "demo %s: real-clock summary %s" % (args, summary))


REAL_SUMMARY = r"^real clock: (\d+) lags beyond 100 ms forgiven, ([\d.]+) s in all$"

# serve's clock options, and whether the clock is the real one.
SERVE_CLOCKS = [
    ("real (the default)", [], True),
    ("real at 20 times", ["--speed", "20"], True),
    ("virtual", ["--clock", "virtual"], False),
    ("--speed max", ["--speed", "max"], False),
]


def check_clean_stop(name, serve, real_clock, sig=signal.SIGTERM):
    """Stops serve with the signal: exit 0, the shutdown line, the real clock's summary on the real
    clock only, nothing on stderr."""
    status = serve.stop(sig)
    check(status == 0, "%s: exit status %s after %s" % (name, status, sig.name))
    check(serve.wait_line("^%s: shutting down$" % sig.name, 5) is not None, "%s: no shutdown line" % name)
    summary = serve.wait_line(REAL_SUMMARY, 5 if real_clock else 0)
    check((summary is not None) == real_clock, "%s: real-clock summary %r" % (name, summary))
    check(serve.errors == [], "%s: stderr: %s" % (name, serve.errors))
    return summary


def case_null_modem(workdir):
    """COM4 and COM5 on a null-modem cable, both exposed: pty → driver → line → driver → pty, on each
    clock that keeps the line whole."""
    for name, clock, real_clock in SERVE_CLOCKS:
        with Serve(["--expose", "COM4=115200,8N1,rtscts", "--wire", "COM4=COM5", "--expose", "COM5=115200,8N1,rtscts"]
                   + clock, workdir) as serve:
            ptys = serve.ptys()
            check(set(ptys) == {"COM4.app", "COM5.app"}, "%s: pty file: %s" % (name, ptys))
            for path in ptys.values():
                check(os.stat(path).st_mode & 0o002 == 0, "%s: %s is world-writable" % (name, path))
            check(serve.wait_line(r"^COM4\s+Uart16550Port .* running$") is not None, "%s: no port table" % name)
            with open_pty(ptys["COM4.app"]) as a, open_pty(ptys["COM5.app"]) as b:
                a.rtscts = b.rtscts = True
                ab, got_ab, ba, got_ba = transfer_both_ways(a, b, 6 * 1024)
            check_transfer("%s: COM4→COM5" % name, ab, got_ab)
            check_transfer("%s: COM5→COM4" % name, ba, got_ba)
            check_clean_stop(name, serve, real_clock)


def case_free_clock(workdir):
    """The free clock lets host latency reach the FIFOs, so only a byte at a time is sure to pass;
    serve still starts, carries it and stops cleanly."""
    with Serve(["--expose", "COM4", "--wire", "COM4=loopback", "--clock", "free"], workdir) as serve:
        ptys = serve.ptys()
        with open_pty(ptys["COM4.app"]) as port:
            for byte in (b"F", b"R", b"E"):
                port.write(byte)
                check(read_exactly(port, 1, 10) == byte, "free clock: %r not looped back" % byte)
        check_clean_stop("free clock", serve, False)


def case_pty_wire(workdir):
    """A Linux program at the far end of COM5's cable: app pty → driver → UART → wire pty and back."""
    for name, clock, real_clock in SERVE_CLOCKS:
        with Serve(["--expose", "COM5=115200,8N1,none", "--wire", "COM5=pty"] + clock, workdir) as serve:
            ptys = serve.ptys()
            check(set(ptys) == {"COM5.app", "COM5.wire"}, "%s: pty file: %s" % (name, ptys))
            with open_pty(ptys["COM5.app"]) as app, open_pty(ptys["COM5.wire"]) as device:
                ab, got_ab, ba, got_ba = transfer_both_ways(app, device, 4 * 1024)
            check_transfer("%s: app→device" % name, ab, got_ab)
            check_transfer("%s: device→app" % name, ba, got_ba)
            check_clean_stop(name, serve, real_clock)


def case_follow_settings(workdir):
    """The program's own tcsetattr reaches the port's DCB: a rate set on one side only garbles the
    data; set on both, it flows again."""
    with Serve(["--expose", "COM4=115200,8N1,none", "--wire", "COM4=COM5", "--expose", "COM5=115200,8N1,none",
                "--speed", "20"], workdir) as serve:
        ptys = serve.ptys()
        with open_pty(ptys["COM4.app"]) as a, open_pty(ptys["COM5.app"]) as b:
            a.baudrate = 57600
            check(serve.wait_line(r"^COM4: 57600,8N1,none \(from the program on %s\)$" % re.escape(ptys["COM4.app"]),
                                  10) is not None, "COM4 did not follow the program's rate")
            a.write(b"U" * 64)
            garbled = read_exactly(b, 64, 3)
            check(garbled != b"U" * 64, "a rate mismatch still delivered the bytes intact")
            b.baudrate = 57600
            check(serve.wait_line(r"^COM5: 57600,8N1,none", 10) is not None, "COM5 did not follow")
            # Garbage may still be on its way: read up to a marker sent at the matching rate.
            a.write(b"\nSYNC\n")
            seen = bytearray()
            deadline = time.monotonic() + 10
            while b"\nSYNC\n" not in seen and time.monotonic() < deadline:
                seen += b.read(64)
            check(b"\nSYNC\n" in seen, "no marker at the matching rate: %r" % bytes(seen[-64:]))
            ab, got_ab, ba, got_ba = transfer_both_ways(a, b, 2048)
            check_transfer("COM4→COM5 at 57600", ab, got_ab)
            check_transfer("COM5→COM4 at 57600", ba, got_ba)
            a.rtscts = True
            check(serve.wait_line(r"^COM4: 57600,8N1,rtscts", 10) is not None, "COM4 did not take RTS/CTS")
        check(serve.stop() == 0, "exit status after SIGTERM")


def case_sigterm_and_saved_registry(workdir):
    """SIGTERM in the middle of a transfer, on each clock: tevo-sim ends, leaves nothing behind and
    saves a registry that boots again."""
    for index, (name, clock, real_clock) in enumerate(SERVE_CLOCKS + [("free", ["--clock", "free"], False)]):
        saved = os.path.join(workdir, "saved-%d.reg" % index)
        with Serve(["--expose", "COM4=115200,8N1,none", "--wire", "COM4=COM5", "--expose", "COM5=115200,8N1,none",
                    "--save-registry", saved] + clock, workdir) as serve:
            ptys = serve.ptys()
            a, b = open_pty(ptys["COM4.app"]), open_pty(ptys["COM5.app"])
            size = 256 * 1024  # far more than fits before the signal
            received = bytearray()
            stop = threading.Event()

            def pump():
                try:
                    a.write(os.urandom(size))
                except serial.SerialException:
                    pass

            def drain():
                while not stop.is_set():
                    try:
                        received.extend(b.read(4096))
                    except serial.SerialException:
                        return

            writer = threading.Thread(target=pump, daemon=True)
            reader = threading.Thread(target=drain, daemon=True)
            writer.start()
            reader.start()
            deadline = time.monotonic() + 30
            while len(received) < 2048 and time.monotonic() < deadline:
                time.sleep(0.01)
            check(len(received) >= 2048, "%s: the transfer did not start" % name)
            check(writer.is_alive(), "%s: the transfer ended before the signal" % name)
            check_clean_stop(name + ", during a transfer", serve, real_clock)
            stop.set()
            for port in (a, b):
                try:
                    port.close()
                except serial.SerialException:
                    pass
            check(serve.wait_line("^registry saved to ", 5) is not None, "%s: no 'registry saved' line" % name)
        if not check(os.path.exists(saved), "%s: no saved registry" % name):
            continue
        text = open(saved, encoding="utf-8").read()
        check('"ConfigGPS"=dword:00000002' in text, "%s: the GPS detection (38400 baud) was not saved" % name)
        check(re.search(r'\[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\COM1\][^\[]*"SysIntr"=dword:', text) is not None,
              "%s: COM1's system interrupt was not saved" % name)
    # A saved registry boots a handheld again.
    saved = os.path.join(workdir, "saved-0.reg")
    with Serve(["--registry", saved, "--wire", "COM4=loopback", "--expose", "COM4", "--speed", "20"],
               workdir) as again:
        ptys = again.ptys()
        check(again.wait_line("^serving; ", 10) is not None, "the saved registry did not boot")
        with open_pty(ptys["COM4.app"]) as port:
            port.write(b"saved registry works")
            check(read_exactly(port, 20, 10) == b"saved registry works", "no loopback on the second boot")
        check(again.stop(signal.SIGINT) == 0, "second run: exit status after SIGINT")
        check(again.wait_line("^SIGINT: shutting down$", 5) is not None, "second run: no SIGINT line")


def case_trace(workdir):
    with Serve(["--expose", "COM4", "--wire", "COM4=loopback", "--trace", "COM4", "--speed", "20"], workdir) as serve:
        ptys = serve.ptys()
        with open_pty(ptys["COM4.app"]) as port:
            port.write(b"T")
            check(read_exactly(port, 1, 10) == b"T", "no loopback")
        check(serve.wait_line(r"^trace COM4 ", 10) is not None, "no trace lines for COM4")
        check(serve.stop() == 0, "exit status after SIGTERM")


def case_program_stops_reading(workdir):
    """A program that stops reading its pty: once everything on the way is full, its bridge waits
    for room outside the clock and RTS/CTS holds the sender back; another port goes on working
    meanwhile (the clock is not held), and once the program reads again every byte arrives intact.
    On the real and the virtual clock."""
    size = 128 * 1024  # several times what the ptys, the bridges and the driver hold on the way
    chunk = 4096
    for name, clock, real_clock in (SERVE_CLOCKS[0], SERVE_CLOCKS[2]):
        with Serve(["--wire", "COM1=COM3", "--expose", "COM1=921600,8N1,rtscts", "--expose", "COM3=921600,8N1,rtscts",
                    "--wire", "COM4=loopback", "--expose", "COM4=115200"] + clock, workdir) as serve:
            ptys = serve.ptys()
            a = serial.Serial(ptys["COM1.app"], 921600, rtscts=True, timeout=0.2, write_timeout=300)
            b = serial.Serial(ptys["COM3.app"], 921600, rtscts=True, timeout=0.2)
            loop = open_pty(ptys["COM4.app"])
            sent = os.urandom(size)
            written = [0]

            def write():
                try:
                    for offset in range(0, size, chunk):
                        a.write(sent[offset:offset + chunk])
                        written[0] = offset + chunk
                except serial.SerialException:
                    pass

            try:
                writer = threading.Thread(target=write, daemon=True)
                writer.start()
                # Nobody reads COM3: the sender stops once every buffer on the way is full. Until
                # then, and for a while after, COM4 must answer.
                pings = 0
                stalled_since = None
                last = -1
                deadline = time.monotonic() + 300
                while time.monotonic() < deadline:
                    ping = b"ping %04d\n" % (pings % 10000)
                    loop.write(ping)
                    if not check(read_exactly(loop, len(ping), 30) == ping,
                                 "%s: COM4's loopback stopped while COM3's program did not read" % name):
                        break
                    pings += 1
                    now = time.monotonic()
                    if written[0] != last:
                        last, stalled_since = written[0], now
                    elif now - stalled_since >= 2.0 and pings >= 50:
                        break
                check(written[0] < size, "%s: all %d bytes were taken although nobody read" % (name, size))
                print("%s: the sender stopped after %d KiB; %d pings through COM4 meanwhile"
                      % (name, written[0] // 1024, pings))
                got = read_exactly(b, size, 300)
                writer.join(60)
                check_transfer("%s: COM1→COM3 after the pause" % name, sent, got)
                check(not writer.is_alive(), "%s: the writer did not finish" % name)
            finally:
                for port in (a, b, loop):
                    port.close()
            check_clean_stop(name, serve, real_clock)


class CpuBurners:
    """A busy process on every core, ended when the block is left."""

    def __init__(self, count=None):
        self.count = count or len(os.sched_getaffinity(0)) or os.cpu_count() or 2
        self.procs = []

    def __enter__(self):
        for _ in range(self.count):
            self.procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        return self

    def running(self):
        return all(p.poll() is None for p in self.procs)

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait(30)


def case_real_clock_under_load(workdir):
    """The real clock on a machine with every core busy: 256 KiB each way at 921600 with RTS/CTS
    between COM1 and COM3 on a null-modem cable, a program on each pty. A host that falls behind
    makes the line wait instead of overrunning, so every byte arrives intact however late the
    threads run; serve reports the lags it forgave at shutdown."""
    size = 256 * 1024
    limit = 900.0  # wall seconds for the transfer: only bounds a hang (2 cores under a sanitizer)
    line_seconds = size / NULL_MODEM_LINE_RATE
    with Serve(["--wire", "COM1=COM3", "--expose", "COM1=921600,8N1,rtscts", "--expose", "COM3=921600,8N1,rtscts"],
               workdir) as serve:
        ptys = serve.ptys()
        check(serve.wait_line("^serving; ", 30) is not None, "serve did not start")
        with CpuBurners() as burners:
            with serial.Serial(ptys["COM1.app"], 921600, rtscts=True, timeout=0.2, write_timeout=limit) as a, \
                    serial.Serial(ptys["COM3.app"], 921600, rtscts=True, timeout=0.2, write_timeout=limit) as b:
                started = time.monotonic()
                ab, got_ab, ba, got_ba = transfer_both_ways(a, b, size, limit)
                took = time.monotonic() - started
            check(burners.running(), "a CPU burner ended before the transfer did")
        check_transfer("COM1→COM3 under load", ab, got_ab)
        check_transfer("COM3→COM1 under load", ba, got_ba)
        print("256 KiB each way at 921600 with %d busy processes: %.2f s of wall time, %.3f of the line rate"
              % (burners.count, took, line_seconds / took))
        # The real clock never runs ahead of the wall clock, so the line cannot beat its own time.
        check(took >= line_seconds * 0.98, "%.2f s of wall time, faster than the line's %.2f s" % (took, line_seconds))
        summary = check_clean_stop("real clock under load", serve, True)
        if summary is not None:
            print(summary)
            fields = re.search(REAL_SUMMARY, summary)
            lags, forgiven = int(fields[1]), float(fields[2])
            # Each forgiven lag is longer than 100 ms.
            check(forgiven >= 0.1 * lags and (lags > 0 or forgiven == 0),
                  "%d lags forgiven in %.3f s" % (lags, forgiven))


# ---- waveforms, real serial devices, status, progress, version ----

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vcd_read  # noqa: E402  (beside this file)


def check_refused(args, expected, workdir):
    """tevo-sim refuses the arguments: exit 2, one line on stderr that says `expected`, nothing
    started and nothing left running."""
    proc = subprocess.Popen(EMULATOR + [TEVO] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True, cwd=workdir)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        check(False, "%s: still running after 60 s" % args)
        return
    check(proc.returncode == 2, "%s: exit status %d, expected 2" % (args, proc.returncode))
    check(len(err.splitlines()) == 1, "%s: %d lines on stderr: %r" % (args, len(err.splitlines()), err))
    check(expected in err, "%s: stderr %r does not say %r" % (args, err, expected))
    check(err.startswith("tevo-sim: "), "%s: stderr %r does not name tevo-sim" % (args, err))
    check(all(word not in out for word in ("serving", "Booting", "All done")), "%s: started: %r" % (args, out))
    check(group_gone(proc.pid), "%s: processes left running" % args)


class SocatPair:
    """`socat -d -d pty,raw,echo=0 pty,raw,echo=0`: two ptys joined back to back, a stand-in for
    a serial device and the cable to it."""

    def __enter__(self):
        self.proc = subprocess.Popen(["socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + 30
        with self.cond:
            while not any("starting data transfer loop" in line for line in self.lines):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("socat did not start: %s" % self.lines)
                self.cond.wait(0.1)
            paths = [re.search(r"PTY is (\S+)", line)[1] for line in self.lines if "PTY is" in line]
        self.ends = paths[:2]
        return self

    def _collect(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def __exit__(self, *exc):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(30)


class Xvfb:
    """A virtual X display for GTKWave, on a Unix socket only (no TCP)."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
                                      "1280x1024x24"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip():
            self.__exit__()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(30)


GTKWAVE_SCRIPT = r"""
set count [gtkwave::getNumFacs]
for {set i 0} {$i < $count} {incr i} { puts "tevo-fac [gtkwave::getFacName $i]" }
puts "tevo-times [gtkwave::getMinTime] [gtkwave::getMaxTime]"
foreach signal {%s} {
  gtkwave::addSignalsFromList [list $signal]
  puts "tevo-changes $signal [gtkwave::signalChangeList $signal -max 1000000]"
}
gtkwave::/File/Quit
"""


def gtkwave_load(path, signals, workdir):
    """Opens the file in GTKWave (on a virtual display) and returns what it loaded: the signal
    names, the first and last time, and each asked signal's changes as GTKWave lists them."""
    script = os.path.join(workdir, "check-%d.tcl" % time.monotonic_ns())
    with open(script, "w") as f:
        f.write(GTKWAVE_SCRIPT % " ".join(signals))
    with Xvfb() as x:
        run = subprocess.run(["gtkwave", "-S", script, path], capture_output=True, text=True, timeout=300,
                             env=dict(os.environ, DISPLAY=x.display, HOME=workdir), stdin=subprocess.DEVNULL)
    facs = [line.split(" ", 1)[1] for line in run.stdout.splitlines() if line.startswith("tevo-fac ")]
    times = [line.split()[1:] for line in run.stdout.splitlines() if line.startswith("tevo-times ")]
    changes = {}
    for line in run.stdout.splitlines():
        if line.startswith("tevo-changes "):
            words = line.split()
            # GTKWave frames the list with unknown (x, z) values before the start and after the end.
            pairs = zip(words[2::2], words[3::2])
            changes[words[1]] = [(int(t), int(v)) for t, v in pairs if v in ("0", "1") and int(t) >= 0]
    return {"status": run.returncode, "facs": facs, "times": [int(t) for t in times[0]] if times else None,
            "changes": changes, "stderr": run.stderr}


def sigrok_decode(path, wire, baud):
    """The bytes sigrok-cli's UART decoder reads on the wire (10 MHz is plenty for the rates
    here and keeps the sample count small)."""
    run = subprocess.run(["sigrok-cli", "-I", "vcd:downsample=100", "-i", path, "-P",
                          "uart:rx=%s:baudrate=%d" % (wire, baud), "-A", "uart=rx-data"],
                         capture_output=True, text=True, timeout=600)
    data = bytes(int(line.split(":")[1], 16) for line in run.stdout.splitlines() if line.startswith("uart-1:"))
    return run.returncode, data, run.stderr


def check_gtkwave_agrees(name, path, vcd, wires, workdir):
    """GTKWave loads the file: every wire, the same time span and the same changes as our reader."""
    loaded = gtkwave_load(path, ["%s.%s" % (vcd.wires[w].scope, w) for w in wires], workdir)
    check(loaded["status"] == 0, "%s: GTKWave exit status %d: %s" % (name, loaded["status"], loaded["stderr"]))
    expected = sorted("%s.%s" % (w.scope, w.name) for w in vcd.wires.values())
    check(sorted(loaded["facs"]) == expected, "%s: GTKWave loaded %s, not %s" % (name, loaded["facs"], expected))
    check(loaded["times"] == [vcd.start, vcd.end], "%s: GTKWave's time span %s, the file's %s"
          % (name, loaded["times"], [vcd.start, vcd.end]))
    for w in wires:
        wire = vcd.wires[w]
        ours = [(vcd.start, int(wire.initial))] + [(t, int(v)) for t, v in wire.changes]
        theirs = loaded["changes"].get("%s.%s" % (wire.scope, w))
        check(theirs == ours, "%s: GTKWave sees %s with %s changes, our reader %d" % (
            name, w, None if theirs is None else len(theirs), len(ours)))
    print("%s: GTKWave loaded %d signals, %d..%d ns" % (name, len(loaded["facs"]), vcd.start, vcd.end))


def case_vcd(workdir):
    """A 16-byte transfer at 115200 from COM4 to COM5 on a null-modem cable, recorded with --vcd:
    both ends' lines decode back to the bytes sent, every edge within 1 % of the bit time of its
    boundary, frames back to back; sigrok-cli decodes the same bytes and GTKWave loads the file."""
    path = os.path.join(workdir, "sixteen.vcd")
    sent = bytes([0x00, 0xFF, 0x55, 0xAA, 0x01, 0x80, 0x7F, 0xFE]) + b"Sixteen!"
    with Serve(["--wire", "COM4=COM5", "--expose", "COM4=115200,8N1,none", "--expose", "COM5=115200,8N1,none",
                "--vcd", path], workdir) as serve:
        ptys = serve.ptys()
        with open_pty(ptys["COM4.app"]) as a, open_pty(ptys["COM5.app"]) as b:
            a.write(sent)
            check(read_exactly(b, len(sent), 30) == sent, "the 16 bytes did not reach COM5")
        check_clean_stop("vcd", serve, True)
        summary = serve.wait_line(r"^waveform: .*: (\d+) changes", 5)
        check(summary is not None, "no waveform summary line")
    vcd = vcd_read.read(path)
    check(vcd.timescale == "1 ns", "timescale %r" % vcd.timescale)
    check(vcd.scopes == ["COM2", "COM4", "COM5"], "scopes %s: one per wired port" % vcd.scopes)
    for port in ("COM4", "COM5"):
        for signal_name in ("TX", "RX", "RTS", "CTS", "DTR", "DSR", "DCD", "RI", "IRQ"):
            wire = vcd.wires.get("%s_%s" % (port, signal_name))
            check(wire is not None and wire.scope == port, "no %s_%s in scope %s" % (port, signal_name, port))
    check(vcd.wires["GPS_PPS"].scope == "COM2", "the GPS pulse is not with COM2")
    bit = 1e9 / 115200
    for wire in ("COM4_TX", "COM5_RX"):
        data, starts, worst = vcd_read.decode_uart(vcd.wires[wire], 115200)
        check(data == sent, "%s decodes to %r, not %r" % (wire, data, sent))
        check(worst < 0.01 * bit, "%s: an edge %.2f ns from its bit time (%.2f %%)" % (wire, worst, 100 * worst / bit))
        print("%s: %d bytes decoded, worst edge %.3f ns from its bit boundary (%.4f %% of a bit)"
              % (wire, len(data), worst, 100 * worst / bit))
        if len(starts) == 16:
            # The driver writes the 16 bytes at once: the frames follow each other, ten bits each.
            spacing = max(abs(starts[k] - starts[0] - k * 10 * bit) for k in range(16))
            check(spacing < 0.01 * bit, "%s: frame %.2f ns off its place back to back" % (wire, spacing))
    check(vcd.wires["COM4_TX"].changes == vcd.wires["COM5_RX"].changes, "COM5's RX is not COM4's TX")
    status, data, err = sigrok_decode(path, "COM4_TX", 115200)
    check(status == 0 and data == sent, "sigrok-cli decodes %r (status %d: %s)" % (data, status, err.strip()))
    check_gtkwave_agrees("vcd", path, vcd, ["COM4_TX", "COM5_RX", "COM4_RTS", "COM5_IRQ"], workdir)


def case_vcd_demo_and_limit(workdir):
    """The demo's --vcd: the 64 KiB from COM1 to COM3 decode from COM1's TX byte for byte at
    921600, the GPS pulse beats once a second on COM2; and a --vcd-limit that the demo passes
    stops the dump with one note and leaves a file GTKWave still loads."""
    path = os.path.join(workdir, "demo.vcd")
    out = run_demo(["--vcd", path])
    check(re.search(r"^waveform: %s: \d+ changes" % re.escape(path), out, re.M) is not None, "no waveform line")
    vcd = vcd_read.read(path)
    check(vcd.scopes == ["COM1", "COM2", "COM3", "COM4"], "scopes %s" % vcd.scopes)
    payload = bytes(((i * 7 + i // 251) & 0xFF) for i in range(64 * 1024))
    data, starts, worst = vcd_read.decode_uart(vcd.wires["COM1_TX"], 921600)
    check(data == payload, "COM1_TX: %d bytes decoded, first difference at %d" % (len(data), first_difference(payload, data)))
    check(worst < 0.01 * 1e9 / 921600, "COM1_TX: an edge %.2f ns off" % worst)
    rises = [t for t, level in vcd.wires["GPS_PPS"].changes if level]
    check(len(rises) >= 2, "%d GPS pulses" % len(rises))
    check(all(b - a == 1000000000 for a, b in zip(rises, rises[1:])), "GPS pulses not a second apart: %s" % rises)
    print("demo: %d bytes decoded from COM1_TX, %d GPS pulses, %d bytes of VCD" % (len(data), len(rises),
                                                                                 os.path.getsize(path)))

    limited = os.path.join(workdir, "limited.vcd")
    proc = subprocess.run(EMULATOR + [TEVO, "--vcd", limited, "--vcd-limit", "64K"], capture_output=True, text=True,
                          timeout=240, stdin=subprocess.DEVNULL)
    check(proc.returncode == 0, "demo with a VCD limit: exit status %d: %s" % (proc.returncode, proc.stderr))
    notes = proc.stderr.splitlines()
    check(len(notes) == 1 and "size limit of 0.0625 MiB reached" in notes[0], "limit notes: %r" % notes)
    check(0 < os.path.getsize(limited) <= 64 * 1024, "%d bytes for a 64K limit" % os.path.getsize(limited))
    vcd = vcd_read.read(limited)
    check(vcd.comments and "size limit" in vcd.comments[-1], "no note in the file: %s" % vcd.comments)
    check_gtkwave_agrees("limited", limited, vcd, ["COM2_RX"], workdir)


def case_waveform_and_device_bad_input(workdir):
    os.mkdir(os.path.join(workdir, "folder"))
    cases = [
        (["serve", "--vcd", "/nonexistent-folder/run.vcd"], "cannot write /nonexistent-folder/run.vcd"),
        (["serve", "--vcd", "folder"], "cannot write folder: Is a directory"),
        (["serve", "--vcd="], "--vcd needs a file name"),
        (["serve", "--vcd-limit", "100"], "--vcd-limit 100: expected a size of at least 4K"),
        (["serve", "--vcd-limit", "lots"], "--vcd-limit lots"),
        (["--vcd", "/nonexistent-folder/run.vcd"], "cannot write /nonexistent-folder/run.vcd"),
        (["--vcd-limit", "1K"], "--vcd-limit 1K"),
        (["serve", "--wire", "COM4=tty:/nonexistent-device"], "cannot open /nonexistent-device: No such file"),
        (["serve", "--wire", "COM4=tty:folder"], "cannot open folder: Is a directory"),
        (["serve", "--wire", "COM4=tty:/dev/null"], "/dev/null is not a serial device"),
        (["serve", "--wire", "COM4=tty:/dev/null,fast"], 'bad rate "fast"'),
        (["serve", "--wire", "COM4=tty:"], "no device path"),
        (["serve", "--wire", "COM4=tty:/dev/ttyS0", "--clock", "virtual"],
         "a real serial device needs the real clock, not --clock virtual"),
        (["serve", "--wire", "COM4=tty:/dev/ttyS0", "--speed", "max"], "needs the real clock, not --clock virtual"),
        (["serve", "--clock", "free", "--wire", "COM4=tty:/dev/ttyS0"], "needs the real clock, not --clock free"),
        (["serve", "--status", "0"], "--status 0: expected a number of seconds"),
        (["serve", "--status", "soon"], "--status soon"),
    ]
    for args, expected in cases:
        check_refused(args, expected, workdir)


def picocom_session(port, workdir):
    """picocom on `port` in a terminal of its own, every byte it receives shown in hex."""
    master, slave = os.openpty()
    proc = subprocess.Popen(["picocom", "-b", "115200", "--nolock", "--imap",
                             "spchex,tabhex,crhex,lfhex,8bithex,nrmhex", port],
                            stdin=slave, stdout=slave, stderr=slave, start_new_session=True, cwd=workdir)
    os.close(slave)
    return proc, master


def read_picocom(master, done, timeout=60.0):
    """What picocom shows on its terminal, read until done(text) holds."""
    text = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not done(text):
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                text += os.read(master, 65536)
            except OSError:
                break
    return text


def picocom_hex(text):
    """The bytes in picocom's hex display ([xx] each)."""
    return bytes(int(h, 16) for h in re.findall(rb"\[([0-9a-f]{2})\]", text))


def device_termios(path):
    """The termios of a tty as every opener of it sees them: (output rate constant, cflag)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        attrs = termios.tcgetattr(fd)
    finally:
        os.close(fd)
    return attrs[5], attrs[2]


def wait_device_rate(path, rate, stop_bits=None, timeout=30.0):
    """Polls the device's termios until its rate (and stop bits) are these; the last seen."""
    deadline = time.monotonic() + timeout
    while True:
        speed, cflag = device_termios(path)
        if speed == rate and (stop_bits is None or bool(cflag & termios.CSTOPB) == (stop_bits == 2)):
            return speed, cflag
        if time.monotonic() > deadline:
            return speed, cflag
        time.sleep(0.02)


def case_tty_wire(workdir):
    """A socat pty pair stands in for a serial device on COM4's cable. Its termios follow the
    UART (rate and stop bits; a pty keeps 8 bits without parity); 4 KiB go each way between the
    device's other end and COM4's application side, every byte checked; picocom on the exposed
    port sees every byte value the device sends, and what is typed into it reaches the device.
    With a fixed rate the device keeps it, and a UART at another rate garbles both ways."""
    with SocatPair() as pair:
        device_end, far_end = pair.ends
        with Serve(["--wire", "COM4=tty:%s" % device_end, "--expose", "COM4=115200,8N2,none"], workdir) as serve:
            ptys = serve.ptys()
            description = serve.wait_line(r"^COM4\.wire=tty:", 10)
            check(description is not None and "follows COM4's rate and frame format; a pty has no modem lines"
                  in description, "no word that the pty follows COM4 and has no modem lines: %r" % description)
            speed, cflag = wait_device_rate(device_end, termios.B115200, 2)
            check(speed == termios.B115200 and cflag & termios.CSTOPB, "the device is not at 115200 with 2 stop bits")
            with open_pty(ptys["COM4.app"]) as app, open_pty(far_end) as device:
                ab, got_ab, ba, got_ba = transfer_both_ways(app, device, 4 * 1024)
                check_transfer("tty wire: application→device", ab, got_ab)
                check_transfer("tty wire: device→application", ba, got_ba)
                # The program on COM4 changes its rate: the port, the UART and the device follow.
                app.baudrate = 57600
                speed, _ = wait_device_rate(device_end, termios.B57600)
                check(speed == termios.B57600, "the device did not follow COM4 to 57600")
                ab, got_ab, ba, got_ba = transfer_both_ways(app, device, 1024)
                check_transfer("tty wire at 57600: application→device", ab, got_ab)
                check_transfer("tty wire at 57600: device→application", ba, got_ba)

            proc, master = picocom_session(ptys["COM4.app"], workdir)
            try:
                banner = read_picocom(master, lambda text: b"Terminal ready" in text)
                check(b"Terminal ready" in banner, "picocom did not start: %r" % banner[-300:])
                # picocom's 115200 reaches the port, the UART and the device before the device talks.
                check(wait_device_rate(device_end, termios.B115200)[0] == termios.B115200,
                      "the device did not follow picocom's 115200")
                every_value = bytes(range(256)) * 2
                with open_pty(far_end) as device:
                    device.write(every_value)
                    text = read_picocom(master, lambda text: len(picocom_hex(text)) >= len(every_value))
                    shown = picocom_hex(text)
                    check(shown == every_value, "picocom shows %d of %d bytes, first difference at %d"
                          % (len(shown), len(every_value), first_difference(every_value, shown)))
                    typed = b"typed into picocom\r"
                    os.write(master, typed)
                    check(read_exactly(device, len(typed), 30) == typed, "what picocom sent did not reach the device")
                os.write(master, b"\x01\x18")  # C-a C-x: picocom exits
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    check(False, "picocom did not exit on C-a C-x")
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(30)
                os.close(master)
            check_clean_stop("tty wire", serve, True)

        with Serve(["--wire", "COM4=tty:%s,9600" % device_end, "--expose", "COM4=115200,8N1,none", "--status", "0.2"],
                   workdir) as serve:
            ptys = serve.ptys()
            description = serve.wait_line(r"^COM4\.wire=tty:", 10)
            check(description is not None and "at 9600 baud" in description, "fixed rate: %r" % description)
            with open_pty(ptys["COM4.app"]) as app, open_pty(far_end) as device:
                check(serve.wait_line(r"^status .* COM4: ", 30) is not None, "no status line")
                check(device_termios(device_end)[0] == termios.B9600, "the device left its fixed 9600")
                app.write(b"U" * 64)
                garbled = read_exactly(device, 64, 30)
                check(len(garbled) == 64 and garbled != b"U" * 64,
                      "a UART at 115200 reached a device at 9600 intact: %r" % garbled[:16])
                device.write(b"hello")
                check(serve.wait_line(r"^status .* COM4: in 5 out 64 overruns 0 line-errors 5 ", 30) is not None,
                      "the device's 9600 baud characters did not reach COM4 as line errors")
            check_clean_stop("tty wire at a fixed rate", serve, True)


def case_status(workdir):
    """serve --status: one line per port every period, the figures of the traffic that passed."""
    with Serve(["--wire", "COM4=loopback", "--expose", "COM4=115200", "--status", "0.2"], workdir) as serve:
        ptys = serve.ptys()
        with open_pty(ptys["COM4.app"]) as port:
            port.write(b"s" * 100)
            check(read_exactly(port, 100, 30) == b"s" * 100, "no loopback")
        line = serve.wait_line(r"^status [\d.]+ s COM4: in 100 out 100 overruns 0 line-errors 0 interrupts [1-9]\d* "
                               r"RTS\+ CTS\+ DTR\+ DSR\+ DCD\+ RI-$", 30)
        check(line is not None, "no status line with COM4's 100 bytes: %s" % [l for l in serve.lines if "COM4" in l][-3:])
        for port in ("COM1", "COM2", "COM3", "COM5"):
            check(serve.wait_line(r"^status [\d.]+ s %s: in \d+ out \d+ overruns \d+ line-errors \d+ interrupts \d+ "
                                  r"RTS[+-] CTS[+-] DTR[+-] DSR[+-] DCD[+-] RI[+-]$" % port, 10) is not None,
                  "no status line for %s" % port)
        # Another round follows.
        deadline = time.monotonic() + 30
        rounds = 0
        while time.monotonic() < deadline:
            rounds = len([l for l in list(serve.lines) if re.match(r"^status [\d.]+ s COM4: ", l)])
            if rounds >= 3:
                break
            time.sleep(0.05)
        check(rounds >= 3, "%d status rounds" % rounds)
        check_clean_stop("status", serve, True)


def case_progress(workdir):
    """The demo's transfer progress: one line rewritten in place on a terminal, a line per step
    when the output is not one."""
    master, slave = os.openpty()
    proc = subprocess.Popen(EMULATOR + [TEVO], stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE,
                            start_new_session=True)
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + 240
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the program closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        elif proc.poll() is not None:
            break
    proc.wait(60)
    os.close(master)
    check(proc.returncode == 0, "demo on a terminal: exit status %s" % proc.returncode)
    text = shown.decode(errors="replace").replace("\r\n", "\n")
    block = re.search(r"RTS/CTS --\n(.*?)\n  \d+ bytes in", text, re.S)
    if check(block is not None, "no transfer in the demo's output: %r" % text[-400:]):
        progress = block[1]
        check("\n" not in progress, "the progress takes %d lines on a terminal: %r"
              % (progress.count("\n") + 1, progress))
        steps = re.findall(r"\r  received +(\d+)%", progress)
        check(steps and steps[-1] == "100" and len(steps) >= 2, "progress steps %s" % steps)
    out = run_demo([])
    lines = re.findall(r"^  received +(\d+)%$", out, re.M)
    check(lines and lines[-1] == "100" and "\r" not in out, "progress into a pipe: %s" % lines)


def case_version_and_bench(workdir):
    """--version, the new options in --help, and the benchmark booting its built-in handheld from
    a folder outside the build (--reg still loads another registry)."""
    run = subprocess.run(EMULATOR + [TEVO, "--version"], capture_output=True, text=True, timeout=30)
    check(run.returncode == 0 and re.match(r"^tevo-sim \d+\.\d+\.\d+( \(git [^()\s]+\))?\n$", run.stdout),
          "--version: %d %r" % (run.returncode, run.stdout))
    run = subprocess.run(EMULATOR + [TEVO, "--help"], capture_output=True, text=True, timeout=30)
    for option in ("--version", "--vcd", "--vcd-limit", "--status", "tty:PATH[,BAUD]"):
        check(option in run.stdout, "--help does not mention " + option)

    bench = os.path.join(os.path.dirname(TEVO), "bench_null_modem_transfer")
    if not check(os.path.exists(bench), "no benchmark beside tevo-sim"):
        return
    elsewhere = os.path.join(workdir, "elsewhere", "bin")
    os.makedirs(elsewhere)
    copy = os.path.join(elsewhere, "bench_null_modem_transfer")
    with open(bench, "rb") as src, open(copy, "wb") as dst:
        dst.write(src.read())
    os.chmod(copy, 0o755)
    run = subprocess.run(EMULATOR + [copy, "--bytes", "4096"], capture_output=True, text=True, timeout=300,
                         cwd=workdir, stdin=subprocess.DEVNULL)
    check(run.returncode == 0, "benchmark outside the tree: exit status %d: %s" % (run.returncode, run.stderr))
    check(run.stdout.count("4096 of 4096 bytes, intact") == 2, "benchmark: %r" % run.stdout[-500:])
    saved = os.path.join(workdir, "custom.reg")
    run = subprocess.run(EMULATOR + [copy, "--bytes", "4096", "--reg", saved], capture_output=True, text=True,
                         timeout=300, cwd=workdir, stdin=subprocess.DEVNULL)
    check(run.returncode == 2 and "cannot load %s" % saved in run.stderr, "--reg of a missing file: %d %r"
          % (run.returncode, run.stderr))


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}

def finish():
    """The verdict line CTest reads, and the exit status."""
    print("%d passed, %d failed" % (0 if FAILURES else 1, 1 if FAILURES else 0))
    sys.exit(1 if FAILURES else 0)


def run_case(cases, case, prefix):
    """Runs one case in a fresh working folder and finishes."""
    with tempfile.TemporaryDirectory(prefix=prefix) as workdir:
        try:
            cases[case](workdir)
        except Exception as error:  # a crash of the test itself counts as a failure
            check(False, "%s: %r" % (case, error))
    finish()


if __name__ == "__main__":
    run_case(CASES, sys.argv[2], "tevo-sim-test-")
