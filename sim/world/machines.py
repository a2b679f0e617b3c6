"""The real machines behind the simulated VirtualBox's machines: while one of them runs with a
host port forwarded to its SSH server (a NAT rule to guest port 22), the world holds that port
from the start, as VirtualBox does (sim/world/nat.py); once the machine's agent has taken the
vmuser password from the client's configuration, Debian's sshd answers there as that machine
(sim/machine/sshd-rig, in a network of its own, as a real machine has, which the forward
relays into: its loopback is not this computer's): "vmuser" with a home
of its own at /home/vmuser, the stand-in agent installed there and signed in
(sim/machine/install-chat), and the system tools a fusion window needs (sudo, apt and Claude
Desktop's stand-in in /usr/local/bin, from sim/machine/bin). The client installs the chat host
program itself, as on any machine.

A machine's folder (its host key) is kept while VirtualBox lists the machine, so a machine
started again is the same machine; it goes when the machine is deleted. The home lies on the
machine's data disk, as on a real machine: it is kept with the disk file, so a system update,
which hands the disk to a new machine, keeps the user's files and the agent's sessions; a
machine without a data disk keeps its home in its own folder, and moves it onto a disk that
it is given. A rig follows its machine: it stops when the machine stops and starts again when
the password changes. Nothing outside the folder given is written.

    m = Machines(folder, log, vbox_dir)   # vbox_dir: the simulated VirtualBox's, whose calls
                                          # hand their machine lists over as they happen
    m.update(machines, mark)  # the simulated VirtualBox's machine list, as often as it changes,
                              # read after mark = m.mark()
    m.stop()                  # every machine's processes end, every port is freed

It says on its log (stderr by default), as "machines: NAME: ...": "SSH on 127.0.0.1:PORT
(vmuser, folder DIR)" once the machine answers on its port, "SSH on 127.0.0.1:PORT stopped" when
it no longer does, "no SSH on 127.0.0.1:PORT: WHY" when its forward or its sshd failed.
"""
import ctypes
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import threading

from nat import Nat, ssh_port

SIM = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RIG = os.path.join(SIM, "machine", "sshd-rig")
INSTALL = os.path.join(SIM, "machine", "install-chat")
# The machine's /usr/local/bin: stand-ins of the system tools a fusion window needs.
LOCAL_BIN = os.path.join(SIM, "machine", "bin")
# The homes kept on data disks, in the machines' folder.
DISKS = "disks"
SSH_PASS = "/pexil/net/ssh_pass"
# The agent in a new machine is signed in, as after its own login.
SIGNED_IN = {"oauthAccount": {"emailAddress": "agent@example.test"}}
# The machine's sshd, on the machine's own loopback.
SSH_PORT = 22
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "setns: " + os.strerror(e))


def socket_in(ns):
    """A TCP socket of the network namespace held open as the descriptor `ns`: this thread
    alone enters it to make the socket (a socket stays in the network it was made in) and
    comes back at once."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        _setns(ns)
        try:
            return socket.socket()
        finally:
            _setns(home)
    finally:
        os.close(home)


def data_disk(m):
    """The path of the machine's data disk (the hard disk on port 1 of a controller), or None."""
    for c in m.get("controllers") or []:
        a = (c.get("attachments") or {}).get("1-0") or {}
        if a.get("type", "hdd") == "hdd" and isinstance(a.get("medium"), str) and a["medium"]:
            return a["medium"]
    return None


