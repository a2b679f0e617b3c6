"""The console's machine view in the desktop window (GTK + WebKitGTK) under Xvfb: a user
whose session the keyring holds opens the client and sees the powered-off machine's card,
in the light theme and, with the desktop asking for dark, in the dark theme. Screens are
saved as PNG under tests/ui/artifacts/. Runs under dbus-run-session with a private keyring
(tests/api/with_keyring.sh), with the simulated service and VirtualBox."""
import json
import os
import struct
import subprocess
import sys
import unittest
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
from harness import DataDir, Lines, Xserver, env_path, stop, wait_until  # noqa: E402

PEXIL = env_path("PEXIL_BIN")
XTOOL = env_path("PEXIL_XTOOL")
# Screens to look at: the build's test-artifacts under ctest, else beside this file.
ARTIFACTS = os.path.join(os.environ["PEXIL_TEST_ARTIFACTS"], "ui") if os.environ.get("PEXIL_TEST_ARTIFACTS") else os.path.join(HERE, "artifacts")
EMAIL = "desk@example.test"


def post(url, body, method="POST"):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method=method)
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    _, dims, _, pixels = data.split(b"\n", 3)
    w, h = map(int, dims.split())
    return w, h, pixels


def to_png(ppm, png):
    w, h, px = read_ppm(ppm)
    raw = b"".join(b"\0" + px[y * w * 3:(y + 1) * w * 3] for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    with open(png, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def shares(ppm):
    """Shares of dark and of light pixels, and the luminance of the page's top-left area."""
    w, h, px = read_ppm(ppm)
    dark = light = n = 0
    for y in range(0, h, 6):
        for x in range(0, w, 6):
            i = (y * w + x) * 3
            lum = 0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2]
            n += 1
            dark += lum < 60
            light += lum > 200
    i = ((h // 2) * w + w // 40) * 3
    return dark / n, light / n, 0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2]


def signed_in(test, data, email, user_id, extra_env=None):
    """The environment of a client on the test's display whose user is signed in at the
    simulated service (its tokens in the keyring), and the service's address."""
    env = dict(os.environ, PEXIL_DATA_DIR=data.path, DISPLAY=test.x.display, NO_AT_BRIDGE="1",
               PEXIL_MSI_INSTALL_PATH=os.path.join(ROOT, "sim", "bin"),
               PATH=os.path.join(ROOT, "sim", "bin") + os.pathsep + os.environ["PATH"], **(extra_env or {}))
    env.pop("PEXIL_SIM_VBOX_DIR", None)
    svc = subprocess.Popen([sys.executable, os.path.join(ROOT, "sim", "service", "simsvc.py"), "--dir",
                            os.path.join(data.path, "sim"), "--exit-on-eof"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    test.addCleanup(stop, svc)
    control = json.loads(svc.stdout.readline())["control"]
    base = post(control + "/_sim/instances", {"tls": False})["base"]
    users = json.loads(urllib.request.urlopen(control + "/_sim/data", timeout=10).read())["users"]
    users[email] = {"password": "desk pass 1", "user_id": user_id, "vm_count": 2, "auto_renew": True}
    post(control + "/_sim/data", {"users": users}, "PATCH")
    tokens = post(control + "/_sim/tokens", {"email": email})
    subprocess.run(["secret-tool", "store", "--label=PEXIL session", "xdg:schema", "org.pexil.Credential",
                    "service", "PEXIL", "account", "session"], input=json.dumps(tokens).encode(),
                   env=env, check=True)
    return env, base


class DesktopCase(unittest.TestCase):
    """A private X server for the class's tests, and the artifacts folder."""
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.x = Xserver("1280x900x24")

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()


class ConsoleWindow(DesktopCase):

    def start(self, extra_env):
        data = DataDir()
        self.addCleanup(data.remove)
        # The simulated service, with a signed-in user whose tokens the keyring holds.
        env, base = signed_in(self, data, EMAIL, 11, extra_env)
        # Two machines in the simulated VirtualBox: one off, one running and connected.
        ctl = [sys.executable, os.path.join(ROOT, "sim", "lib", "vboxsim_ctl.py")]
        subprocess.run(ctl + ["init"], env=env, check=True, capture_output=True)
        subprocess.run(ctl + ["add-machine", "PEXIL-aaaa0001"], env=env, check=True, capture_output=True)
        subprocess.run(ctl + ["add-machine", "PEXIL-aaaa0002", "--state", "running", "--prop", "/pexil/status/vpn=up",
                              "--prop", "/pexil/status/exit_ip=198.51.100.9"], env=env, check=True, capture_output=True)
        vms = [{"id": "aaaa0001", "name": "工作机", "machine": "PEXIL-aaaa0001", "exit_country": "JP", "exit_city": "Tokyo",
                "exit_ip": "203.0.113.7"},
               {"id": "aaaa0002", "name": "Dev Box", "machine": "PEXIL-aaaa0002", "exit_country": "US", "exit_ip": "203.0.113.8"}]
        with open(data.file("state.json"), "w", encoding="utf-8") as f:
            json.dump({"server_url": base, "email": EMAIL, "vms": vms, "selected": "aaaa0001"}, f, ensure_ascii=False, indent=2)
        proc = subprocess.Popen([PEXIL], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(stop, proc)
        err = Lines(proc.stderr)  # drained, so the client never blocks on a full pipe

        def window():
            if proc.poll() is not None:
                raise AssertionError(f"the client ended ({proc.returncode}) before its window showed:\n" +
                                     "\n".join(err.lines[-40:]))
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^PEXIL$"], env=env,
                               capture_output=True, text=True)
            ids = r.stdout.split()
            return ids[0] if ids else None
        try:
            return env, wait_until(window, 60, "the PEXIL window")
        except AssertionError as e:
            if proc.poll() is None:  # what the client said while its window never came
                raise AssertionError(f"{e}; the client's last words:\n" + "\n".join(err.lines[-40:])) from None
            raise

    def shot_console(self, env, win, name):
        ppm = os.path.join(ARTIFACTS, name + ".ppm")

        # The console of a machine that is off: a light page with the dark start button and
        # header text, neither the login view's dark side panel nor the bare boot view.
        def console():
            subprocess.run([XTOOL, "shot", win, ppm], env=env, capture_output=True, check=True)
            dark, light, side = shares(ppm)
            if name.endswith("light"):
                return (dark, light) if 0.002 < dark < 0.12 and light > 0.6 and side > 200 else None
            return (dark, light) if dark > 0.6 and 0.01 < light < 0.2 and side < 60 else None
        got = wait_until(console, 60, "the console view (" + name + ")")
        to_png(ppm, os.path.join(ARTIFACTS, name + ".png"))
        os.remove(ppm)
        return got

    def test_the_console_in_the_light_theme(self):
        env, win = self.start({})
        self.shot_console(env, win, "console-desktop-light")

    def test_the_console_in_the_dark_theme(self):
        env, win = self.start({"GTK_THEME": "Adwaita:dark"})
        self.shot_console(env, win, "console-desktop-dark")


if __name__ == "__main__":
    unittest.main()
