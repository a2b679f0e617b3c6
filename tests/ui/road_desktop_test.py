"""The road of a new user in the desktop window (GTK + WebKitGTK) under Xvfb, in the world of
scripts/run (sim/world/world.py), driven as a user drives it: the page's elements are found
by their names on the accessibility bus and pressed, text is typed on the keyboard. In
Chinese and the light theme, as a new client starts: sign in, buy and pay, create the machine,
a chat answer, quit and start again to see the system update, the chat session taken up again
and left open, shut down, update, start, that session answering again without a fault, the
connection check without a problem three times over, the diagnostics saved with the toast clear
of the configuration code's button; then in English and the dark theme the console and the
check, Claude Desktop as a window on the desktop (the tooltip under the pointer closed by the
tip's dialog), and quit. The window's screens go to the artifacts as road-desktop-*.png. Runs
under dbus-run-session with a private keyring (tests/api/with_keyring.sh)."""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(ROOT, "tests", "shell"), HERE]
try:
    from a11y import Page, private_bus  # noqa: E402
    from gi.repository import Atspi  # noqa: E402
    NO_ATSPI = ""
except (ImportError, ValueError) as e:  # no GObject introspection or no AT-SPI typelib
    NO_ATSPI = str(e)
from console_desktop_test import ARTIFACTS, to_png  # noqa: E402
from harness import Lines, Xserver, env_path, stop, wait_until  # noqa: E402

PEXIL = env_path("PEXIL_BIN")
XTOOL = env_path("PEXIL_XTOOL")
BUILD = os.path.dirname(os.path.dirname(PEXIL))
# The time a connection check's verdict names, in either language.
CHECKED_AT = re.compile(r"(\d\d:\d\d:\d\d) 检测|checked at (\d\d:\d\d:\d\d)")
# What a chat session says when a turn or its connection failed: the notice and the status.
FAULT = re.compile(r"^已停止$|意外结束|连接断了|^Stopped$|ended unexpectedly|Lost the connection")
# What the view of a chat session says while it reconnects the session's stream.
RECONNECTING = re.compile(r"正在重新连接|; reconnecting")
# What the console shows of a machine's route: its chip, the route in use with its test result.
ROUTE_TEXT = re.compile(r"线路|不通|直接 Reality|备用协议|机场节点|出口直连|Route|Testing the route|not answering|"
                        r"Direct Reality|Backup protocol|Proxy node|Direct exit")
LACKING = [p for p in ("Xvfb", "xdotool", "xwininfo", "xprop", "xpra", "xfce4-terminal") if subprocess.run(
    ["which", p], stdout=subprocess.DEVNULL).returncode != 0]


class World:
    """sim/world/world.py in a folder of its own: its set-up and the lines it prints after."""

    def __init__(self, test):
        self.run = tempfile.mkdtemp(prefix="pexil-road-desktop-")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "sim", "world", "world.py"), "--run", self.run, "--cache",
             os.path.join(BUILD, "sim-cache", "images"), "--next-release"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        self.ready = json.loads(self.proc.stdout.readline())
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def line(self, prefix, timeout=120):
        with self.cond:
            if not self.cond.wait_for(lambda: any(l.startswith(prefix) for l in self.lines), timeout):
                raise AssertionError("the world printed no %r line" % prefix)
            return next(l for l in self.lines if l.startswith(prefix))[len(prefix):]

    def state(self):
        with open(os.path.join(self.ready["data"], "state.json"), encoding="utf-8") as f:
            return json.load(f)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(60)
        subprocess.run(["rm", "-rf", self.run])


class Waits:
    """The window's page, whose waits (find, and press and type_into, which find first,
    wait_text and wait_toast) go through the test's `waited`."""

    def __init__(self, page, waited):
        self._page, self._waited = page, waited

    def __getattr__(self, name):
        return getattr(self._page, name)

    def find(self, *a, **k):
        return self._waited(lambda: self._page.find(*a, **k))

    def press(self, *a, **k):
        return self._waited(lambda: self._page.press(*a, **k))

    def type_into(self, *a, **k):
        return self._waited(lambda: self._page.type_into(*a, **k))

    def wait_text(self, *a, **k):
        return self._waited(lambda: self._page.wait_text(*a, **k))

    def wait_toast(self, *a, **k):
        return self._waited(lambda: self._page.wait_toast(*a, **k))


