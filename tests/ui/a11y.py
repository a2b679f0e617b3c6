"""The desktop window's page as a user reaches it, through the accessibility tree (AT-SPI):
elements found by role and name, pressed, typed into with the keyboard, their text read.
Needs the session's accessibility bus (started on demand) and the system's GObject
introspection (/usr/bin/python3)."""
import re
import subprocess
import time
import types

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

# Every AT-SPI call is a D-Bus round trip that libatspi gives up on after 800 ms (15 s in an
# application's first 15 s): on a loaded computer the page's web process can take longer to
# answer, and the call failed with "Did not receive a reply". Calls wait for the answer; this
# bound only keeps a hung application from hanging the test.
HANG_MS = 120_000
Atspi.set_timeout(HANG_MS, HANG_MS)


def private_bus(folder):
    """The session's accessibility bus, once started, keeps its socket in `folder`. By default
    it lies in the user's cache folder, which every session of the user shares: another
    session's bus that ends removes it, and a client started after that finds no bus."""
    Gio.bus_get_sync(Gio.BusType.SESSION).call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "UpdateActivationEnvironment",
        GLib.Variant("(a{ss})", ({"XDG_RUNTIME_DIR": folder},)), None, Gio.DBusCallFlags.NONE, -1, None)


class Page:
    def __init__(self, env, app_name="pexil", timeout=60):
        self.env = env
        self.app = None
        end = time.monotonic() + timeout
        while self.app is None and time.monotonic() < end:
            desktop = Atspi.get_desktop(0)
            # Without a main loop the list of applications is not kept up to date.
            desktop.clear_cache()
            for i in range(desktop.get_child_count()):
                a = desktop.get_child_at_index(i)
                try:
                    if a is not None and a.get_name() == app_name and a.get_child_count():
                        self.app = a
                except Exception:  # an application that ended
                    pass
            if self.app is None:
                time.sleep(0.2)
        if self.app is None:
            desktop = Atspi.get_desktop(0)
            seen = []
            for i in range(desktop.get_child_count()):
                try:
                    a = desktop.get_child_at_index(i)
                    seen.append("%s (%d)" % (a.get_name(), a.get_child_count()))
                except Exception as e:
                    seen.append(str(e))
            raise AssertionError("no %s on the accessibility bus: %s" % (app_name, ", ".join(seen)))

    def nodes(self, root=None):
        """(node, role, name, text) of every element (of `root`'s), in page order."""
        out, todo = [], [root or self.app]
        while todo:
            n = todo.pop()
            try:
                role, name, count = n.get_role_name(), n.get_name() or "", n.get_child_count()
            except Exception:  # gone while read
                continue
            text = ""
            if count == 0 and role not in ("push button", "entry", "password text"):
                try:
                    text = Atspi.Text.get_text(n, 0, -1) or ""
                except Exception:
                    text = ""
            out.append((n, role, name, text))
            for i in range(count - 1, -1, -1):
                try:
                    c = n.get_child_at_index(i)
                except Exception:
                    c = None
                if c is not None:
                    todo.append(c)
        return out

    def find(self, role, name, timeout=60, enabled=True, inside=None):
        """The first element of `role` whose name matches `name` (a regular expression), once
        there (and enabled); `inside`: within the first element of that (role, name)."""
        rx = re.compile(name)
        end = time.monotonic() + timeout
        while True:
            root = self.find(*inside, timeout=max(0, end - time.monotonic()), enabled=False) if inside else None
            for n, r, nm, _ in self.nodes(root):
                if r == role and rx.search(nm) and (not enabled or n.get_state_set().contains(Atspi.StateType.ENABLED)):
                    return n
            if time.monotonic() >= end:
                raise AssertionError("no %s %r on the page; it shows: %s" % (role, name, self.summary()))
            time.sleep(0.25)

    def press(self, role, name, timeout=60, inside=None):
        self.find(role, name, timeout, inside=inside).do_action(0)

    def has_text(self, pattern):
        rx = re.compile(pattern)
        return any(rx.search(nm) or rx.search(tx) for _, _, nm, tx in self.nodes())

    def search_text(self, pattern):
        """The first match of `pattern` in the whole text of any element, containers included
        (a paragraph's text holds its inline pieces: "连接正常13:01:02 检测"); None if none."""
        rx = re.compile(pattern)
        for n, _, name, _ in self.nodes():
            try:
                text = Atspi.Text.get_text(n, 0, -1) or ""
            except Exception:  # no text, or gone while read
                text = ""
            m = rx.search(text) or rx.search(name)
            if m:
                return m
        return None

    def wait_text(self, pattern, timeout=60):
        self._until(lambda: self.has_text(pattern),
                    lambda: "text %r on the page (it shows: %s)" % (pattern, self.summary()), timeout, 0.25)

    def toast_watch(self, pattern):
        """A look at the page's toast that can be repeated while waiting for something else:
        `look()` is true once the toast has said `pattern` (and stays so), `said` is what it
        said meanwhile. A toast shows for a few seconds, while one look through the whole page
        can take longer on a loaded computer: only the page's top level is looked at (the toast
        stands beside the page's content, a status line), so each look is a few calls."""
        rx = re.compile(pattern)
        doc = self.find("document web", "")
        watch = types.SimpleNamespace(said=[], hit=False)

        def look():
            if watch.hit:
                return True
            doc.clear_cache()  # without a main loop the cached children are not kept up to date
            for i in range(doc.get_child_count()):
                try:
                    c = doc.get_child_at_index(i)
                    if c is None or c.get_role_name() not in ("status bar", "statusbar", "status"):
                        continue
                    text = Atspi.Text.get_text(c, 0, -1) or ""
                except Exception:  # gone while read: the toast hid
                    continue
                if text and (not watch.said or watch.said[-1] != text):
                    watch.said.append(text)
                if rx.search(text):
                    watch.hit = True
            return watch.hit

        watch.look = look
        return watch

    def wait_toast(self, pattern, timeout=60, watch=None):
        """Waits for the page's toast to say `pattern` (`watch`: a toast_watch already looking
        since before what brings the toast); a failure says what the toasts said meanwhile."""
        watch = watch or self.toast_watch(pattern)
        self._until(watch.look, lambda: "toast saying %r (the toasts said: %s)" % (pattern, watch.said or "nothing"),
                    timeout)

    def type_into(self, role, name, text):
        """Focuses the field and types `text` on the keyboard; returns once the field holds it."""
        field = self.find(role, name)
        Atspi.Component.grab_focus(field)
        self._until(lambda: field.get_state_set().contains(Atspi.StateType.FOCUSED),
                    lambda: "%s %r focused" % (role, name))
        subprocess.run(["xdotool", "type", "--delay", "5", text], env=self.env, check=True)
        self._until(lambda: len(Atspi.Text.get_text(field, 0, -1)) >= len(text),
                    lambda: "%s %r holding %r (it holds %r)" % (role, name, text, Atspi.Text.get_text(field, 0, -1)))

    @staticmethod
    def _until(done, what, timeout=60, poll=0.05):
        """Waits for `done()`; a failure says what it waited for and what it saw (`what()`)."""
        end = time.monotonic() + timeout
        while not done():
            if time.monotonic() >= end:
                raise AssertionError("no %s within %d s" % (what(), timeout))
            time.sleep(poll)

    def summary(self):
        shown = [f"{r}:{nm or tx}" for _, r, nm, tx in self.nodes() if (nm or tx) and r not in ("application", "frame")]
        return "; ".join(shown)[:3000]
