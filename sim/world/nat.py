"""VirtualBox's NAT port forwards to the SSH servers of the machines the world plays: while a
machine runs (or is paused) with a rule to its SSH server (TCP, guest port 22), the rule's host
port on 127.0.0.1 is held, as VirtualBox holds it from the moment the machine runs, whether the
guest's sshd is up or not. A connection is relayed to where the machine's sshd listens, byte
for byte both ways, half-closes passed on; while it does not listen yet, a connection is
accepted and closed, as a machine's NAT does before the guest's sshd has started. The port is
freed, and its connections cut, when the machine stops or the rule changes.

A redirect whose host port is taken fails as VirtualBox's does: said on the log, nothing
relayed, and not tried again while that run of the machine keeps that rule. VirtualBox sets a
machine's redirects up when it starts and when a rule is added to it running, and only then
(its log says "NAT: Failed to redirect" once, and the machine runs on without the forward);
the next start, or a changed rule, tries again.

The simulated VirtualBox hands every store it writes to the world before the call returns
(sim/lib/vboxsim_plugins/nat.py), so a port is taken by the time startvm has returned, with no
window in which another client finds it free. The world's own looks at the machine list apply
too (a world started beside running machines), unless a newer store came meanwhile.

    nat = Nat(vbox_dir, say, target)   # target(uid): a function that opens a connection to the
                                       # machine's sshd (in the machine's own network), or None
    nat.apply(machines, nat.mark())    # a machine list read after mark()
    nat.held(uid)                      # the host port relayed for the machine, or None
    nat.stop()
"""
import json
import os
import socket
import sys
import threading

SIM = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SIM, "lib"))
from vboxsim_plugins.nat import address  # noqa: E402

# The states in which a machine's process lives and holds its ports.
HOLDING = ("running", "paused", "gurumeditation")
CHUNK = 1 << 16


def ssh_port(m):
    """The host port of the machine's NAT rule to its SSH server (TCP, guest port 22), or None."""
    for rule in (m.get("natpf1") or {}).values():
        f = str(rule).split(",")
        if len(f) == 6 and f[1] == "tcp" and f[5] == "22" and f[3].isdigit() and 0 < int(f[3]) < 65536:
            return int(f[3])
    return None


def _shut(s):
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def _pump(src, dst):
    """One direction of a relayed connection, until its end: an end of data goes on as a
    half-close; a failure takes both sockets down, which ends the other direction too."""
    try:
        while True:
            data = src.recv(CHUNK)
            if not data:
                dst.shutdown(socket.SHUT_WR)
                return
            dst.sendall(data)
    except OSError:
        _shut(src)
        _shut(dst)


class Redirect:
    """One machine's forward: the host port, listening, and the connections relayed."""

    def __init__(self, nat, uid, port):
        self.nat, self.uid, self.port = nat, uid, port
        self.lock = threading.Lock()
        self.pairs = set()
        self.released = False
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            # As the client's own test of a free port: connections that ended here do not keep
            # the port from the machine's next start.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen(64)
        except OSError:
            s.close()
            raise
        self.sock = s
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return  # released
            target = self.nat.target(self.uid)
            if target is None:
                conn.close()  # the guest's sshd is not up: the NAT takes the connection and drops it
                continue
            threading.Thread(target=self._relay, args=(conn, target), daemon=True).start()

    def _relay(self, conn, dial):
        try:
            up = dial()
        except OSError:
            conn.close()
            return
        pair = (conn, up)
        with self.lock:
            if self.released:
                conn.close()
                up.close()
                return
            self.pairs.add(pair)
        for s in pair:
            # Small replies held back by Nagle's delay would stall pipelined transfers.
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        back = threading.Thread(target=_pump, args=(up, conn), daemon=True)
        back.start()
        _pump(conn, up)
        back.join()
        # Out of the set before closing: a cut never reaches a number reused meanwhile.
        with self.lock:
            self.pairs.discard(pair)
        conn.close()
        up.close()

    def release(self):
        """The port free again when this returns; the connections relayed are cut."""
        _shut(self.sock)
        self.thread.join()
        self.sock.close()
        with self.lock:
            self.released = True
            for pair in self.pairs:
                for s in pair:
                    _shut(s)


class Failed:
    """A forward whose port was taken: nothing held until the run or the rule changes."""

    def __init__(self, port):
        self.port = port

    def release(self):
        pass


class Nat:
    def __init__(self, vbox_dir, say, target):
        self.say, self.target = say, target
        self.lock = threading.Lock()
        self.forwards = {}
        self.stamp = 0
        self.stopped = False
        self.server = None
        self.thread = None
        if vbox_dir:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.bind(address(vbox_dir))
                s.listen(16)
            except OSError as e:
                s.close()
                self.say("VirtualBox's calls do not reach the machines' port forwards (%s): "
                         "they follow the machine list only" % e)
            else:
                self.server = s
                self.thread = threading.Thread(target=self._serve, daemon=True)
                self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return  # stopped
            # The call waits for this connection to close: the ports are as its store says by then.
            with conn:
                try:
                    conn.settimeout(30)
                    data = b""
                    while True:
                        chunk = conn.recv(CHUNK)
                        if not chunk:
                            break
                        data += chunk
                    machines = json.loads(data.decode("utf-8"))
                except (OSError, ValueError):
                    continue
                with self.lock:
                    if not self.stopped:
                        self.stamp += 1
                        self._apply(machines)

    def mark(self):
        with self.lock:
            return self.stamp

    def apply(self, machines, mark=None):
        """The forwards as `machines` say, unless VirtualBox told a newer store since `mark`."""
        with self.lock:
            if self.stopped or (mark is not None and mark != self.stamp):
                return
            self._apply(machines)

    def _apply(self, machines):
        want = {}
        for m in machines if isinstance(machines, list) else []:
            uid, port = m.get("uuid"), ssh_port(m)
            if isinstance(uid, str) and uid and port and m.get("state") in HOLDING:
                want[uid] = (m.get("name") or uid, port)
        for uid, f in list(self.forwards.items()):
            if uid not in want or want[uid][1] != f.port:
                del self.forwards[uid]
                f.release()
        for uid, (name, port) in want.items():
            if uid in self.forwards:
                continue
            try:
                self.forwards[uid] = Redirect(self, uid, port)
            except OSError as e:
                self.forwards[uid] = Failed(port)
                self.say("%s: no SSH on 127.0.0.1:%d: %s (VirtualBox's forward failed: tried again at the "
                         "machine's next start or a new rule)" % (name, port, e.strerror or e))

    def held(self, uid):
        with self.lock:
            f = self.forwards.get(uid)
            return f.port if isinstance(f, Redirect) else None

    def stop(self):
        if self.server is not None:
            try:
                self.server.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.thread.join()
            self.server.close()
            self.server = None
        with self.lock:
            self.stopped = True
            for f in self.forwards.values():
                f.release()
            self.forwards.clear()
