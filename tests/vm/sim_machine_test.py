"""The machines of the simulated world over real SSH: the rig (sim/machine/sshd-rig) keeps a
user database of its own, whatever the host says about "vmuser", and sim/world/machines.py
puts a rig behind every running machine of the simulated VirtualBox on the port its NAT rule
forwards, with the password its agent took. Needs root, as the rig does (mount namespaces)."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(ROOT, "sim")
RIG = os.path.join(SIM, "machine", "sshd-rig")
sys.path.insert(0, os.path.join(SIM, "world"))
from machines import Machines  # noqa: E402

# Processes of a machine end with its SSH server; the kernel takes a moment to reap them.
GONE_LIMIT = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refused(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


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


@unittest.skipUnless(os.geteuid() == 0, "the rig needs root for its namespaces")
class WorldMachines(unittest.TestCase):
    """Machines of the simulated VirtualBox, driven through its own VBoxManage as the client
    drives it: NAT rule, start, the agent takes the configuration, power off, delete."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pexil-machines-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.ssh = Ssh(self.tmp)
        self.env = dict(os.environ, PEXIL_SIM_VBOX_DIR=os.path.join(self.tmp, "vbox"), PEXIL_DATA_DIR=self.tmp,
                        PYTHONDONTWRITEBYTECODE="1")
        self.env.pop("PEXIL_SIM_VBOX_SERVER", None)
        self.ctl("init", "--machine-folder", os.path.join(self.tmp, "vms"))
        self.log = open(os.path.join(self.tmp, "machines.log"), "w+")
        self.addCleanup(self.log.close)
        self.machines = Machines(os.path.join(self.tmp, "machines"), self.log)
        self.addCleanup(self.machines.stop)

    def ctl(self, *args):
        r = subprocess.run([sys.executable, "-SB", os.path.join(SIM, "lib", "vboxsim_ctl.py")] + list(args),
                           env=self.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def vbox(self, *args):
        r = subprocess.run([os.path.join(SIM, "bin", "VBoxManage")] + list(args), env=self.env,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def look(self):
        self.machines.update(json.loads(self.ctl("dump"))["machines"])

    def boot(self, name, port, pw):
        """What the client does: the NAT rule, the start, then the password to the agent (a
        machine started again knows its password from before)."""
        new = name not in self.ctl("dump")
        if new:
            self.ctl("add-machine", name)
            self.ctl("set-behaviour", name, "agent", '{"scenario": "ready"}')
        self.vbox("modifyvm", name, "--natpf1", "ssh,tcp,127.0.0.1,%d,,22" % port)
        self.vbox("startvm", name, "--type", "headless")
        self.look()
        if new:
            self.assertTrue(refused(port), "no SSH before the machine has its password")
        self.vbox("guestproperty", "set", name, "/pexil/net/ssh_pass", pw, "--flags", "TRANSIENT")
        self.vbox("guestproperty", "set", name, "/pexil/net/ready", "1", "--flags", "TRANSIENT")
        self.vbox("list", "runningvms")  # the agent takes the configuration on the host's next call
        self.look()

    def folder_of(self, name):
        uid = next(m["uuid"] for m in json.loads(self.ctl("dump"))["machines"] if m["name"] == name)
        return os.path.join(self.tmp, "machines", uid)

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

    def test_a_taken_port_is_said_once_and_tried_again(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            port = held.getsockname()[1]
            self.ctl("add-machine", "PEXIL-cccc0003")
            self.ctl("set-behaviour", "PEXIL-cccc0003", "agent", '{"scenario": "ready"}')
            self.vbox("modifyvm", "PEXIL-cccc0003", "--natpf1", "ssh,tcp,127.0.0.1,%d,,22" % port)
            self.vbox("startvm", "PEXIL-cccc0003", "--type", "headless")
            self.vbox("guestproperty", "set", "PEXIL-cccc0003", "/pexil/net/ssh_pass", "pw-c")
            self.vbox("guestproperty", "set", "PEXIL-cccc0003", "/pexil/net/ready", "1")
            self.vbox("list", "runningvms")
            self.look()
            self.look()
            said = [ln for ln in self.log_text().splitlines() if "no SSH on 127.0.0.1:%d" % port in ln]
            self.assertEqual(len(said), 1, self.log_text())
            self.assertIn("Address already in use", said[0])
        self.look()
        r = self.ssh.run(port, "echo up", password="pw-c")
        self.assertEqual((r.returncode, r.stdout), (0, "up\n"), r.stderr + self.log_text())

    def log_text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()


if __name__ == "__main__":
    unittest.main()
