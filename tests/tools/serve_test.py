#!/usr/bin/python3
"""End-to-end tests of tevo-sim: run as `serve_test.py TEVO_SIM CASE`.

Real Linux programs (pyserial here) drive the ptys that `tevo-sim serve` exposes, through the
driver and the simulated lines. Every wait has a deadline; leftovers are killed in teardown.
"""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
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


def transfer_both_ways(a, b, size):
    """Sends size random bytes a→b and b→a at once; returns (sent_ab, got_ab, sent_ba, got_ba)."""
    ab, ba = os.urandom(size), os.urandom(size)
    results = {}

    def send(port, data):
        try:
            port.write(data)
        except serial.SerialException:
            pass

    def receive(port, count, key):
        results[key] = read_exactly(port, count)

    threads = [threading.Thread(target=send, args=(a, ab)), threading.Thread(target=send, args=(b, ba)),
               threading.Thread(target=receive, args=(b, size, "ab")),
               threading.Thread(target=receive, args=(a, size, "ba"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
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
    for option in ("--registry", "--save-registry", "--wire", "--expose", "--speed", "--pty-file", "--trace"):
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
        (["serve", "--trace", "COM8"], "--trace COM8"),
        (["serve", "--registry"], "--registry needs a value"),
        (["serve", "--registry", os.path.join(workdir, "missing.reg")], "missing.reg"),
        (["serve", "--registry", workdir], "not a regular file"),
        (["serve", "--registry", malformed], "malformed.reg:3"),
        (["serve", "--registry", portless], "portless.reg"),
    ]
    for args, expected in cases:
        proc = subprocess.Popen(EMULATOR + [TEVO] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            check(False, "%s: still running after 60 s" % args)
            continue
        lines = err.splitlines()
        check(proc.returncode == 2, "%s: exit status %d, expected 2" % (args, proc.returncode))
        check(len(lines) == 1, "%s: %d lines on stderr: %r" % (args, len(lines), err))
        check(expected in err, "%s: stderr %r does not say %r" % (args, err, expected))
        check("serving" not in out, "%s: started serving" % args)
        check(group_gone(proc.pid), "%s: processes left running" % args)


def case_demo(workdir):
    proc = subprocess.Popen(EMULATOR + [TEVO], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        check(False, "the demo did not finish in 240 s")
    print(out)
    print(err, file=sys.stderr)
    check(proc.returncode == 0, "demo exit status %s: %s" % (proc.returncode, err.strip()))
    check("All done" in out, "the demo did not report success")
    check("Sanitizer" not in err, "sanitizer report from the demo")
    check(group_gone(proc.pid), "processes left running")


def case_null_modem(workdir):
    """COM4 and COM5 on a null-modem cable, both exposed: pty → driver → line → driver → pty."""
    with Serve(["--expose", "COM4=115200,8N1,none", "--wire", "COM4=COM5", "--expose", "COM5=115200,8N1,none",
                "--speed", "20"], workdir) as serve:
        ptys = serve.ptys()
        check(set(ptys) == {"COM4.app", "COM5.app"}, "pty file: %s" % ptys)
        for path in ptys.values():
            check(os.stat(path).st_mode & 0o002 == 0, "%s is world-writable" % path)
        check(serve.wait_line(r"^COM4\s+Uart16550Port .* running$") is not None, "no port table")
        with open_pty(ptys["COM4.app"]) as a, open_pty(ptys["COM5.app"]) as b:
            ab, got_ab, ba, got_ba = transfer_both_ways(a, b, 6 * 1024)
        check_transfer("COM4→COM5", ab, got_ab)
        check_transfer("COM5→COM4", ba, got_ba)
        status = serve.stop()
        check(status == 0, "exit status %s after SIGTERM" % status)
        check(serve.wait_line("^SIGTERM: shutting down$", 5) is not None, "no shutdown line")
        check(serve.errors == [], "stderr: %s" % serve.errors)


def case_pty_wire(workdir):
    """A Linux program at the far end of COM5's cable: app pty → driver → UART → wire pty and back."""
    with Serve(["--expose", "COM5=115200,8N1,none", "--wire", "COM5=pty", "--speed", "20"], workdir) as serve:
        ptys = serve.ptys()
        check(set(ptys) == {"COM5.app", "COM5.wire"}, "pty file: %s" % ptys)
        with open_pty(ptys["COM5.app"]) as app, open_pty(ptys["COM5.wire"]) as device:
            ab, got_ab, ba, got_ba = transfer_both_ways(app, device, 4 * 1024)
        check_transfer("app→device", ab, got_ab)
        check_transfer("device→app", ba, got_ba)
        check(serve.stop() == 0, "exit status after SIGTERM")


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
    """SIGTERM in the middle of a transfer: tevo-sim ends, leaves nothing behind and saves a
    registry that boots again."""
    saved = os.path.join(workdir, "saved.reg")
    with Serve(["--expose", "COM4=115200,8N1,none", "--wire", "COM4=COM5", "--expose", "COM5=115200,8N1,none",
                "--speed", "5", "--save-registry", saved], workdir) as serve:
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
        check(len(received) >= 2048, "the transfer did not start")
        status = serve.stop(signal.SIGTERM, 60)
        check(status == 0, "exit status %s after SIGTERM during a transfer" % status)
        stop.set()
        for port in (a, b):
            try:
                port.close()
            except serial.SerialException:
                pass
        check(serve.wait_line("^registry saved to ", 5) is not None, "no 'registry saved' line")
        check(serve.errors == [], "stderr: %s" % serve.errors)
    check(os.path.exists(saved), "no saved registry")
    text = open(saved, encoding="utf-8").read()
    check('"ConfigGPS"=dword:00000002' in text, "the GPS detection (38400 baud) was not saved")
    check(re.search(r'\[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\COM1\][^\[]*"SysIntr"=dword:', text) is not None,
          "COM1's system interrupt was not saved")
    # The saved registry boots a handheld again.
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


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    case = sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="tevo-sim-test-") as workdir:
        try:
            CASES[case](workdir)
        except Exception as error:  # a crash of the test itself counts as a failure
            check(False, "%s: %r" % (case, error))
    print("%d passed, %d failed" % (0 if FAILURES else 1, 1 if FAILURES else 0))
    sys.exit(1 if FAILURES else 0)
