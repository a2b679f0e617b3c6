#!/usr/bin/env python3
"""Cold start of the desktop client to its page's first frame under Xvfb, against a bare
WebKitGTK window started the same way, and the client's resident memory after start.

    python3 bench/cold_start.py [build-dir] [runs]

Each run starts the program with a fresh data folder on a private Xvfb and session bus.
1. Console marker: from the spawn to the page's "PAINTED" console line (two animation frames
   after the document is ready), for the window with the shell's test page (tests/shell/page)
   and for the bare window.
2. When ui/ is in the tree, screenshots: from the spawn until `pexil` shows its page's first
   frame and then its login view, and until the bare window shows its text, found by polling
   the window's pixels (the polling adds the same few tens of milliseconds to both).

Without a usable GPU render node the client paints without compositing (WebKit's software
GL is slower), while the bare window keeps WebKit's defaults. Both parts then also time the
bare window without compositing, the like-for-like floor, and print the ratio against it.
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
from harness import Lines, SessionBus, Xserver, band_shares, children, stop  # noqa: E402


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
    return int(m.group(1)) if m else 0


# The bare window as the client paints here: without compositing.
NO_COMPOSITING = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}


def gpu_render_node():
    """The client's own test: a DRM render node this user may open."""
    return any(os.access(p, os.R_OK | os.W_OK) for p in glob.glob("/dev/dri/renderD*"))


def run_once(binary, x, bus, measure_memory=False, extra_env=None):
    data = tempfile.mkdtemp(prefix="pexil-bench-")
    env = dict(os.environ, DISPLAY=x.display, DBUS_SESSION_BUS_ADDRESS=bus.address, PEXIL_DATA_DIR=data,
               PEXIL_WEBVIEW_CONSOLE="1", NO_AT_BRIDGE="1", XDG_RUNTIME_DIR=data, XDG_CACHE_HOME=data,
               HOME=data, XDG_DATA_HOME=os.path.join(data, "share"), **(extra_env or {}))
    t0 = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = Lines(proc.stdout)
    try:
        out.wait_for(r"PAINTED", 60)
        elapsed = time.monotonic() - t0
        mem = None
        if measure_memory:
            time.sleep(1.0)
            mem = (rss_kb(proc.pid), sum(rss_kb(c) for c, _ in children(proc.pid)))
        return elapsed, mem
    finally:
        stop(proc)
        proc.stdout.close()
        shutil.rmtree(data, ignore_errors=True)


def run_polled(binary, x, bus, stages, xtool, extra_env=None):
    """Times from the spawn until each of `stages` (tests on a screenshot file) first holds."""
    data = tempfile.mkdtemp(prefix="pexil-bench-")
    env = dict(os.environ, DISPLAY=x.display, DBUS_SESSION_BUS_ADDRESS=bus.address, PEXIL_DATA_DIR=data,
               NO_AT_BRIDGE="1", XDG_RUNTIME_DIR=data, XDG_CACHE_HOME=data, HOME=data,
               XDG_DATA_HOME=os.path.join(data, "share"), **(extra_env or {}))
    shot = os.path.join(data, "shot.ppm")
    times = []
    t0 = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while len(times) < len(stages) and time.monotonic() - t0 < 60:
            ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=env,
                                 capture_output=True, text=True).stdout.split()
            for w in ids:
                r = subprocess.run([xtool, "shot", w, shot], env=env, capture_output=True, text=True)
                while r.returncode == 0 and len(times) < len(stages) and stages[len(times)](shot, r.stdout):
                    times.append(time.monotonic() - t0)
            time.sleep(0.01)
        if len(times) < len(stages):
            raise RuntimeError("never became ready")
        return times
    finally:
        stop(proc)
        shutil.rmtree(data, ignore_errors=True)


