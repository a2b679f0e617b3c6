#!/usr/bin/python3 -S
"""The image host: serves files of one folder over HTTP and HTTPS on 127.0.0.1 with byte
ranges (206, 416), ETag, Content-Length present or absent, and fault modes set per test.

    python3 host.py --root DIR --ca-dir DIR [--exit-on-eof]

Prints one line when ready: {"http", "https", "control", "ca"}. The certificate is made
by sim/service's make_ca (the same test CA the API tests use when given the same dir).

Files: GET/HEAD /files/<name>; /moved/<http|https>/<name> answers 302 to that scheme's /files/<name>. Control (plain HTTP on its own port):
  POST   /_ctl/faults  {"fail_first": N, "fail_status": 503, "stall_after": K, "stall_times": n,
                        "cut_after": K, "cut_times": n, "throttle": bytes_per_s, "extra_byte": n,
                        "no_length": true, "change_after": n, "change_to": "<name>", "file": "<name>"}
  DELETE /_ctl/faults  all faults off
  GET    /_ctl/log     [{"path", "range", "status", "sent", "conn", "stalled"}] in arrival order ("stalled":
                       in a stall now); DELETE empties it
  POST   /_ctl/wait    {"sent_at_least": K, "timeout": s}: answers once that many body bytes went out
  POST   /_ctl/release ends every running stall at once
A fault with a count (fail_first, stall_times, cut_times, extra_byte, change_after) applies to
that many requests of the file (or of any file when "file" is absent)."""
import argparse
import hashlib
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))
from simsvc import make_ca  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from simhttp import TlsHandler, TlsServer, server_context  # noqa: E402


class State:
    def __init__(self, root):
        self.root = root
        self.lock = threading.Condition()
        self.faults = {}
        self.log = []
        self.sent = 0
        self.requests = {}  # file -> count
        self.release = threading.Event()
        self.etags = {}
        self.bases = {}  # scheme -> base URL of the file servers

    def etag(self, path):
        st = os.stat(path)
        key = (path, st.st_size, st.st_mtime_ns)
        if key not in self.etags:
            h = hashlib.sha256()
            with open(path, "rb") as f:
                while True:
                    b = f.read(1 << 20)
                    if not b:
                        break
                    h.update(b)
            self.etags[key] = '"%s"' % h.hexdigest()[:16]
        return self.etags[key]

    def add_sent(self, n, entry):
        with self.lock:
            self.sent += n
            entry["sent"] += n
            self.lock.notify_all()


def take(faults, key):
    """Uses one of a counted fault; true when it applies to this request."""
    n = faults.get(key, 0)
    if n > 0:
        faults[key] = n - 1
        return True
    return False


