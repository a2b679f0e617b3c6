#!/usr/bin/python3 -S
"""The simulated service: its API, discovery stand-ins and a control API for tests.

    python3 sim/service/simsvc.py --dir /tmp/simdir

prints one JSON line when ready: {"control": "http://127.0.0.1:<port>", "ca": "<dir>/ca.pem"}.
Instances (each one address of the service, plain HTTP or HTTPS with a certificate from a
test CA made with openssl) are added through the control API; see README.md.
"""
import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import discovery  # noqa: E402
import feishu  # noqa: E402
import routes  # noqa: E402
from model import Model  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from simhttp import TlsHandler, TlsServer, server_context  # noqa: E402


def make_ca(d):
    """A test CA and a server certificate for 127.0.0.1, localhost and ::1 (made once per dir)."""
    ca, key, crt, skey = (os.path.join(d, n) for n in ("ca.pem", "ca.key", "server.pem", "server.key"))
    if all(os.path.exists(x) for x in (ca, key, crt, skey)):
        return ca, crt, skey
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", ca, "-days", "3", "-subj", "/CN=pexil test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(d, "server.csr")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", skey, "-out", csr, "-subj", "/CN=127.0.0.1")
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost,IP:::1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", key, "-CAcreateserial", "-out", crt,
        "-days", "3", "-extfile", ext)
    return ca, crt, skey


class Sim:
    def __init__(self, d):
        self.dir = d
        self.model = Model()
        self.lock = threading.Lock()
        self.scripts = []   # {"match": {...}, "times": n, "reply": {...}}
        self.gates = {}     # name -> threading.Event; replies with "gate" wait for it
        self.log = []
        self.instances = {}  # name -> Instance
        self.ca, self.cert, self.key = make_ca(d)

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def take_script(self, instance, method, path):
        with self.lock:
            for s in self.scripts:
                m = s.get("match", {})
                if m.get("instance") not in (None, instance):
                    continue
                if m.get("method") not in (None, method):
                    continue
                want = m.get("path")
                if want is not None and not (path == want or (want.endswith("*") and path.startswith(want[:-1]))):
                    continue
                times = s.get("times", 1)
                if times == 1:
                    self.scripts.remove(s)
                elif times > 1:
                    s["times"] = times - 1
                return s.get("reply", {})
        return None


class ServiceHandler(TlsHandler):
    def _serve(self):
        sim, inst = self.server.sim, self.server.instance
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {"instance": inst.name, "method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": body.decode("utf-8", "replace")}
        with sim.lock:
            sim.log.append(entry)
        script = sim.take_script(inst.name, self.command, url.path)
        if script is not None and script.get("gate"):
            sim.gate(script["gate"]).wait(60)
        if script is not None and not script.get("pass"):
            return self._scripted(script)
        ctx = routes.Ctx(sim.model, inst.name, self.command, url.path, url.query,
                         [(k, v) for k, v in self.headers.items()], body)
        ctx.base = inst.describe()["base"]
        with sim.model.lock:
            r = discovery.handle(ctx)
        if r is None:
            r = routes.dispatch(ctx)
        if r is None:
            r = routes.Reply(404, b"")
        self._send(r.status, r.body, r.headers, r.content_type)

    def _scripted(self, s):
        if s.get("delay"):
            time.sleep(float(s["delay"]))
        action = s.get("action")
        if action == "drop":
            self.close_connection = True
            self.request.close()
            return
        if action == "reset":
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.request.close()
            return
        if action == "hang":
            time.sleep(float(s.get("seconds", 60)))
            self.close_connection = True
            return
        body = s["json"] if "json" in s else s.get("body", "")
        if action == "truncate":
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
            self.send_response(s.get("status", 200))
            self.send_header("Content-Length", str(len(data) + 100))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
            self.request.close()
            return
        self._send(s.get("status", 200), body, s.get("headers", {}), s.get("content_type"))

    def _send(self, status, body, headers, content_type):
        if isinstance(body, (dict, list)):
            data = json.dumps(body, ensure_ascii=False).encode()
            content_type = content_type or "application/json"
        elif isinstance(body, str):
            data = body.encode()
        elif body is None:
            data = b""
        else:
            data = bytes(body)
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve


class InstanceServer(TlsServer):
    def __init__(self, addr, sim, instance, ctx):
        self.sim, self.instance = sim, instance
        super().__init__(addr, ServiceHandler, ctx)


