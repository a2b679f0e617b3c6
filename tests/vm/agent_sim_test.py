"""The simulated machine agent: each scenario played through the simulated VBoxManage,
the way the host drives it (clear, start, wait for the agent, deliver, poll)."""
import base64
import json
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(ROOT, "sim")
VM = "PEXIL-测试"
# The built programs of the simulated VirtualBox (tests/support/vbox_sim_client.c) served by
# one simulator for the whole run; without them (a run by hand) the Python programs in sim/.
CLIENTS = os.environ.get("PEXIL_VBOX_SIM_BIN", "")
SERVER = {}


def setUpModule():
    if not CLIENTS:
        return
    SERVER["dir"] = tempfile.TemporaryDirectory()
    sock = os.path.join(SERVER["dir"].name, "s")
    SERVER["proc"] = subprocess.Popen(["/usr/bin/python3", "-SB", os.path.join(SIM, "lib", "vboxsim_server.py"), sock],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert SERVER["proc"].stdout.readline().strip() == "ready"
    SERVER["socket"] = sock


def tearDownModule():
    if "proc" in SERVER:
        SERVER["proc"].stdin.close()
        SERVER["proc"].wait()
        SERVER["dir"].cleanup()


class AgentCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.env = dict(os.environ, PEXIL_SIM_VBOX_DIR=os.path.join(self.tmp.name, "vbox"),
                        PEXIL_DATA_DIR=self.tmp.name)
        if "socket" in SERVER:
            self.env["PEXIL_SIM_VBOX_SERVER"] = SERVER["socket"]
        # The sims write no compiled modules into the source tree.
        self.env["PYTHONDONTWRITEBYTECODE"] = "1"
        self.ctl("init", "--machine-folder", os.path.join(self.tmp.name, "vms"))
        self.ctl("add-machine", VM)

    def tearDown(self):
        self.tmp.cleanup()

    def ctl(self, *args):
        prog = [os.path.join(CLIENTS, "vboxsim_ctl")] if CLIENTS else [
            "/usr/bin/python3", "-SB", os.path.join(SIM, "lib", "vboxsim_ctl.py")]
        r = subprocess.run(prog + list(args),
                           env=self.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def vbox(self, *args):
        r = subprocess.run([os.path.join(CLIENTS or os.path.join(SIM, "bin"), "VBoxManage")] + list(args), env=self.env,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def get(self, key):
        out = self.vbox("guestproperty", "get", VM, key).strip()
        return out[len("Value: "):] if out.startswith("Value: ") else None

    def behaviour(self):
        store = json.loads(self.ctl("dump"))
        return next(m for m in store["machines"] if m["name"] == VM)["behaviour"]

    def start(self, **spec):
        self.ctl("set-behaviour", VM, "agent", json.dumps(spec))
        self.vbox("startvm", VM, "--type", "headless")

    def deliver(self, pairs):
        for k, v in pairs + [("/pexil/net/ready", "1")]:
            self.vbox("guestproperty", "set", VM, k, v, "--flags", "TRANSIENT")

    CONFIG = [("/pexil/net/protocol", "vless-reality"), ("/pexil/net/host", "10.0.2.2"),
              ("/pexil/net/sso_url", base64.b64encode("https://sso.example/登录".encode()).decode())]

    def test_ready_at_once_takes_config_and_comes_up(self):
        self.start(scenario="ready", caps="fit-window,ss-aead")
        self.assertEqual(self.get("/pexil/status/agent"), "ready")
        self.assertEqual(self.get("/pexil/status/caps"), "fit-window,ss-aead")
        self.deliver(self.CONFIG)
        self.assertIsNone(self.get("/pexil/net/ready"))  # taken on the host's next call
        self.assertEqual(self.get("/pexil/status/vpn"), "up")
        b = self.behaviour()
        self.assertEqual(b["agent_config"]["/pexil/net/host"], "10.0.2.2")
        self.assertEqual(b["agent_decoded"]["/pexil/net/sso_url"], "https://sso.example/登录")

    def test_never_ready_writes_nothing(self):
        self.start(scenario="never")
        for _ in range(3):
            self.assertIsNone(self.get("/pexil/status/agent"))
        self.deliver(self.CONFIG)
        self.assertEqual(self.get("/pexil/net/ready"), "1")
        self.assertIsNone(self.get("/pexil/status/vpn"))

    def test_ready_only_after_kth_reset(self):
        self.start(scenario="after_reset", k=2)
        self.assertIsNone(self.get("/pexil/status/agent"))
        self.vbox("controlvm", VM, "reset")
        self.assertIsNone(self.get("/pexil/status/agent"))
        self.vbox("controlvm", VM, "reset")
        self.assertEqual(self.get("/pexil/status/agent"), "ready")

    def test_takes_only_second_delivery(self):
        self.start(scenario="second_delivery")
        self.deliver(self.CONFIG)
        for _ in range(3):
            self.assertEqual(self.get("/pexil/net/ready"), "1")
        self.deliver(self.CONFIG)
        self.assertIsNone(self.get("/pexil/net/ready"))
        self.assertEqual(self.get("/pexil/status/vpn"), "up")

    def test_fails_first_route_then_next_comes_up(self):
        self.start(scenario="fail_first_route")
        self.deliver(self.CONFIG)
        self.assertIsNone(self.get("/pexil/net/ready"))
        self.assertEqual(self.get("/pexil/status/vpn"), "failed")
        self.assertTrue(self.get("/pexil/status/last_error").startswith("gateway_unreachable:"))
        self.deliver([("/pexil/net/host", "198.51.100.9")])
        self.assertIsNone(self.get("/pexil/net/ready"))
        self.assertEqual(self.get("/pexil/status/vpn"), "up")
        self.assertEqual(self.behaviour()["agent_config"]["/pexil/net/host"], "198.51.100.9")

    def test_drops_later(self):
        self.start(scenario="drops_later", drop_after=1)
        self.deliver(self.CONFIG)
        self.assertIsNone(self.get("/pexil/net/ready"))
        self.assertEqual(self.get("/pexil/status/vpn"), "up")
        self.assertEqual(self.get("/pexil/status/vpn"), "down")
        self.assertTrue(self.get("/pexil/status/last_error").startswith("exit_unreachable"))

    def test_scripted_outcomes_per_taken_configuration(self):
        self.start(scenario="ready", outcomes=[
            {"vpn": "failed", "error": "config_incomplete: no sni", "after": 2},
            {"vpn": "connecting"},
            {"vpn": "up"}])
        self.deliver(self.CONFIG)
        self.assertIsNone(self.get("/pexil/net/ready"))
        self.assertEqual(self.get("/pexil/status/vpn"), "connecting")  # "after": two more calls
        self.assertEqual(self.get("/pexil/status/vpn"), "connecting")
        self.assertEqual(self.get("/pexil/status/vpn"), "failed")
        self.assertEqual(self.get("/pexil/status/last_error"), "config_incomplete: no sni")
        self.deliver(self.CONFIG)
        self.assertIsNone(self.get("/pexil/net/ready"))
        for _ in range(3):
            self.assertEqual(self.get("/pexil/status/vpn"), "connecting")  # stays so for good
        self.deliver(self.CONFIG)  # taken while still connecting
        self.assertIsNone(self.get("/pexil/net/ready"))
        self.assertEqual(self.get("/pexil/status/vpn"), "up")
        self.assertEqual(self.get("/pexil/status/vpn"), "up")  # the last one repeats
        self.assertEqual(self.behaviour()["agent_state"]["taken"], 3)

    def test_restart_starts_a_fresh_run_and_transient_keys_vanish(self):
        self.start(scenario="ready")
        self.deliver(self.CONFIG)
        self.get("/pexil/net/ready")
        self.vbox("controlvm", VM, "poweroff")
        self.assertIsNone(self.get("/pexil/net/host"))
        self.vbox("guestproperty", "unset", VM, "/pexil/status/agent")
        self.vbox("startvm", VM, "--type", "headless")
        self.assertEqual(self.behaviour()["agent_state"]["taken"], 0)
        self.assertEqual(self.get("/pexil/status/agent"), "ready")


if __name__ == "__main__":
    unittest.main()
