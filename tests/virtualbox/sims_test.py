"""The simulated VirtualBox's less-travelled paths (the C++ tests drive the rest through the
client's own code)."""
import json
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(ROOT, "sim")


class SimCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = dict(os.environ, PEXIL_SIM_VBOX_DIR=os.path.join(self.tmp.name, "vbox"),
                        PEXIL_DATA_DIR=self.tmp.name)
        # The sims write no compiled modules into the source tree.
        self.env["PYTHONDONTWRITEBYTECODE"] = "1"

    def tearDown(self):
        self.tmp.cleanup()

    def run_sim(self, prog, *args):
        return subprocess.run([os.path.join(SIM, prog)] + list(args), env=self.env, capture_output=True, text=True)

    def vbox(self, *args):
        return self.run_sim("VBoxManage", *args)

    def ctl(self, *args):
        r = subprocess.run(["/usr/bin/python3", "-S", os.path.join(SIM, "lib", "vboxsim_ctl.py")] + list(args),
                           env=self.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout


class VirtualBoxSim(SimCase):
    def test_machine_life(self):
        self.ctl("init", "--enumerate-format", "old")
        self.ctl("add-machine", "m", "--state", "running", "--acpi", "ignore", "--prop", "/pexil/status/vpn=up")
        self.assertEqual(self.vbox("guestproperty", "set", "m", "/pexil/ctl/shutdown", "1", "--flags", "TRANSIENT").returncode, 0)
        lines = self.vbox("guestproperty", "enumerate", "m", "--patterns", "/pexil/*").stdout.splitlines()
        self.assertRegex(lines[0], r"^Name: /pexil/ctl/shutdown, value: 1, timestamp: \d+, flags: TRANSIENT$")
        # A machine that ignores the power button, and one that is locked while it runs.
        self.vbox("controlvm", "m", "acpipowerbutton")
        self.assertIn('VMState="running"', self.vbox("showvminfo", "m", "--machinereadable").stdout)
        r = self.vbox("unregistervm", "m", "--delete")
        self.assertEqual(r.returncode, 1)
        self.assertIn("locked", r.stderr)
        self.vbox("controlvm", "m", "poweroff")
        self.assertEqual(self.vbox("guestproperty", "get", "m", "/pexil/ctl/shutdown").stdout, "No value set!\n")
        self.assertEqual(self.vbox("guestproperty", "get", "m", "/pexil/status/vpn").stdout, "Value: up\n")
        # Snapshots restore the configuration.
        self.vbox("snapshot", "m", "take", "factory")
        self.vbox("modifyvm", "m", "--cpus", "4", "--natpf1", "ssh,tcp,127.0.0.1,2222,,22")
        info = self.vbox("showvminfo", "m", "--machinereadable").stdout
        self.assertIn("cpus=4", info)
        self.assertIn('Forwarding(0)="ssh,tcp,127.0.0.1,2222,,22"', info)
        self.vbox("snapshot", "m", "restore", "factory")
        info = self.vbox("showvminfo", "m", "--machinereadable").stdout
        self.assertIn("cpus=2", info)
        self.assertNotIn("Forwarding", info)
        # Extra data, shared folders and the machine folder.
        self.vbox("setextradata", "m", "GUI/Scale", "true")
        self.assertEqual(self.vbox("getextradata", "m", "GUI/Scale").stdout, "Value: true\n")
        self.vbox("setextradata", "m", "GUI/Scale")
        self.assertEqual(self.vbox("getextradata", "m", "GUI/Scale").stdout, "No value set!\n")
        self.assertEqual(self.vbox("sharedfolder", "add", "m", "--name", "pexil-share", "--hostpath", self.tmp.name,
                                   "--automount", "--auto-mount-point", "/home/vmuser/Shared").returncode, 0)
        self.assertIn('SharedFolderNameMachineMapping1="pexil-share"', self.vbox("showvminfo", "m", "--machinereadable").stdout)
        self.assertIn("Default machine folder:", self.vbox("list", "systemproperties").stdout)
        # The window program starts a stopped machine; unknown commands are refused.
        self.assertEqual(self.run_sim("VirtualBoxVM", "--startvm", "m").returncode, 0)
        self.assertIn("m", self.vbox("list", "runningvms").stdout)
        self.assertEqual(self.vbox("frobnicate").returncode, 2)

    def test_faults(self):
        self.ctl("init")
        self.ctl("fault", json.dumps({"args": ["list", "vms"], "exit": 1, "stderr": "busy", "times": 2}))
        self.assertEqual([self.vbox("list", "vms").returncode for _ in range(3)], [1, 1, 0])
        self.assertEqual(self.ctl("calls").splitlines(), ['["list", "vms"]'] * 3)


class SimJson(unittest.TestCase):
    """The sims read and write JSON without the json package (for start-up time): the same
    values, the same text and the same errors as json.loads / json.dumps."""

    def setUp(self):
        import sys
        sys.path.insert(0, os.path.join(SIM, "lib"))
        import simcommon
        import vboxsim
        self.sc, self.vs = simcommon, vboxsim

    def test_same_text_and_values(self):
        values = [
            {}, [], "", 0, -7, 2 ** 70, 1.5, -0.0, 1e300, float("inf"), float("-inf"), True, None,
            {"machines": [], "media": {}, "extradata": {"k": "v"}},
            {"a": [1, [2, [3, {}]], {"b": {"c": [None, False, 0.1]}}], "e": []},
            {"text": "quote \" back \\ slash / tab \t nl \n ctl \x01 \x7f é 中文 \U0001F600 \u2028"},
            ["x", ("tuple", 1)],
        ]
        for v in values:
            want = json.dumps(v, indent=2, ensure_ascii=False)
            self.assertEqual(self.sc.json_dumps_indented(v), want, repr(v))
            self.assertEqual(self.sc.json_dumps_line(v), json.dumps(v, ensure_ascii=False), repr(v))
            self.assertEqual(repr(self.sc.json_loads(want)), repr(json.loads(want)), repr(v))
        # What the fast writer leaves to the json package still comes out the same.
        for v in [{1: "int key", None: 2}, {"set": {1}}]:
            try:
                want = json.dumps(v, indent=2, ensure_ascii=False)
            except TypeError as e:
                with self.assertRaisesRegex(TypeError, str(e)):
                    self.sc.json_dumps_indented(v)
            else:
                self.assertEqual(self.sc.json_dumps_indented(v), want)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "store.json")
            v = {"name": "vm", "props": {"/p": {"value": "1", "timestamp": 1765737000123456789}}}
            self.sc.write_json(path, v)
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), json.dumps(v, indent=2, ensure_ascii=False) + "\n")
            self.assertEqual(self.sc.read_json(path, None), v)
            self.assertEqual(self.sc.read_json(os.path.join(d, "none.json"), "default"), "default")

    def test_same_errors(self):
        for text in ["", "  ", "{", "[1,]", "{} x", "\ufeff{}", "{'a': 1}", '"a\tb"', "01", "[1] [2]"]:
            with self.assertRaises(json.JSONDecodeError) as want:
                json.loads(text)
            with self.assertRaises(json.JSONDecodeError) as got:
                self.sc.json_loads(text)
            self.assertEqual(str(got.exception), str(want.exception), repr(text))
        for text in [" [NaN, Infinity, -Infinity, 1e400] ", "\n{\"a\": -0}\t"]:
            self.assertEqual(repr(self.sc.json_loads(text)), repr(json.loads(text)))

    def test_iso_times(self):
        import datetime
        for ns in [0, 1, 499, 500, 1500, 999999500, 1765737000123456789, 1765737000999999999,
                   1765737000000000500, 1765737000000001500, 253402300799000000000]:
            want = datetime.datetime.fromtimestamp(ns / 1e9, datetime.timezone.utc).strftime(
                "%Y-%m-%dT%H:%M:%S.%f000Z")
            self.assertEqual(self.vs.iso(ns), want, ns)


