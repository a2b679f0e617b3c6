"""pexil-headless black-box: its fixed protocol with curl, and the page in Debian's
chromium. The host runs with the small test page in place of ui/ (page/)."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import DataDir, Lines, env_path, stop, wait_until  # noqa: E402

BIN = env_path("PEXIL_HEADLESS_TESTPAGE_BIN")
READY = re.compile(r"^PEXIL_HEADLESS http://127\.0\.0\.1:(\d+)/ (\S+)$")


class Host:
    def __init__(self, test, extra_env=None, args=()):
        self.data = DataDir()
        env = dict(os.environ, PEXIL_DATA_DIR=self.data.path)
        env.pop("PEXIL_HEADLESS_TOKEN", None)
        env.update(extra_env or {})
        self.proc = subprocess.Popen([BIN, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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
        out = tempfile.NamedTemporaryFile(delete=False)
        self.addCleanup(os.unlink, out.name)
        sse = subprocess.Popen(["curl", "-s", "-N", "-D", "-", f"{h.url}events?token={h.token}"], stdout=out)
        self.addCleanup(stop, sse)
        read = lambda: open(out.name, encoding="utf-8", newline="").read()  # noqa: E731
        # The host lists the stream before it sends the head: what is sent from now on arrives.
        wait_until(lambda: "text/event-stream" in read(), 10, "the event stream")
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
        self.assertEqual([(n, p["msg"]) for n, p in events],
                         [("log", "用户取消了当前操作"), ("log", "窗口已隐藏到托盘")])
        self.assertEqual(events[0][1]["tag"], "task")

        # No token: no stream.
        code, _ = h.curl(f"{h.url}events")
        self.assertEqual(code, 401)

    def test_an_external_window_is_played_through_its_hook(self):
        h = Host(self)
        out = tempfile.NamedTemporaryFile(delete=False)
        self.addCleanup(os.unlink, out.name)
        sse = subprocess.Popen(["curl", "-s", "-N", f"{h.url}events?token={h.token}"], stdout=out)
        self.addCleanup(stop, sse)
        read = lambda: open(out.name, encoding="utf-8").read()  # noqa: E731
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
        listening = []
        with open("/proc/net/tcp") as f:
            for row in f.read().splitlines()[1:]:
                local, state = row.split()[1], row.split()[3]
                if state == "0A" and int(local.split(":")[1], 16) == port:
                    listening.append(local.split(":")[0])
        self.assertEqual(listening, ["0100007F"])  # 127.0.0.1 only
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
