#!/usr/bin/python3 -S
"""The simulated world one run of the client talks to, set up in one go for scripts/run and
for the browser test of the whole road (tests/ui/road.browser.test.js):

    python3 sim/world/world.py --run DIR --cache DIR [--email E --password P] [--bought N]
                               [--next-release] [--open-urls]

- the simulated service (sim/service) with one plain-HTTP instance, and an account with no
  purchase yet, or with --bought N machines bought (N subscriptions), so that buying, the
  subscriptions and creating agree with each other; its address list (/api/public/boot) is a
  configuration code signed with the test key that names a second instance, over TLS, as a
  service's list names its addresses;
- the image host (sim/release) serving a small real image made once into --cache, and a
  release of it in the service's manifest, signed with the test key;
- a gateway on loopback (with a second entry for the alternative route and an airport node),
  named by the network configuration the service hands to every new machine; its entry
  answers a TLS handshake for its site's name, as the real entry does, with a certificate of
  the world's test CA, which the client's environment adds to the roots it trusts
  (SSL_CERT_FILE);
- the simulated machine's agent with the scenario "ready" in every new machine: the
  template and every clone are given it as soon as the simulated VirtualBox lists them;
- the host proxy's nodes in the service's list: two SOCKS5 servers of the world's own on
  loopback (the stand-in core of sim/bin) behind the nodes meant to answer, and the node meant
  to fail where nothing answers; the client's resource folder holds a copy of that core;
- a real machine behind every machine that runs (sim/world/machines.py): the host port the
  client forwards to the machine's SSH server held from the machine's start, as VirtualBox
  holds it, and relayed into the machine's own network to Debian's sshd with "vmuser" and the
  stand-in agent once the machine has the password the client hands to its agent;
- with --next-release, a newer release of the image once the first one is in use, so a
  machine can be upgraded;
- every address the client hands to the URL handler (the payment page) printed as it comes;
- Feishu's authorisation page stood in for by the service's own (sim/service/feishu.py); for a
  client without a desktop, whose page shows that address for a browser, the redirect the
  browser reaches is handed to the client as its Feishu window's navigation, once the run has
  written the client's address and token to headless.json in the run's folder.

The run's own folder holds everything else (data, home, the simulated VirtualBox, the call log,
the machines' folders, and the computer the client reads its facts from: this computer's own
system name, memory and kernel modules, with what the simulated VirtualBox stands in for: the
processor's virtualization, VirtualBox's kernel driver and the disk its machines would fill,
--free-gb free, 120 by default). Prints one JSON line when ready:
  {"service", "control", "release", "email", "password", "data", "env": {...}}
where "env" is what the client's process needs on top of the caller's environment. Then
prints "open: <address>" for each address the URL handler receives and "release: <version>"
when a release is published. Ends when its standard input closes.
Use as a module: World(...).start() / .stop().
"""
import argparse
import fcntl
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.dirname(HERE)
ROOT = os.path.dirname(SIM)
sys.path[:0] = [HERE, os.path.join(SIM, "release"), os.path.join(SIM, "service")]
import make_image  # noqa: E402
from make_code import make_code  # noqa: E402
from machines import Machines, free_port  # noqa: E402
from model import host_proxy_reply  # noqa: E402
from feishu import defaults as feishu_defaults  # noqa: E402

EMAIL = "user@example.test"
PASSWORD = "secret-pass"
# The releases of the image: the first is installed, the second is the upgrade.
VERSIONS = ("2026.11.01", "2026.12.01")
# A machine of the client in the simulated VirtualBox: the template or a clone of it.
MACHINE = re.compile(r"^PEXIL-(Template|[0-9a-f]{8}(-[0-9]+)?)$")
AGENT = {"scenario": "ready"}
PLANS = [{"id": "monthly", "name": "月付", "price_cents": 9900, "period": "month"}]
# The site whose name the gateway's entry answers a TLS handshake for.
GATEWAY_SITE = "www.example.test"
# This computer's own trusted roots, which the client's trust keeps beside the world's CA.
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
# Written by the run once a client without a desktop listens: {"url", "token"} of its page.
HEADLESS_FILE = "headless.json"


def start_child(args, what):
    """Starts a sim program that prints one JSON line when ready and ends when its standard
    input closes; returns (process, the line read as JSON)."""
    p = subprocess.Popen([sys.executable] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    if not line:
        raise RuntimeError("%s did not start (exit %s)" % (what, p.wait()))
    return p, json.loads(line)


def call(url, method="GET", body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method)
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read().decode() or "null")


