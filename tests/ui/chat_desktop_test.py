"""The chat view in the desktop window (GTK + WebKitGTK) under Xvfb: a signed-in user with a
running machine (sim/machine/sshd-rig with the stand-in agent) goes to the chat page by its
keys, writes a message and sees the streamed answer drawn; the page reports no script error
on its console. The screen is saved as PNG under the artifacts. Runs under dbus-run-session
with a private keyring (tests/api/with_keyring.sh), with the simulated service and VirtualBox."""
import glob
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "shell"))
sys.path.insert(0, HERE)
from harness import DataDir, Lines, env_path, stop, wait_until  # noqa: E402
from console_desktop_test import ARTIFACTS, DesktopCase, read_ppm, signed_in, to_png  # noqa: E402

PEXIL = env_path("PEXIL_BIN")
XTOOL = env_path("PEXIL_XTOOL")
EMAIL = "deskchat@example.test"
VM_ID = "cafe0002"
CREDENTIAL = "7a1c7a56-9b3e-4d21-a8f0-5c6e7d8f9a0c"
PROMPT = "sim:lines 24 48"
# The message column's band from the start of its lines ("Line 1~~~…" in English, the
# prompt's language).
BAND = (0.27, 0.62)


def vm_password(cred):
    """The machine user's password as the client derives it from the machine's credential."""
    alphabet = "abcdefghjkmnpqrstuvwxyz23456789"
    d = hashlib.sha256(("pexil-vmuser-pw1" + cred).encode()).digest()
    return "".join(alphabet[b % 31] for b in d[:16])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def text_rows(ppm, x0, x1):
    """Rows of the image whose band x0..x1 (shares of the width) holds glyph-dark pixels."""
    w, h, px = read_ppm(ppm)
    rows = 0
    for y in range(h // 8, h * 7 // 8):
        for x in range(int(w * x0), int(w * x1), 2):
            i = (y * w + x) * 3
            if 0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2] < 110:
                rows += 1
                break
    return rows


def shot(env, win, ppm):
    subprocess.run([XTOOL, "shot", win, ppm], env=env, check=True, capture_output=True)
    return read_ppm(ppm)


def mean_lum(img):
    w, h, px = img
    n = tot = 0
    for y in range(0, h, 10):
        for x in range(0, w, 10):
            i = (y * w + x) * 3
            tot += 0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2]
            n += 1
    return tot / n


def within(fn, timeout):
    """fn's first true value within the time, else None."""
    try:
        return wait_until(fn, timeout)
    except AssertionError:
        return None


