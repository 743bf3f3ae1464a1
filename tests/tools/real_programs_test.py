#!/usr/bin/python3
"""Real Linux programs on the ptys of `tevo-sim serve`, through the driver and the simulated lines:
run as `real_programs_test.py TEVO_SIM CASE`.

  zmodem  sz on COM1's pty sends a 10 MiB random file (1 MiB in the sanitizer builds) over the null-modem cable to rz on COM3's
          (921600 baud, RTS/CTS); it must arrive sha256-equal.
  gpsd    gpsd reads the GPS receiver through COM2 (38400) and reports a 3D fix to gpspipe.

sz and rz run behind socat's EXEC (each on a pty of socat's): sz drains and then flushes its tty at
the end, which on a pty can discard bytes not yet read, so they are run as on a real tty. Every
process runs in its own process group and is killed with it; gpsd listens on 127.0.0.1 only, on a
port that was free a moment before.
"""
import hashlib
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_test import Serve, check, finish, group_gone, run_case  # noqa: E402  (reads argv[1] as tevo-sim)

GPSD = shutil.which("gpsd") or shutil.which("gpsd", path="/usr/sbin:/sbin") or "gpsd"
# 1 MiB in the sanitizer builds, where tevo-sim is several times slower (the real clock then makes
# the line wait for it, so the file would take many minutes).
ZMODEM_BYTES = (1 if os.environ.get("TEVO_SANITIZER") else 10) * 1024 * 1024
ZMODEM_LINE_RATE = 921600 / 10  # bytes per second at 8N1


