#!/usr/bin/env python3
"""Cold start of the desktop client to its page's first frame under Xvfb, against a bare
WebKitGTK window (bench/empty_webview.cpp) started the same way and painting the same way, and
the resident memory of both after start.

    python3 bench/cold_start.py [build-dir] [rounds]
    PEXIL_BENCH_REAL=1 python3 bench/cold_start.py ...   # the first part with the real client

Each start has a fresh data folder on one private Xvfb and session bus; rounds alternate which
program starts first. Like for like: without a usable GPU render node the client paints
without compositing (it sets WEBKIT_DISABLE_COMPOSITING_MODE itself), and the bare window is
then given the same setting; with one, both composite.
1. The client with the shell's test page (tests/shell/page), from the spawn to the page's
   "PAINTED" console line (two animation frames after the document is ready), against the bare
   window's same line; then the resident memory of each program and its web processes, a
   second after that line. With PEXIL_BENCH_REAL=1 this part starts the real client (src/pexil)
   instead, whose page prints no such line: both programs are then timed to their first frame
   on the screen, found as in part 2.
2. When ui/ is in the tree: screenshots, from the spawn until the real client shows its page's
   first frame and then its login view, against the bare window showing its text, found by
   polling the window's pixels (the polling adds the same few tens of milliseconds to both).
Prints each round, and for each figure the median, lowest and highest of the rounds' paired
ratios client / bare window (below 1: the client is quicker or smaller). A start that fails
(no frame within 60 s, a program that ends) is reported, its round gives no figure, and the
bench ends 1.
"""
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "shell"))
sys.path.insert(0, HERE)
from harness import Lines, SessionBus, Xserver, band_shares, children, stop  # noqa: E402
from rounds import Failed, run_rounds  # noqa: E402

LIMIT = 60  # seconds a start may take


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
    except OSError:
        return 0
    return int(m.group(1)) if m else 0


def gpu_render_node():
    """The client's own test: a DRM render node this user may open."""
    return any(os.access(p, os.R_OK | os.W_OK) for p in glob.glob("/dev/dri/renderD*"))


class Start:
    """One start of a program on the bench's display, with a fresh data folder."""

    def __init__(self, binary, x, bus, env, console):
        self.data = tempfile.mkdtemp(prefix="pexil-bench-")
        d = self.data
        self.env = dict(os.environ, DISPLAY=x.display, DBUS_SESSION_BUS_ADDRESS=bus.address, PEXIL_DATA_DIR=d,
                        NO_AT_BRIDGE="1", XDG_RUNTIME_DIR=d, XDG_CACHE_HOME=d, HOME=d,
                        XDG_DATA_HOME=os.path.join(d, "share"), **env)
        if console:
            self.env["PEXIL_WEBVIEW_CONSOLE"] = "1"
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen([binary], env=self.env, stdout=subprocess.PIPE if console else subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT if console else subprocess.DEVNULL)
        self.lines = Lines(self.proc.stdout) if console else None

    def marker(self):
        """Seconds from the spawn to the page's PAINTED line."""
        try:
            self.lines.wait_for(r"PAINTED", LIMIT)
        except AssertionError:
            raise Failed("no PAINTED line within %d s%s" % (LIMIT, self.ended()))
        return time.monotonic() - self.t0

    def polled(self, stages, xtool):
        """Seconds from the spawn until each of `stages` (tests on a screenshot) first holds."""
        shot = os.path.join(self.data, "shot.ppm")
        times = []
        while len(times) < len(stages) and time.monotonic() - self.t0 < LIMIT:
            if self.proc.poll() is not None:
                break
            ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=self.env,
                                 capture_output=True, text=True).stdout.split()
            for w in ids:
                r = subprocess.run([xtool, "shot", w, shot], env=self.env, capture_output=True, text=True)
                while r.returncode == 0 and len(times) < len(stages) and stages[len(times)](shot, r.stdout):
                    times.append(time.monotonic() - self.t0)
            time.sleep(0.01)
        if len(times) < len(stages):
            raise Failed("reached %d of %d stages on the screen within %d s%s" % (len(times), len(stages), LIMIT,
                                                                                 self.ended()))
        return times

    def memory_kb(self):
        """The program's and its web processes' resident memory, a second after its first frame."""
        time.sleep(1.0)
        if self.proc.poll() is not None:
            raise Failed("the program ended" + self.ended())
        return rss_kb(self.proc.pid) + sum(rss_kb(c) for c, _ in children(self.proc.pid))

    def ended(self):
        return "" if self.proc.poll() is None else " (it ended with status %s)" % self.proc.returncode

    def close(self):
        stop(self.proc)
        if self.proc.stdout:
            self.proc.stdout.close()
        shutil.rmtree(self.data, ignore_errors=True)


def has_text(ppm, info=None):
    """Dark text on the page's light ground; a window that is still all black is not text."""
    with open(ppm, "rb") as f:
        pixels = f.read().split(b"\n", 3)[3]
    sample = pixels[::97]
    dark = sum(b < 100 for b in sample)
    return 0 < dark < len(sample) / 2


