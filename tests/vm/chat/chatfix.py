"""Shared fixture of the chat host program's tests: a private home with the stand-in agent at
~/.local/bin/claude, runs of the program, transcripts written by hand, and attach clients."""
import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PROGRAM = os.path.join(ROOT, "vm", "chat", "pexil-chat")
AGENT = os.path.join(ROOT, "sim", "machine", "claude")
TAG = "PEXIL [虚拟机·对话] "
# What the session process always gives the agent, before the options of a start.
AGENT_ARGS = ["-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
              "--include-partial-messages", "--replay-user-messages", "--permission-prompt-tool", "stdio",
              "--allow-dangerously-skip-permissions", "--settings", '{"showThinkingSummaries": true}']


def x(value):
    """A JSON argument as the client sends it."""
    return "x" + base64.b64encode(json.dumps(value, ensure_ascii=False, separators=(",", ":"),
                                             sort_keys=True).encode("utf-8")).decode("ascii")


def new_sid():
    return str(uuid.uuid4())


def user_msg(text, uid=None):
    return {"type": "user", "message": {"role": "user", "content": text}, "uuid": uid or str(uuid.uuid4())}


def jlines(text):
    out = []
    for line in text.splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def eventually(pred, what, limit=60.0):
    """Waits for `pred` to hold, looking again whenever a little time has passed."""
    until = time.monotonic() + limit
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > until:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class Transcript:
    """A transcript written line by line as the agent writes one."""

    def __init__(self, home, sid, cwd="/w/proj", folder="-w-proj"):
        self.sid, self.cwd = sid, cwd
        d = os.path.join(home, ".claude", "projects", folder)
        os.makedirs(d, exist_ok=True)
        self.path = os.path.join(d, sid + ".jsonl")
        self.last = None

    def raw(self, obj):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write((obj if isinstance(obj, str) else json.dumps(obj, ensure_ascii=False)) + "\n")

    def add(self, kind, content, parent="last", uid=None, ts="2025-03-04T05:06:07.000Z", **extra):
        uid = uid or str(uuid.uuid4())
        e = {"parentUuid": self.last if parent == "last" else parent, "isSidechain": False, "userType": "external",
             "cwd": self.cwd, "sessionId": self.sid, "version": "1.0.0", "gitBranch": "main", "type": kind,
             "message": {"role": kind, "content": content}, "uuid": uid, "timestamp": ts}
        e.update(extra)
        self.raw(e)
        self.last = uid
        return uid

    def user(self, text, **kw):
        return self.add("user", text, **kw)

    def assistant(self, text, **kw):
        return self.add("assistant", [{"type": "text", "text": text}], **kw)