class CtlArguments(unittest.TestCase):
    """vboxsim_ctl.py reads its plain forms without argparse: the same values as argparse,
    and argparse itself for anything else."""

    def test_same_as_argparse(self):
        import sys
        sys.path.insert(0, os.path.join(SIM, "lib"))
        import vboxsim_ctl as ctl
        quick = [
            ["init"], ["init", "--machine-folder", "/x y", "--enumerate-format", "old", "--version", "7.0.1r1"],
            ["add-machine", "PEXIL-测试"], ["add-machine", "--disk", "m", "--cpus", "4", "--prop", "a=1",
                                           "--prop", "/b=c=d", "--acpi", "2.5", "--state", "running"],
            ["add-machine", "m", "--memory", " 512 ", "--ports", "3", "--controller", "IDE", "--cpus", "1", "--cpus", "8"],
            ["set-state", "m", "saved"], ["set-prop", "m", "/k", "", "--flags", "TRANSIENT"],
            ["set-behaviour", "m", "agent", '{"scenario": "ready"}'], ["fault", "{}"],
            ["clear-faults"], ["clear-calls"], ["calls"], ["dump"],
        ]
        for argv in quick:
            a = ctl.quick_parse(argv)
            self.assertIsNotNone(a, argv)
            self.assertEqual(vars(a), vars(ctl.full_parse(argv)), argv)
        # Forms left to argparse: it reads them or refuses them (exit 2).
        left = [
            ["set-prop", "m", "k", "-1"], ["add-machine", "m", "--cpus=3"], ["add-machine", "m", "--cpu", "3"],
            ["set-prop", "m", "k", "v", "--", "x"], ["add-machine", "m", "--cpus", "four"], ["add-machine"],
            ["init", "--enumerate-format", "mixed"], ["set-state", "m"], ["dump", "extra"], ["frob"], [],
            ["add-machine", "m", "--acpi"], ["calls", "-h"],
        ]
        for argv in left:
            self.assertIsNone(ctl.quick_parse(argv), argv)
        self.assertEqual(ctl.full_parse(left[0]).value, "-1")
        self.assertEqual(ctl.full_parse(left[1]).cpus, 3)
        r = subprocess.run(["/usr/bin/python3", os.path.join(SIM, "lib", "vboxsim_ctl.py"), "add-machine", "m",
                            "--cpus", "four"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("invalid int value: 'four'", r.stderr)


if __name__ == "__main__":
    unittest.main()
