#!/usr/bin/env python3
"""Image download benchmarks against sim/release, printed as ratios in one run.

    cmake --build build -j3 --target bench_images
    python3 bench/images_bench.py [--build build] [--gib 1] [--rounds 5] [--only part,...]

1. download: a 1 GiB download over plain HTTP against curl alone and against curl + sha256sum,
   and a 256 MiB one over HTTPS against curl; the client's peak memory downloading 128 MiB and
   the full size (flat means independent of size);
2. throttled: six workers against curl's one connection and aria2c's six, under a 8 MiB/s
   per-connection throttle (96 MiB file);
3. kill: the bytes fetched again after a kill -9 and a resume, against curl -C - and aria2c -c;
4. delta: the delta update's bytes fetched against the bytes of the changed chunks;
5. scan: the seed scan against openssl dgst -sha256 of the seed.
Timed parts run in rounds whose order turns each round; each prints its rounds and the median,
lowest and highest of the rounds' paired ratios. Every file a side fetched is checked against
the original's digest (outside the timing); a round where a side fails is reported and gives
no figure, and the bench then prints no verdict for that row and ends 1.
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
sys.path.insert(0, HERE)
from rounds import Failed, run_rounds  # noqa: E402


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
        raise Failed("%s: %s" % (os.path.basename(cmd[0]), err.decode(errors="replace").strip()[-300:]))
    return time.monotonic() - t0, ru.ru_maxrss, out.decode()


def same(path, want):
    """Fails the round unless `path` holds the bytes whose digest is `want`."""
    got = sha256(path) if os.path.exists(path) else "none"
    if got != want:
        raise Failed("%s: digest %s, the original's %s" % (os.path.basename(path), got, want))


def spread_row(rows, name, r, detail, aim="", k=1):
    """A row of paired ratios (their figure against ours: above 1 means we do better)."""
    if not r.whole():
        rows.append((name, None, "%d of %d rounds failed" % (r.failed, r.total), aim))
    else:
        rows.append((name, r.ratios(k), detail(r.medians()), aim))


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
    broken = []  # what failed outside the rounds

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
            got = run(cmd)
            same(target, sha)
            return got

        def curl(url, extra=()):
            return run(["curl", "-sS", "--fail", "--cacert", ca, "-o", os.path.join(out, "curl.bin"), *extra, url])

        def ours_t(url, sha):
            return lambda: ours(url, sha)[0]

        def curl_t(url, sha):
            def f():
                target = os.path.join(out, "curl.bin")
                clean(target)
                t = curl(url)[0]
                same(target, sha)
                return t
            return f

        def curl_sha_t(url, sha):
            def f():
                target = os.path.join(out, "curl.bin")
                clean(target)
                t = curl(url)[0]
                t2, _, said = run(["sha256sum", target])
                if said.split()[0] != sha:
                    raise Failed("sha256sum of curl's file: %s, the original's %s" % (said.split()[0], sha))
                return t + t2
            return f

        size = int(a.gib * (1 << 30))
        rounds = max(1, min(a.rounds, 3))
        if "download" in only:
            # 1. throughput against curl alone and curl + sha256sum, plain and over TLS
            _, big_sha = random_file("big.bin", size)
            url = host["http"] + "/files/big.bin"
            curl(url)  # the host's first-request hashing, outside every timing
            print("http %d MiB (s):" % (size >> 20))
            r = run_rounds(a.rounds, [("ours", ours_t(url, big_sha)), ("curl", curl_t(url, big_sha))])
            spread_row(rows, "http %d MiB: curl time / ours" % (size >> 20), r,
                       lambda m: "curl %.0f MB/s, ours %.0f MB/s (digest check included)" % (size / m[1] / 1e6,
                                                                                               size / m[0] / 1e6),
                       ">= 1.0")
            print("http %d MiB against curl + sha256sum (s):" % (size >> 20))
            r = run_rounds(a.rounds, [("ours", ours_t(url, big_sha)), ("curl+sha256sum", curl_sha_t(url, big_sha))])
            spread_row(rows, "http %d MiB: (curl + sha256sum) time / ours" % (size >> 20), r,
                       lambda m: "curl+sha256sum %.2f s, ours %.2f s" % (m[1], m[0]))
            tls_size = 256 << 20
            _, tls_sha = random_file("tls.bin", tls_size)
            tls_url = host["https"] + "/files/tls.bin"
            curl(tls_url)
            print("https %d MiB (s):" % (tls_size >> 20))
            r = run_rounds(a.rounds, [("ours", ours_t(tls_url, tls_sha)), ("curl", curl_t(tls_url, tls_sha))])
            spread_row(rows, "https %d MiB: curl time / ours" % (tls_size >> 20), r,
                       lambda m: "curl %.0f MB/s, ours %.0f MB/s (digest check included)" % (tls_size / m[1] / 1e6,
                                                                                               tls_size / m[0] / 1e6),
                       ">= 1.0")
            # peak memory
            _, small_sha = random_file("small.bin", 128 << 20)
            curl(host["http"] + "/files/small.bin")
            try:
                _, rss_small, _ = ours(host["http"] + "/files/small.bin", small_sha)
                _, rss_big, _ = ours(url, big_sha)
                rows.append(("peak memory, %d MiB vs 128 MiB" % (size >> 20), [rss_big / rss_small],
                             "%.1f MiB vs %.1f MiB" % (rss_big / 1024, rss_small / 1024), "~1 (flat)"))
            except Failed as e:
                broken.append("peak memory: %s" % e)
        if "throttled" in only:
            # 2. throttled: six connections against curl's one and aria2c's six
            _, th_sha = random_file("throttled.bin", 96 << 20)
            th_url = host["http"] + "/files/throttled.bin"
            curl(th_url)
            ctl(host, "/_ctl/faults", {"throttle": 8 << 20, "file": "throttled.bin"})

            def aria():
                p = os.path.join(out, "aria.bin")
                clean(p)
                t = run(["aria2c", "-q", "-x6", "-s6", "--allow-overwrite=true", "--auto-file-renaming=false",
                         "--file-allocation=none", "-d", out, "-o", "aria.bin", th_url])[0]
                same(p, th_sha)
                return t
            print("throttled 8 MiB/s per connection, 96 MiB (s):")
            r = run_rounds(rounds, [("ours", ours_t(th_url, th_sha)), ("curl", curl_t(th_url, th_sha)),
                                    ("aria2c", aria)])
            spread_row(rows, "throttled 8 MiB/s per connection: curl time / ours", r,
                       lambda m: "ours %.1f s, curl %.1f s" % (m[0], m[1]), ">= 5")
            spread_row(rows, "throttled: aria2c -x6 -s6 time / ours", r,
                       lambda m: "ours %.1f s, aria2c %.1f s" % (m[0], m[2]), ">= 1.0", k=2)
            ctl(host, "/_ctl/faults")

        if "kill" in only:
            # 3. bytes fetched again after kill -9 and resume, 8 MiB/s per connection: a link
            # slower than either client, so what sits unread in socket buffers counts little
            kill_size = min(size, 128 << 20)
            _, k_sha = random_file("kill.bin", kill_size)
            k_url = host["http"] + "/files/kill.bin"
            curl(k_url)
            ctl(host, "/_ctl/faults", {"throttle": 8 << 20, "file": "kill.bin"})

            def killed(cmd, target, prepare):
                prepare()
                ctl(host, "/_ctl/log")
                p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                while sent("kill.bin") < kill_size // 2 and p.poll() is None:
                    time.sleep(0.02)
                p.send_signal(signal.SIGKILL)
                p.wait()
                run(cmd)
                same(target, k_sha)
                return max(sent("kill.bin") - kill_size, 1)

            ot, ocmd = ours_cmd(k_url, k_sha)
            curl_out = os.path.join(out, "curl.bin")
            ccmd = ["curl", "-sS", "--fail", "-C", "-", "-o", curl_out, k_url]
            # The peer with our six connections, as it ships (its progress file is saved once a
            # minute unless told otherwise).
            aria_out = os.path.join(out, "aria.bin")
            acmd = ["aria2c", "-q", "-x6", "-s6", "-c", "--allow-overwrite=true", "--auto-file-renaming=false",
                    "--file-allocation=none", "-d", out, "-o", "aria.bin", k_url]
            print("kill -9 + resume, %d MiB: bytes fetched again" % (kill_size >> 20))
            # A few seconds a round, and the figures vary from kill to kill.
            r = run_rounds(a.rounds, [("ours", lambda: killed(ocmd, ot, lambda: clean(ot))),
                                      ("curl", lambda: killed(ccmd, curl_out, lambda: clean(curl_out))),
                                      ("aria2c", lambda: killed(acmd, aria_out, lambda: remove(aria_out, aria_out + ".aria2")))],
                           fmt=lambda v: "%.0f KiB" % (v / 1024))
            ctl(host, "/_ctl/faults")
            # Each connection alive at the kill loses at least the block on its way (16 KiB at
            # this throttle): one connection against six sets a floor of 6 on the first ratio.
            if not r.whole():
                rows.append(("kill -9 + resume", None, "%d of %d rounds failed" % (r.failed, r.total), ""))
            else:
                ol, cl, al = (statistics.median(x) for x in r.figures)
                per = [o / c for o, c in zip(r.figures[0], r.figures[1])]
                rows.append(("kill -9 + resume: bytes fetched again, ours / curl -C -", per,
                             "ours %.0f KiB, curl %.0f KiB (medians; six connections against one)" % (ol / 1024, cl / 1024),
                             ""))
                rows.append(("kill -9 + resume: per connection, ours / curl -C -", [x / 6 for x in per],
                             "ours %.0f KiB per connection" % (ol / 6 / 1024), "<= 2"))
                rows.append(("kill -9 + resume: aria2c -x6 -s6 -c / ours", r.ratios(2),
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
                try:
                    _, _, o = run([tool, "delta", host["https"] + "/files/" + v2["name"],
                                   host["https"] + "/files/" + os.path.basename(v2["chunks"]), v2["chunks_sha256"],
                                   v2["sha256"], target, seed, ca])
                    d = json.loads(o)
                    if not d["delta"]:
                        raise Failed("the delta road was not taken")
                    same(target, v2["sha256"])
                except Failed as e:
                    broken.append("delta, %s: %s" % (label, e))
                    continue
                manifest = sent(os.path.basename(v2["chunks"]))
                fetched = sent(v2["name"]) + manifest
                rows.append(("delta, %s: fetched / changed bytes" % label, [fetched / changed],
                             "%d (manifest %d) vs %d bytes of %d, %d requests" %
                             (fetched, manifest, changed, v2["size"], d["requests"]), "<= 1.5"))
        if "scan" in only:
            dpart = os.path.join(out, "scan.dpart")
            open(dpart, "wb").close()
            seed_ova = os.path.join(seed, "image.ova")
            seed_sha = sha256(seed_ova)
            subprocess.run(["cat", seed_ova], stdout=subprocess.DEVNULL)  # same cache for both
            chunks = json.load(open(v2["chunks"]))["chunks"]
            reusable = sum(c[0] for c in chunks if c[1] in old)  # bytes

            def scan():
                got = json.loads(run([tool, "scan", v2["chunks"], seed, dpart])[2])
                # Every chunk the seed holds is found in it.
                if got["present"] != reusable:
                    raise Failed("found %d of the seed's %d bytes of chunks" % (got["present"], reusable))
                return got["seconds"]

            def openssl():
                t, _, said = run(["openssl", "dgst", "-sha256", "-r", seed_ova])
                if said.split()[0] != seed_sha:
                    raise Failed("openssl's digest %s, the seed's %s" % (said.split()[0], seed_sha))
                return t
            print("seed scan (s):")
            r = run_rounds(a.rounds, [("scan", scan), ("openssl", openssl)])
            spread_row(rows, "seed scan: openssl dgst -sha256 time / scan", r,
                       lambda m: "scan %.2f s, openssl %.2f s (%d MB seed)" % (m[0], m[1], v1["size"] // 1000000),
                       ">= 0.9")
    finally:
        host_p.stdin.close()
        host_p.wait()
        shutil.rmtree(work, ignore_errors=True)
    for name, ratios, detail, aim in rows:
        if ratios is None:
            print("%-58s FAILED  %s: no figure" % (name, detail))
            continue
        m = statistics.median(ratios)
        shown = "%6.2f" % m if len(ratios) == 1 else "%6.2f (lowest %.2f, highest %.2f)" % (m, min(ratios), max(ratios))
        print("%-58s %s  %s  %s" % (name, shown, ("(aim %s)" % aim) if aim else "", detail))
    for b in broken:
        print("FAILED: %s" % b)
    print("load averages before: %.1f %.1f %.1f, after: %.1f %.1f %.1f (%d cores)" %
          (*load_before, *os.getloadavg(), os.cpu_count()))
    if broken or any(ratios is None for _, ratios, _, _ in rows):
        sys.exit(1)


if __name__ == "__main__":
    main()