def has_text(ppm):
    """Dark text on the page's light ground; a window that is still all black is not text."""
    with open(ppm, "rb") as f:
        pixels = f.read().split(b"\n", 3)[3]
    sample = pixels[::97]
    dark = sum(b < 100 for b in sample)
    return 0 < dark < len(sample) / 2


def spread(times):
    return f"median {statistics.median(times) * 1000:.0f} ms (min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f})"


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    client = os.path.join(build, "src", "pexil") if os.environ.get("PEXIL_BENCH_REAL") else \
        os.path.join(build, "tests", "shell", "pexil-testpage")
    empty = os.path.join(build, "bench", "empty-webview")
    like = not gpu_render_node()  # the client paints without compositing: time that floor too
    x, bus = Xserver(), SessionBus()
    try:
        run_once(empty, x, bus)   # warm the system's own caches once for both
        run_once(client, x, bus)
        t_client, t_empty, t_like = [], [], []
        for _ in range(runs):
            t_empty.append(run_once(empty, x, bus)[0])
            if like:
                t_like.append(run_once(empty, x, bus, extra_env=NO_COMPOSITING)[0])
            t_client.append(run_once(client, x, bus)[0])
        _, (own, web) = run_once(client, x, bus, measure_memory=True)
        _, (e_own, e_web) = run_once(empty, x, bus, measure_memory=True)
    finally:
        bus.stop()
        x.stop()
    me, mc = statistics.median(t_empty), statistics.median(t_client)
    print(f"runs: {runs}; load average at the end {os.getloadavg()[0]:.1f}")
    print(f"empty WebKitGTK window to first frame: {spread(t_empty)}")
    if like:
        print(f"empty window without compositing, as the client paints here: {spread(t_like)}")
    print(f"client window to its page's first frame: {spread(t_client)}")
    print(f"ratio client / empty: {mc / me:.2f} (aim: at most 1.2)")
    if like:
        print(f"ratio client / empty without compositing: {mc / statistics.median(t_like):.2f}")
    if os.path.exists(os.path.join(HERE, "..", "ui", "index.html")):
        xtool = os.path.join(build, "tests", "shell", "xtool")
        drawn = lambda p, info: json.loads(info)["colors"] > 16  # noqa: E731  (the page's first frame)
        login = lambda p, info: (lambda d, l: d > 0.8 and l > 0.8)(*band_shares(p))  # noqa: E731
        text = lambda p, info: has_text(p)  # noqa: E731
        x, bus = Xserver(), SessionBus()
        try:
            first, view, bare, bare_like = [], [], [], []
            for _ in range(runs):
                bare.append(run_polled(empty, x, bus, [text], xtool)[0])
                if like:
                    bare_like.append(run_polled(empty, x, bus, [text], xtool, extra_env=NO_COMPOSITING)[0])
                a, b = run_polled(os.path.join(build, "src", "pexil"), x, bus, [drawn, login], xtool)
                first.append(a)
                view.append(b)
        finally:
            bus.stop()
            x.stop()
        pe, pf, pv = statistics.median(bare), statistics.median(first), statistics.median(view)
        print(f"screenshots (medians): bare window shows its text after {pe * 1000:.0f} ms; pexil shows "
              f"its page's first frame after {pf * 1000:.0f} ms (ratio {pf / pe:.2f}) and its login view "
              f"after {pv * 1000:.0f} ms")
        if like:
            pl = statistics.median(bare_like)
            print(f"screenshots without compositing: bare window shows its text after {pl * 1000:.0f} ms; "
                  f"ratio of pexil's first frame to it {pf / pl:.2f}")
        print(f"screenshots, spread: bare {spread(bare)}; pexil first frame {spread(first)}, "
              f"login view {spread(view)}" + (f"; bare without compositing {spread(bare_like)}" if like else ""))
    print(f"resident memory after start: client process {own / 1024:.1f} MiB, "
          f"its web processes {web / 1024:.1f} MiB; empty window {e_own / 1024:.1f} MiB, "
          f"its web processes {e_web / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
