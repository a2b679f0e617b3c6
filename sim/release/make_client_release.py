#!/usr/bin/python3 -S
"""Makes a client release: the client's Debian package with the new client's files.

    python3 make_client_release.py --version 0.2.48 --out DIR [--prefix opt/pexil] [--broken] FILE...

Writes DIR/pexil_<version>_amd64.deb and prints the manifest entry of kind "client" with
the file's name in `file` instead of `url` ({"version", "sha256", "size", "arch", "notes",
"signature", "file"}), signed with the test key (sim/service/sign_release.py); the caller
adds the address it serves the file at.

The package "pexil" puts every FILE (by base name) into the folder --prefix of the
installed tree, as the client's own package does: installed by the system's package
manager (apt-get, or its stand-in in sim/bin that unpacks into PEXIL_SIM_ROOT), it replaces
the client where it runs from. `--broken` writes a file that is no package at all, which the
package manager refuses (the release's signature still holds).
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))


def build(version, prefix, files, out):
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "DEBIAN"))
        with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
            f.write("Package: pexil\nVersion: %s\nArchitecture: amd64\nMaintainer: tests <tests@localhost>\n"
                    "Description: the client (a release for the tests)\n" % version)
        dest = os.path.join(tree, prefix)
        os.makedirs(dest)
        for p in files:
            shutil.copy2(p, os.path.join(dest, os.path.basename(p)))
        for d, _, _ in os.walk(tree):
            os.chmod(d, 0o755)
        subprocess.run(["dpkg-deb", "--build", "--root-owner-group", "-Zgzip", tree, out], check=True,
                       stdout=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--notes", default="")
    ap.add_argument("--prefix", default="opt/pexil")
    ap.add_argument("--broken", action="store_true")
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    name = "pexil_%s_amd64.deb" % a.version
    path = os.path.join(a.out, name)
    if a.broken:
        with open(path, "wb") as f:
            f.write(b"not a Debian package " + a.version.encode() + b"\n")
    else:
        build(a.version, a.prefix.strip("/"), a.files, path)
    with open(path, "rb") as f:
        body = f.read()
    entry = {"version": a.version, "sha256": hashlib.sha256(body).hexdigest(), "size": len(body),
             "arch": "x86_64", "notes": a.notes}
    sig = subprocess.run([sys.executable, os.path.join(HERE, "..", "service", "sign_release.py"), "--kind", "client",
                          "--asset", json.dumps(entry)], check=True, capture_output=True, text=True).stdout.strip()
    entry["signature"] = sig
    entry["file"] = name
    print(json.dumps(entry))


if __name__ == "__main__":
    main()
