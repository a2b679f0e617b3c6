#!/usr/bin/python3 -S
"""Makes configuration codes signed with the test key (or a seed you give).

    make_code.py --seq 5 --api https://127.0.0.1:8443 --src dns:boot.example.test
    make_code.py --print-public-key
    make_code.py --json '{"v":1,"seq":2,"api":["https://a.test"]}' --mode big-s

A code is "pexil1." + base64url(nonce | masked(signature | raw-deflate(JSON))). The
signature covers the signing tag followed by the JSON bytes. Use it as a module too:
make_code(payload_dict_or_json_text, ...) returns the code text.
"""
import argparse
import base64
import hashlib
import json
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ed25519  # noqa: E402

PREFIX = "pexil1."
MASKING_LABEL = b"pexil.bootstrap.keystream.label.v1"
SIGNING_TAG = b"pexil.code.v1:"
TEST_SEED = hashlib.sha256(b"pexil test configuration key").digest()


def test_public_key_b64(seed=TEST_SEED):
    return base64.b64encode(ed25519.public_key(seed)).decode()


def _keystream_xor(data, nonce):
    key = hashlib.sha256(MASKING_LABEL).digest()
    out = bytearray(data)
    for i in range(0, len(out), 32):
        block = hashlib.sha256(key + nonce + (i // 32).to_bytes(4, "big")).digest()
        for k in range(min(32, len(out) - i)):
            out[i + k] ^= block[k]
    return bytes(out)


def deflate_raw(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def make_code(payload, seed=TEST_SEED, mode="ok", nonce=None, deflated=None, signed_bytes=None):
    """payload: dict or JSON text. mode: ok, big-s, small-r, small-order-key, bad-sig.
    deflated: raw DEFLATE bytes to carry instead of deflating the JSON (signed_bytes is then
    what the signature covers)."""
    text = payload if isinstance(payload, (bytes, str)) else json.dumps(payload, separators=(",", ":"))
    raw = text.encode() if isinstance(text, str) else text
    body_deflated = deflated if deflated is not None else deflate_raw(raw)
    msg = SIGNING_TAG + (signed_bytes if signed_bytes is not None else raw)
    if mode == "small-order-key":
        sig = ed25519.sign_small_order_key(msg)
    elif mode == "bad-sig":
        sig = bytearray(ed25519.sign(seed, msg))
        sig[5] ^= 1
        sig = bytes(sig)
    else:
        sig = ed25519.sign(seed, msg, mode)
    nonce = nonce if nonce is not None else os.urandom(16)
    blob = nonce + _keystream_xor(sig + body_deflated, nonce)
    return PREFIX + base64.urlsafe_b64encode(blob).decode().rstrip("=")


def run(argv):
    """One invocation's output line for the arguments."""
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed-hex", help="32-byte signing seed (default: the test key)")
    ap.add_argument("--print-public-key", action="store_true")
    ap.add_argument("--print-small-order-key", action="store_true")
    ap.add_argument("--v", type=int, default=1)
    ap.add_argument("--seq", type=int, default=1)
    ap.add_argument("--api", action="append", default=[])
    ap.add_argument("--src", action="append", default=[])
    ap.add_argument("--json", help="payload JSON text, used as given")
    ap.add_argument("--mode", default="ok", choices=["ok", "big-s", "small-r", "small-order-key", "bad-sig"])
    ap.add_argument("--batch", action="store_true",
                    help="read one JSON array of arguments per input line, write one line each")
    args = ap.parse_args(argv)
    if args.batch:
        return "\n".join(run(json.loads(line)) for line in sys.stdin if line.strip())
    seed = bytes.fromhex(args.seed_hex) if args.seed_hex else TEST_SEED
    if args.print_public_key:
        return test_public_key_b64(seed)
    if args.print_small_order_key:
        return base64.b64encode(ed25519.SMALL_ORDER_KEY).decode()
    payload = args.json if args.json is not None else {"v": args.v, "seq": args.seq, "api": args.api, "src": args.src}
    return make_code(payload, seed, args.mode)


def main():
    print(run(sys.argv[1:]))


if __name__ == "__main__":
    main()
