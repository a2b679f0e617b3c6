#!/usr/bin/python3 -S
"""Signs release manifest entries with the test key (or a seed you give).

    sign_release.py --kind image --asset '{"version":"1.0.0","sha256":"..","size":5,"arch":"x86_64"}'
    sign_release.py --kind virtualbox --asset '{...}' --mode bad-sig
    sign_release.py --batch     # one JSON array of arguments per input line, one line out each

Prints the signature: standard base64 of the Ed25519 signature over seven lines: the label,
then kind=, version=, build=, arch=, sha256= (lower-case A-Z) and size=, each ended by a line
feed. Fields the entry leaves out sign as empty text (size as 0). Use as a module:
sign(kind, asset_dict) returns the signature text.
"""
import argparse
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ed25519  # noqa: E402
from make_code import TEST_SEED  # noqa: E402

# The client's verifier uses the same label (autoupdate::kReleaseLabel).
LABEL = "PEXIL-RELEASE-v1"


def signed_text(kind, asset):
    sha = "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in asset.get("sha256", ""))
    return ("%s\nkind=%s\nversion=%s\nbuild=%s\narch=%s\nsha256=%s\nsize=%d\n" % (
        LABEL, kind, asset.get("version", ""), asset.get("build", ""), asset.get("arch", ""), sha,
        int(asset.get("size", 0)))).encode()


def sign(kind, asset, seed=TEST_SEED, mode="ok"):
    """mode: ok, bad-sig (one bit flipped), short (63 bytes), long (65 bytes)."""
    sig = bytearray(ed25519.sign(seed, signed_text(kind, asset)))
    if mode == "bad-sig":
        sig[5] ^= 1
    elif mode == "short":
        sig = sig[:63]
    elif mode == "long":
        sig = sig + b"\0"
    return base64.b64encode(bytes(sig)).decode()


def run(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kind", default="image")
    ap.add_argument("--asset", default="{}", help="the manifest entry, JSON")
    ap.add_argument("--seed-hex", help="32-byte signing seed (default: the test key)")
    ap.add_argument("--mode", default="ok", choices=["ok", "bad-sig", "short", "long"])
    ap.add_argument("--batch", action="store_true")
    args = ap.parse_args(argv)
    if args.batch:
        return "\n".join(run(json.loads(line)) for line in sys.stdin if line.strip())
    seed = bytes.fromhex(args.seed_hex) if args.seed_hex else TEST_SEED
    return sign(args.kind, json.loads(args.asset), seed, args.mode)


def main():
    print(run(sys.argv[1:]))


if __name__ == "__main__":
    main()
