#!/usr/bin/env python3
"""Image download benchmarks against sim/release, printed as ratios in one run.

    cmake --build build -j3 --target bench_images
    python3 bench/images_bench.py [--build build] [--gib 1]

1. a 1 GiB download (plain HTTP) and a 256 MiB one (HTTPS) against curl of the same file;
2. six workers against one with a per-connection throttle (8 MiB/s, 96 MiB file);
3. the delta update's bytes fetched against the bytes of the changed chunks;
4. the seed scan's speed against sha256sum of the seed;
5. the client's peak memory downloading 128 MiB and 1 GiB (flat means independent of size).
Needs about 4 GiB free in the temporary folder."""
import argparse
import signal
import statistics
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, "sim", "release"))
import make_image  # noqa: E402


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def ctl(host, path, body=None):
    req = urllib.request.Request(host["control"] + path, method="POST" if body is not None else "DELETE",
                                 data=json.dumps(body).encode() if body is not None else None)
    urllib.request.urlopen(req).read()


def run(cmd):
    """Runs a child; its wall time, its peak resident memory (KiB) and its output."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = p.stdout.read()
    err = p.stderr.read()
    _, status, ru = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("%s failed: %s" % (cmd[0], err.decode(errors="replace")))
    return time.monotonic() - t0, ru.ru_maxrss, out.decode()


def paired(rounds, a, b):
    """Runs a() and b() `rounds` times, swapping their order each round; the median of b/a
    time ratios, and the medians of both times."""
    ta, tb = [], []
    for k in range(rounds):
        if k % 2 == 0:
            ta.append(a())
            tb.append(b())
        else:
            tb.append(b())
            ta.append(a())
    return statistics.median(y / x for x, y in zip(ta, tb)), statistics.median(ta), statistics.median(tb)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=5)
    parts = ("download", "throttled", "kill", "delta", "scan")
    ap.add_argument("--only", default=",".join(parts), help="comma-separated parts to run, of: " + ", ".join(parts))
    a = ap.parse_args()
    only = set(a.only.split(","))
    if not only <= set(parts):
        ap.error("unknown part: " + ", ".join(sorted(only - set(parts))))
    tool = os.path.join(a.build, "bench", "bench_images")
    load_before = os.getloadavg()
    work = tempfile.mkdtemp(prefix="pexil-bench-")
    files = os.path.join(work, "files")
    os.makedirs(files)
    host_p = subprocess.Popen([sys.executable, os.path.join(SRC, "sim", "release", "host.py"), "--root", files,
                               "--ca-dir", os.path.join(work, "ca"), "--exit-on-eof"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    host = json.loads(host_p.stdout.readline())
    ca = host["ca"]
    out = os.path.join(work, "out")
    os.makedirs(out)
    rows = []

    def log():
        return json.loads(urllib.request.urlopen(host["control"] + "/_ctl/log").read())

    def sent(name):
        return sum(e["sent"] for e in log() if e["path"] == "/files/" + name)

    try:
        def random_file(name, size):
            path = os.path.join(files, name)
            subprocess.run(["head", "-c", str(size), "/dev/urandom"], stdout=open(path, "wb"), check=True)
            return path, sha256(path)

        def remove(*paths):
            for p in paths:
                if os.path.exists(p):
                    os.remove(p)

        def clean(target):
            remove(target, os.path.splitext(target)[0] + ".part", os.path.splitext(target)[0] + ".pmap")

        def ours_cmd(url, sha, workers=6):
            target = os.path.join(out, "ours.bin")
            return target, [tool, "download", url, target, sha, ca, str(workers)]

        def ours(url, sha, workers=6):
            target, cmd = ours_cmd(url, sha, workers)
            clean(target)
            return run(cmd)

        def curl(url, extra=()):
            return run(["curl", "-sS", "--fail", "--cacert", ca, "-o", os.path.join(out, "curl.bin"), *extra, url])

        def ours_t(url, sha):
            return lambda: ours(url, sha)[0]

        def curl_t(url):
            def f():
                clean(os.path.join(out, "curl.bin"))
                return curl(url)[0]
            return f

        def curl_sha_t(url):
            def f():
                t = curl_t(url)()
                return t + run(["sha256sum", os.path.join(out, "curl.bin")])[0]
            return f

        size = int(a.gib * (1 << 30))
        rounds = max(1, min(a.rounds, 3))
        if "download" in only:
            # 1. throughput against curl alone and curl + sha256sum
            _, big_sha = random_file("big.bin", size)
            url = host["http"] + "/files/big.bin"
            curl(url)  # the host's first-request hashing, outside every timing
            r, to, tc = paired(a.rounds, ours_t(url, big_sha), curl_t(url))
            rows.append(("http %d MiB: curl time / ours" % (size >> 20), r,
                         "curl %.0f MB/s, ours %.0f MB/s (digest check included)" % (size / tc / 1e6, size / to / 1e6),
                         ">= 1.0"))
            r, to, tc = paired(a.rounds, ours_t(url, big_sha), curl_sha_t(url))
            rows.append(("http %d MiB: (curl + sha256sum) time / ours" % (size >> 20), r,
                         "curl+sha256sum %.2f s, ours %.2f s" % (tc, to), ""))
            # 6. peak memory
            _, small_sha = random_file("small.bin", 128 << 20)
            curl(host["http"] + "/files/small.bin")
            _, rss_small, _ = ours(host["http"] + "/files/small.bin", small_sha)
            _, rss_big, _ = ours(url, big_sha)
            rows.append(("peak memory, %d MiB vs 128 MiB" % (size >> 20), rss_big / rss_small,
                         "%.1f MiB vs %.1f MiB" % (rss_big / 1024, rss_small / 1024), "~1 (flat)"))
        if "throttled" in only:
            # 2. throttled: six connections against curl's one and aria2c's six
            _, th_sha = random_file("throttled.bin", 96 << 20)
            th_url = host["http"] + "/files/throttled.bin"
            curl(th_url)
            ctl(host, "/_ctl/faults", {"throttle": 8 << 20, "file": "throttled.bin"})
            r, to, tc = paired(rounds, ours_t(th_url, th_sha), curl_t(th_url))
            rows.append(("throttled 8 MiB/s per connection: curl time / ours", r, "ours %.1f s, curl %.1f s" % (to, tc),
                         ">= 5"))

            def aria():
                p = os.path.join(out, "aria.bin")
                clean(p)
                return run(["aria2c", "-q", "-x6", "-s6", "--allow-overwrite=true", "--auto-file-renaming=false",
                            "--file-allocation=none", "-d", out, "-o", "aria.bin", th_url])[0]
            r, to, ta = paired(rounds, ours_t(th_url, th_sha), aria)
            rows.append(("throttled: aria2c -x6 -s6 time / ours", r, "ours %.1f s, aria2c %.1f s" % (to, ta), ">= 1.0"))
            ctl(host, "/_ctl/faults")

        if "kill" in only:
            # 3. bytes fetched again after kill -9 and resume, 8 MiB/s per connection: a link
            # slower than either client, so what sits unread in socket buffers counts little
            kill_size = min(size, 128 << 20)
            _, k_sha = random_file("kill.bin", kill_size)
            k_url = host["http"] + "/files/kill.bin"
            curl(k_url)
            ctl(host, "/_ctl/faults", {"throttle": 8 << 20, "file": "kill.bin"})

            def killed(cmd, resume_cmd, prepare):
                prepare()
                ctl(host, "/_ctl/log")
                p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                while sent("kill.bin") < kill_size // 2 and p.poll() is None:
                    time.sleep(0.02)
                p.send_signal(signal.SIGKILL)
                p.wait()
                subprocess.run(resume_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
                return sent("kill.bin") - kill_size

            ot, ocmd = ours_cmd(k_url, k_sha)
            ccmd = ["curl", "-sS", "--fail", "-C", "-", "-o", os.path.join(out, "curl.bin"), k_url]
            # The peer with our six connections, as it ships (its progress file is saved once a
            # minute unless told otherwise).
            acmd = ["aria2c", "-q", "-x6", "-s6", "-c", "--allow-overwrite=true", "--auto-file-renaming=false",
                    "--file-allocation=none", "-d", out, "-o", "aria.bin", k_url]
            aria_out = os.path.join(out, "aria.bin")
            ours_lost, curl_lost, aria_lost = [], [], []
            for k in range(a.rounds):  # a few seconds a round, and the figures vary from kill to kill
                ours_lost.append(killed(ocmd, ocmd, lambda: clean(ot)))
                curl_lost.append(killed(ccmd, ccmd, lambda: clean(os.path.join(out, "curl.bin"))))
                aria_lost.append(killed(acmd, acmd, lambda: remove(aria_out, aria_out + ".aria2")))
            ctl(host, "/_ctl/faults")
            ol, cl, al = (statistics.median(x) for x in (ours_lost, curl_lost, aria_lost))
            # Each connection alive at the kill loses at least the block on its way (16 KiB at
            # this throttle): one connection against six sets a floor of 6 on the first ratio.
            rows.append(("kill -9 + resume: bytes fetched again, ours / curl -C -", ol / max(cl, 1),
                         "ours %.0f KiB, curl %.0f KiB (medians; six connections against one)" % (ol / 1024, cl / 1024),
                         ""))
            rows.append(("kill -9 + resume: per connection, ours / curl -C -", ol / 6 / max(cl, 1),
                         "ours %.0f KiB per connection" % (ol / 6 / 1024), "<= 2"))
            rows.append(("kill -9 + resume: aria2c -x6 -s6 -c / ours", al / max(ol, 1),
                         "aria2c %.0f KiB, ours %.0f KiB (medians)" % (al / 1024, ol / 1024), ">= 1"))

        if "delta" in only or "scan" in only:
            # 4. delta bytes against changed chunks; 5. seed scan against openssl dgst
            grains = 4096
            v1 = make_image.make(files, grains, "1.0.0", 0, 0, "bench")
            seed = os.path.join(work, "seed")
            os.makedirs(seed)
            shutil.copy(v1["ova"], os.path.join(seed, "image.ova"))
            shutil.copy(v1["chunks"], os.path.join(seed, "image.chunks.json"))
            old = {c[1] for c in json.load(open(v1["chunks"]))["chunks"]}
            for label, kw in (("scattered, every 4th grain", {"every": 4}), ("contiguous, 1/4 of the grains",
                                                                           {"changed": grains // 4})):
                v2 = make_image.make(files, grains, "2.0.0", kw.get("changed", 0), 0, "bench", every=kw.get("every", 0))
                changed = sum(c[0] for c in json.load(open(v2["chunks"]))["chunks"] if c[1] not in old)
                if "delta" not in only:
                    continue
                target = os.path.join(out, "delta.ova")
                remove(target, os.path.join(out, "delta.dpart"))
                ctl(host, "/_ctl/log")
                _, _, o = run([tool, "delta", host["https"] + "/files/" + v2["name"],
                               host["https"] + "/files/" + os.path.basename(v2["chunks"]), v2["chunks_sha256"],
                               v2["sha256"], target, seed, ca])
                d = json.loads(o)
                if not d["delta"]:
                    raise SystemExit("the delta road was not taken")
                manifest = sent(os.path.basename(v2["chunks"]))
                fetched = sent(v2["name"]) + manifest
                rows.append(("delta, %s: fetched / changed bytes" % label, fetched / changed,
                             "%d (manifest %d) vs %d bytes of %d, %d requests" %
                             (fetched, manifest, changed, v2["size"], d["requests"]), "<= 1.5"))
        if "scan" in only:
            dpart = os.path.join(out, "scan.dpart")
            open(dpart, "wb").close()
            seed_ova = os.path.join(seed, "image.ova")
            subprocess.run(["cat", seed_ova], stdout=subprocess.DEVNULL)  # same cache for both

            def scan():
                return json.loads(run([tool, "scan", v2["chunks"], seed, dpart])[2])["seconds"]

            r, ts, tl = paired(a.rounds, scan, lambda: run(["openssl", "dgst", "-sha256", seed_ova])[0])
            rows.append(("seed scan: openssl dgst -sha256 time / scan", r,
                         "scan %.2f s, openssl %.2f s (%d MB seed)" % (ts, tl, v1["size"] // 1000000), ">= 0.9"))
    finally:
        host_p.stdin.close()
        host_p.wait()
        shutil.rmtree(work, ignore_errors=True)
    for name, ratio, detail, aim in rows:
        print("%-58s %6.2f  %s  %s" % (name, ratio, ("(aim %s)" % aim) if aim else "", detail))
    print("load averages before: %.1f %.1f %.1f, after: %.1f %.1f %.1f (%d cores)" %
          (*load_before, *os.getloadavg(), os.cpu_count()))


if __name__ == "__main__":
    main()