def drawn(ppm, info):
    """The client page's first frame: more than a blank window's few colours."""
    return json.loads(info)["colors"] > 16


def login(ppm, info):
    d, l = band_shares(ppm)
    return d > 0.8 and l > 0.8


def ratio_line(label, ours, bare, aim=None):
    """The rounds' paired ratios client / bare window: median, lowest, highest."""
    q = [o / b for o, b in zip(ours, bare)]
    m = statistics.median(q)
    verdict = "" if aim is None else "  aim <= %.2f: %s" % (aim, "met" if m <= aim else "MISSED")
    return "%s: client %.0f, bare %.0f (medians); client/bare median %.2f (lowest %.2f, highest %.2f)%s" % (
        label, statistics.median(ours), statistics.median(bare), m, min(q), max(q), verdict)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    real = bool(os.environ.get("PEXIL_BENCH_REAL"))
    pexil = os.path.join(build, "src", "pexil")
    testpage = os.path.join(build, "tests", "shell", "pexil-testpage")
    empty = os.path.join(build, "bench", "empty-webview")
    xtool = os.path.join(build, "tests", "shell", "xtool")
    has_ui = os.path.exists(os.path.join(HERE, "..", "ui", "index.html"))
    if real and not has_ui:
        sys.exit("PEXIL_BENCH_REAL=1 needs ui/ in the tree")
    # The bare window paints the way the client does on this machine.
    bare_env = {} if gpu_render_node() else {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}
    print("load average at start %.1f %.1f %.1f; %s" % (*os.getloadavg(), "compositing on a GPU" if not bare_env
                                                         else "no GPU render node: both paint without compositing"))
    whole = True
    x, bus = Xserver(), SessionBus()
    try:
        def side(binary, env, measure):
            def run():
                s = Start(binary, x, bus, env, console=measure == "marker")
                try:
                    if measure == "marker":
                        t = s.marker()
                    else:
                        t = s.polled([measure], xtool)[0]
                    return t * 1000, s.memory_kb() / 1024
                finally:
                    s.close()
            return run

        # Part 1: time to the first frame and memory after it, in the same starts.
        if real:
            title = "real client (src/pexil) against the bare window, first frame on the screen"
            client, bare = side(pexil, {}, drawn), side(empty, bare_env, has_text)
        else:
            title = "client with the test page against the bare window, to the PAINTED line"
            client, bare = side(testpage, {}, "marker"), side(empty, bare_env, "marker")
        # The system's own caches warmed once for both, untimed.
        for warm in (bare, client):
            try:
                warm()
            except Failed as e:
                sys.exit("warm-up start failed: %s" % e)
        print("1. %s, %d rounds (ms, MiB):" % (title, rounds))
        r = run_rounds(rounds, [("client", client), ("bare", bare)], fmt="%.0f ms %.0f MiB", key=lambda v: v[0],
                       ours_over=True)
        if r.whole():
            ours, theirs = r.figures
            print("  " + ratio_line("first frame (ms)", [t for t, _ in ours], [t for t, _ in theirs], 1.05))
            print("  " + ratio_line("resident memory after start (MiB, with the web processes)",
                                    [m for _, m in ours], [m for _, m in theirs], 1.0))
        else:
            print("  %d of %d rounds failed: no figures, no verdict" % (r.failed, r.total))
            whole = False

        # Part 2: the real client's first frame and login view on the screen.
        if has_ui and not real:
            def screen_client():
                s = Start(pexil, x, bus, {}, console=False)
                try:
                    return tuple(t * 1000 for t in s.polled([drawn, login], xtool))
                finally:
                    s.close()

            def screen_bare():
                s = Start(empty, x, bus, bare_env, console=False)
                try:
                    return s.polled([has_text], xtool)[0] * 1000
                finally:
                    s.close()
            print("2. screenshots: real client against the bare window, %d rounds (ms):" % rounds)
            r = run_rounds(rounds, [("client", screen_client), ("bare", screen_bare)],
                           fmt=lambda v: "%.0f ms (login view %.0f ms)" % v if isinstance(v, tuple) else "%.0f ms" % v,
                           key=lambda v: v[0] if isinstance(v, tuple) else v, ours_over=True)
            if r.whole():
                ours, theirs = r.figures
                print("  " + ratio_line("client's first frame against the bare window's text (ms)",
                                        [a for a, _ in ours], theirs))
                print("  client's login view after %.0f ms (median)" % statistics.median(b for _, b in ours))
            else:
                print("  %d of %d rounds failed: no figures, no verdict" % (r.failed, r.total))
                whole = False
    finally:
        bus.stop()
        x.stop()
    print("load average at end %.1f %.1f %.1f" % os.getloadavg())
    sys.exit(0 if whole else 1)


if __name__ == "__main__":
    main()