class ChatCase(unittest.TestCase):
    """One private home per test; every session process started in it is ended afterwards."""

    with_agent = True
    maxDiff = None

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pc-")
        self.d = os.path.join(self.home, ".pexil", "chat")
        self.bin = os.path.join(self.home, ".local", "bin")
        os.makedirs(self.bin)
        if self.with_agent:
            shutil.copy(AGENT, os.path.join(self.bin, "claude"))
        self.env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1",
                    "PEXIL_CHAT_IDLE": "600"}
        self.addCleanup(self.end_sessions)

    def end_sessions(self):
        try:
            names = os.listdir(self.d)
        except OSError:
            names = []
        for n in names:
            if n.endswith(".state"):
                pid = self.state(n[:-6]).get("pid")
                if isinstance(pid, int) and self.live(n[:-6]):
                    self.kill_session(pid)
        for n in names:
            if n.endswith(".state"):
                eventually(lambda: not self.live(n[:-6]), "the session process to end")
        shutil.rmtree(self.home, ignore_errors=True)

    @staticmethod
    def kill_session(pid):
        """Kills a session process and its agent: its whole process group."""
        try:
            os.killpg(os.getpgid(pid), signal.SIGKILL)
        except OSError:
            pass

    @staticmethod
    def gone(pid):
        """The process has ended (a zombie waiting for its reaper counts as ended)."""
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] in "ZX"
        except OSError:
            return True

    # -- running the program --
    def run_pc(self, *args, input=None, env=None):
        r = subprocess.run([PROGRAM] + list(args), input=input.encode("utf-8") if isinstance(input, str) else input,
                           capture_output=True, env=env or self.env, timeout=120)
        return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")

    def ok(self, *args, **kw):
        rc, out, err = self.run_pc(*args, **kw)
        self.assertEqual((rc, err), (0, ""), "pexil-chat %s" % " ".join(args))
        return out

    def refused(self, code, text, status, *args, **kw):
        rc, out, err = self.run_pc(*args, **kw)
        self.assertEqual((rc, err), (status, "%s#%s %s\n" % (TAG, code, text)), "pexil-chat %s" % " ".join(args))
        return out

    def scenario(self, **kw):
        with open(os.path.join(self.home, ".claude-sim.json"), "w", encoding="utf-8") as f:
            json.dump(kw, f)

    @staticmethod
    def calls(rec):
        """The starts of the stand-in agent that its scenario's record file holds."""
        try:
            with open(rec, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    # -- sessions --
    def path(self, name):
        return os.path.join(self.d, name)

    def state(self, sid):
        try:
            with open(self.path(sid + ".state"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def live(self, sid):
        import fcntl
        try:
            fd = os.open(self.path(sid + ".lock"), os.O_RDONLY)
        except OSError:
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            return False
        except OSError:
            return True
        finally:
            os.close(fd)

    def start(self, sid, expect="ok started", **opts):
        opts.setdefault("cwd", "~/proj")
        self.assertEqual(self.ok("start", sid, "-", input=x(opts)), expect + "\n")

    def out_bytes(self, sid):
        with open(self.path(sid + ".out"), "rb") as f:
            return f.read()

    def out_lines(self, sid):
        return jlines(self.out_bytes(sid).decode("utf-8"))

    def wait_out(self, sid, pred, what, limit=60.0):
        try:
            return eventually(lambda: next((e for e in self.out_lines(sid) if pred(e)), None), what, limit)
        except AssertionError as e:
            raise AssertionError("%s; the session's last lines: %s" % (e, self.out_lines(sid)[-8:])) from None

    def wait_result(self, sid, n=1, limit=60.0):
        """Waits for the agent's n-th result line (found by its text: the file may be large)."""
        return eventually(lambda: self.out_bytes(sid).count(b'\n{"type":"result"') >= n, "%d result line(s)" % n,
                          limit)

    def wait_state(self, sid, state, limit=60.0):
        return eventually(lambda: self.state(sid).get("state") == state and self.state(sid), "state " + state, limit)

    def attach(self, sid, run="none", offset=None):
        return Attach(self, sid, run, offset)


class Attach:
    """`attach` as the client runs it: its input kept open, its output read as it comes."""

    def __init__(self, case, sid, run, offset):
        args = [PROGRAM, "attach", sid, run] + ([str(offset)] if offset is not None else [])
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=case.env)
        self.data = bytearray()
        self.parsed, self.upto = [], 0  # the JSON lines of data[:upto]
        self.cond = threading.Condition()
        self.ended = False
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()
        case.addCleanup(self.close)

    def _read(self):
        while True:
            chunk = self.p.stdout.read1(1 << 20)
            with self.cond:
                if not chunk:
                    self.ended = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def _parse(self):
        """Parses the lines that arrived since the last look (under the condition's lock)."""
        end = self.data.rfind(b"\n") + 1
        if end > self.upto:
            self.parsed += jlines(bytes(self.data[self.upto:end]).decode("utf-8", "replace"))
            self.upto = end
        return self.parsed

    def lines(self):
        with self.cond:
            return list(self._parse())

    def wait(self, pred, what, limit=60.0):
        until = time.monotonic() + limit
        seen = 0
        with self.cond:
            while True:
                lines = self._parse()
                for e in lines[seen:]:
                    if pred(e):
                        return e
                seen = len(lines)
                left = until - time.monotonic()
                if left <= 0 or self.ended:
                    raise AssertionError("attach: no line for " + what)
                self.cond.wait(min(left, 1.0))

    def wait_bytes(self, n, limit=60.0):
        until = time.monotonic() + limit
        with self.cond:
            while len(self.data) < n and not self.ended and time.monotonic() < until:
                self.cond.wait(1.0)
            return len(self.data) >= n

    def send(self, obj):
        self.p.stdin.write((obj if isinstance(obj, str) else json.dumps(obj, ensure_ascii=False)).encode("utf-8") + b"\n")
        self.p.stdin.flush()

    def finish(self, limit=60.0):
        """Waits for attach to end by itself (the session process ended)."""
        self.p.wait(limit)
        return self.close()

    def close(self):
        """The client goes away: attach's input ends."""
        if self.p.poll() is None:
            try:
                self.p.stdin.close()
            except OSError:
                pass
            self.p.wait(30)
        self.t.join(30)
        for f in (self.p.stdin, self.p.stdout):
            try:
                f.close()
            except OSError:
                pass
        return bytes(self.data)