def site_cert(ca_dir, name):
    """A certificate for the site `name` from the test CA in `ca_dir` (sim/service's make_ca),
    made once: (certificate, key)."""
    crt, key = (os.path.join(ca_dir, "%s.%s" % (name, x)) for x in ("pem", "key"))
    if os.path.exists(crt) and os.path.exists(key):
        return crt, key
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    csr, ext = crt + ".csr", crt + ".ext"
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
        "-out", csr, "-subj", "/CN=" + name)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % name)
    run("openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(ca_dir, "ca.pem"), "-CAkey",
        os.path.join(ca_dir, "ca.key"), "-CAcreateserial", "-out", crt, "-days", "3", "-extfile", ext)
    return crt, key


class Listener:
    """A TCP endpoint on loopback that accepts and holds connections: the gateway's entry
    as far as the client's reachability checks and route delay tests go. With `tls` (a server
    context), a connection that opens with a TLS handshake is answered with one, then held."""

    def __init__(self, tls=None):
        self.tls = tls
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._hold, args=(c,), daemon=True).start()

    def _hold(self, c):
        try:
            if self.tls and c.recv(1, socket.MSG_PEEK) == b"\x16":
                c = self.tls.wrap_socket(c, server_side=True)
            while c.recv(65536):
                pass
        except OSError:  # ssl.SSLError included
            pass
        finally:
            c.close()

    def close(self):
        self.sock.close()


