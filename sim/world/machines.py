"""The real machines behind the simulated VirtualBox's machines: while one of them runs and the
client has forwarded a host port to its SSH server (a NAT rule to guest port 22), and its agent
has taken the vmuser password from the client's configuration, Debian's sshd answers on that
port as that machine (sim/machine/sshd-rig): "vmuser" with a home of its own at /home/vmuser,
the stand-in agent installed there and signed in (sim/machine/install-chat). The client installs
the chat host program itself, as on any machine.

A machine's folder (its host key and home) is kept while VirtualBox lists the machine, so a
machine started again is the same machine; it goes when the machine is deleted. A rig follows
its machine: it stops when the machine stops and moves when the forwarded port or the password
changes. Nothing outside the folder given is written.

    m = Machines(folder, log)
    m.update(machines)   # the simulated VirtualBox's machine list, as often as it changes
    m.stop()             # every machine's processes end
"""
import json
import os
import shutil
import subprocess
import sys
import threading

SIM = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RIG = os.path.join(SIM, "machine", "sshd-rig")
INSTALL = os.path.join(SIM, "machine", "install-chat")
SSH_PASS = "/pexil/net/ssh_pass"
# The agent in a new machine is signed in, as after its own login.
SIGNED_IN = {"oauthAccount": {"emailAddress": "agent@example.test"}}


def ssh_port(m):
    """The host port of the machine's NAT rule to its SSH server (TCP, guest port 22), or None."""
    for rule in (m.get("natpf1") or {}).values():
        f = str(rule).split(",")
        if len(f) == 6 and f[1] == "tcp" and f[5] == "22" and f[3].isdigit() and 0 < int(f[3]) < 65536:
            return int(f[3])
    return None


def password(m):
    """The vmuser password the machine's agent took from the client, or None."""
    took = (m.get("behaviour") or {}).get("agent_config") or {}
    pw = took.get(SSH_PASS)
    return pw if isinstance(pw, str) and pw else None


class Rig:
    """One running machine: sim/machine/sshd-rig on `port`. Its log is the folder's sshd.log."""

    def __init__(self, folder, name, port, pw):
        self.name, self.port, self.password = name, port, pw
        self.cond = threading.Condition()
        self.listening = False
        self.ended = False
        self.log = open(os.path.join(folder, "sshd.log"), "a", encoding="utf-8", errors="replace")
        self.proc = subprocess.Popen([RIG, "--vm-home", folder, str(port), pw], stdin=subprocess.DEVNULL,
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
            return self.listening and not self.ended

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        # The rig's own process ends the machine's namespace, and every process in it, with it.
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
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
    def __init__(self, folder, log=None):
        self.folder = os.path.abspath(folder)
        self.log = log or sys.stderr
        self.rigs = {}
        self.failed = {}
        os.makedirs(self.folder, exist_ok=True)

    def say(self, text):
        self.log.write("machines: %s\n" % text)
        self.log.flush()

    def update(self, machines):
        listed = set()
        want = {}
        for m in machines:
            uid = m.get("uuid")
            if not isinstance(uid, str) or not uid or os.sep in uid or uid.startswith("."):
                continue
            listed.add(uid)
            port, pw = ssh_port(m), password(m)
            if m.get("state") == "running" and port and pw:
                want[uid] = (m.get("name", uid), port, pw)
        for uid, rig in list(self.rigs.items()):
            w = want.get(uid)
            if w is None or (w[1], w[2]) != (rig.port, rig.password) or not rig.alive():
                del self.rigs[uid]
                rig.stop()
                self.say("%s: SSH on 127.0.0.1:%d stopped" % (rig.name, rig.port))
        for uid, (name, port, pw) in want.items():
            if uid not in self.rigs:
                self.start(uid, name, port, pw)
        for uid in list(self.failed):
            if uid not in want:
                del self.failed[uid]
        # A machine that VirtualBox no longer lists was deleted: its disk goes with it.
        for n in os.listdir(self.folder):
            if n not in listed:
                shutil.rmtree(os.path.join(self.folder, n), ignore_errors=True)

    def start(self, uid, name, port, pw):
        d = os.path.join(self.folder, uid)
        home = os.path.join(d, "home")
        signed_in = os.path.join(home, ".claude.json")
        # A new machine: the agent installed, then signed in (last, so a failed install is
        # done again at the next start).
        if not os.path.exists(signed_in):
            os.makedirs(home, exist_ok=True)
            subprocess.run([INSTALL, home], check=True)
            with open(signed_in, "w", encoding="utf-8") as f:
                json.dump(SIGNED_IN, f)
        rig = Rig(d, name, port, pw)
        if rig.wait_up():
            self.rigs[uid] = rig
            self.failed.pop(uid, None)
            self.say("%s: SSH on 127.0.0.1:%d (vmuser, folder %s)" % (name, port, d))
            return
        rig.stop()
        # Tried again at the next look; said once for as long as it fails the same way.
        why = rig.last_words()
        if self.failed.get(uid) != (port, why):
            self.failed[uid] = (port, why)
            self.say("%s: no SSH on 127.0.0.1:%d: %s" % (name, port, why or "the rig ended"))

    def stop(self):
        for rig in self.rigs.values():
            rig.stop()
        self.rigs.clear()
