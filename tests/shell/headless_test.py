"""pexil-headless black-box: its fixed protocol with curl, and the page in Debian's
chromium. The host runs with the small test page in place of ui/ (page/)."""
import http.client
import json
import os
import re
import resource
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import DataDir, Lines, env_path, stop, wait_until  # noqa: E402

BIN = env_path("PEXIL_HEADLESS_TESTPAGE_BIN")
READY = re.compile(r"^PEXIL_HEADLESS http://127\.0\.0\.1:(\d+)/ (\S+)$")


class Host:
    def __init__(self, test, extra_env=None, args=(), files=None):
        self.data = DataDir()
        env = dict(os.environ, PEXIL_DATA_DIR=self.data.path)
        env.pop("PEXIL_HEADLESS_TOKEN", None)
        env.update(extra_env or {})
        # `files`: the host's descriptor limit (soft), as a desktop session sets it.
        limit = None if files is None else (lambda: resource.setrlimit(
            resource.RLIMIT_NOFILE, (files, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
        self.proc = subprocess.Popen([BIN, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=limit)
        test.addCleanup(self.data.remove)
        test.addCleanup(self.close)
        self.err = Lines(self.proc.stderr)
        line = self.proc.stdout.readline().decode().rstrip("\n")
        m = READY.match(line)
        test.assertIsNotNone(m, line)
        self.port, self.token = int(m.group(1)), m.group(2)
        self.url = f"http://127.0.0.1:{self.port}/"

    def curl(self, *args, token=None, host=None):
        cmd = ["curl", "-s", "-S", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}"]
        if token is not None:
            cmd += ["-H", f"Authorization: Bearer {token}"]
        if host is not None:
            cmd += ["-H", f"Host: {host}"]
        r = subprocess.run(cmd + list(args), capture_output=True, timeout=30)
        body, _, code = r.stdout.decode("utf-8").rpartition("\n")
        return int(code), body

    def invoke(self, cmd, args=None, token="own"):
        body = {"cmd": cmd} if args is None else {"cmd": cmd, "args": args}
        code, text = self.curl("-X", "POST", "--data-binary", json.dumps(body), self.url + "invoke",
                               token=self.token if token == "own" else token)
        return code, (json.loads(text) if code == 200 else text)

    def status_kib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M).group(1))

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def keep_alive(self):
        """A connection of the owner's, proven by one answered call and kept open."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.call_on(c, "get_logs", {"limit": 1})
        return c

    def call_on(self, conn, cmd, args):
        conn.request("POST", "/invoke", json.dumps({"cmd": cmd, "args": args}),
                     {"Authorization": f"Bearer {self.token}"})
        r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            raise AssertionError(f"{cmd}: {r.status} {body!r}")
        return json.loads(body)

    def events(self, case):
        """The event stream, once the host has listed it (it sends the head after that): what
        is sent from then on arrives. Gives a reader of what came so far, head included."""
        out = tempfile.NamedTemporaryFile(delete=False)
        case.addCleanup(os.unlink, out.name)
        sse = subprocess.Popen(["curl", "-s", "-N", "-D", "-", f"{self.url}events?token={self.token}"], stdout=out)
        case.addCleanup(stop, sse)
        read = lambda: open(out.name, encoding="utf-8", newline="").read()  # noqa: E731
        wait_until(lambda: "text/event-stream" in read(), 10, "the event stream")
        return read

    def close(self):
        stop(self.proc)
        self.err.thread.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


class HeadlessProtocol(unittest.TestCase):
    def test_ready_line_and_token(self):
        h = Host(self)
        self.assertRegex(h.token, r"^[0-9a-f]{32}$")
        self.assertNotEqual(h.port, 0)
        fixed = Host(self, {"PEXIL_HEADLESS_TOKEN": "tok-for-tests"})
        self.assertEqual(fixed.token, "tok-for-tests")
        self.assertEqual(fixed.invoke("close_action"), (200, {"ok": ""}))

    def test_invoke_answers_ok_and_err_and_refuses_without_the_token(self):
        h = Host(self)
        code, reply = h.invoke("install_id")
        self.assertEqual(code, 200)
        self.assertRegex(reply["ok"], r"^[0-9a-f]{32}$")
        self.assertEqual(h.invoke("install_id"), (200, reply))  # the same installation id
        self.assertEqual(h.invoke("list_vm"), (200, {"err": "Command list_vm not found"}))
        self.assertEqual(h.invoke("select_vm"), (200, {
            "err": "invalid args `id` for command `select_vm`: command select_vm missing required key id"}))
        self.assertEqual(h.invoke("lan_add", {"id": "a", "name": "n", "target": "t", "vmPort": 70000}), (200, {
            "err": "invalid args `vmPort` for command `lan_add`: invalid value: integer `70000`, expected u16"}))
        code, vms = h.invoke("list_vms", {})  # an async command
        self.assertEqual(code, 200)
        self.assertEqual(vms["ok"]["vms"], [])

        # Refused: nothing runs.
        for token in (None, "", "0" * 32, h.token[:-1]):
            code, _ = h.invoke("cancel_task", token=token)
            self.assertEqual(code, 401, token)
        code, _ = h.curl("-X", "POST", "--data-binary", '{"cmd":"cancel_task"}', h.url + "invoke",
                         token=h.token, host=f"evil.example:{h.port}")
        self.assertEqual(code, 403)
        code, _ = h.curl("-X", "POST", "--data-binary", "not json", h.url + "invoke", token=h.token)
        self.assertEqual(code, 400)
        self.assertNotIn("用户取消了当前操作", h.data.log())
        self.assertEqual(h.invoke("cancel_task"), (200, {"ok": None}))
        self.assertIn("用户取消了当前操作", h.data.log())

        code, logs = h.invoke("get_logs", {"limit": 1})
        self.assertEqual(logs["ok"][0]["msg"], "用户取消了当前操作")
        self.assertEqual(list(logs["ok"][0]), ["ts", "level", "tag", "msg"])

    def test_events_arrive_in_order(self):
        h = Host(self)
        read = h.events(self)
        h.invoke("cancel_task")
        h.invoke("set_close_action", {"action": "quit"})
        h.invoke("hide_to_tray")
        text = wait_until(lambda: (lambda t: t if "窗口已隐藏到托盘" in t else None)(read()), 10, "events")
        blocks = [b for b in text.split("\r\n\r\n", 1)[1].split("\n\n") if b.strip()]
        events = []
        for b in blocks:
            lines = b.split("\n")
            self.assertTrue(lines[0].startswith("event: "), b)
            self.assertTrue(lines[1].startswith("data: "), b)
            events.append((lines[0][7:], json.loads(lines[1][6:])))
        # Only what the calls above caused, in order: the host's start-up work (resuming the
        # routes, ...) may still be logging meanwhile, and its lines are events too.
        caused = [("task", "用户取消了当前操作"), ("app", "窗口已隐藏到托盘")]
        ours = [(p["tag"], p["msg"]) for n, p in events if n == "log" and (p.get("tag"), p.get("msg")) in caused]
        self.assertEqual(ours, caused, events)

        # No token: no stream.
        code, _ = h.curl(f"{h.url}events")
        self.assertEqual(code, 401)

    def test_an_external_window_is_played_through_its_hook(self):
        h = Host(self)
        read = h.events(self)
        code, r = h.invoke("feishu_scan", {"url": "https://open.feishu.cn/auth?s=1", "redirect": "https://svc.test/cb",
                                           "title": "t"})
        self.assertEqual((code, r), (200, {"ok": None}))
        h.err.wait_for(r"^PEXIL_HEADLESS_CALL external_open feishu-bind https://open\.feishu\.cn/auth\?s=1$")

        def window(body, token=h.token):
            code, text = h.curl("-X", "POST", "--data-binary", json.dumps(body), h.url + "window", token=token)
            return code, (json.loads(text) if code == 200 else text)
        self.assertEqual(window({"label": "feishu-bind", "op": "navigate", "url": "https://x.test/"}, token="wrong")[0], 401)
        self.assertEqual(window({"label": "feishu-bind", "op": "navigate", "url": "https://accounts.feishu.cn/"}),
                         (200, {"blocked": False}))
        self.assertEqual(window({"label": "feishu-bind", "op": "navigate", "url": "https://svc.test/cb?code=c1&state=s1"}),
                         (200, {"blocked": True}))
        wait_until(lambda: "event: feishu-scan" in read(), 10, "the scan event")
        self.assertIn('data: {"code":"c1","state":"s1","error":""}', read())
        # The caught redirect closes the window.
        wait_until(lambda: window({"label": "feishu-bind", "op": "load", "url": "x"})[0] == 404, 10, "the window closed")
        h.err.wait_for(r"^PEXIL_HEADLESS_CALL external_close feishu-bind$")

    def test_the_subsystem_commands_and_the_exit_path(self):
        h = Host(self)
        self.assertEqual(h.invoke("close_action"), (200, {"ok": ""}))
        self.assertEqual(h.invoke("set_close_action", {"action": "Tray"}), (200, {"ok": None}))
        self.assertEqual(h.invoke("close_action"), (200, {"ok": ""}))
        self.assertEqual(h.invoke("set_close_action", {"action": "tray", "extra": 1}), (200, {"ok": None}))
        self.assertEqual(h.invoke("close_action"), (200, {"ok": "tray"}))
        self.assertEqual(json.loads(h.data.read("hostproxy.json"))["close"], "tray")
        self.assertEqual(h.invoke("hide_to_tray"), (200, {"ok": None}))
        h.err.wait_for(r"^PEXIL_HEADLESS_CALL window_hide")
        self.assertEqual(h.invoke("quit_app"), (200, {"ok": None}))
        self.assertEqual(h.proc.wait(10), 0)
        log = h.data.log()
        for line in ("用户确认退出客户端", "收到退出请求（code=Some(0)）", "客户端退出"):
            self.assertIn(line, log)

        t = Host(self)
        t.proc.send_signal(signal.SIGTERM)
        self.assertEqual(t.proc.wait(10), 0)
        self.assertTrue(t.data.log().rstrip().endswith("客户端退出"))

    def test_the_window_close_is_recorded_once_it_has_run(self):
        # Closed to the tray: whoever reads the close's record finds the window hidden already.
        h = Host(self)
        self.assertEqual(h.invoke("set_close_action", {"action": "tray"}), (200, {"ok": None}))
        self.assertEqual(h.invoke("plugin:window|close"), (200, {"ok": None}))
        closed, _ = h.err.wait_for(r"^PEXIL_HEADLESS_CALL window_close")
        hidden = [i for i, line in enumerate(h.err.lines[:closed]) if line.startswith("PEXIL_HEADLESS_CALL window_hide")]
        self.assertTrue(hidden, "the close was recorded before the window was hidden:\n" + "\n".join(h.err.lines[-20:]))
        self.assertIsNone(h.proc.poll())

    def test_quitting_while_commands_and_tasks_run(self):
        """The exit ends the background work before the state goes (under a sanitizer build
        a task reaching freed state is reported on stderr)."""
        h = Host(self)
        calls = [threading.Thread(target=h.invoke, args=(cmd,), daemon=True)
                 for cmd in ("list_vms", "install_id", "get_logs") * 4]
        for c in calls:
            c.start()
        self.assertEqual(h.invoke("quit_app"), (200, {"ok": None}))
        self.assertEqual(h.proc.wait(30), 0)
        h.err.thread.join(10)
        for line in h.err.lines:
            self.assertNotRegex(line, r"AddressSanitizer|runtime error:|fault:")
        self.assertIn("客户端退出", h.data.log())

    def test_page_is_served_with_the_token_or_its_cookie(self):
        h = Host(self)
        code, _ = h.curl(h.url)
        self.assertEqual(code, 401)
        jar = os.path.join(h.data.path, "cookies")
        r = subprocess.run(["curl", "-s", "-D", "-", "-c", jar, f"{h.url}?token={h.token}"], capture_output=True,
                           text=True)
        self.assertIn("HTTP/1.1 200", r.stdout)
        self.assertIn("Content-Security-Policy: default-src 'self'", r.stdout)
        self.assertRegex(r.stdout, r"Set-Cookie: pexil_token=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Strict")
        self.assertIn("PEXIL 测试页", r.stdout)
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{content_type}", "-b", jar,
                            h.url + "page.js"], capture_output=True, text=True)
        self.assertEqual(r.stdout, "200 text/javascript; charset=utf-8")
        for path in ("nothing.js", "../CMakeLists.txt", "%2e%2e/x", "page.js/"):
            r = subprocess.run(["curl", "-s", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", "-b", jar,
                                h.url + path], capture_output=True, text=True)
            self.assertEqual(r.stdout, "404", path)
        code, _ = h.curl(f"{h.url}?token={h.token}", host=f"example.com:{h.port}")
        self.assertEqual(code, 403)
        code, _ = h.curl(f"{h.url}?token={h.token}", host=f"localhost:{h.port}")
        self.assertEqual(code, 200)

    def test_listens_on_loopback_only_and_on_the_asked_port(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        h = Host(self, args=("--port", str(port)))
        self.assertEqual(h.port, port)
        # The addresses it listens on. The table is read a page at a time while other programs'
        # sockets come and go, so one line can show twice.
        listening = set()
        with open("/proc/net/tcp") as f:
            for row in f.read().splitlines()[1:]:
                local, state = row.split()[1], row.split()[3]
                if state == "0A" and int(local.split(":")[1], 16) == port:
                    listening.add(local.split(":")[0])
        self.assertEqual(listening, {"0100007F"})  # 127.0.0.1 only
        data = DataDir()
        self.addCleanup(data.remove)
        r = subprocess.run([BIN, "--port", str(port)], env=dict(os.environ, PEXIL_DATA_DIR=data.path),
                           capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")

    def test_bad_arguments(self):
        data = DataDir()
        self.addCleanup(data.remove)
        env = dict(os.environ, PEXIL_DATA_DIR=data.path)
        for args in (["--port", "70000"], ["--port", "x"], ["--verbose"]):
            r = subprocess.run([BIN, *args], env=env, capture_output=True, timeout=10)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, b"")


# Another account on this computer: opens connections to the host and holds them, and sends
# large bodies without the token. Runs as `nobody` when the tests run as root.
STRANGER = r"""
import encodings.idna, os, resource, selectors, socket, sys, threading  # all before the uid changes
port, idle_count, bodies, body_size = (int(a) for a in sys.argv[1:5])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (idle_count + bodies + 64, hard))
if os.getuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
print("uid", os.getuid(), flush=True)

def send_body():
    try:
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {body_size}\r\n\r\n".encode())
        chunk = bytes(1 << 20)
        for _ in range(body_size // len(chunk)):
            s.sendall(chunk)
    except OSError:
        pass  # refused and closed: what the host should do

senders = [threading.Thread(target=send_body) for _ in range(bodies)]
for t in senders:
    t.start()
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(idle_count)]
print("flooding", flush=True)
for t in senders:
    t.join()
print("bodies done", flush=True)
# Until the host has closed every one of the idle connections.
sel = selectors.DefaultSelector()
for s in idle:
    sel.register(s, selectors.EVENT_READ)
left = len(idle)
while left:
    for key, _ in sel.select():
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            left -= 1
print("idle closed", flush=True)
sys.stdin.read()
"""


class HeadlessDoor(unittest.TestCase):
    def test_a_flood_from_another_account_leaves_the_owner_answered(self):
        """1,100 idle connections (past the usual 1,024-descriptor limit the host is given) and
        24 requests with 64 MiB bodies and no token, from another account: the owner's calls
        are answered within a second, the host's memory stays bounded, and the idle peers are
        closed."""
        h = Host(self, files=1024)
        self.assertEqual(h.invoke("install_id")[0], 200)
        rss_before = h.status_kib("VmRSS")
        stranger = subprocess.Popen([sys.executable, "-c", STRANGER, str(h.port), "1100", "24", str(64 << 20)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(stop, stranger)
        out = Lines(stranger.stdout)
        _, uid = out.wait_for(r"^uid ")
        print(f"\nthe stranger runs as {uid}", file=sys.stderr)
        out.wait_for(r"^flooding$", timeout=60)

        cpu0, wall0 = h.cpu_seconds(), time.monotonic()
        slowest = 0.0
        for _ in range(10):
            began = time.monotonic()
            c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=5)  # a new connection each time
            reply = h.call_on(c, "install_id", {})
            c.close()
            slowest = max(slowest, time.monotonic() - began)
            self.assertRegex(reply["ok"], r"^[0-9a-f]{32}$")
        self.assertLess(slowest, 1.0)
        busy = (h.cpu_seconds() - cpu0) / (time.monotonic() - wall0)

        out.wait_for(r"^bodies done$", timeout=120)
        grown = h.status_kib("VmHWM") - rss_before
        self.assertLess(grown, 32 * 1024, "KiB")  # 24 bodies of 64 MiB were never taken in
        out.wait_for(r"^idle closed$", timeout=60)
        print(f"owner's slowest call {slowest * 1000:.0f} ms; host at {busy:.0%} of a core during the calls; "
              f"peak memory {grown // 1024} MiB over the start", file=sys.stderr)
        self.assertEqual(h.invoke("install_id")[0], 200)

    def test_out_of_descriptors_the_accept_waits_and_takes_the_next_one_later(self):
        """With every descriptor in use by the owner's own connections, a new connection waits
        in the queue: the host does not spin on the failing accept, and takes it as soon as a
        descriptor is free."""
        h = Host(self)
        kept = [h.keep_alive()]
        self.addCleanup(lambda: [c.close() for c in kept])
        limit = h.descriptors() + 5
        resource.prlimit(h.proc.pid, resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        body = '{"cmd":"get_logs"}'
        request = (f"POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:{h.port}\r\nAuthorization: Bearer {h.token}\r\n"
                   f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode()
        # The host's own short-lived descriptors (a program it runs at start) can make it look
        # full for a moment: a round counts only when the waiting connection was not taken.
        for _ in range(3):
            while h.descriptors() < limit:
                kept.append(h.keep_alive())
            waiting = socket.create_connection(("127.0.0.1", h.port))
            self.addCleanup(waiting.close)
            waiting.sendall(request)
            # The owner's kept connections are still served meanwhile.
            self.assertIsInstance(h.call_on(kept[0], "get_logs", {"limit": 1})["ok"], list)
            # A measurement over a fixed span (nothing is awaited in it): a failing accept
            # retried at once keeps a core busy throughout.
            cpu0 = h.cpu_seconds()
            time.sleep(0.5)
            spent = h.cpu_seconds() - cpu0
            waiting.setblocking(False)
            try:
                waiting.recv(1)
            except BlockingIOError:
                break  # out of descriptors all along
        else:
            self.fail("the host never ran out of descriptors")
        self.assertLess(spent, 0.1, "CPU seconds in half a second")
        kept.pop().close()
        waiting.settimeout(10)
        answer = b""
        while chunk := waiting.recv(4096):
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer[:200])
        self.assertIn(b'{"ok":[', answer)


class DataFolderWithoutHome(unittest.TestCase):
    """With no home the data folder is PEXIL in the temporary folder, a name any user could take
    first: the host starts with one it makes or one of its user's that no one else may enter,
    and with any other says why, reads nothing from it and writes nothing into it or through
    it."""

    def start(self, tmp):
        env = {k: v for k, v in os.environ.items()
               if k not in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "LOCALAPPDATA", "PEXIL_DATA_DIR",
                            "PEXIL_HEADLESS_TOKEN")}
        env["TMPDIR"] = tmp
        proc = subprocess.Popen([BIN, "--port", "0"], env=env, cwd=tmp, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(stop, proc)
        return proc

    def test_a_folder_it_makes_is_used(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc = self.start(tmp)
            self.assertRegex(proc.stdout.readline().decode(), READY.pattern)
            st = os.lstat(os.path.join(tmp, "PEXIL"))
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode), stat.S_ISDIR(st.st_mode)), (os.geteuid(), 0o700, True))
            self.assertTrue(os.path.isfile(os.path.join(tmp, "PEXIL", "logs", "pexil.log")))

    def test_a_folder_it_cannot_trust_is_refused(self):
        # What another account would have the client write into through a planted link: a folder
        # of the test's own, never one of the computer's.
        def another_accounts(d, victim):
            os.mkdir(d)
            os.chmod(d, 0o777)
            os.symlink(victim, os.path.join(d, "bin"))
            if os.geteuid() == 0:
                os.chown(d, 65534, 65534)

        def open_to_others(d, victim):
            os.mkdir(d)
            os.chmod(d, 0o755)
            os.symlink(victim, os.path.join(d, "bin"))

        def a_link(d, victim):
            os.mkdir(d + ".real", 0o700)
            os.symlink(victim, os.path.join(d + ".real", "bin"))
            os.symlink(d + ".real", d)

        cases = [(open_to_others, "别的用户也能进入它"), (a_link, "它不是文件夹（可能是别人放的链接）")]
        if os.geteuid() == 0:
            cases.append((another_accounts, "它属于另一个用户"))
        for place, why in cases:
            with self.subTest(place.__name__), tempfile.TemporaryDirectory() as tmp:
                victim = os.path.join(tmp, "victim")
                os.mkdir(victim)
                with open(os.path.join(victim, "keep"), "w") as f:
                    f.write("kept\n")
                taken = os.path.join(tmp, "PEXIL")
                place(taken, victim)
                before = sorted(os.listdir(taken))
                proc = self.start(tmp)
                self.assertEqual(proc.stdout.readline(), b"")  # no ready line: it ends
                self.assertEqual(proc.wait(), 1)
                err = proc.stderr.read().decode()
                self.assertIn(f"数据文件夹 {taken} 不能用：{why}。", err)
                self.assertIn("请设置 HOME（或 PEXIL_DATA_DIR）后再启动", err)
                self.assertEqual(sorted(os.listdir(taken)), before)
                self.assertEqual(os.listdir(victim), ["keep"])


class HeadlessInChromium(unittest.TestCase):
    def test_page_loads_invokes_and_receives_events(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        if not os.path.isdir(os.path.join(root, "node_modules", "playwright-core")):
            why = "playwright-core is not installed (scripts/bootstrap installs it)"
            if os.environ.get("PEXIL_TESTS_STRICT"):
                self.fail(why)
            self.skipTest(why)
        h = Host(self)
        r = subprocess.run(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "headless_page.js"),
                            f"{h.url}?token={h.token}"], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        items = json.loads(r.stdout)
        self.assertIn("PAGE ready headless 中文", items)
        self.assertIn("EVENTS open", items)
        self.assertTrue(any(re.fullmatch(r'REPLY install_id ok "[0-9a-f]{32}"', i) for i in items), items)
        self.assertIn('REPLY List_vms err "Command List_vms not found"', items)
        self.assertTrue(any(i.startswith('REPLY list_vms ok {"vms":[') for i in items), items)
        self.assertIn("REPLY cancel_task ok null", items)
        self.assertTrue(any(re.fullmatch(r'EVENT log \{.*"msg":"用户取消了当前操作"\}', i) for i in items), items)


if __name__ == "__main__":
    unittest.main(verbosity=2)
