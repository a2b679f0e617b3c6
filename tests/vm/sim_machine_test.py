"""The machines of the simulated world over real SSH: the rig (sim/machine/sshd-rig) keeps a
user database of its own, whatever the host says about "vmuser", and sim/world/machines.py
puts a rig behind every running machine of the simulated VirtualBox, reached through the port
its NAT rule forwards (held from the machine's start, sim/world/nat.py), with the password its
agent took. The rig needs root (mount namespaces); the forwards alone do not."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(ROOT, "sim")
RIG = os.path.join(SIM, "machine", "sshd-rig")
sys.path[:0] = [os.path.join(SIM, "world"), os.path.join(SIM, "lib")]
from machines import Machines  # noqa: E402
from nat import Nat  # noqa: E402
from vboxsim_plugins import nat as nat_plugin  # noqa: E402

# Processes of a machine end with its SSH server; the kernel takes a moment to reap them.
GONE_LIMIT = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refused(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def port_free(port):
    """The client's own test of a port for a machine's forward: bound and listened to."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen(1)
        except OSError:
            return False
        return True


# A limit for a socket's wait that fails: never reached when the world does its part.
STUCK = 30


def answer(port):
    """What a connection to the port meets: "refused", "closed" (taken and dropped, as a
    machine's forward does before its sshd is up), or the first line the server sends."""
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", port)) != 0:
            return "refused"
        s.settimeout(STUCK)
        try:
            first = s.recv(256)
        except ConnectionResetError:
            first = b""
        return first.split(b"\r\n")[0].decode("ascii", "replace") if first else "closed"


def host_key(port):
    """The ed25519 host key the SSH server on the port shows: "ssh-ed25519 BASE64"."""
    r = subprocess.run(["ssh-keyscan", "-T", str(STUCK), "-t", "ed25519", "-p", str(port), "127.0.0.1"],
                       capture_output=True, text=True, timeout=2 * STUCK)
    lines = [ln.split() for ln in r.stdout.splitlines() if ln and not ln.startswith("#")]
    return " ".join(lines[0][1:3]) if lines else "none (%s)" % r.stderr.strip()


def key_file(folder):
    with open(os.path.join(folder, "host_key.pub")) as f:
        return " ".join(f.read().split()[:2])


def procs_with(marker):
    found = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/cmdline" % p, "rb") as f:
                    if marker.encode() in f.read():
                        found.append(int(p))
            except OSError:
                pass
    return found


