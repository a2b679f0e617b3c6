"""The desktop window under Xvfb: the embedded page and its bridge, the tray menu on the
session bus, a second start, files dragged in from another program, and the close and quit
flow with the close action and the 8-second rule. The client runs with a small test page in
place of ui/ (page/); when the real front end is in the tree, `pexil` itself is checked too."""
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import (DataDir, Lines, SessionBus, Xserver, artifacts_dir, band_shares, children,  # noqa: E402
                     env_path, stop, wait_until)

TESTPAGE = env_path("PEXIL_TESTPAGE_BIN")
XTOOL = env_path("PEXIL_XTOOL")
TRAY_HOST = env_path("PEXIL_TRAY_HOST")
DRAG_SOURCE = env_path("PEXIL_DRAG_SOURCE")
MENU_PATH = "/org/ayatana/NotificationItem/pexil/Menu"
BUTTONS = {"settray": 60, "setask": 180, "hide": 300, "cancel": 420, "close": 540, "quit": 660, "feishu": 780}


class Client:
    def __init__(self, test, binary=TESTPAGE, data=None, args=()):
        self.test = test
        self.data = data or DataDir()
        self.env = dict(os.environ, DISPLAY=test.x.display, DBUS_SESSION_BUS_ADDRESS=test.bus.address,
                        PEXIL_DATA_DIR=self.data.path, PEXIL_WEBVIEW_CONSOLE="1", NO_AT_BRIDGE="1",
                        XDG_RUNTIME_DIR=self.data.path)
        self.proc = subprocess.Popen([binary, *args], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.out = Lines(self.proc.stderr)
        self.window = None
        self.owner = None

    def run_again(self):
        """A second start with the same data folder and environment."""
        return subprocess.run([TESTPAGE], env=self.env, capture_output=True, timeout=30)

    def console(self, pattern, timeout=60, start=0):
        return self.out.wait_for(r"CONSOLE LOG " + pattern, timeout, start)

    def find_window(self):
        def look():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^PEXIL$"],
                               env=self.env, capture_output=True, text=True)
            ids = r.stdout.split()
            return ids[0] if ids else None
        self.window = wait_until(look, 60, "the PEXIL window")
        return self.window

    def viewable(self):
        r = subprocess.run(["xwininfo", "-id", self.window], env=self.env, capture_output=True, text=True)
        return "IsViewable" in r.stdout

    def shot(self, name):
        path = os.path.join(artifacts_dir(), name)
        r = subprocess.run([XTOOL, "shot", self.window, path], env=self.env, capture_output=True, text=True,
                           check=True)
        return json.loads(r.stdout)

    def close_button(self):
        subprocess.run([XTOOL, "close", self.window], env=self.env, check=True)

    def click(self, button):
        subprocess.run(["xdotool", "mousemove", "--window", self.window, str(BUTTONS[button]), "30",
                        "click", "1"], env=self.env, check=True)

    def menu_owner(self):
        if self.owner:
            return self.owner
        names = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.ListNames"], env=self.env, capture_output=True, text=True).stdout
        for name in re.findall(r"'(:1\.\d+)'", names):
            r = self.menu_call(name, "GetLayout", "0", "int32 -1", '["label"]')
            if r.returncode == 0:
                self.owner = name
                return name
        return None

    def menu_call(self, dest, method, *args):
        return subprocess.run(["gdbus", "call", "--session", "--timeout", "3", "--dest", dest, "--object-path", MENU_PATH,
                               "--method", "com.canonical.dbusmenu." + method, *args],
                              env=self.env, capture_output=True, text=True)

    def tray_items(self):
        owner = wait_until(self.menu_owner, 20, "the tray menu on the session bus")
        layout = self.menu_call(owner, "GetLayout", "0", "int32 -1", '["label"]').stdout
        return owner, [(int(i), label) for i, label in re.findall(r"<\((\d+), \{'label': <'([^']*)'>\}", layout)]

    def tray_click(self, label):
        owner, items = self.tray_items()
        ids = [i for i, l in items if l == label]
        self.test.assertEqual(len(ids), 1, items)
        r = self.menu_call(owner, "Event", str(ids[0]), "clicked", "<int32 0>", "0")
        self.test.assertEqual(r.returncode, 0, r.stderr)

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout)

    def stop(self):
        stop(self.proc)
        self.out.thread.join(5)
        self.proc.stderr.close()