class Handler(TlsHandler):
    def do_HEAD(self):
        self.serve(head=True)

    def do_GET(self):
        self.serve(head=False)

    def record(self, status, rng, sent):
        """Logged when the reply starts, so a clear() never sees an earlier request's entry
        arrive late; the bytes sent are filled in as the body goes out."""
        st = self.server.st
        entry = {"path": self.path, "range": rng, "status": status, "sent": sent,
                 "conn": "%s:%d" % self.client_address[:2], "stalled": False}
        with st.lock:
            st.log.append(entry)
        return entry

    def serve(self, head):
        st = self.server.st
        rng = self.headers.get("Range")
        moved = re.fullmatch(r"/moved/(https?)/([A-Za-z0-9._+-]+)", self.path.split("?")[0])
        if moved:
            self.send_response(302)
            self.send_header("Location", "%s/files/%s" % (st.bases[moved.group(1)], moved.group(2)))
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.record(302, rng, 0)
            return
        m = re.fullmatch(r"/files/([A-Za-z0-9._+-]+)", self.path.split("?")[0])
        if not m:
            self.send_error(404)
            self.record(404, rng, 0)
            return
        name = m.group(1)
        with st.lock:
            f = dict(st.faults) if st.faults.get("file") in (None, name) else {}
            live = st.faults if f else {}
            fail = take(live, "fail_first")
            stall = take(live, "stall_times") if "stall_after" in f else False
            cut = take(live, "cut_times") if "cut_after" in f else False
            extra = take(live, "extra_byte")
            st.requests[name] = st.requests.get(name, 0) + 1
            changed = "change_after" in f and st.requests[name] > f["change_after"]
        if fail:
            status = f.get("fail_status", 503)
            body = b"busy\n"
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.record(status, rng, 0)
            return
        if changed:
            name = f["change_to"]
        path = os.path.join(st.root, name)
        if not os.path.isfile(path):
            self.send_error(404)
            self.record(404, rng, 0)
            return
        size = os.path.getsize(path)
        etag = st.etag(path)
        start, end, status = 0, size - 1, 200
        if rng:
            r = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip())
            if_range = self.headers.get("If-Range")
            if r and (if_range is None or if_range == etag):
                start = int(r.group(1))
                end = min(int(r.group(2)), size - 1) if r.group(2) else size - 1
                if start >= size or start > end:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    self.record(416, rng, 0)
                    return
                status = 206
        count = end - start + 1
        if extra:
            count += 1  # one byte more than the range asks for, announced as such
        no_length = f.get("no_length", False)
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        if no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(count))
        self.send_header("ETag", etag)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        entry = self.record(status, rng, 0)
        if head:
            return
        self.send_body(path, start, count, size, f, stall, cut, entry)

    def send_body(self, path, start, count, size, f, stall, cut, entry):
        st = self.server.st
        throttle = f.get("throttle", 0)
        stall_at = f.get("stall_after") if stall else None
        cut_at = f.get("cut_after") if cut else None
        plain = not isinstance(self.connection, ssl.SSLSocket)
        sent = 0
        with open(path, "rb") as fh:
            if plain and not throttle and stall_at is None and cut_at is None and start + count <= size:
                self.wfile.flush()
                try:
                    while sent < count:
                        n = os.sendfile(self.connection.fileno(), fh.fileno(), start + sent, count - sent)
                        if n <= 0:
                            break
                        sent += n
                        st.add_sent(n, entry)
                except OSError:
                    self.close_connection = True
                return sent
            fh.seek(start)
            block = 16384 if throttle else 262144
            t0 = time.monotonic()
            while sent < count:
                n = min(block, count - sent)
                for limit in (stall_at, cut_at):
                    if limit is not None and sent < limit:
                        n = min(n, limit - sent)
                if stall_at is not None and sent == stall_at:
                    self.wfile.flush()
                    with st.lock:
                        entry["stalled"] = True
                    st.release.wait(f.get("stall_seconds", 60))
                    with st.lock:
                        entry["stalled"] = False
                    self.close_connection = True
                    return sent
                if cut_at is not None and sent == cut_at:
                    self.wfile.flush()
                    self.close_connection = True
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return sent
                b = fh.read(n)
                if len(b) < n:
                    b += b"\0" * (n - len(b))  # the extra byte past the file's end
                try:
                    self.wfile.write(b)
                except OSError:
                    self.close_connection = True
                    return sent
                sent += n
                st.add_sent(n, entry)
                if throttle:
                    ahead = sent / throttle - (time.monotonic() - t0)
                    if ahead > 0:
                        time.sleep(ahead)
            self.wfile.flush()
        return sent


class FileServer(TlsServer):
    request_queue_size = 64
    no_delay = True

    def __init__(self, addr, st, ctx):
        self.st = st
        super().__init__(addr, Handler, ctx)


class Control(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, obj, status=200):
        b = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)

    def body(self):
        n = int(self.headers.get("Content-Length", 0))
        return json.loads(self.rfile.read(n) or b"{}")

    def do_GET(self):
        st = self.server.st
        if self.path == "/_ctl/log":
            with st.lock:
                return self.reply(list(st.log))
        self.reply({"error": "no such call"}, 404)

    def do_DELETE(self):
        st = self.server.st
        with st.lock:
            if self.path == "/_ctl/faults":
                st.faults = {}
                st.requests = {}
            elif self.path == "/_ctl/log":
                st.log = []
                st.sent = 0
        self.reply({})

    def do_POST(self):
        st = self.server.st
        b = self.body()
        if self.path == "/_ctl/faults":
            with st.lock:
                st.faults = b
                st.requests = {}
                st.release.clear()
            return self.reply({})
        if self.path == "/_ctl/release":
            st.release.set()
            return self.reply({})
        if self.path == "/_ctl/wait":
            deadline = time.monotonic() + b.get("timeout", 60)
            with st.lock:
                while st.sent < b["sent_at_least"]:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return self.reply({"sent": st.sent, "reached": False})
                    st.lock.wait(left)
                return self.reply({"sent": st.sent, "reached": True})
        self.reply({"error": "no such call"}, 404)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--ca-dir", required=True)
    ap.add_argument("--exit-on-eof", action="store_true")
    a = ap.parse_args()
    if a.exit_on_eof:
        def watch():
            sys.stdin.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    os.makedirs(a.ca_dir, exist_ok=True)
    ca, crt, key = make_ca(a.ca_dir)
    st = State(a.root)
    ctx = server_context(crt, key)
    servers = [FileServer(("127.0.0.1", 0), st, None), FileServer(("127.0.0.1", 0), st, ctx)]
    st.bases = {"http": "http://127.0.0.1:%d" % servers[0].server_address[1],
                "https": "https://127.0.0.1:%d" % servers[1].server_address[1]}
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    ctl = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    ctl.daemon_threads = True
    ctl.st = st
    print(json.dumps({"http": "http://127.0.0.1:%d" % servers[0].server_address[1],
                      "https": "https://127.0.0.1:%d" % servers[1].server_address[1],
                      "control": "http://127.0.0.1:%d" % ctl.server_address[1], "ca": ca}), flush=True)
    try:
        ctl.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