class Ssh:
    """OpenSSH's client as vmuser, by password (through an askpass program) or by key."""

    def __init__(self, tmp):
        self.askpass = os.path.join(tmp, "askpass")
        with open(self.askpass, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$PEXIL_TEST_PW"\n')
        os.chmod(self.askpass, 0o755)

    def run(self, port, command, password=None, key=None):
        args = ["ssh", "-F", "/dev/null", "-T", "-p", str(port), "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "NumberOfPasswordPrompts=1",
                "-o", "ConnectTimeout=30"]
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        if key:
            args += ["-i", key, "-o", "IdentitiesOnly=yes", "-o", "PreferredAuthentications=publickey",
                     "-o", "BatchMode=yes"]
        else:
            args += ["-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no"]
            env.update(SSH_ASKPASS=self.askpass, SSH_ASKPASS_REQUIRE="force", PEXIL_TEST_PW=password)
        return subprocess.run(args + ["vmuser@127.0.0.1", command], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)


@unittest.skipUnless(os.geteuid() == 0, "the rig needs root for its namespaces")
class RigUsers(unittest.TestCase):
    """A host whose own "vmuser" is locked in /etc/shadow, has another id in /etc/passwd and
    belongs to a group: a copy of the host's /etc with those lines stands over /etc in a mount
    namespace of the test's own, where the test changes the host's files as a package install
    would."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pexil-rig-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.ssh = Ssh(self.tmp)
        self.etc = os.path.join(self.tmp, "etc")
        subprocess.run(["cp", "-a", "/etc", self.etc], check=True)
        for name, line in (("passwd", "vmuser:x:4242:4242:host user:/nonexistent:/usr/sbin/nologin"),
                           ("shadow", "vmuser:!:19000:0:99999:7:::"),
                           ("group", "vmuser:x:4242:\nhostonly:x:4343:vmuser")):
            with open(os.path.join(self.etc, name), "a") as out:
                out.write(line + "\n")

    def start(self, *opts, d=None):
        port = free_port()
        d = d or tempfile.mkdtemp(prefix="rig-", dir=self.tmp)
        # The shell stays in the test's namespace (the rig makes its own below it), so the
        # host's files can be changed there while the machine runs.
        p = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "bash", "-c",
                              'mount --bind "$0" /etc && { "$@" & wait; }', self.etc, RIG, *opts, d, str(port),
                              "machine pw"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(p.stderr.close)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        seen = []
        for line in p.stderr:
            seen.append(line)
            if line.startswith("Server listening on"):
                break
        else:
            self.fail("the rig did not start: " + "".join(seen))
        self.host_ns = p.pid
        return port, d

    def on_host(self, command):
        """Runs `command` on the test's host, whose /etc is the copy."""
        subprocess.run(["nsenter", "--target", str(self.host_ns), "--mount", "sh", "-c", command], check=True)

    def test_logins_ignore_the_hosts_vmuser(self):
        port, d = self.start()
        r = self.ssh.run(port, 'id -u; id -Gn; echo "$HOME"', password="machine pw")
        self.assertEqual(r.returncode, 0, r.stderr)
        uid, groups, home = r.stdout.splitlines()
        self.assertEqual(uid, str(os.getuid()))
        self.assertNotIn("hostonly", groups.split())
        self.assertEqual(home, os.path.join(d, "home"))
        self.assertNotEqual(self.ssh.run(port, "true", password="wrong").returncode, 0)
        # A key in the home's authorized_keys: public-key logins too.
        key = os.path.join(self.tmp, "key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        os.makedirs(os.path.join(d, "home", ".ssh"), exist_ok=True)
        shutil.copy(key + ".pub", os.path.join(d, "home", ".ssh", "authorized_keys"))
        r = self.ssh.run(port, "echo by-key", key=key)
        self.assertEqual((r.returncode, r.stdout), (0, "by-key\n"), r.stderr)

    def test_vm_home_is_home_vmuser_and_hides_the_hosts_home(self):
        d = os.path.join(self.tmp, "machine")
        os.makedirs(os.path.join(d, "home"))
        with open(os.path.join(d, "home", "mark"), "w") as f:
            f.write("mine")
        port, _ = self.start("--vm-home", d=d)
        r = self.ssh.run(port, 'echo "$HOME"; cat ~/mark; echo; ls -A /home; id -u; id -g; stat -c %u ~/mark; '
                         'touch ~/made; stat -c "%U %a" /run/user/$(id -u); ls -A /tmp | wc -l', password="machine pw")
        self.assertEqual(r.returncode, 0, r.stderr)
        home, mark, listed, uid, gid, owner, runtime, in_tmp = r.stdout.splitlines()
        # A /tmp of its own, as a machine has: the computer's is not seen.
        self.assertEqual([home, mark, listed, in_tmp], ["/home/vmuser", "mine", "vmuser", "0"])
        # An account of its own: no user or group of the computer has its id, and it owns its
        # home (what was there before the start included) and its runtime folder.
        taken = set()
        for name in ("passwd", "group"):
            with open(os.path.join(self.etc, name)) as f:
                taken |= {ln.split(":")[2] for ln in f if ln.count(":") >= 3}
        self.assertNotIn(uid, taken)
        self.assertEqual((gid, owner, runtime), (uid, uid, "vmuser 700"))

    def test_the_machines_user_stays_when_the_host_replaces_its_user_files(self):
        for opts in ((), ("--vm-home",)):
            with self.subTest(opts=opts):
                port, _ = self.start(*opts)
                self.assertEqual(self.ssh.run(port, "true", password="machine pw").returncode, 0)
                self.on_host("for f in passwd shadow group; do cp /etc/$f /etc/$f.new && mv /etc/$f.new /etc/$f; done")
                r = self.ssh.run(port, "id -un", password="machine pw")
                self.assertEqual((r.returncode, r.stdout), (0, "vmuser\n"), r.stderr)


class SimWorld:
    """One run of the world: a simulated VirtualBox with its machines behind it (as
    sim/world/world.py sets them up), driven through its own VBoxManage as the client drives it."""

    def __init__(self, case, tmp, tag=""):
        self.case = case
        self.vbox_dir = os.path.join(tmp, "vbox" + tag)
        self.env = dict(os.environ, PEXIL_SIM_VBOX_DIR=self.vbox_dir, PEXIL_DATA_DIR=tmp, PYTHONDONTWRITEBYTECODE="1")
        self.env.pop("PEXIL_SIM_VBOX_SERVER", None)
        self.ctl("init", "--machine-folder", os.path.join(tmp, "vms" + tag))
        self.log = open(os.path.join(tmp, "machines%s.log" % tag), "w+")
        case.addCleanup(self.log.close)
        self.folder = os.path.join(tmp, "machines" + tag)
        self.machines = Machines(self.folder, self.log, self.vbox_dir)
        case.addCleanup(self.machines.stop)

    def ctl(self, *args):
        r = subprocess.run([sys.executable, "-SB", os.path.join(SIM, "lib", "vboxsim_ctl.py")] + list(args),
                           env=self.env, capture_output=True, text=True)
        self.case.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def vbox(self, *args):
        r = subprocess.run([os.path.join(SIM, "bin", "VBoxManage")] + list(args), env=self.env,
                           capture_output=True, text=True)
        self.case.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def look(self):
        """The world's look at the machine list (it looks whenever the list changes)."""
        self.machines.update(json.loads(self.ctl("dump"))["machines"])

    def start(self, name, port):
        """What the client does first: the NAT rule, then the start. True for a new machine."""
        new = name not in self.ctl("dump")
        if new:
            self.ctl("add-machine", name)
            self.ctl("set-behaviour", name, "agent", '{"scenario": "ready"}')
        self.vbox("modifyvm", name, "--natpf1", "ssh,tcp,127.0.0.1,%d,,22" % port)
        self.vbox("startvm", name, "--type", "headless")
        return new

    def give_password(self, name, pw):
        """Then the password to the machine's agent, which takes it on the host's next call."""
        self.vbox("guestproperty", "set", name, "/pexil/net/ssh_pass", pw, "--flags", "TRANSIENT")
        self.vbox("guestproperty", "set", name, "/pexil/net/ready", "1", "--flags", "TRANSIENT")
        self.vbox("list", "runningvms")
        self.look()

    def folder_of(self, name):
        uid = next(m["uuid"] for m in json.loads(self.ctl("dump"))["machines"] if m["name"] == name)
        return os.path.join(self.folder, uid)

    def said(self, text):
        return [ln for ln in self.log_text().splitlines() if text in ln]

    def log_text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()


@unittest.skipUnless(os.geteuid() == 0, "the rig needs root for its namespaces")
class WorldMachines(unittest.TestCase):
    """Machines of the simulated VirtualBox, driven through its own VBoxManage as the client
    drives it: NAT rule, start, the agent takes the configuration, power off, delete."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pexil-machines-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.ssh = Ssh(self.tmp)
        self.w = SimWorld(self, self.tmp)
        self.machines = self.w.machines
        self.ctl, self.vbox, self.look, self.folder_of, self.log_text = (
            self.w.ctl, self.w.vbox, self.w.look, self.w.folder_of, self.w.log_text)

    def boot(self, name, port, pw):
        """The client's boot: the NAT rule and the start, then the password (a machine started
        again knows its password from before)."""
        if self.w.start(name, port):
            self.look()
            self.assertEqual(answer(port), "closed", "the port is the machine's from its start, without SSH before "
                             "the machine has its password\n" + self.log_text())
        self.w.give_password(name, pw)

    def wait_gone(self, marker):
        end = time.monotonic() + GONE_LIMIT
        while procs_with(marker) and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(procs_with(marker), [], "the machine's processes ended with it")

    def test_two_machines_each_its_own_then_stopped_moved_and_deleted(self):
        a, b = free_port(), free_port()
        self.boot("PEXIL-aaaa0001", a, "pw-a")
        self.boot("PEXIL-bbbb0002", b, "pw-b")
        # Each machine answers as itself, with the stand-in agent signed in and a home of its own.
        for port, pw, other in ((a, "pw-a", "pw-b"), (b, "pw-b", "pw-a")):
            r = self.ssh.run(port, 'echo "$HOME"; ~/.local/bin/claude --version; cat ~/.claude.json', password=pw)
            self.assertEqual(r.returncode, 0, r.stderr + self.log_text())
            home, version, cj = r.stdout.splitlines()
            self.assertEqual(home, "/home/vmuser")
            self.assertIn("stand-in", version)
            self.assertTrue(json.loads(cj)["oauthAccount"])
            self.assertNotEqual(self.ssh.run(port, "true", password=other).returncode, 0)
        self.assertEqual(self.ssh.run(a, "touch ~/only-a", password="pw-a").returncode, 0)
        self.assertEqual(self.ssh.run(b, "ls ~/only-a", password="pw-b").returncode, 2)

        # A process left running in the machine ends when the machine powers off; the port
        # closes, and the same machine started again on another port keeps its home.
        marker = "%d" % (100000 + os.getpid() % 100000)
        # The child says "started" from a session of its own (setsid -f, then its shell), so
        # the command returns once the child runs on its own, whatever the login does next;
        # only its exec of sleep may still be under way.
        start = "setsid -f sh -c 'echo started; exec sleep %s' </dev/null 2>&1 | head -n 1" % marker
        r = self.ssh.run(a, start, password="pw-a")
        self.assertEqual(r.stdout, "started\n", r.stderr)
        end = time.monotonic() + GONE_LIMIT
        while not procs_with("sleep\0" + marker) and time.monotonic() < end:
            time.sleep(0.05)
        if not procs_with("sleep\0" + marker):
            seen = self.ssh.run(a, "ps -eo pid,sid,stat,args", password="pw-a")
            self.fail("no sleep %s in the machine; it runs:\n%s%s" % (marker, seen.stdout, seen.stderr))
        self.vbox("controlvm", "PEXIL-aaaa0001", "poweroff")
        self.look()
        self.assertTrue(refused(a))
        self.wait_gone("sleep\0" + marker)
        self.assertEqual(self.ssh.run(b, "true", password="pw-b").returncode, 0, "the other machine runs on")
        a2 = free_port()
        self.boot("PEXIL-aaaa0001", a2, "pw-a")
        self.assertEqual(self.ssh.run(a2, "ls ~/only-a", password="pw-a").returncode, 0)
        self.assertTrue(refused(a))

        # Deleted: its folder goes. The end: every machine stops.
        folder = self.folder_of("PEXIL-aaaa0001")
        self.vbox("controlvm", "PEXIL-aaaa0001", "poweroff")
        self.vbox("unregistervm", "PEXIL-aaaa0001", "--delete")
        self.look()
        self.assertFalse(os.path.exists(folder))
        self.machines.stop()
        self.assertTrue(refused(b))
        self.assertFalse(procs_with(os.path.join(self.tmp, "machines")))

    def test_the_machine_has_a_network_of_its_own(self):
        """A LAN service whose target is this computer's 127.0.0.1 on the machine's own port:
        the remote forward listens on the machine's loopback only, so the target reaches no
        listener of the machine and a connection in the machine ends instead of coming back."""
        fwd, lan = free_port(), free_port()
        self.boot("PEXIL-cccc0003", fwd, "pw-c")
        args = ["ssh", "-F", "/dev/null", "-T", "-p", str(fwd), "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes",
                "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
                "-R", "127.0.0.1:%d:127.0.0.1:%d" % (lan, lan), "vmuser@127.0.0.1",
                # The forward's listener as the machine sees it; a connection through it, which
                # ends once this computer refuses the target; then wait for the test.
                "ss -Hltn 'sport = :%d' | wc -l; timeout 30 bash -c 'exec 3<>/dev/tcp/127.0.0.1/%d; cat <&3'; "
                "echo ended $?; read -r _ || true" % (lan, lan)]
        env = dict(os.environ, SSH_ASKPASS=self.ssh.askpass, SSH_ASKPASS_REQUIRE="force", PEXIL_TEST_PW="pw-c")
        env.pop("DISPLAY", None)
        p = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        for f in (p.stdout, p.stderr):
            self.addCleanup(f.close)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        listening = p.stdout.readline().strip()
        ended = p.stdout.readline().strip()
        self.assertEqual(listening, "1", "the machine holds the forward on its own loopback\n" + self.log_text())
        # 124: the connection in the machine was still open when its wait ran out (a loop).
        self.assertEqual(ended, "ended 0", "the connection in the machine ended")
        self.assertTrue(refused(lan), "this computer's 127.0.0.1:%d has no listener of the machine" % lan)
        self.assertTrue(port_free(lan), "the port is this computer's to take")
        p.stdin.close()
        self.assertEqual(p.wait(), 0, p.stderr.read())

    def attach_disk(self, name, disk):
        self.vbox("storagectl", name, "--name", "SATA", "--portcount", "2")
        self.vbox("storageattach", name, "--storagectl", "SATA", "--port", "1", "--device", "0", "--type", "hdd",
                  "--medium", disk, "--mtype", "writethrough")

    def test_the_home_lies_on_the_data_disk_and_follows_it_to_the_updated_machine(self):
        # A machine from before data disks: its home is its own, and moves onto the disk it is
        # given; the agent's sessions live there.
        port = free_port()
        self.boot("PEXIL-dddd0004", port, "pw-d")
        r = self.ssh.run(port, "mkdir -p ~/.claude/projects/p && echo said > ~/.claude/projects/p/s.jsonl && "
                         "echo mine > ~/notes", password="pw-d")
        self.assertEqual(r.returncode, 0, r.stderr + self.log_text())
        self.vbox("controlvm", "PEXIL-dddd0004", "poweroff")
        self.look()
        disk = os.path.join(self.tmp, "disks", "dddd0004-data.vdi")
        os.makedirs(os.path.dirname(disk))
        self.vbox("createmedium", "disk", "--filename", disk, "--size", "1024")
        self.attach_disk("PEXIL-dddd0004", disk)
        self.boot("PEXIL-dddd0004", port, "pw-d")
        read = "cat ~/notes ~/.claude/projects/p/s.jsonl; touch ~/after"
        r = self.ssh.run(port, read, password="pw-d")
        self.assertEqual((r.returncode, r.stdout), (0, "mine\nsaid\n"), r.stderr + self.log_text())
        # The update: a new machine takes the disk, the old one is deleted with its system disk.
        self.vbox("controlvm", "PEXIL-dddd0004", "poweroff")
        self.ctl("add-machine", "PEXIL-dddd0004-2")
        self.ctl("set-behaviour", "PEXIL-dddd0004-2", "agent", '{"scenario": "ready"}')
        self.vbox("storageattach", "PEXIL-dddd0004", "--storagectl", "SATA", "--port", "1", "--device", "0",
                  "--medium", "none")
        self.look()
        self.attach_disk("PEXIL-dddd0004-2", disk)
        self.vbox("unregistervm", "PEXIL-dddd0004", "--delete")
        self.look()
        self.boot("PEXIL-dddd0004-2", port, "pw-d")
        r = self.ssh.run(port, read + "; ls ~/after", password="pw-d")
        self.assertEqual((r.returncode, r.stdout), (0, "mine\nsaid\n/home/vmuser/after\n"), r.stderr + self.log_text())
        # Deleted with its disk: the home goes too.
        self.vbox("controlvm", "PEXIL-dddd0004-2", "poweroff")
        self.vbox("unregistervm", "PEXIL-dddd0004-2", "--delete")
        self.look()
        self.assertFalse(os.path.exists(disk))
        self.assertEqual(os.listdir(os.path.join(self.tmp, "machines", "disks")), [])

    def test_a_port_taken_by_another_program_fails_the_forward_until_the_rule_is_set_again(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            port = held.getsockname()[1]
            self.w.start("PEXIL-cccc0003", port)
            self.w.give_password("PEXIL-cccc0003", "pw-c")
            self.look()
            said = self.w.said("no SSH on 127.0.0.1:%d" % port)
            self.assertEqual(len(said), 1, self.log_text())
            self.assertIn("Address already in use", said[0])
        # As VirtualBox's, the forward is set up when the machine starts or its rule is added,
        # and only then: the port freed meanwhile stays without it ...
        self.look()
        self.assertTrue(refused(port), self.log_text())
        self.assertEqual(self.w.said("SSH on 127.0.0.1:%d (" % port), [])
        # ... until the client sets the rule again.
        self.vbox("controlvm", "PEXIL-cccc0003", "natpf1", "delete", "ssh")
        self.vbox("controlvm", "PEXIL-cccc0003", "natpf1", "ssh,tcp,127.0.0.1,%d,,22" % port)
        r = self.ssh.run(port, "echo up", password="pw-c")
        self.assertEqual((r.returncode, r.stdout), (0, "up\n"), r.stderr + self.log_text())
        self.look()
        self.assertEqual(len(self.w.said("SSH on 127.0.0.1:%d (vmuser" % port)), 1, self.log_text())

    def test_two_worlds_given_one_port_the_machine_started_first_holds_it(self):
        # Two runs of the world side by side, whose clients each found the same port free.
        a, b = self.w, SimWorld(self, self.tmp, "-b")
        port = free_port()
        a.start("PEXIL-eeee0005", port)
        # Taken as soon as the start returns, long before the machine has its password: a
        # client choosing a port for its machine now passes it by.
        self.assertFalse(port_free(port), "the port is free after the machine's start\n" + a.log_text())
        self.assertEqual(answer(port), "closed")
        # The other machine, started on it anyway, gets no forward ...
        b.start("PEXIL-ffff0006", port)
        said = b.said("no SSH on 127.0.0.1:%d" % port)
        self.assertEqual(len(said), 1, b.log_text())
        self.assertIn("Address already in use", said[0])
        # ... even when its sshd is up first: the port serves the first machine alone, with its
        # own host key, once that one is up.
        b.give_password("PEXIL-ffff0006", "pw-b")
        self.assertEqual(answer(port), "closed", a.log_text() + b.log_text())
        a.give_password("PEXIL-eeee0005", "pw-a")
        key_a, key_b = key_file(a.folder_of("PEXIL-eeee0005")), key_file(b.folder_of("PEXIL-ffff0006"))
        self.assertNotEqual(key_a, key_b)
        self.assertEqual(host_key(port), key_a, a.log_text() + b.log_text())
        r = self.ssh.run(port, "echo a", password="pw-a")
        self.assertEqual((r.returncode, r.stdout), (0, "a\n"), r.stderr + a.log_text())
        self.assertNotEqual(self.ssh.run(port, "true", password="pw-b").returncode, 0)
        self.assertEqual(len(a.said("SSH on 127.0.0.1:%d (vmuser" % port)), 1, a.log_text())
        self.assertEqual(b.said("SSH on 127.0.0.1:%d (" % port), [])
        # The first machine stops: the port is free at once. The other's forward stays failed
        # while it runs; its next start sets it up.
        a.vbox("controlvm", "PEXIL-eeee0005", "poweroff")
        self.assertTrue(port_free(port), a.log_text())
        b.look()
        self.assertTrue(refused(port), b.log_text())
        b.vbox("controlvm", "PEXIL-ffff0006", "poweroff")
        b.look()
        b.start("PEXIL-ffff0006", port)
        b.look()
        self.assertEqual(host_key(port), key_b, b.log_text())


class Echo:
    """A stand-in for a machine's sshd: sends back what it gets, and "end" once the other side
    has half-closed, then closes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _serve(conn):
        with conn:
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)
                conn.sendall(b"end")
            except OSError:
                pass

    def stop(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join()
        self.sock.close()


def read_all(s):
    """What the socket gets until its end (a socket made with the STUCK timeout)."""
    got = []
    try:
        while True:
            data = s.recv(65536)
            if not data:
                break
            got.append(data)
    except ConnectionResetError:
        pass
    except TimeoutError:
        raise AssertionError("no end within %d s, after %d bytes" % (STUCK, sum(map(len, got)))) from None
    return b"".join(got)


class Forwards(unittest.TestCase):
    """The machines' port forwards alone (sim/world/nat.py), before a stand-in sshd."""

    def setUp(self):
        self.echo = Echo()
        self.addCleanup(self.echo.stop)
        self.up = True
        self.said = []
        self.tmp = tempfile.mkdtemp(prefix="pexil-nat-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        dial = lambda: socket.create_connection(("127.0.0.1", self.echo.port))  # noqa: E731
        self.nat = Nat(self.tmp, self.said.append, lambda uid: dial if self.up else None)
        self.addCleanup(self.nat.stop)

    @staticmethod
    def machine(port, state="running"):
        return {"uuid": "u-1", "name": "PEXIL-1", "state": state, "natpf1": {"ssh": "ssh,tcp,127.0.0.1,%d,,22" % port}}

    def test_a_connection_is_relayed_both_ways_with_its_half_close(self):
        port = free_port()
        self.nat.apply([self.machine(port)])
        self.up = False
        self.assertEqual(answer(port), "closed", "taken and dropped while the sshd is not up")
        self.up = True
        payload = os.urandom(4 << 20)
        with socket.create_connection(("127.0.0.1", port), timeout=STUCK) as s:
            def send():
                s.sendall(payload)
                s.shutdown(socket.SHUT_WR)
            sender = threading.Thread(target=send)
            sender.start()
            got = read_all(s)
            sender.join()
        # Everything back, then what the sshd sent after it saw the end: both half-closes passed.
        self.assertTrue(got == payload + b"end", "%d of %d bytes back, ending %r" % (len(got), len(payload) + 3, got[-8:]))

    def test_the_port_is_held_while_the_machine_lives_with_the_rule(self):
        port = free_port()
        for state, held in (("running", True), ("paused", True), ("gurumeditation", True), ("saved", False),
                            ("poweroff", False), ("aborted", False)):
            with self.subTest(state=state):
                self.nat.apply([self.machine(port, state)])
                self.assertEqual(port_free(port), not held)
        # A connection relayed while it runs is cut when it stops, and the port freed at once.
        self.nat.apply([self.machine(port)])
        with socket.create_connection(("127.0.0.1", port), timeout=STUCK) as s:
            s.sendall(b"x")
            self.assertEqual(s.recv(1), b"x")
            self.nat.apply([self.machine(port, "poweroff")])
            self.assertTrue(port_free(port))
            self.assertEqual(read_all(s), b"")
        # A new rule on the running machine: the old port freed, the new one held.
        self.nat.apply([self.machine(port)])
        other = free_port()
        self.nat.apply([self.machine(other)])
        self.assertEqual((port_free(port), port_free(other)), (True, False))
        self.assertEqual(self.said, [])

    def test_the_store_a_call_hands_over_is_not_undone_by_an_older_look(self):
        port = free_port()
        mark = self.nat.mark()  # the world's look begins: its list read before the call below
        nat_plugin.on_saved(types.SimpleNamespace(folder=self.tmp), {"machines": [self.machine(port)]})
        self.assertFalse(port_free(port), "held when the call returns")
        self.nat.apply([], mark)
        self.assertFalse(port_free(port), "an older list left it")
        self.nat.apply([], self.nat.mark())
        self.assertTrue(port_free(port))
        # A call with no world listening for its folder goes on.
        nat_plugin.on_saved(types.SimpleNamespace(folder=os.path.join(self.tmp, "elsewhere")),
                            {"machines": [self.machine(free_port())]})


if __name__ == "__main__":
    unittest.main()
