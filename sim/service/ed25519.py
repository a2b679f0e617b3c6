"""Small Ed25519 (RFC 8032) in pure Python, for making test configuration codes.

Slow and not constant-time: for tests only. Besides ordinary signatures it can make the
malformed ones a strict verifier must refuse (non-canonical S, small-order R, small-order key).
"""
import hashlib

p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
SQRT_M1 = pow(2, (p - 1) // 4, p)


def _sha512_int(data):
    return int.from_bytes(hashlib.sha512(data).digest(), "little")


def _add(P, Q):
    A = (P[1] - P[0]) * (Q[1] - Q[0]) % p
    B = (P[1] + P[0]) * (Q[1] + Q[0]) % p
    C = 2 * P[3] * Q[3] * d % p
    D = 2 * P[2] * Q[2] % p
    E, F, G, H = B - A, D - C, D + C, B + A
    return (E * F % p, G * H % p, F * G % p, E * H % p)


def _mul(s, P):
    Q = (0, 1, 1, 0)  # neutral element
    while s > 0:
        if s & 1:
            Q = _add(Q, P)
        P = _add(P, P)
        s >>= 1
    return Q


def _recover_x(y, sign):
    if y >= p:
        return None
    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0:
        x = x * SQRT_M1 % p
    if (x * x - x2) % p != 0:
        return None
    if (x & 1) != sign:
        x = p - x
    return x


_gy = 4 * pow(5, p - 2, p) % p
_gx = _recover_x(_gy, 0)
G = (_gx, _gy, 1, _gx * _gy % p)


def compress(P):
    zinv = pow(P[2], p - 2, p)
    x = P[0] * zinv % p
    y = P[1] * zinv % p
    return int.to_bytes(y | ((x & 1) << 255), 32, "little")


def _expand(seed):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:]


def public_key(seed):
    a, _ = _expand(seed)
    return compress(_mul(a, G))


def sign(seed, msg, mode="ok"):
    """mode: "ok"; "big-s" (S + L, not canonical); "small-r" (R the neutral element)."""
    a, prefix = _expand(seed)
    A = compress(_mul(a, G))
    if mode == "small-r":
        r = 0
    else:
        r = _sha512_int(prefix + msg) % L
    R = compress(_mul(r, G))
    h = _sha512_int(R + A + msg) % L
    s = (r + h * a) % L
    if mode == "big-s":
        s += L
    return R + int.to_bytes(s, 32, "little")


# The neutral element as a public key: of small order, so a strict verifier refuses it.
SMALL_ORDER_KEY = int.to_bytes(1, 32, "little")


def sign_small_order_key(msg):
    """A signature that satisfies the equation under SMALL_ORDER_KEY for any message."""
    r = _sha512_int(b"small-order" + msg) % L
    return compress(_mul(r, G)) + int.to_bytes(r, 32, "little")