class ChatWindow(DesktopCase):

    def machine(self, env):
        rig_dir = tempfile.mkdtemp(prefix="pcd-", dir="/tmp")
        self.addCleanup(shutil.rmtree, rig_dir, True)
        port = free_port()
        rig = subprocess.Popen([os.path.join(ROOT, "sim", "machine", "sshd-rig"), rig_dir, str(port),
                                vm_password(CREDENTIAL)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        self.addCleanup(stop, rig)
        Lines(rig.stderr).wait_for("Server listening on", 30)
        home = os.path.join(rig_dir, "home")
        subprocess.run([os.path.join(ROOT, "sim", "machine", "install-chat"), home], check=True)
        with open(os.path.join(home, ".claude.json"), "w", encoding="utf-8") as f:
            json.dump({"oauthAccount": {"emailAddress": "agent@example.test"}}, f)
        subprocess.run(["secret-tool", "store", "--label=pexil", "xdg:schema", "org.pexil.Credential", "service",
                        "PEXIL", "account", f"credential:{EMAIL}:{VM_ID}"], input=CREDENTIAL.encode(), env=env,
                       check=True)
        return home, port

    def test_a_streamed_answer_in_the_desktop_window(self):
        data = DataDir()
        self.addCleanup(data.remove)
        env, base = signed_in(self, data, EMAIL, 12, {"PEXIL_WEBVIEW_CONSOLE": "1"})
        home, port = self.machine(env)
        ctl = [sys.executable, os.path.join(ROOT, "sim", "lib", "vboxsim_ctl.py")]
        subprocess.run(ctl + ["init"], env=env, check=True, capture_output=True)
        subprocess.run(ctl + ["add-machine", "PEXIL-" + VM_ID, "--state", "running", "--prop", "/pexil/status/vpn=up"],
                       env=env, check=True, capture_output=True)
        vms = [{"id": VM_ID, "name": "对话机", "machine": "PEXIL-" + VM_ID, "device_id": "dev-" + VM_ID, "ssh_port": port}]
        with open(data.file("state.json"), "w", encoding="utf-8") as f:
            json.dump({"server_url": base, "email": EMAIL, "vms": vms, "selected": VM_ID}, f, ensure_ascii=False,
                      indent=2)

        proc = subprocess.Popen([PEXIL], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(stop, proc)
        out = Lines(proc.stdout)  # the page's console and the client's own words

        def window():
            self.assertIsNone(proc.poll(), "the client ended:\n" + "\n".join(out.lines[-40:]))
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^PEXIL$"], env=env,
                               capture_output=True, text=True)
            return (r.stdout.split() or [None])[0]
        win = wait_until(window, 60, "the PEXIL window")

        def key(*keys):
            subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], env=env, check=True)

        ppm = os.path.join(ARTIFACTS, "chat-desktop.ppm")
        # Signed in, Ctrl+K leads to the chat page from any page and opens its search dialog,
        # whose backdrop darkens the window; Escape closes it. A click on the page's empty
        # left margin first gives the page the keyboard.
        light = mean_lum(wait_until(lambda: (lambda i: i if mean_lum(i) > 190 else None)(shot(env, win, ppm)), 60,
                                    "the signed-in page"))

        def searching():
            subprocess.run(["xdotool", "mousemove", "--window", win, "30", "600", "click", "1"], env=env, check=True)
            key("ctrl+k")
            return within(lambda: mean_lum(shot(env, win, ppm)) < light * 0.85, 10)
        wait_until(searching, 90, "the chat page's search dialog")
        key("Escape")
        lums = []

        def closed():
            lums.append(round(mean_lum(shot(env, win, ppm))))
            return lums[-1] > light * 0.9
        if not within(closed, 60):
            self.fail(f"the dialog did not close: the window's brightness stayed {lums[-3:]} (open page {light:.0f});"
                      " the client said:\n" + "\n".join(out.lines[-30:]))

        # The chat page's first command connects to the machine, which installs the chat
        # host program: the client says so in its log.
        wait_until(lambda: "对话组件已更新到虚拟机" in data.log(), 120, "the chat's connection to the machine")

        # The new-session screen's composer takes the prompt once the agent's status is known.
        # The message has gone when the machine has the session's output file; a prompt typed
        # before the composer was there went nowhere, and is typed again over itself (Ctrl+A).
        chat_dir = os.path.join(home, ".pexil", "chat")
        started = lambda: glob.glob(os.path.join(chat_dir, "*.out"))  # noqa: E731
        rows = {}

        def sent():
            key("ctrl+n", "ctrl+a")
            subprocess.run(["xdotool", "type", "--delay", "20", PROMPT], env=env, check=True)
            shot(env, win, ppm)
            rows["before"] = text_rows(ppm, *BAND)
            key("Return")
            return within(started, 45)
        wait_until(sent, 150, "the message to reach the machine")
        before = rows["before"]

        # The answer in the machine's transcript, then drawn in the window: its 24 lines fill
        # rows of the message column that the new-session screen left empty.
        def answered():
            for t in glob.glob(os.path.join(home, ".claude", "projects", "*", "*.jsonl")):
                with open(t, encoding="utf-8") as f:
                    if '"type":"assistant"' in f.read().replace(" ", ""):
                        return True
            return False
        try:
            wait_until(answered, 90, "the agent's answer in the machine")
        except AssertionError as e:
            outs = [open(f, encoding="utf-8", errors="replace").read()[-2000:] for f in started()]
            raise AssertionError("%s; the session's output: %s; the client's log:\n%s"
                                 % (e, outs, data.log()[-3000:])) from None

        def drawn():
            shot(env, win, ppm)
            rows["after"] = text_rows(ppm, *BAND)
            return rows["after"] if rows["after"] > before + 150 else None
        try:
            wait_until(drawn, 60, "the streamed answer drawn in the window")
        except AssertionError as e:
            raise AssertionError("%s: %d rows with text before, %d after" % (e, before, rows["after"])) from None
        to_png(ppm, os.path.join(ARTIFACTS, "chat-desktop.png"))
        os.remove(ppm)
        errors = out.matching(r"CONSOLE (JS|JAVASCRIPT) ERROR|CONSOLE .* ERROR")
        self.assertEqual(errors, [], "script errors on the page")


if __name__ == "__main__":
    unittest.main()
