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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    ap.add_argument("--gib", type=float, default=1.0)
    a = ap.parse_args()
    tool = os.path.join(a.build, "bench", "bench_images")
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
    try:
        def random_file(name, size):
            path = os.path.join(files, name)
            subprocess.run(["head", "-c", str(size), "/dev/urandom"], stdout=open(path, "wb"), check=True)
            return path, sha256(path)

        def ours(url, sha, workers=6):
            target = os.path.join(out, "ours.bin")
            for ext in ("", ".part", ".pmap"):
                if os.path.exists(target[:-4] + ext if ext else target):
                    os.remove(target[:-4] + ext if ext else target)
            return run([tool, "download", url, target, sha, ca, str(workers)])

        def curl(url):
            return run(["curl", "-sS", "--fail", "--cacert", ca, "-o", os.path.join(out, "curl.bin"), url])

        # 1. throughput against curl
        size = int(a.gib * (1 << 30))
        big, big_sha = random_file("big.bin", size)
        for scheme, name, n in (("http", "big.bin", size), ("https", "mid.bin", 256 << 20)):
            sha = big_sha if name == "big.bin" else random_file(name, n)[1]
            url = host[scheme] + "/files/" + name
            tc, _, _ = curl(url)
            to, _, _ = ours(url, sha)
            rows.append(("%s %d MiB: ours vs curl throughput" % (scheme, n >> 20), tc / to,
                         "curl %.0f MB/s, ours %.0f MB/s (digest check included)" % (n / tc / 1e6, n / to / 1e6), ">= 0.95"))
        # 5. peak memory
        small, small_sha = random_file("small.bin", 128 << 20)
        _, rss_small, _ = ours(host["http"] + "/files/small.bin", small_sha)
        _, rss_big, _ = ours(host["http"] + "/files/big.bin", big_sha)
        rows.append(("peak memory, %d MiB vs 128 MiB" % (size >> 20), rss_big / rss_small,
                     "%.1f MiB vs %.1f MiB" % (rss_big / 1024, rss_small / 1024), "~1 (flat)"))
        # 2. six workers against one under a per-connection throttle
        th, th_sha = random_file("throttled.bin", 96 << 20)
        ctl(host, "/_ctl/faults", {"throttle": 8 << 20, "file": "throttled.bin"})
        t1, _, _ = ours(host["http"] + "/files/throttled.bin", th_sha, workers=1)
        t6, _, _ = ours(host["http"] + "/files/throttled.bin", th_sha, workers=6)
        ctl(host, "/_ctl/faults")
        rows.append(("throttled 8 MiB/s per connection: 6 workers vs 1", t1 / t6, "%.1f s vs %.1f s" % (t6, t1), ">= 5"))
        # 3. delta bytes against changed chunks; 4. seed scan against sha256sum
        v1 = make_image.make(files, 4096, "1.0.0", 0, 0, "bench")
        v2 = make_image.make(files, 4096, "2.0.0", 96, 8, "bench")
        seed = os.path.join(work, "seed")
        os.makedirs(seed)
        shutil.copy(v1["ova"], os.path.join(seed, "image.ova"))
        shutil.copy(v1["chunks"], os.path.join(seed, "image.chunks.json"))
        old = {c[1] for c in json.load(open(v1["chunks"]))["chunks"]}
        changed = sum(c[0] for c in json.load(open(v2["chunks"]))["chunks"] if c[1] not in old)
        ctl(host, "/_ctl/log")
        _, _, o = run([tool, "delta", host["https"] + "/files/" + v2["name"],
                       host["https"] + "/files/" + os.path.basename(v2["chunks"]), v2["chunks_sha256"], v2["sha256"],
                       os.path.join(out, "delta.ova"), seed, ca])
        d = json.loads(o)
        if not d["delta"]:
            raise SystemExit("the delta road was not taken")
        rows.append(("delta: bytes fetched vs changed chunks", d["downloaded"] / changed,
                     "%d vs %d bytes of %d (%d requests)" % (d["downloaded"], changed, v2["size"], d["requests"]), "<= 1.1"))
        dpart = os.path.join(out, "scan.dpart")
        open(dpart, "wb").close()
        subprocess.run(["cat", os.path.join(seed, "image.ova")], stdout=subprocess.DEVNULL)  # same cache for both
        ts, _, _ = run(["sha256sum", os.path.join(seed, "image.ova")])
        _, _, o = run([tool, "scan", v2["chunks"], seed, dpart])
        scan = json.loads(o)["seconds"]
        rows.append(("seed scan speed vs sha256sum", ts / scan, "scan %.2f s, sha256sum %.2f s (%d MB seed)" %
                     (scan, ts, v1["size"] // 1000000), ">= 0.8"))
    finally:
        host_p.stdin.close()
        host_p.wait()
        shutil.rmtree(work, ignore_errors=True)
    for name, ratio, detail, aim in rows:
        print("%-55s %6.2fx  (aim %s)  %s" % (name, ratio, aim, detail))


if __name__ == "__main__":
    main()