class Instance:
    def __init__(self, sim, name, tls, port=0):
        self.sim, self.name, self.tls, self.port = sim, name, tls, port
        self.server = None
        self.start()

    def start(self):
        if self.server:
            return
        ctx = None
        if self.tls:
            ctx = server_context(self.sim.cert, self.sim.key)
        self.server = InstanceServer(("127.0.0.1", self.port), self.sim, self, ctx)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def describe(self):
        scheme = "https" if self.tls else "http"
        return {"name": self.name, "port": self.port, "tls": self.tls, "up": self.server is not None,
                "base": "%s://127.0.0.1:%d" % (scheme, self.port)}


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        return json.loads(raw.decode() or "null")

    def _ok(self, obj=None, status=200):
        data = json.dumps(obj if obj is not None else {}, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _control(self):
        sim = self.server.sim
        path = urllib.parse.urlsplit(self.path).path.rstrip("/")
        m = self.command
        try:
            body = self._body() if m in ("POST", "PUT", "PATCH") else None
        except ValueError:
            return self._ok({"error": "bad JSON"}, 400)
        parts = path.split("/")[1:]  # ["_sim", ...]
        if parts[:1] != ["_sim"]:
            return self._ok({"error": "not found"}, 404)
        rest = parts[1:]
        if rest == ["instances"] and m == "POST":
            body = body or {}
            name = body.get("name") or "i%d" % (len(sim.instances) + 1)
            if name in sim.instances:
                return self._ok({"error": "exists"}, 409)
            sim.instances[name] = Instance(sim, name, bool(body.get("tls", True)), int(body.get("port", 0)))
            return self._ok(sim.instances[name].describe())
        if rest == ["instances"] and m == "GET":
            return self._ok([i.describe() for i in sim.instances.values()])
        if len(rest) == 3 and rest[0] == "instances" and m == "POST" and rest[1] in sim.instances:
            inst = sim.instances[rest[1]]
            if rest[2] == "stop":
                inst.stop()
            elif rest[2] == "start":
                inst.start()
            else:
                return self._ok({"error": "not found"}, 404)
            return self._ok(inst.describe())
        if rest == ["script"] and m == "POST":
            items = body if isinstance(body, list) else [body]
            with sim.lock:
                sim.scripts.extend(items)
            return self._ok({"scripts": len(sim.scripts)})
        if rest == ["script"] and m == "DELETE":
            with sim.lock:
                sim.scripts.clear()
            return self._ok()
        if rest == ["log"] and m == "GET":
            with sim.lock:
                return self._ok(list(sim.log))
        if rest == ["log"] and m == "DELETE":
            with sim.lock:
                sim.log.clear()
            return self._ok()
        if rest == ["data"] and m == "GET":
            return self._ok(sim.model.snapshot())
        if rest == ["data"] and m in ("PUT", "PATCH"):
            with sim.model.lock:
                if m == "PUT":
                    sim.model.data = body
                else:
                    sim.model.data.update(body)
            return self._ok()
        if len(rest) == 2 and rest[0] == "orders" and m == "POST":
            # Settles an order the way the payment back office would: paid, canceled, refunded.
            oid = urllib.parse.unquote(rest[1])
            with sim.model.lock:
                o = sim.model.data["orders"].get(oid)
                if not o:
                    return self._ok({"error": "no such order"}, 404)
                routes.settle_order(sim.model, o, (body or {}).get("status", "paid"))
                return self._ok(routes.public_order(o))
        if rest == ["tokens"] and m == "POST":
            with sim.model.lock:
                if body.get("email") not in sim.model.data["users"]:
                    return self._ok({"error": "no such user"}, 404)
                return self._ok(sim.model.issue_tokens(body["email"]))
        if len(rest) == 2 and rest[0] == "feishu":
            status, out = feishu.control(sim.model, rest[1], m, body)
            return self._ok(out, status)
        if len(rest) == 2 and rest[0] == "gates" and m == "POST":
            sim.gate(rest[1]).set()
            return self._ok()
        if rest == ["reset"] and m == "POST":
            with sim.lock:
                sim.scripts.clear()
                sim.log.clear()
                for g in sim.gates.values():
                    g.set()  # nothing stays held across tests
                sim.gates.clear()
            sim.model.reset()
            for inst in sim.instances.values():
                inst.start()
            return self._ok()
        return self._ok({"error": "not found"}, 404)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _control


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="folder for the test CA and certificates")
    ap.add_argument("--port", type=int, default=0, help="control port (default: any free one)")
    ap.add_argument("--exit-on-eof", action="store_true", help="end when standard input closes")
    args = ap.parse_args()
    if args.exit_on_eof:
        def watch():
            sys.stdin.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    os.makedirs(args.dir, exist_ok=True)
    sim = Sim(args.dir)
    ctl = ControlServer(("127.0.0.1", args.port), ControlHandler)
    ctl.sim = sim
    print(json.dumps({"control": "http://127.0.0.1:%d" % ctl.server_address[1], "ca": sim.ca}), flush=True)
    try:
        ctl.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