def password(m):
    """The vmuser password the machine's agent took from the client, or None."""
    took = (m.get("behaviour") or {}).get("agent_config") or {}
    pw = took.get(SSH_PASS)
    return pw if isinstance(pw, str) and pw else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rig:
    """One running machine: sim/machine/sshd-rig with sshd on `port` of the machine's own
    network, which the machine's forward relays into (dial). Its log is the folder's sshd.log."""

    def __init__(self, folder, name, port, pw):
        self.name, self.port, self.password = name, port, pw
        self.cond = threading.Condition()
        self.listening = False
        self.ended = False
        # The machine's network, held open from the moment its sshd listens until the rig stops.
        self.ns = None
        self.log = open(os.path.join(folder, "sshd.log"), "a", encoding="utf-8", errors="replace")
        self.proc = subprocess.Popen([RIG, "--vm-home", "--own-net", folder, str(port), pw], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.log.write(line)
            self.log.flush()
            if line.startswith("Server listening on"):
                with self.cond:
                    self.listening = True
                    self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_up(self):
        """True once sshd listens; False when the rig ended first (its log says why)."""
        with self.cond:
            self.cond.wait_for(lambda: self.listening or self.ended)
            if not self.listening or self.ended:
                return False
            # The rig's own process made the network before it started sshd in it.
            try:
                self.ns = os.open("/proc/%d/ns/net" % self.proc.pid, os.O_RDONLY | os.O_CLOEXEC)
            except OSError as e:
                self.log.write("the machine's network cannot be reached: %s\n" % e)
                self.log.flush()
                return False
            return True

    def dial(self):
        """A connection to the machine's sshd, from inside the machine's network."""
        with self.cond:
            if self.ns is None:
                raise OSError("the machine has stopped")
            s = socket_in(self.ns)
        try:
            s.connect(("127.0.0.1", self.port))
        except OSError:
            s.close()
            raise
        return s

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        # The rig's own process ends the machine's namespace, and every process in it, with it.
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        with self.cond:
            if self.ns is not None:
                os.close(self.ns)
                self.ns = None
        self.reader.join()
        self.proc.stderr.close()
        self.log.close()

    def last_words(self):
        try:
            with open(self.log.name, encoding="utf-8", errors="replace") as f:
                lines = [ln.strip() for ln in f if ln.strip()]
        except OSError:
            return ""
        return " / ".join(lines[-2:])


class Machines:
    def __init__(self, folder, log=None, vbox_dir=None):
        self.folder = os.path.abspath(folder)
        self.log = log or sys.stderr
        self.said = threading.Lock()
        # Taken for a moment by the forwards' connections, which look up where a machine's sshd
        # listens: never held while waiting for anything else.
        self.lock = threading.Lock()
        self.rigs = {}
        self.failed = {}
        self.shown = {}
        os.makedirs(self.folder, exist_ok=True)
        self.nat = Nat(vbox_dir, self.say, self.target)

    def say(self, text):
        with self.said:
            self.log.write("machines: %s\n" % text)
            self.log.flush()

    def target(self, uid):
        """How to reach the machine's sshd (a function that opens a connection to it), or None
        while it does not listen."""
        with self.lock:
            rig = self.rigs.get(uid)
        return rig.dial if rig is not None and rig.alive() else None

    def mark(self):
        return self.nat.mark()

    def update(self, machines, mark=None):
        self.nat.apply(machines, mark)
        listed = set()
        disks = set()
        want = {}
        names = {}
        for m in machines:
            uid = m.get("uuid")
            if not isinstance(uid, str) or not uid or os.sep in uid or uid.startswith(".") or uid == DISKS:
                continue
            listed.add(uid)
            names[uid] = m.get("name", uid)
            disk = data_disk(m)
            if disk:
                disks.add(disk)
            port, pw = ssh_port(m), password(m)
            if m.get("state") == "running" and port and pw:
                want[uid] = (m.get("name", uid), port, pw, disk)
        for uid, rig in list(self.rigs.items()):
            w = want.get(uid)
            if w is None or w[2] != rig.password or not rig.alive():
                with self.lock:
                    del self.rigs[uid]
                rig.stop()
        for uid, (name, port, pw, disk) in want.items():
            if uid not in self.rigs:
                self.start(uid, name, port, pw, disk)
        for uid in list(self.failed):
            if uid not in want:
                del self.failed[uid]
        # A machine answers on its host port while its forward holds the port and its sshd runs.
        for uid in set(self.shown) | set(self.rigs):
            now = self.nat.held(uid) if uid in self.rigs else None
            was = self.shown.get(uid)  # (port, name) said last
            if now == (was[0] if was else None):
                continue
            if was is not None:
                del self.shown[uid]
                self.say("%s: SSH on 127.0.0.1:%d stopped" % (was[1], was[0]))
            if now is not None:
                name = names.get(uid, uid)
                self.shown[uid] = (now, name)
                self.say("%s: SSH on 127.0.0.1:%d (vmuser, folder %s)" % (name, now, os.path.join(self.folder, uid)))
        # A machine that VirtualBox no longer lists was deleted: its system disk goes with it.
        for n in os.listdir(self.folder):
            if n not in listed and n != DISKS:
                shutil.rmtree(os.path.join(self.folder, n), ignore_errors=True)
        # A home on a data disk goes with the disk's file (a machine being updated has its
        # disk detached for a moment: the file stays).
        kept = os.path.join(self.folder, DISKS)
        for n in os.listdir(kept) if os.path.isdir(kept) else []:
            try:
                with open(os.path.join(kept, n, "disk"), encoding="utf-8") as f:
                    disk = f.read()
            except OSError:
                disk = ""
            if disk not in disks and not os.path.exists(disk):
                shutil.rmtree(os.path.join(kept, n), ignore_errors=True)

    def place_home(self, d, disk):
        """The machine's home, DIR/home for the rig: on its data disk when it has one (the files
        of a home the machine kept in its own folder move there the first time), else in its
        own folder."""
        own = os.path.join(d, "home")
        if disk is None:
            if os.path.islink(own):
                os.unlink(own)
            os.makedirs(own, exist_ok=True)
            return own
        kept = os.path.join(self.folder, DISKS, hashlib.sha256(disk.encode("utf-8")).hexdigest()[:16])
        home = os.path.join(kept, "home")
        os.makedirs(kept, exist_ok=True)
        with open(os.path.join(kept, "disk"), "w", encoding="utf-8") as f:
            f.write(disk)
        mine = os.path.isdir(own) and not os.path.islink(own)
        if not os.path.isdir(home):
            if mine:
                os.replace(own, home)
                mine = False
            else:
                os.makedirs(home)
        if mine:
            # The disk brings a home of its own: the system disk's is hidden under it, as on a
            # machine, not lost.
            shutil.rmtree(own + ".system", ignore_errors=True)
            os.replace(own, own + ".system")
        link = os.path.relpath(home, d)
        if os.path.islink(own) and os.readlink(own) != link:
            os.unlink(own)
        if not os.path.islink(own):
            os.makedirs(d, exist_ok=True)
            os.symlink(link, own)
        return home

    def start(self, uid, name, port, pw, disk=None):
        d = os.path.join(self.folder, uid)
        home = self.place_home(d, disk)
        signed_in = os.path.join(home, ".claude.json")
        # A new machine: the agent installed, then signed in (last, so a failed install is
        # done again at the next start).
        if not os.path.exists(signed_in):
            subprocess.run([INSTALL, home], check=True)
            with open(signed_in, "w", encoding="utf-8") as f:
                json.dump(SIGNED_IN, f)
        if not os.path.lexists(os.path.join(d, "local-bin")):
            os.symlink(LOCAL_BIN, os.path.join(d, "local-bin"))
        rig = Rig(d, name, SSH_PORT, pw)
        if rig.wait_up():
            with self.lock:
                self.rigs[uid] = rig
            self.failed.pop(uid, None)
            return
        rig.stop()
        # Tried again at the next look; said once for as long as it fails the same way.
        why = rig.last_words()
        if self.failed.get(uid) != (port, why):
            self.failed[uid] = (port, why)
            self.say("%s: no SSH on 127.0.0.1:%d: %s" % (name, port, why or "the rig ended"))

    def stop(self):
        self.nat.stop()
        with self.lock:
            rigs = list(self.rigs.values())
            self.rigs.clear()
        for rig in rigs:
            rig.stop()
        self.shown.clear()
