#!/usr/bin/python3 -S
"""Makes a client release: the stand-in of the client's installer with the new client's files.

    python3 make_client_release.py --version 0.2.48 --out DIR [--exit N] FILE...

Writes DIR/PEXIL-setup-<version>.exe and prints the manifest entry of kind "client" without
`url` ({"version", "sha256", "size", "notes", "signature"}), signed with the test key
(sim/service/sign_release.py); the caller adds the address it serves the file at.

The installer is a shell script followed by a tar archive of the FILEs (by base name). Run
with "/S" it installs silently, without it as the user's own installation: either way it
waits for nothing (the hand-over script already waited for the client to end), puts every
file into the install folder (PEXIL_SIM_INSTALL_DIR, the folder a real installer would find
in the registry) through a temporary file and a rename, and exits 0. It fails with exit 1
when the folder is missing or cannot be written, and `--exit N` makes an installer that
installs nothing and exits with N. Each run appends one line to installer.jsonl in the
install folder's parent: {"args", "version", "exit"}.
"""
import argparse
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.realpath(__file__))

HEAD = r'''#!/bin/sh
# PEXIL client installer (stand-in for tests)
exec /usr/bin/python3 -S - "$0" "$@" <<'PY'
import json, os, sys, tarfile, tempfile
me, args = sys.argv[1], sys.argv[2:]
VERSION = %(version)r
FORCED = %(forced)r
dest = os.environ.get("PEXIL_SIM_INSTALL_DIR", "")
def done(code):
    if dest:
        try:
            with open(os.path.join(os.path.dirname(os.path.abspath(dest)), "installer.jsonl"), "a") as f:
                f.write(json.dumps({"args": args, "version": VERSION, "exit": code}) + "\n")
        except OSError:
            pass
    sys.exit(code)
if FORCED is not None:
    done(FORCED)
if not dest or not os.path.isdir(dest) or not os.access(dest, os.W_OK):
    sys.stderr.write("installer: no writable install folder\n")
    done(1)
with open(me, "rb") as f:
    data = f.read()
mark = b"\n#__PAYLOAD__\n"
at = data.index(mark) + len(mark)
with tarfile.open(fileobj=__import__("io").BytesIO(data[at:]), mode="r:") as t:
    for m in t.getmembers():
        if not m.isfile() or "/" in m.name or m.name in ("", ".", ".."):
            continue
        body = t.extractfile(m).read()
        fd, tmp = tempfile.mkstemp(dir=dest, prefix=".inst-")
        with os.fdopen(fd, "wb") as out:
            out.write(body)
        os.chmod(tmp, m.mode & 0o777)
        os.replace(tmp, os.path.join(dest, m.name))
done(0)
PY
exit 0
#__PAYLOAD__
'''


def build(version, files, forced):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:", format=tarfile.GNU_FORMAT) as t:
        for f in files:
            t.add(f, arcname=os.path.basename(f))
    head = HEAD % {"version": version, "forced": forced}
    return head.encode() + buf.getvalue()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--notes", default="")
    ap.add_argument("--exit", type=int, default=None)
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()
    body = build(a.version, a.files, a.exit)
    os.makedirs(a.out, exist_ok=True)
    name = "PEXIL-setup-%s.exe" % a.version
    path = os.path.join(a.out, name)
    with open(path, "wb") as f:
        f.write(body)
    os.chmod(path, 0o755)
    entry = {"version": a.version, "sha256": hashlib.sha256(body).hexdigest(), "size": len(body),
             "arch": "x86_64", "notes": a.notes}
    sig = subprocess.run([sys.executable, os.path.join(HERE, "..", "service", "sign_release.py"), "--kind", "client",
                          "--asset", json.dumps(entry)], check=True, capture_output=True, text=True).stdout.strip()
    entry["signature"] = sig
    entry["file"] = name
    print(json.dumps(entry))


if __name__ == "__main__":
    main()