class Group:
    """A program in its own process group, killed with its group when the block is left."""

    def __init__(self, args, log, cwd=None):
        self.args = args
        self.log = open(log, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     cwd=cwd, start_new_session=True)

    def wait(self, timeout):
        """The exit status, or None when it did not end in time."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pgid = self.proc.pid
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(30)
        check(group_gone(pgid), "processes of %s left running" % self.args[0])
        self.log.close()


def tail(path, size=600):
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        f.seek(max(0, f.tell() - size))
        return f.read().decode("utf-8", "replace")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def on_tty(pty, baud, command):
    """socat joining the exposed pty (at the rate, with RTS/CTS) to a program on a pty of its own."""
    return ["socat", "FILE:%s,raw,echo=0,b%d,crtscts=1" % (pty, baud), "EXEC:%s,pty,raw,echo=0" % command]


def case_zmodem(workdir):
    source = os.path.join(workdir, "source.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(ZMODEM_BYTES))
    inbox = os.path.join(workdir, "inbox")
    os.mkdir(inbox)
    # Generous: 10 MiB take about 114 s of line time; a loaded two-core machine may take several
    # times that.
    limit = 1200
    with Serve(["--wire", "COM1=COM3", "--expose", "COM1=921600,8N1,rtscts", "--expose", "COM3=921600,8N1,rtscts"],
               workdir) as serve:
        ptys = serve.ptys()
        check(serve.wait_line("^serving; ", 30) is not None, "serve did not start")
        rz_log, sz_log = os.path.join(workdir, "rz.log"), os.path.join(workdir, "sz.log")
        with Group(on_tty(ptys["COM3.app"], 921600, "rz -y -b -q"), rz_log, cwd=inbox) as rz:
            started = time.monotonic()
            with Group(on_tty(ptys["COM1.app"], 921600, "sz -b -q %s" % source), sz_log, cwd=workdir) as sz:
                sz_status = sz.wait(limit)
            took = time.monotonic() - started
            # rz ends once it has acknowledged the end of the session.
            rz_status = rz.wait(60)
        check(sz_status == 0, "sz: exit status %s: %s" % (sz_status, tail(sz_log)))
        check(rz_status == 0, "rz: exit status %s: %s" % (rz_status, tail(rz_log)))
        received = os.path.join(inbox, "source.bin")
        if check(os.path.exists(received), "rz wrote no file"):
            size = os.path.getsize(received)
            check(size == ZMODEM_BYTES, "%d of %d bytes arrived" % (size, ZMODEM_BYTES))
            check(sha256(received) == sha256(source), "the received file differs (sha256)")
        line_seconds = ZMODEM_BYTES / ZMODEM_LINE_RATE
        print("ZMODEM: %d bytes COM1→COM3 at 921600 in %.1f s of wall time, %.3f of the line rate"
              % (ZMODEM_BYTES, took, line_seconds / took))
        # The real clock never runs ahead of the wall: the line cannot beat its own time.
        check(took >= line_seconds * 0.98, "%.1f s, faster than the line's %.1f s" % (took, line_seconds))
        check(serve.stop() == 0, "tevo-sim: exit status after SIGTERM")
        check(not serve.errors, "tevo-sim stderr: %s" % serve.errors)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_reports(port, deadline):
    """gpspipe -w on 127.0.0.1:port until a TPV with mode 3 arrives or the deadline; returns the
    TPV reports seen (the last one first when it has mode 3)."""
    tpvs = []
    proc = subprocess.Popen(["gpspipe", "-w", "127.0.0.1:%d" % port], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        pending = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if not ready:
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break  # gpspipe ended (gpsd not listening yet)
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                try:
                    report = json.loads(line)
                except ValueError:
                    continue
                if report.get("class") == "TPV":
                    tpvs.append(report)
                    if report.get("mode") == 3:
                        return [report] + tpvs[:-1]
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(30)
    return tpvs


def case_gpsd(workdir):
    with Serve(["--expose", "COM2=38400"], workdir) as serve:
        ptys = serve.ptys()
        check(serve.wait_line("^serving; ", 30) is not None, "serve did not start")
        gpsd_log = os.path.join(workdir, "gpsd.log")
        for attempt in range(3):  # the free port may be taken in between
            port = free_port()
            with Group([GPSD, "-N", "-n", "-S", str(port), ptys["COM2.app"]], gpsd_log) as gpsd:
                started = time.monotonic()
                deadline = started + 120
                # gpsd listens once it has started; gpspipe is retried until then.
                tpvs = []
                while time.monotonic() < deadline and gpsd.proc.poll() is None:
                    tpvs = read_reports(port, deadline)
                    if tpvs and tpvs[0].get("mode") == 3:
                        break
                    time.sleep(0.2)
                if gpsd.proc.poll() is not None and "bind" in tail(gpsd_log).lower() and attempt < 2:
                    continue
                fix = tpvs[0] if tpvs and tpvs[0].get("mode") == 3 else None
                if check(fix is not None, "no 3D fix from gpsd in 120 s; TPVs %s; gpsd: %s" % (tpvs[-3:], tail(gpsd_log))):
                    print("gpsd: 3D fix after %.1f s: %s" % (time.monotonic() - started, json.dumps(fix)))
                    # The simulated receiver's fixed position and height.
                    check(abs(fix.get("lat", 0) - (52 + 30.1234 / 60)) < 1e-6, "latitude %s" % fix.get("lat"))
                    check(abs(fix.get("lon", 0) - (13 + 22.5678 / 60)) < 1e-6, "longitude %s" % fix.get("lon"))
                    check(abs(fix.get("altMSL", fix.get("alt", 0)) - 34.0) < 1e-6, "altitude %s" % fix)
                check(gpsd.proc.poll() is None, "gpsd ended: %s" % tail(gpsd_log))
            break
        check(serve.stop() == 0, "tevo-sim: exit status after SIGTERM")
        check(not serve.errors, "tevo-sim stderr: %s" % serve.errors)


CASES = {"zmodem": case_zmodem, "gpsd": case_gpsd}

if __name__ == "__main__":
    case = sys.argv[2]
    missing = [p for p in {"zmodem": ["socat", "sz", "rz"], "gpsd": [GPSD, "gpspipe"]}[case] if not shutil.which(p)]
    if missing:
        check(False, "%s not installed (scripts/install-deps.sh installs it)" % ", ".join(missing))
        finish()
    run_case(CASES, case, "tevo-real-programs-")