class TrayHost:
    """A panel that shows tray icons, on the given session bus."""

    def __init__(self, bus):
        self.proc = subprocess.Popen([TRAY_HOST], env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if self.proc.stdout.readline().decode().strip() != "ready":
            raise RuntimeError("the stand-in tray host did not start")

    def stop(self):
        stop(self.proc)
        self.proc.stdout.close()


class DesktopShell(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = Xserver()
        cls.bus = SessionBus()
        cls.tray = TrayHost(cls.bus)

    @classmethod
    def tearDownClass(cls):
        cls.tray.stop()
        cls.bus.stop()
        cls.x.stop()

    def start(self, **kw):
        c = Client(self, **kw)
        self.addCleanup(c.data.remove)
        self.addCleanup(c.stop)
        c.console("PAGE done")
        c.find_window()
        return c

    def test_window_shows_the_page_and_its_bridge_answers(self):
        c = self.start()
        _, line = c.console(r"REPLY install_id ok ")
        self.assertRegex(line, r'ok "[0-9a-f]{32}"$')
        c.console(r'REPLY close_action ok ""$')
        c.console(r"REPLY get_logs ok \[\{")
        c.console(r'REPLY List_vms err "Command List_vms not found"$')
        c.console(r'REPLY lan_add err "invalid args `vmPort` for command `lan_add`: invalid type: '
                  r'floating point `1.5`, expected u16"$')
        c.console(r'REPLY list_vms ok \{"vms":\[')  # an async command, answered from the runtime
        c.console("PAGE ready window 中文")  # UTF-8 arrives intact through the scheme
        c.console("NAV stayed pexil://app/index.html$")
        # The console line can come before the first paint: wait for drawn content.
        info = wait_until(lambda: (lambda i: i if i["colors"] > 16 else None)(c.shot("desktop-testpage.ppm")),
                          20, "the page to paint")
        self.assertGreaterEqual(info["width"], 860)
        self.assertGreaterEqual(info["height"], 680)
        self.assertLess(info["dominant"], 0.9, info)
        _, items = c.tray_items()
        self.assertEqual([l for _, l in items], ["打开 PEXIL", "退出"])
        self.assertIn(f"INFO  app    PEXIL {os.environ['PEXIL_VERSION']} 已启动", c.data.log())

        # A crashed page process: the page is loaded again and answers again.
        web = [pid for pid, name in children(c.proc.pid) if name.startswith("WebKitWebProces")]
        self.assertEqual(len(web), 1)
        mark = c.out.count()
        os.kill(web[0], 9)
        c.console("PAGE done", start=mark)
        self.assertIn("页面进程意外结束（崩溃），重新加载页面", c.data.log())

    def test_an_authorisation_page_that_cannot_load_says_so(self):
        # The page's address answers nothing (loopback's port 2): the dialog hears why at once.
        c = self.start()
        mark = c.out.count()
        c.click("feishu")
        c.console(r"REPLY feishu_scan ok null", start=mark)
        c.console(r'EVENT feishu-scan \{"error":"load_failed","message":"[^"]+"\}', start=mark)

    def test_files_dragged_onto_the_window_reach_the_page_with_their_paths(self):
        c = self.start()
        f = os.path.join(c.data.path, "拖入 file.txt")
        with open(f, "w") as out:
            out.write("x")
        src = subprocess.Popen([DRAG_SOURCE, f], env=c.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(src.stdout.close)
        self.addCleanup(stop, src)
        self.assertEqual(src.stdout.readline().strip(), "ready")

        def source_at():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^drag-source$", "getwindowgeometry",
                                "--shell"], env=c.env, capture_output=True, text=True)
            g = dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)
            return (int(g["X"]) + 60, int(g["Y"]) + 60) if "X" in g else None
        x, y = wait_until(source_at, 20, "the drag source's window")
        mark = c.out.count()
        xdo = lambda *a: subprocess.run(["xdotool", *a], env=c.env, check=True)  # noqa: E731
        xdo("mousemove", "--sync", str(x), str(y), "mousedown", "1")
        # Each move is seen before the next, so the drag starts and crosses into the window.
        for i in range(1, 21):
            xdo("mousemove", "--sync", str(x + (900 - x) * i // 20), str(y + (500 - y) * i // 20))
        want = re.escape(json.dumps({"paths": [f]}, ensure_ascii=False, separators=(",", ":")))
        c.console(r"EVENT drag-enter " + want + "$", start=mark)
        xdo("mouseup", "1")
        c.console(r"EVENT drag-drop " + want + "$", start=mark)

    def test_close_asks_first_and_a_second_close_within_8s_ends(self):
        c = self.start()
        c.click("close")  # the page's own close button: the normal close request
        c.console("EVENT confirm-close null")
        # A command's round trip after it: the close request has been handled all the way.
        mark = c.out.count()
        c.click("cancel")
        c.console(r"REPLY cancel_task ok null", start=mark)
        self.assertTrue(c.viewable())
        self.assertIsNone(c.proc.poll())
        c.close_button()  # the window manager's close, within 8 s
        self.assertEqual(c.wait_exit(), 0)
        log = c.data.log()
        self.assertEqual(log.count("窗口「main」收到关闭请求（点了关闭按钮或按了 Cmd/Ctrl+W）"), 2)
        self.assertIn("收到退出请求（code=None）", log)
        self.assertIn("客户端退出", log)

    def test_tray_close_action_second_start_and_the_subsystem_commands(self):
        c = self.start()
        c.click("settray")
        c.console(r"REPLY set_close_action ok null")
        self.assertEqual(json.loads(c.data.read("hostproxy.json"))["close"], "tray")
        mark = c.out.count()
        c.close_button()
        wait_until(lambda: not c.viewable(), 10, "the window to hide")
        self.assertIsNone(c.proc.poll())
        time.sleep(0.3)
        self.assertEqual(c.out.matching("EVENT confirm-"), [])

        # A second start brings the running window forward and ends with 0.
        second = c.run_again()
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_until(c.viewable, 10, "the window to come back")
        self.assertIn("再次打开了客户端：不新开，调出已在运行的窗口", c.data.log())

        c.click("hide")
        c.console(r"REPLY hide_to_tray ok null", start=mark)
        wait_until(lambda: not c.viewable(), 10, "hide_to_tray")
        self.assertIn("窗口已隐藏到托盘", c.data.log())
        c.tray_click("打开 PEXIL")
        wait_until(c.viewable, 10, "the tray's open item")

        c.click("setask")  # "Tray" is not "tray": stored as ask-every-time
        c.console(r"REPLY set_close_action ok null", start=mark)
        wait_until(lambda: json.loads(c.data.read("hostproxy.json"))["close"] == "", 5, "close action ''")

        mark = c.out.count()
        c.click("cancel")
        c.console(r'EVENT log \{.*"tag":"task","msg":"用户取消了当前操作"\}', start=mark)

        c.click("quit")
        self.assertEqual(c.wait_exit(), 0)
        log = c.data.log()
        self.assertIn("用户确认退出客户端", log)
        self.assertIn("收到退出请求（code=Some(0)）", log)
        self.assertTrue(log.rstrip().endswith("客户端退出"), log[-300:])

    def test_tray_quit_asks_then_quits_within_8s(self):
        c = self.start()
        c.tray_click("退出")
        c.console("EVENT confirm-quit null")
        self.assertIsNone(c.proc.poll())
        c.tray_click("退出")
        self.assertEqual(c.wait_exit(), 0)
        log = c.data.log()
        self.assertEqual(log.count("托盘菜单：退出"), 2)
        self.assertIn("短时间内再次要求退出，直接退出", log)

    def test_the_real_front_end_shows_the_login_view(self):
        ui = os.path.join(env_path("PEXIL_SOURCE_DIR"), "ui", "index.html")
        if not os.path.exists(ui):
            self.skipTest("ui/ is not in the tree")
        c = Client(self, binary=env_path("PEXIL_BIN"))
        self.addCleanup(c.data.remove)
        self.addCleanup(c.stop)
        c.find_window()
        shot = os.path.join(artifacts_dir(), "desktop-ui.ppm")
        last = {}

        def login_view():
            info = c.shot("desktop-ui.ppm")
            last.update(info, dark=None, light=None)
            if info["colors"] <= 16:
                return None
            # Nobody is logged in: the login page, a dark side panel with the steps on the
            # left and the light sign-in form on the right (the boot view is one light field).
            dark, light = band_shares(shot)
            last.update(dark=dark, light=light)
            return info if dark > 0.8 and light > 0.8 else None
        # As long as the window itself may take: the page is drawn once the client answers it.
        info = wait_until(login_view, 60, "the login view",
                          seen=lambda: f"{last} (the last picture: {shot}; load {os.getloadavg()})")
        self.assertGreaterEqual(info["width"], 860)
        self.assertGreaterEqual(info["height"], 680)


class NoTrayHost(unittest.TestCase):
    """A desktop without a panel for tray icons: hiding the window would lose it."""

    @classmethod
    def setUpClass(cls):
        cls.x = Xserver()
        cls.bus = SessionBus()

    @classmethod
    def tearDownClass(cls):
        cls.bus.stop()
        cls.x.stop()

    def test_the_tray_close_action_asks_to_quit_instead_of_hiding(self):
        c = Client(self)
        self.addCleanup(c.data.remove)
        self.addCleanup(c.stop)
        c.console("PAGE done")
        c.find_window()
        c.click("settray")
        c.console(r"REPLY set_close_action ok null")
        c.close_button()
        c.console("EVENT confirm-quit null")
        self.assertTrue(c.viewable())
        c.click("hide")  # the close dialog's "hide" choice: minimised, not hidden
        c.console(r"REPLY hide_to_tray ok null")
        self.assertIn("没有托盘：窗口已最小化", c.data.log())
        c.close_button()  # within 8 s: the window closes and the client ends
        self.assertEqual(c.wait_exit(), 0)
        self.assertIn("客户端退出", c.data.log())


class SmallScreen(unittest.TestCase):
    """A 1024x768 screen: the 1080x840 window is fitted to 95% of it and centred."""

    @classmethod
    def setUpClass(cls):
        cls.x = Xserver("1024x768x24")
        cls.bus = SessionBus()

    @classmethod
    def tearDownClass(cls):
        cls.bus.stop()
        cls.x.stop()

    def test_window_fits_the_work_area(self):
        c = Client(self)
        self.addCleanup(c.data.remove)
        self.addCleanup(c.stop)
        c.console("PAGE done")
        c.find_window()
        info = subprocess.run(["xwininfo", "-id", c.window], env=c.env, capture_output=True, text=True).stdout
        geometry = {k: int(v) for k, v in re.findall(r"(Width|Height|Absolute upper-left X|Absolute upper-left Y):"
                                                    r"\s+(-?\d+)", info)}
        self.assertEqual((geometry["Width"], geometry["Height"]), (972, 729), info)
        self.assertEqual((geometry["Absolute upper-left X"], geometry["Absolute upper-left Y"]), (26, 19), info)

    def test_after_update_starts_minimised(self):
        c = Client(self, args=("--after-update",))
        self.addCleanup(c.data.remove)
        self.addCleanup(c.stop)
        c.console("PAGE done")
        ids = subprocess.run(["xdotool", "search", "--name", "^PEXIL$"], env=c.env, capture_output=True,
                             text=True).stdout.split()
        hints = [subprocess.run(["xprop", "-id", w, "WM_HINTS"], env=c.env, capture_output=True, text=True).stdout
                 for w in ids]
        self.assertTrue(any("Iconic" in h for h in hints), hints)


if __name__ == "__main__":
    unittest.main(verbosity=2)
