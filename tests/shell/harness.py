"""Process helpers for the shell tests: a private X server and session bus, the client
started with its own data folder, its output collected line by line."""
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time


def env_path(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set (run through ctest)")
    return value


class Lines:
    """Collects a stream's lines in a thread; waits for a pattern."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait_for(self, pattern, timeout=30, start=0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if rx.search(self.lines[i]):
                        return i, self.lines[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line matching {pattern!r}; got:\n" + "\n".join(self.lines[-40:]))
                self.cond.wait(left)

    def matching(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return [l for l in self.lines if rx.search(l)]

    def count(self):
        with self.cond:
            return len(self.lines)


class Xserver:
    """Xvfb on a random high display. X servers that pick their display themselves (-displayfd
    alone) scan from the lowest numbers and, starting, take over the socket of one that runs
    there; this one stays out of that scan, and starts again on another number when the one
    drawn is taken. It never resets when its last client leaves: a client that connects during
    a reset is refused ("cannot open the display")."""

    def __init__(self, size="1920x1080x24"):
        for _ in range(5):
            r, w = os.pipe()
            self.proc = subprocess.Popen(
                ["Xvfb", ":%d" % random.randint(1000, 30000), "-displayfd", str(w), "-screen", "0", size,
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(w)
            with os.fdopen(r) as f:
                number = f.readline().strip()
            if number:
                self.display = ":" + number
                return
            self.proc.wait()  # the number was taken: the server ended
        raise RuntimeError("Xvfb did not start")

    def stop(self):
        stop(self.proc)


class SessionBus:
    def __init__(self):
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        stop(self.proc)


def stop(proc, timeout=10):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class DataDir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="pexil-shell-test-")

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def read(self, *parts):
        try:
            with open(self.file(*parts), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        return self.read("logs", "pexil.log")

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def wait_until(fn, timeout=15, what="condition", seen=None):
    """fn's first true value; past the limit a failure that names the wait and, with `seen`,
    what was there at its end."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}" + (f"; saw {seen()}" if seen else ""))


def artifacts_dir():
    d = os.environ.get("PEXIL_TEST_ARTIFACTS") or tempfile.gettempdir()
    os.makedirs(d, exist_ok=True)
    return d


def children(pid):
    """(pid, name) of the direct children of a process, read from /proc."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid:
            out.append((int(entry), name))
    return out


def band_shares(ppm_path):
    """Share of dark pixels in the left band and of light pixels in the right band."""
    with open(ppm_path, "rb") as f:
        data = f.read()
    _, dims, _, pixels = data.split(b"\n", 3)
    w, h = map(int, dims.split())
    dark = light = n_left = n_right = 0
    for y in range(0, h, 8):
        row = pixels[y * w * 3:(y + 1) * w * 3]
        for x in range(0, w, 8):
            r, g, b = row[x * 3], row[x * 3 + 1], row[x * 3 + 2]
            lum = 0.299 * r + 0.587 * g + 0.114 * b
            if 0.03 * w <= x <= 0.30 * w:
                n_left += 1
                dark += lum < 60
            elif 0.62 * w <= x <= 0.97 * w:
                n_right += 1
                light += lum > 200
    return dark / max(n_left, 1), light / max(n_right, 1)