class SocksNode:
    """A proxy node of the host proxy's: a SOCKS5 server on loopback that relays for real (the
    stand-in core of sim/bin with a SOCKS inbound and a direct outbound); its log is `log`."""

    def __init__(self, log):
        self.port = free_port()
        cfg = {"inbounds": [{"type": "socks", "tag": "in", "listen": "127.0.0.1", "listen_port": self.port}],
               "outbounds": [{"type": "direct", "tag": "direct"}], "route": {"final": "direct"},
               "experimental": {"clash_api": {"external_controller": "127.0.0.1:%d" % free_port(),
                                              "secret": os.urandom(16).hex()}}}
        self.proc = subprocess.Popen([os.path.join(SIM, "bin", "pexil-core"), "run", "-c", "stdin", "--disable-color"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.proc.stdin.write(json.dumps(cfg))
        self.proc.stdin.close()
        self.log = open(log, "a", encoding="utf-8")
        for line in self.proc.stderr:
            self.log.write(line)
            if "core started" in line:
                break
        else:
            self.close()
            raise RuntimeError("a proxy node did not start (its log: %s)" % log)
        self.log.flush()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for line in self.proc.stderr:
            self.log.write(line)
            self.log.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


def image(cache, version, index):
    """The image of `version`, made once into the cache (a second version shares most chunks
    with the first, so an upgrade downloads a delta)."""
    info = os.path.join(cache, "pexil-%s.json" % version)
    # Two worlds may start at once on an empty cache: one makes the image, the other waits.
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(info) as f:
                made = json.load(f)
            if os.path.isfile(made["ova"]) and os.path.getsize(made["ova"]) == made["size"]:
                return made
        except (OSError, ValueError, KeyError):
            pass
        made = make_image.make(cache, version=version, changed=4 * index)
        tmp = info + ".tmp"
        with open(tmp, "w") as f:
            json.dump(made, f)
        os.replace(tmp, info)
        return made


class World:
    def __init__(self, run, cache, email=EMAIL, password=PASSWORD, next_release=False, bought=0, out=None,
                 free_gb=120):
        self.run = os.path.abspath(run)
        self.cache = os.path.abspath(cache)
        self.email = email
        self.password = password
        self.next_release = next_release
        self.bought = bought
        self.free_gb = free_gb
        self.out = out or sys.stdout
        self.out_lock = threading.Lock()
        self.children = []
        self.listeners = []
        self.stopping = threading.Event()
        self.threads = []
        self.published = ""
        d = lambda *p: os.path.join(self.run, *p)  # noqa: E731
        self.data, self.home, self.vbox_dir, self.host = d("data"), d("home"), d("sim-vbox"), d("host")
        self.resource_dir = d("resources")
        self.call_log = d("calls.jsonl")
        self.machines = Machines(d("machines"), vbox_dir=self.vbox_dir)

    def say(self, line):
        with self.out_lock:
            self.out.write(line + "\n")
            self.out.flush()

    # ---- the parts ----

    def start(self):
        for p in (self.data, self.home, self.vbox_dir, self.cache):
            os.makedirs(p, exist_ok=True)
        self.computer()
        self.images = [image(self.cache, v, i) for i, v in enumerate(VERSIONS)]
        svc, ready = start_child([os.path.join(SIM, "service", "simsvc.py"), "--dir", os.path.join(self.run, "sim"),
                                  "--exit-on-eof"], "sim/service")
        self.children.append(svc)
        self.control = ready["control"]
        self.service = call(self.control + "/_sim/instances", "POST", {"name": "main", "tls": False})["base"]
        # A list's addresses are HTTPS only: the second one takes the world's test CA, as the gateway does.
        self.service_tls = call(self.control + "/_sim/instances", "POST", {"name": "tls", "tls": True})["base"]
        rel, ready = start_child([os.path.join(SIM, "release", "host.py"), "--root", self.cache,
                                  "--ca-dir", os.path.join(self.run, "sim"), "--exit-on-eof"], "sim/release")
        self.children.append(rel)
        self.release = ready["http"]
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(*site_cert(os.path.join(self.run, "sim"), GATEWAY_SITE))
        self.gateway, self.alt, self.node = Listener(tls), Listener(), Listener()
        self.trust()
        self.listeners += [self.gateway, self.alt, self.node]
        # The host proxy's nodes that answer; the service's list keeps those meant to fail.
        self.proxy_nodes = [SocksNode(os.path.join(self.run, "proxy-node-%d.log" % i)) for i in (1, 2)]
        self.listeners += self.proxy_nodes
        self.seed_service()
        self.publish(self.images[0])
        self.resources()
        with open(os.path.join(self.data, "state.json"), "w") as f:
            json.dump({"server_url": self.service, "email": ""}, f, indent=2)
        self.threads = [threading.Thread(target=f, daemon=True) for f in (self.arm_agents, self.watch_calls)]
        for th in self.threads:
            th.start()
        return self

    def trust(self):
        """The roots the client trusts: this computer's own and the world's test CA."""
        self.roots = os.path.join(self.run, "trusted-roots.pem")
        with open(self.roots, "wb") as out:
            for src in (SYSTEM_ROOTS, os.path.join(self.run, "sim", "ca.pem")):
                if os.path.exists(src):
                    with open(src, "rb") as f:
                        shutil.copyfileobj(f, out)

    def computer(self):
        """The computer the client reads its facts from: this one's system name, memory and
        kernel modules; its processor with the virtualization the simulated VirtualBox needs,
        VirtualBox's kernel driver and the free space of the disk the simulated machines
        would fill (real ones need tens of GB; these need next to nothing)."""
        for d in ("etc", "proc", "dev"):
            os.makedirs(os.path.join(self.host, d), exist_ok=True)
        release = "/etc/os-release" if os.path.exists("/etc/os-release") else "/usr/lib/os-release"
        for link, target in (("etc/os-release", release), ("proc/meminfo", "/proc/meminfo"),
                             ("proc/modules", "/proc/modules")):
            if os.path.exists(target) and not os.path.lexists(os.path.join(self.host, link)):
                os.symlink(target, os.path.join(self.host, link))
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        with open(os.path.join(self.host, "proc", "cpuinfo"), "w", encoding="utf-8") as f:
            for line in lines:
                key, _, flags = line.partition(":")
                if key.strip() == "flags" and not {"vmx", "svm"} & set(flags.split()):
                    line += " vmx"
                f.write(line + "\n")
        open(os.path.join(self.host, "dev", "vboxdrv"), "w").close()
        with open(os.path.join(self.host, ".free-bytes"), "w") as f:
            f.write("%d\n" % int(self.free_gb * 1024 ** 3))

    def resources(self):
        """The client's resource folder: the route core it runs for each machine (the stand-in
        of sim/bin, whose digest the build trusts), a file of its own as an installed client's
        is: the TUN helper runs no core through a link."""
        res = os.path.join(self.run, "resources")
        os.makedirs(os.path.join(res, "core"), exist_ok=True)
        core = os.path.join(res, "core", "pexil-core")
        if os.path.islink(core) or not os.path.exists(core):
            tmp = core + ".tmp"
            shutil.copyfile(os.path.join(SIM, "bin", "pexil-core"), tmp)
            os.chmod(tmp, 0o755)
            os.replace(tmp, core)
        self.resource_dir = res

    def seed_service(self):
        data = call(self.control + "/_sim/data")
        users = data["users"]
        # A customer who has bought `bought` machines: as many subscriptions, none used yet.
        users[self.email] = {"password": self.password, "user_id": 7, "vm_count": self.bought, "auto_renew": True}
        now = int(time.time())
        plan = PLANS[0]
        subs = [{"id": "sub-%d" % (i + 1), "plan_id": plan["id"], "plan_name": plan["name"], "status": "active",
                 "expires_at": now + 30 * 86400, "auto_renew": True, "price_cents": plan["price_cents"],
                 "in_use": False, "device_id": ""} for i in range(self.bought)]
        node = {"id": 1, "name": "node-1", "region": "hk",
                "outbound": {"type": "socks", "server": "127.0.0.1", "server_port": self.node.port}}
        call(self.control + "/_sim/data", "PATCH", {
            "users": users,
            "subscriptions": {self.email: subs},
            "plans": PLANS,
            "netconfig": {
                "protocol": "vless-reality",
                "host_core": True,
                "servers": [{"host": "127.0.0.1", "ip": "127.0.0.1", "port": self.gateway.port, "flow": "xtls-rprx-vision",
                             "sni": GATEWAY_SITE, "public_key": "pk-test", "short_id": "ab12",
                             "fingerprint": "chrome", "region": "hk"}],
                "alt": {"method": "2022-blake3-aes-128-gcm", "key": "a2V5LWZvci10aGUtc2ltLTAwMQ==",
                        "servers": [{"host": "127.0.0.1", "ip": "127.0.0.1", "port": self.alt.port}]},
                "airport": {"nodes": [node]},
                # The exit the simulated agent reports once its VPN is up.
                "exit": {"country": "US", "city": "San Jose", "ip": "203.0.113.7"},
            },
            "airport": {"nodes": [node]},
            "host_proxy": host_proxy_reply(*(n.port for n in self.proxy_nodes)),
            # Feishu's authorisation page: the service's stand-in of it.
            "feishu": dict(feishu_defaults(), auth_url=self.service + "/feishu/authorize"),
            # This computer's own public address as the service sees it: not the exit's.
            "netinfo": {"ip": "198.51.100.23", "country": "CN"},
            "boot_code": make_code({"v": 1, "seq": 1, "api": [self.service_tls], "src": []}),
        })

    def publish(self, made):
        url = lambda p: "%s/files/%s" % (self.release, os.path.basename(p))  # noqa: E731
        call(self.control + "/_sim/data", "PATCH", {"manifest": {"image": {
            "version": made["version"], "url": url(made["ova"]), "sha256": made["sha256"], "size": made["size"],
            "arch": "x86_64", "signature": made["signature"],
            "chunks": {"url": url(made["chunks"]), "sha256": made["chunks_sha256"]}}}})
        self.published = made["version"]

    def vboxctl(self, *args):
        env = dict(os.environ, PEXIL_SIM_VBOX_DIR=self.vbox_dir, PEXIL_DATA_DIR=self.data)
        return subprocess.run([sys.executable, os.path.join(SIM, "lib", "vboxsim_ctl.py")] + list(args), env=env,
                              capture_output=True, text=True, check=True).stdout

    def arm_agents(self):
        """Gives every machine of the client the "ready" agent as soon as it is listed, and
        every running one its real machine. A clone takes its template's agent, so arming the
        template covers the clones made from it; a clone seen without one is armed itself.
        Looks again whenever the machine list file changes (at least once a second)."""
        listing = os.path.join(self.vbox_dir, "machines.json")
        seen = None
        last = 0.0
        while not self.stopping.is_set():
            try:
                stamp = os.stat(listing).st_mtime_ns
            except OSError:
                stamp = None
            now = time.monotonic()
            if stamp != seen or now - last >= 1.0:
                seen, last = stamp, now
                try:
                    self.arm_once()
                except (subprocess.CalledProcessError, ValueError, OSError):
                    pass  # the simulated VirtualBox is not set up yet, or a write was under way
            self.stopping.wait(0.05)

    def arm_once(self):
        mark = self.machines.mark()
        st = json.loads(self.vboxctl("dump") or "{}")
        machines = st.get("machines") or []
        if isinstance(machines, dict):
            machines = list(machines.values())
        for m in machines:
            name = m.get("name", "")
            if MACHINE.match(name) and not (m.get("behaviour") or {}).get("agent"):
                self.vboxctl("set-behaviour", name, "agent", json.dumps(AGENT))
            if name == "PEXIL-Template" and self.next_release and self.published == VERSIONS[0]:
                # The first release is in use: the service publishes the next one.
                self.publish(self.images[1])
                self.say("release: " + self.published)
        self.machines.update(machines, mark)

    def headless_window(self, seen):
        """The Feishu window of a client without a desktop is the user's browser: the redirect
        addresses it loaded (after `seen` of them) reach the client as that window's navigations,
        once the run has named the client's address (HEADLESS_FILE in the run's folder)."""
        try:
            with open(os.path.join(self.run, HEADLESS_FILE), encoding="utf-8") as f:
                host = json.load(f)
            visits = call(self.control + "/_sim/feishu/visits")
        except (OSError, ValueError):
            return seen
        for url in visits[seen:]:
            req = urllib.request.Request(host["url"].rstrip("/") + "/window", method="POST",
                                         data=json.dumps({"label": "feishu-bind", "op": "navigate", "url": url}).encode(),
                                         headers={"Authorization": "Bearer " + host["token"],
                                                  "Content-Type": "application/json"})
            try:
                urllib.request.urlopen(req, timeout=30).close()
            except OSError:
                pass  # no such window (closed meanwhile): the binding is not under way
        return len(visits)

    def watch_calls(self):
        """Prints the addresses the client hands to the URL handler: without a desktop the
        payment page cannot open in a browser, so the user opens the printed one. Plays the
        Feishu window of a client without a desktop (headless_window)."""
        pos = 0
        visits = 0
        while not self.stopping.is_set():
            visits = self.headless_window(visits)
            try:
                with open(self.call_log, encoding="utf-8") as f:
                    f.seek(pos)
                    while True:
                        line = f.readline()
                        if not line.endswith("\n"):
                            break
                        pos += len(line.encode("utf-8"))
                        try:
                            c = json.loads(line)
                        except ValueError:
                            continue
                        args = c.get("args") or []
                        if c.get("prog") == "xdg-open" and args:
                            self.say("open: " + args[0])
            except OSError:
                pass
            self.stopping.wait(0.2)

    # ---- what the client needs ----

    def client_env(self, open_urls=False):
        env = {
            "PEXIL_DATA_DIR": self.data,
            # The shared folder and its bookmark go to the run's own home.
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            # The desktop's settings (the system proxy the host proxy sets) are a file in the
            # run's home that the client reads and writes itself: never the settings service of
            # the caller's session, which keeps the caller's own home.
            "GSETTINGS_BACKEND": "keyfile",
            # The simulated VirtualBox, pkexec and apt-get under their own names, first on the
            # search path; a package installed goes into the computer's tree.
            "PATH": os.path.join(SIM, "bin") + os.pathsep + os.environ.get("PATH", ""),
            "PEXIL_SIM_VBOX_DIR": self.vbox_dir,
            "PEXIL_HOST_ROOT": self.host,
            "PEXIL_SIM_ROOT": self.host,
            "PEXIL_RESOURCE_DIR": self.resource_dir,
            "PEXIL_SIM_CALL_LOG": self.call_log,
            # The gateway entry's certificate is the world's test CA's.
            "SSL_CERT_FILE": self.roots,
        }
        if not open_urls:
            env["PEXIL_SIM_NO_OPEN"] = "1"
        return env

    def ready(self, open_urls=False):
        return {"service": self.service, "control": self.control, "release": self.release, "email": self.email,
                "password": self.password, "data": self.data, "env": self.client_env(open_urls)}

    def stop(self):
        self.stopping.set()
        # Nothing of the world touches the run's folder once stop returns.
        for th in self.threads:
            th.join()
        self.machines.stop()
        for s in self.listeners:
            s.close()
        for p in self.children:
            try:
                p.stdin.close()
            except OSError:
                pass
        for p in self.children:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--run", required=True, help="the run's folder")
    ap.add_argument("--cache", required=True, help="where the images are made once and kept")
    ap.add_argument("--email", default=EMAIL)
    ap.add_argument("--password", default=PASSWORD)
    ap.add_argument("--bought", type=int, default=0, help="machines the account has bought already")
    ap.add_argument("--next-release", action="store_true", help="publish a newer image once the first is in use")
    ap.add_argument("--open-urls", action="store_true", help="let the URL handler open addresses on the desktop")
    ap.add_argument("--free-gb", type=float, default=120, help="the free space the computer's disk states")
    a = ap.parse_args()
    w = World(a.run, a.cache, a.email, a.password, a.next_release, a.bought, free_gb=a.free_gb)
    try:
        w.start()
        w.say(json.dumps(w.ready(a.open_urls)))
        sys.stdin.read()
    finally:
        w.stop()


if __name__ == "__main__":
    main()
