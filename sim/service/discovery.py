"""Stand-ins for the public places where boot sources live: a DNS-over-HTTPS resolver
(GET /dns-query?dns=<base64url query>), npm registry metadata (GET /<package>/latest, the
scoped name written @scope%2Fname) and plain files (any path listed in data["files"])."""
import base64
import urllib.parse

from routes import Reply


def _qname(msg):
    """The question's name and the offset after the question, or None."""
    if len(msg) < 12:
        return None
    p, labels = 12, []
    while p < len(msg):
        n = msg[p]
        p += 1
        if n == 0:
            return ".".join(labels), p + 4
        labels.append(msg[p:p + n].decode("ascii", "replace"))
        p += n
    return None


def dns_answer(msg, records):
    q = _qname(msg)
    if q is None:
        return None
    name, qend = q
    texts = records.get(name, records.get(name.lower(), []))
    out = bytearray(msg[0:2]) + b"\x81\x80" + b"\x00\x01" + len(texts).to_bytes(2, "big") + b"\x00\x00\x00\x00"
    out += msg[12:qend]
    for t in texts:
        raw = t.encode() if isinstance(t, str) else bytes(t)
        rdata = bytearray()
        for i in range(0, max(len(raw), 1), 255):
            chunk = raw[i:i + 255]
            rdata += bytes([len(chunk)]) + chunk
        out += b"\xc0\x0c" + (16).to_bytes(2, "big") + b"\x00\x01" + (60).to_bytes(4, "big")
        out += len(rdata).to_bytes(2, "big") + rdata
    return bytes(out)


def handle(ctx):
    """A reply for discovery paths, or None when the path is not one of them."""
    data = ctx.data
    if ctx.path in data["files"]:
        return Reply(200, data["files"][ctx.path], content_type="text/plain; charset=utf-8")
    if ctx.method == "GET" and ctx.path == "/dns-query":
        q = urllib.parse.parse_qs(ctx.query).get("dns", [""])[0]
        try:
            msg = base64.urlsafe_b64decode(q + "=" * (-len(q) % 4))
        except ValueError:
            return Reply(400, "bad query", content_type="text/plain")
        ans = dns_answer(msg, data["dns"])
        if ans is None:
            return Reply(400, "bad query", content_type="text/plain")
        return Reply(200, ans, content_type="application/dns-message")
    if ctx.method == "GET" and ctx.path.endswith("/latest"):
        pkg = urllib.parse.unquote(ctx.path[1:-len("/latest")])
        if pkg in data["npm"]:
            return Reply(200, data["npm"][pkg])
    return None