@unittest.skipIf(LACKING, "missing " + ", ".join(LACKING))
@unittest.skipIf(NO_ATSPI, "no AT-SPI for Python: " + NO_ATSPI)
class DesktopRoad(unittest.TestCase):

    def setUp(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.x = Xserver("1280x900x24")
        self.addCleanup(self.x.stop)
        self.world = World(self)
        private_bus(self.world.run)
        self.env = dict(os.environ, **self.world.ready["env"], DISPLAY=self.x.display)
        self.env.pop("NO_AT_BRIDGE", None)

    def start(self):
        """The client, as the desktop starts it; its window's page on the accessibility bus."""
        self.client = subprocess.Popen([PEXIL], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(stop, self.client)
        self.out = Lines(self.client.stdout)
        self.page = None
        self.win = self.waited(lambda: wait_until(lambda: self.window("^PEXIL$"), 60, "the PEXIL window"))
        subprocess.run(["xdotool", "windowfocus", "--sync", self.win], env=self.env, check=True)
        try:
            self.page = Waits(Page(self.env), self.waited)
        except AssertionError as e:
            ps = subprocess.run("ps -eo pid,ppid,pgid,etime,comm", shell=True, capture_output=True, text=True).stdout
            raise AssertionError("%s\n%s\n%s" % (e, "\n".join(self.out.lines[-30:]), ps)) from None

    def waited(self, wait):
        """Every wait of the road goes through here: `wait()` gives what it waited for, or fails
        with AssertionError when it runs out. Then the failure also says what the page and the
        client hold at that moment (the page's text, the machine's stored record with its
        pinned route, the end of the client's log) and keeps the screen."""
        try:
            return wait()
        except AssertionError as e:
            raise AssertionError("%s\n%s" % (e, self.holds(str(e)))) from None

    def holds(self, said):
        out = []
        if self.page:
            try:
                if "it shows:" not in said:
                    out.append("the page shows: " + self.page.summary())
                route = [t for _, _, nm, tx in self.page.nodes() for t in (nm, tx) if t and ROUTE_TEXT.search(t)]
                out.append("route on the page: " + " | ".join(dict.fromkeys(route)))
            except Exception as e:  # a window that is gone
                out.append("no page: %s" % e)
        try:
            for vm in self.world.state().get("vms", []):
                out.append("machine: " + json.dumps({k: vm.get(k) for k in (
                    "name", "route_pref", "core_routes", "core_port", "fwd_port", "ssh_port", "image_version")},
                    ensure_ascii=False))
        except (OSError, ValueError) as e:
            out.append("no stored machines: %s" % e)
        log = os.path.join(self.world.ready["data"], "logs", "pexil.log")
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as f:
                out += ["log:"] + f.read().rstrip("\n").split("\n")[-30:]
        self.failed_waits = getattr(self, "failed_waits", 0) + 1
        name = "failed-wait-%d" % self.failed_waits
        try:
            self.shot(name, self.win or self.screen())
            out.append("screen: %s.png" % os.path.join(ARTIFACTS, "road-desktop-" + name))
        except (subprocess.CalledProcessError, AttributeError, OSError) as e:
            out.append("no screen: %s" % e)
        return "\n".join(out)

    def window(self, title):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], env=self.env,
                           capture_output=True, text=True)
        return (r.stdout.split() or [None])[0]

    def shot(self, name, win=None):
        ppm = os.path.join(ARTIFACTS, "road-desktop-%s.ppm" % name)
        subprocess.run([XTOOL, "shot", win or self.win, ppm], env=self.env, check=True, capture_output=True)
        to_png(ppm, ppm[:-4] + ".png")
        os.remove(ppm)

    def tooltips(self):
        """The client's tooltip windows on the screen."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "pexil"], env=self.env,
                               capture_output=True, text=True).stdout.split()
        return [w for w in found if "_NET_WM_WINDOW_TYPE_TOOLTIP" in subprocess.run(
            ["xprop", "-id", w, "_NET_WM_WINDOW_TYPE"], env=self.env, capture_output=True, text=True).stdout]

    def toast(self, doc, pattern):
        """The page's toast when it shows a text matching `pattern`, read among the children of
        `doc` (the page's document) alone, quickly: a toast goes after a few seconds."""
        for i in range(doc.get_child_count()):
            n = doc.get_child_at_index(i)
            try:
                if n is not None and re.match(pattern, Atspi.Text.get_text(n, 0, -1) or ""):
                    return n
            except Exception:  # no text, or gone while read
                pass
        return None

    def covers(self, a, b):
        """Whether the page's elements `a` and `b` (accessible nodes) overlap on the screen."""
        r, q = (Atspi.Component.get_extents(n, Atspi.CoordType.SCREEN) for n in (a, b))
        return r.x < q.x + q.width and q.x < r.x + r.width and r.y < q.y + q.height and q.y < r.y + r.height

    def screen(self):
        """The root window: the whole screen, the client's window and the fusion window on it."""
        out = subprocess.run(["xwininfo", "-root", "-int"], env=self.env, capture_output=True, text=True, check=True)
        return re.search(r"Window id: (\d+)", out.stdout).group(1)

    def quit(self, name, win=None):
        """The window's close button (a desktop without a tray asks to quit at once), then the
        quit dialog's button: the client ends by itself."""
        p = self.page
        p.press("push button", "^关闭$|^Close$")
        quit_dialog = ("dialog", "^退出 PEXIL？$|^Quit PEXIL\\?$")
        p.find(*quit_dialog)
        self.shot(name, win)
        p.press("push button", "^退出客户端$|^Quit$", inside=quit_dialog)
        self.assertEqual(self.client.wait(60), 0, "the client ended by itself")

    def running(self, timeout=300):
        self.page.find("push button", "^关闭虚拟机$|^Shut down VM$", timeout)

    def check_clean(self, runs, name):
        """The connection check from the console, `runs` times: the page's verdict each time is
        that the connection is fine, with no advice."""
        p = self.page
        p.press("push button", "^检测连接$|^Check connection$")
        at = None
        for run in range(runs):
            if run:
                # A verdict names the second its check ended: once a later second has begun,
                # the next check's verdict cannot read like the one before.
                seen = int(time.time())
                self.waited(lambda: wait_until(lambda: int(time.time()) != seen, 2, "the next second"))
                p.press("push button", "^重新检测$|^Check again$")
            before = at

            def fresh():
                shown = p.has_text("^(连接正常|The connection is fine)$") and self.checked_at()
                return shown if shown and shown != before else None
            at = self.waited(lambda: wait_until(fresh, 90, "a new verdict (run %d)" % (run + 1)))
            self.assertFalse(p.has_text("建议|代理软件|Proxy software|advice"), p.summary())
        self.shot(name)
        p.press("link", "返回控制台$|Back to the console$")

    def checked_at(self):
        """The time the shown verdict names ("13:01:02 检测", "checked at 13:01:02")."""
        m = self.page.search_text(CHECKED_AT)
        return m and (m.group(1) or m.group(2))

    def chat_answer(self, text):
        p = self.page
        p.type_into("entry", "^(消息|Message)$", text)
        p.press("push button", "^发送$|^Send$")
        p.wait_text("^Received: %s$" % re.escape(text), 120)

    def chat_answered(self, text):
        """A message answered by the agent; a fault the session shows instead fails at once."""
        p = self.page
        p.type_into("entry", "^(消息|Message)$", text)
        p.press("push button", "^发送$|^Send$")
        answer = "^Received: %s$" % re.escape(text)
        self.waited(lambda: wait_until(lambda: p.has_text(answer) or p.has_text(FAULT), 120, "the answer to %r" % text))
        if p.has_text(FAULT):
            self.fail("the session shows a fault instead of the answer to %r\n%s" % (text, self.holds("")))

    def test_the_road_in_the_desktop_window(self):
        w = self.world.ready
        self.start()
        p = self.page
        # Sign in with the printed account.
        p.type_into("entry", "邮箱", w["email"])
        p.type_into("password text", "密码", w["password"])
        p.press("push button", "^登录$")
        p.find("heading", "^还没有虚拟机$")
        self.shot("01-signed-in")

        # Buy one machine; its payment page is paid as in a browser of the user's own.
        p.press("push button", "^购买虚拟机$")
        p.press("push button", "^去支付$")
        pay = self.world.line("open: ")
        # The window shows the address it handed to the browser, which may not come up.
        p.find("link", "^%s$" % re.escape(pay))
        self.shot("02-payment")
        req = urllib.request.Request(pay, data=b"", method="POST", headers={"Accept": "text/html"})
        self.assertIn("支付完成", urllib.request.urlopen(req, timeout=30).read().decode())

        # Create it and see it run.
        p.press("push button", "^一键安装$", 120)
        p.press("push button", "^创建虚拟机$")
        self.running()
        self.shot("03-running")

        # A chat answer from the agent in the machine, asked the moment the machine runs: the
        # session works on this computer's folder and waits for the host bridge to come up.
        p.press("push button", "^对话$")
        p.find("heading", "^今天要做什么？$")
        self.chat_answered("Hello from the desktop")
        self.shot("04-chat")

        # The newer system is seen at the client's next start: quit and start again.
        self.world.line("release: ")
        self.quit("04-quit")
        self.start()
        p = self.page
        # The chat session from before, taken up again and left open: its process runs in
        # the machine when the machine shuts down for the update.
        p.press("push button", "^对话$")
        p.press("push button", "^Hello from the desktop")
        p.wait_text("^Received: Hello from the desktop$", 120)
        self.chat_answer("Once more before the update")
        p.press("push button", "^控制台$")
        p.press("push button", "^关闭虚拟机$", 120)
        p.press("push button", "^更新系统$", 300)
        p.find("dialog", "^更新「")
        self.shot("05-update-ask")
        p.press("push button", "^更新系统$", inside=("dialog", "^更新「"))
        p.wait_toast("^系统已更新到 2026\\.12\\.01$", 300)
        p.press("push button", "^启动虚拟机$", 60)
        self.running()
        self.shot("06-updated")

        # The chat session left open answers again, without a fault of its connection: its
        # process ended with the machine and the prompt starts it afresh.
        p.press("push button", "^对话$")
        p.wait_text("^Received: Once more before the update$", 120)
        # The page opens the session again with the machine running: its view settles saying
        # nothing of a lost connection, and with no fault.
        self.waited(lambda: wait_until(lambda: not p.has_text(FAULT) and not p.has_text(RECONNECTING), 60,
                                       "the session to settle"))
        self.chat_answered("After the system update: are you still there?")
        self.shot("07-chat-after-update")

        # The connection check finds no problem, three times over.
        p.press("push button", "^控制台$")
        self.check_clean(3, "08-check")

        # The diagnostics saved from the settings (where the save dialog proposes): the toast that
        # says where stands clear of the configuration code's button below it.
        p.press("push button", "^设置$")
        p.press("push button", "^关于与帮助$")
        use = p.find("push button", "^使用配置码$")
        doc = next(n for n, r, _, _ in p.nodes() if r == "document web")
        p.press("push button", "^导出诊断信息$")
        p.press("push button", "^Save$", inside=("file chooser", "^导出诊断信息$"))
        said = self.waited(lambda: wait_until(lambda: self.toast(doc, "^诊断信息已保存到 "), 120, "the diagnostics saved"))
        self.assertFalse(self.covers(said, use), p.summary())
        self.shot("08a-diagnostics-saved")

        # English and the dark theme: the console and the check.
        p.press("push button", "^通用$")
        p.press("toggle button", "^English$")
        p.press("toggle button", "^Dark$")
        p.press("push button", "^Console$")
        self.running()
        self.shot("09-console-en-dark")
        self.check_clean(1, "10-check-en-dark")

        # Claude Desktop as a window on this computer's desktop, the tip first. It comes last:
        # without a window manager nothing moves it, and it covers the client's top left.
        # The button's tooltip under the pointer closes when the tip's dialog opens over it.
        button = p.find("push button", "^Coherence mode")
        at = Atspi.Component.get_extents(button, Atspi.CoordType.SCREEN)
        subprocess.run(["xdotool", "mousemove", str(at.x + 12), str(at.y + at.height // 2)], env=self.env, check=True)
        self.waited(lambda: wait_until(self.tooltips, 30, "the button's tooltip"))
        button.do_action(0)
        p.find("push button", "^Got it$")
        self.waited(lambda: wait_until(lambda: not self.tooltips(), 30, "the tooltip closed by the dialog"))
        self.shot("10a-fusion-tip-en-dark")
        # The launch's result is a toast of a few seconds, which may come and go while the
        # window is waited for: it is looked for from before the launch on. A window not seen
        # within the launch's 40 s (a busy computer) is "still opening", the other result.
        said = "^Claude Desktop (is open|is still opening\\. Its window will appear shortly)$"
        opened = p.toast_watch(said)
        p.press("push button", "^Got it$")
        name = self.world.state()["vms"][0]["name"]
        def window():
            opened.look()
            return self.window(" · %s$" % name)
        fusion = self.waited(lambda: wait_until(window, 180, "the fusion window"))
        p.wait_toast(said, 60, watch=opened)
        self.assertTrue(fusion)
        self.shot("11-fusion-en-dark", self.screen())
        self.assertEqual(self.out.matching(r"CONSOLE (JS|JAVASCRIPT) ERROR|CONSOLE .* ERROR"), [])
        self.quit("12-quit-en-dark", self.screen())

if __name__ == "__main__":
    unittest.main()
