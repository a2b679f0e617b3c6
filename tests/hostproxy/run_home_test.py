#!/usr/bin/python3 -S
"""The README's own run keeps to its folder: `scripts/run --headless`, tried as a new user
would (no desktop session, so the run makes its own bus and keyring), signed in, with the
host proxy switched on and off, leaves the invoking user's home exactly as it was, and the
client reads back the system proxy it wrote.

Environment: PEXIL_BUILD_DIR, the build tree scripts/run uses (already built).
"""
import hashlib
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Only turns a hang into a failure; every wait below is for an event.
HANG_GUARD = 240


def snapshot(home):
    """Every entry under the home with its kind, mode and, for files, size and digest."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(home):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            entry = [oct(st.st_mode)]
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    entry += [st.st_size, hashlib.sha256(f.read()).hexdigest()]
            out[os.path.relpath(p, home)] = entry
    return out


def invoke(base, token, cmd, args):
    req = urllib.request.Request(base + "invoke", data=json.dumps({"cmd": cmd, "args": args}).encode(), method="POST",
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=HANG_GUARD) as r:
        reply = json.loads(r.read().decode())
    if "err" in reply:
        raise AssertionError("%s: %s" % (cmd, reply["err"]))
    return reply["ok"]


class RunKeepsToItsFolder(unittest.TestCase):
    def test_the_proxy_on_and_off_leaves_the_home_untouched(self):
        with tempfile.TemporaryDirectory(prefix="pexil-invoker-") as tmp:
            home = os.path.join(tmp, "home")
            os.makedirs(os.path.join(home, ".config"))
            with open(os.path.join(home, ".profile"), "w") as f:
                f.write("# the user's own\n")
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("XDG_", "DBUS_", "GSETTINGS_")) and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env.update(HOME=home, PEXIL_BUILD_DIR=os.environ["PEXIL_BUILD_DIR"])
            before = snapshot(home)

            log = open(os.path.join(tmp, "run.log"), "w")
            run = subprocess.Popen([os.path.join(ROOT, "scripts", "run"), "--headless"], cwd=ROOT, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, text=True,
                                   start_new_session=True)
            lines = queue.Queue()
            threading.Thread(target=lambda: [lines.put(line) for line in run.stdout] + [lines.put(None)],
                             daemon=True).start()
            said = {}
            try:
                while "open" not in said:
                    line = lines.get(timeout=HANG_GUARD)
                    if line is None:
                        with open(log.name) as f:
                            self.fail("scripts/run ended: " + f.read()[-3000:])
                    key, _, value = line.partition(":")
                    said[{"Simulated service": "service", "Test account": "account",
                          "Open in a browser": "open"}.get(key.strip(), key)] = value.strip()
                service = said["service"].split()[0]
                email, password = [p.strip() for p in said["account"].split("(")[0].split("/")]
                base, token = said["open"].split("?token=")

                invoke(base, token, "login", {"server": service, "email": email, "password": password})
                on = invoke(base, token, "hp_enable", {"on": True})
                self.assertTrue(on["on"])
                # The client finds its own setting where it wrote it: nothing else took it.
                self.assertEqual(invoke(base, token, "hp_status", {"refresh": False})["taken"], "")
                off = invoke(base, token, "hp_enable", {"on": False})
                self.assertFalse(off["on"])
            finally:
                os.killpg(run.pid, signal.SIGINT)
                run.wait(HANG_GUARD)
                log.close()
            self.assertEqual(snapshot(home), before, "the invoking user's home changed")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
