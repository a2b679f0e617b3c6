"""The session process: start, the output file, attach and replay from a cursor, stop, watch and
the quiet period, with the stand-in agent."""
import json
import os
import signal
import socket
import stat
import subprocess
import threading
import unittest

from chatfix import AGENT_ARGS, PROGRAM, TAG, ChatCase, eventually, jlines, new_sid, user_msg, x

DETACHED = b'{"type": "pexil", "event": "detached"}\n'


def complete(data):
    """The bytes of the complete lines received: what a client's cursor counts."""
    return data[:data.rfind(b"\n") + 1]


RACE_HOOK = """
import os, sys, time
_open = os.open
_met = []


def _meeting(path, flags, *args, **kw):
    if not _met and sys.argv[1:2] == ["start"] and str(path).endswith(".lock") and \
            not str(path).endswith("json.lock") and flags & 3 == os.O_RDONLY:
        _met.append(1)
        d = os.environ["RACE_DIR"]
        os.close(_open(os.path.join(d, str(os.getpid())), os.O_CREAT | os.O_WRONLY))
        until = time.monotonic() + 2
        while len(os.listdir(d)) < int(os.environ["RACE_N"]) and time.monotonic() < until:
            time.sleep(0.002)
    return _open(path, flags, *args, **kw)


os.open = _meeting
"""


# Test-side hook: a liveness test that holds the session's lock when the session process asks
# for it, as one preempted on a busy machine does, until that process waits for the lock (a
# blocked request in /proc/locks). A process that gives up instead of waiting ends with the
# lock still held here.
SLOW_PROBE_HOOK = """
import fcntl, os, sys, threading, time
_open = os.open


def _probe_held(path, flags, *args, **kw):
    fd = _open(path, flags, *args, **kw)
    if sys.argv[1:2] == ["start"] and os.path.basename(str(path)) == sys.argv[2] + ".lock" and flags & os.O_CREAT:
        probe = _open(path, os.O_RDONLY)
        fcntl.flock(probe, fcntl.LOCK_SH)
        blocked = ":%d " % os.fstat(probe).st_ino

        def release():
            while not any("->" in l and blocked in l for l in open("/proc/locks")):
                time.sleep(0.002)
            os.close(probe)
        threading.Thread(target=release, daemon=True).start()
    return fd


os.open = _probe_held
"""


# Test-side hook: the state file as the session process finds it at the moment it sends a
# client its note of the event NOTE_EVENT, written to NOTE_SEEN (the first time only).
NOTE_HOOK = """
import json, os, socket, sys
_send = socket.socket.send
_event = ('"event": "%s"' % os.environ["NOTE_EVENT"]).encode()


def _watched(self, data, *args):
    n = _send(self, data, *args)
    seen = os.environ["NOTE_SEEN"]
    if sys.argv[1:2] == ["start"] and _event in bytes(data[:n]) and not os.path.exists(seen):
        with open(os.path.join(os.path.expanduser("~"), ".pexil", "chat", sys.argv[2] + ".state"), "rb") as f:
            state = f.read()
        with open(seen + ".tmp", "wb") as f:
            f.write(state)
        os.rename(seen + ".tmp", seen)
    return n


socket.socket.send = _watched
"""


def note_hook(home):
    """The folder of NOTE_HOOK, for PYTHONPATH."""
    hook = os.path.join(home, "hook")
    os.makedirs(hook, exist_ok=True)
    with open(os.path.join(hook, "sitecustomize.py"), "w") as f:
        f.write(NOTE_HOOK)
    return hook


def seen_state(seen):
    """The state file as the session process found it when it sent the note."""
    eventually(lambda: os.path.exists(seen), "the state seen at the note")
    with open(seen, encoding="utf-8") as f:
        return json.load(f)


class Lifecycle(ChatCase):
    def test_start_files_and_a_second_start_handing_over_its_message(self):
        sid = new_sid()
        self.start(sid)
        st = self.wait_state(sid, "idle")
        self.assertEqual(list(st), ["state", "since", "run", "pid", "cwd", "host"])
        self.assertEqual((st["cwd"], st["host"]), ("~/proj", None))
        self.assertRegex(st["run"], r"\A[0-9a-f]{12}\Z")
        self.assertTrue(os.path.isdir(os.path.join(self.home, "proj")))
        self.assertTrue(self.out_bytes(sid).startswith(
            ('{"event": "run", "run": "%s", "version": 1, "opts": {"cwd": "~/proj"}, "type": "pexil"}\n'
             % st["run"]).encode()))
        for name, mode in ((".", 0o700), (sid + ".out", 0o600), (sid + ".sock", 0o600), (sid + ".lock", 0o600),
                           (sid + ".state", 0o600)):
            self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), mode, name)
        self.assertTrue(stat.S_ISSOCK(os.stat(self.path(sid + ".sock")).st_mode))
        # A live session: a start without a message changes nothing, one with a message hands it over.
        self.start(sid, expect="ok running")
        m = user_msg("第二次 start 带来的消息")
        self.start(sid, expect="ok running", first=m)
        self.wait_result(sid)
        replays = [e for e in self.out_lines(sid) if e.get("isReplay")]
        self.assertEqual([e["uuid"] for e in replays], [m["uuid"]])
        self.assertEqual(self.state(sid)["run"], st["run"])
        with open(self.path("projects.json")) as f:
            self.assertEqual(json.load(f), {self.home + "/proj": {"name": None}})

    def test_racing_starts_lose_no_first_message(self):
        # Test-side hook: the starts meet (or wait up to 2 seconds for each other) right where
        # each first asks whether the session is live, so that they really race.
        hook = os.path.join(self.home, "hook")
        os.makedirs(hook)
        with open(os.path.join(hook, "sitecustomize.py"), "w") as f:
            f.write(RACE_HOOK)
        for round_ in range(3):
            sid = new_sid()
            meet = os.path.join(self.home, "meet%d" % round_)
            os.makedirs(meet)
            env = dict(self.env, PYTHONPATH=hook, RACE_DIR=meet, RACE_N="3")
            msgs = [user_msg("赛跑 %d" % i) for i in range(3)]
            procs = [subprocess.Popen([PROGRAM, "start", sid, x({"cwd": "~", "first": m})], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=env) for m in msgs]
            outs = sorted(p.communicate()[0].decode() for p in procs)
            self.assertEqual(outs, ["ok running\n", "ok running\n", "ok started\n"])
            want = sorted(m["uuid"] for m in msgs)
            eventually(lambda: sorted(e["uuid"] for e in self.out_lines(sid) if e.get("isReplay")) == want,
                       "every message to reach the agent")

    def test_a_start_waits_out_a_slow_liveness_test_holding_the_lock(self):
        hook = os.path.join(self.home, "hook")
        os.makedirs(hook)
        with open(os.path.join(hook, "sitecustomize.py"), "w") as f:
            f.write(SLOW_PROBE_HOOK)
        sid = new_sid()
        m = user_msg("锁被探测占着的时候")
        r = subprocess.run([PROGRAM, "start", sid, x({"cwd": "~", "first": m})], capture_output=True,
                           env=dict(self.env, PYTHONPATH=hook))
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()), (0, "ok started\n", ""))
        self.wait_result(sid)
        self.assertEqual([e["uuid"] for e in self.out_lines(sid) if e.get("isReplay")], [m["uuid"]])

    def test_the_agent_command_line_environment_and_descriptors(self):
        rec = os.path.join(self.home, "calls.jsonl")
        self.scenario(record=rec)

        def calls():
            return self.calls(rec)
        a = new_sid()
        self.start(a, cwd="~/deep/er", mode="plan", model="opus", effort="high", first=user_msg("hi"))
        self.wait_result(a)
        c = calls()[0]
        self.assertEqual(c["argv"], AGENT_ARGS + ["--permission-mode", "plan", "--model", "opus", "--effort", "high",
                                                  "--session-id", a])
        self.assertEqual(c["cwd"], os.path.join(self.home, "deep/er"))
        self.assertEqual(c["env"], {"PEXIL_CHAT": "1", "DISABLE_AUTOUPDATER": "1",
                                    "CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING": "1", "HOME": self.home,
                                    "PATH": self.bin + ":/usr/bin:/bin"})
        # Only its three pipes (and what it opened itself): no lock, socket or output file.
        inherited = {fd: t for fd, t in c["fds"].items() if fd in ("0", "1", "2")}
        self.assertTrue(all(t.startswith("pipe:") for t in inherited.values()), inherited)
        self.assertFalse([t for t in c["fds"].values() if ".pexil" in t or t.startswith("socket:")], c["fds"])
        self.ok("stop", a)
        # With a transcript the session resumes; a fork continues another session's conversation.
        self.start(a, cwd="")
        b = new_sid()
        self.start(b, fork_from=a)
        eventually(lambda: len(calls()) == 3, "three starts of the agent")
        self.assertEqual(calls()[1]["argv"], AGENT_ARGS + ["--resume", a])
        self.assertEqual(calls()[1]["cwd"], self.home)
        self.assertEqual(calls()[2]["argv"], AGENT_ARGS + ["--resume", a, "--fork-session", "--session-id", b])

    def test_stop_ends_the_session_process_and_its_agent(self):
        rec = os.path.join(self.home, "calls.jsonl")
        self.scenario(record=rec)
        sid = new_sid()
        self.assertEqual(self.ok("stop", sid), "ok\n")  # nothing running
        self.start(sid, first=user_msg("sim:hang"))
        st = self.wait_state(sid, "running")
        agent = eventually(lambda: self.calls(rec), "the agent's start")[0]["pid"]
        self.assertEqual(self.ok("stop", sid), "ok\n")
        self.assertFalse(self.live(sid))
        self.assertTrue(self.gone(st["pid"]) and self.gone(agent))
        self.assertEqual(self.out_lines(sid)[-1], {"event": "exit", "code": 0, "stopped": True, "stderr": "",
                                                  "type": "pexil"})
        st = self.state(sid)
        self.assertEqual((st["state"], st["code"], st["pid"], "ask" in st), ("stopped", 0, None, False))
        self.assertFalse(os.path.exists(self.path(sid + ".sock")))
        self.assertEqual(self.ok("stop", sid), "ok\n")
        # The next start begins a new run: the output file starts afresh.
        self.start(sid)
        st2 = self.wait_state(sid, "idle")
        self.assertNotEqual(st2["run"], st["run"])
        self.assertEqual(len(self.out_lines(sid)), 1)

    def test_a_client_hears_of_the_end_once_the_state_file_holds_it(self):
        # The client reads the sessions' states when it hears the exit note: a note sent before the
        # state file is written left the session shown as it was.
        hook = note_hook(self.home)
        cases = [
            ("stopped", lambda sid, a: self.ok("stop", sid), ("stopped", 0, None)),
            ("ended with a failure", lambda sid, a: a.send(user_msg("sim:crash 5 boom")), ("error", 5, None)),
        ]
        for what, end, want in cases:
            with self.subTest(what):
                sid = new_sid()
                seen = os.path.join(self.home, sid + ".seen")
                r = subprocess.run([PROGRAM, "start", sid, x({"cwd": "~/proj"})], capture_output=True,
                                   env=dict(self.env, PYTHONPATH=hook, NOTE_EVENT="exit", NOTE_SEEN=seen))
                self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()), (0, "ok started\n", ""))
                a = self.attach(sid)
                a.wait(lambda e: e.get("event") == "run", "the run note")
                end(sid, a)
                a.wait(lambda e: e.get("event") == "exit", "the exit note")
                st = seen_state(seen)
                self.assertEqual((st.get("state"), st.get("code"), st.get("pid")), want, st)

    def test_a_client_hears_of_an_answer_once_the_state_file_holds_it(self):
        # The client reads the sessions' states when it hears the answered note: a note sent
        # before the state file is written showed the question still open.
        seen = os.path.join(self.home, "answered.seen")
        self.env.update(PYTHONPATH=note_hook(self.home), NOTE_EVENT="answered", NOTE_SEEN=seen)
        sid = new_sid()
        self.start(sid, first=user_msg('sim:tool Bash {"command": "echo hi"}'))
        rid = self.wait_state(sid, "waiting")["ask"]["id"]
        a = self.attach(sid)
        a.send({"type": "control_response", "response": {"subtype": "success", "request_id": rid, "response": {
            "behavior": "allow", "updatedInput": {"command": "echo hi"}}}})
        a.wait(lambda e: e.get("event") == "answered", "the answered note")
        st = seen_state(seen)
        self.assertEqual(st.get("state"), "running", st)
        self.assertNotIn("ask", st)
        a.close()

    def test_stop_kills_a_session_process_that_does_not_end_and_writes_its_end(self):
        rec = os.path.join(self.home, "calls.jsonl")
        self.scenario(record=rec)
        sid = new_sid()
        self.start(sid, first=user_msg("sim:hang"))
        st = self.wait_state(sid, "running")
        agent = eventually(lambda: self.calls(rec), "the agent's start")[0]["pid"]
        os.kill(st["pid"], signal.SIGSTOP)  # it hears nothing more, the stop signal included
        self.assertEqual(self.ok("stop", sid), "ok\n")
        self.assertFalse(self.live(sid))
        self.assertTrue(self.gone(st["pid"]) and self.gone(agent))
        end = {"event": "exit", "code": 0, "stopped": True, "stderr": "", "type": "pexil"}
        self.assertEqual(self.out_lines(sid)[-1], end)
        st = self.state(sid)
        self.assertEqual((st["state"], st["code"], st["pid"]), ("stopped", 0, None))
        # An attach finds that end in its place, and no #gone note after it.
        self.assertEqual(jlines(self.ok("attach", sid, "none", "0"))[-2:], [end, {"type": "pexil", "event": "detached"}])

    def test_a_stage_failure_of_the_session_launcher_gets_its_coded_line(self):
        # The launcher stands in for itself through the stand-in agent's start failure: hints of
        # other stages and of the failing one come first, then the stage's failure line.
        launcher = os.path.join(self.home, ".pexil", "host", "claude-session")
        os.makedirs(os.path.dirname(launcher))
        with open(launcher, "w") as f:
            f.write("#!/bin/sh\nexec claude\n")
        os.chmod(launcher, 0o755)
        hints = ("PEXIL [虚拟机·准备] 提示：装不上 node（详情看虚拟机里 ~/.pexil/host/prepare.log）\n"
                 "PEXIL [虚拟机·挂载] 提示：没能把这个文件夹挂进虚拟机（read: Connection reset by peer），工具会经 ssh 读写文件，慢一些。\n")
        back = "PEXIL [虚拟机·连回宿主] 虚拟机连不回这台电脑（%s）：客户端和虚拟机的连接可能刚断，等几秒、看客户端里「本机执行」的状态后再试"
        host = "C:\\src\\app"
        cases = [
            (host, 80, "PEXIL [虚拟机·参数] 参数解码失败", "#hostargs"),
            (host, 81, "PEXIL [虚拟机·配置] 本机执行的配置不在（~/.pexil/host/config）：在 PEXIL 客户端里打开这台虚拟机的"
             "「本机执行」，等显示已就绪", "#hostsetup"),
            (host, 82, back % "ssh: connect to host 127.0.0.1 port 2222: Connection refused ",
             "#hostback ssh: connect to host 127.0.0.1 port 2222: Connection refused"),
            (host, 82, back % "", "#hostback"),
            (host, 83, "PEXIL [虚拟机·挂载] 进不了 /home/u/HostProjects/app-0a1b2c",
             "#hostmount /home/u/HostProjects/app-0a1b2c"),
            (host, 84, "PEXIL [虚拟机·启动命令] 虚拟机里找不到命令 my-agent（在 PEXIL 客户端「本机执行」里改启动命令）",
             "#hostcmd my-agent"),
            (host, 84, "PEXIL [虚拟机·启动命令] Claude Code 安装失败（看上面的输出；虚拟机的网络是否正常）", "#hostcmd claude"),
            # No error of its own: hints only, another stage's line, another status, or the agent's own status.
            (host, 83, "", None),
            (host, 82, "PEXIL [虚拟机·挂载] 进不了 /home/u/HostProjects/app-0a1b2c", None),
            (host, 1, back % "x", None),
            (None, 82, back % "x", None),
        ]
        for where, code, line, error in cases:
            with self.subTest(host=where, code=code, line=line):
                text = hints + line
                self.scenario(start={"exit": code, "stderr": text})
                sid = new_sid()
                self.start(sid, host=where)
                eventually(lambda: not self.live(sid), "the session process to end")
                want = [("event", "exit"), ("code", code), ("stopped", False), ("stderr", text + "\n")]
                if error is not None:
                    want.append(("error", TAG + error))
                self.assertEqual(list(self.out_lines(sid)[-1].items()), want + [("type", "pexil")])


class Replay(ChatCase):
    def test_two_attaches_and_a_detach_replay_100000_lines_exactly(self):
        sid = new_sid()
        self.start(sid, first=user_msg("sim:lines 100000"))
        a = self.attach(sid)
        eventually(lambda: os.path.getsize(self.path(sid + ".out")) > (1 << 20), "some output")
        b = self.attach(sid, "none", 0)
        c = self.attach(sid)
        c.wait_bytes(2 << 20)
        part = complete(c.close())
        run = json.loads(part[:part.find(b"\n")])["run"]
        c2 = self.attach(sid, run, len(part))
        self.wait_result(sid)
        size = os.path.getsize(self.path(sid + ".out"))
        self.assertTrue(a.wait_bytes(size) and b.wait_bytes(size) and c2.wait_bytes(size - len(part)))
        self.ok("stop", sid)
        out = self.out_bytes(sid)
        self.assertEqual(a.finish(), out + DETACHED)
        self.assertEqual(b.finish(), out + DETACHED)
        self.assertEqual(part + c2.finish(), out + DETACHED)
        deltas = [e["event"]["delta"]["text"] for e in jlines(out.decode()) if e.get("type") == "stream_event"
                  and e["event"].get("type") == "content_block_delta"]
        self.assertEqual(deltas[:100000], ["Line %d" % k + ("\n" if k < 100000 else "") for k in range(1, 100001)])

    def hello(self, sid, hello):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.path(sid + ".sock"))
        s.sendall(hello + b"\n")
        self.addCleanup(s.close)
        return s

    def recv_until(self, s, needle):
        data = b""
        s.settimeout(60)
        while needle not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data

    def test_hello_forms(self):
        sid = new_sid()
        self.start(sid, first=user_msg("第一句"))
        self.wait_result(sid)
        run = self.state(sid)["run"]
        out = self.out_bytes(sid)
        first_line = out.find(b"\n") + 1
        cases = [(b'{"run": "%s", "offset": %d}' % (run.encode(), first_line), out[first_line:]),
                 (b'{"run": "%s", "offset": %d}' % (run.encode(), len(out)), b""),
                 (b'{"run": "000000000000", "offset": %d}' % first_line, out),
                 (b'{"run": "%s", "offset": %d}' % (run.encode(), first_line + 3), out),  # inside a line
                 (b'{"run": "%s", "offset": %d}' % (run.encode(), len(out) + 10), out),  # past the end
                 (b"not json", out),
                 (b'{"send_only": true}', b"")]
        socks = [(self.hello(sid, h), want) for h, want in cases]
        # Then one more line for everybody: the replay ends where the new lines begin.
        self.start(sid, expect="ok running", first=user_msg("第二句"))
        self.wait_result(sid, 2)
        new = self.out_bytes(sid)[len(out):]
        end = new[new.rfind(b'{"type":"result"'):]
        for (s, want), (h, _) in zip(socks, cases):
            with self.subTest(hello=h):
                self.assertEqual(self.recv_until(s, end), want + new)

    def test_attach_after_the_session_process_vanished(self):
        # The session process killed without writing its end, as when it goes with the machine:
        # an attach writes the end for it. A turn or a subtask under way was cut short: the
        # #gone note, the session in error. Idle between turns nothing was lost: a quiet end,
        # the session stopped. Either way the next prompt starts a fresh process that answers.
        gone = ('{"type": "pexil", "event": "exit", "code": 255, "error": "%s#gone 对话后台进程意外结束，本轮回复已中断，'
                '请重新发送"}\n' % TAG).encode()
        quiet = b'{"type": "pexil", "event": "exit", "code": 0, "stopped": false, "stderr": ""}\n'
        idle = lambda sid: self.wait_result(sid) and self.wait_state(sid, "idle")  # noqa: E731
        # At work once the agent has taken the prompt into its transcript and echoed it.
        hanging = lambda sid: eventually(lambda: b'"isReplay":true' in self.out_bytes(sid), "the echo")  # noqa: E731
        cases = [
            ("idle between turns", "你好", idle, quiet, ("stopped", 0)),
            ("a turn under way", "sim:hang", hanging, gone, ("error", 255)),
            ("idle with a subtask in the background", "sim:task 60000 查资料",
             lambda sid: idle(sid) and eventually(lambda: self.state(sid).get("agents") == 1, "the subtask"),
             gone, ("error", 255)),
        ]
        for what, prompt, settled, end, (state, code) in cases:
            with self.subTest(what):
                sid = new_sid()
                self.start(sid, first=user_msg(prompt))
                settled(sid)
                st = self.state(sid)
                self.kill_session(st["pid"])
                eventually(lambda: not self.live(sid), "the session process to be gone")
                out = self.out_bytes(sid)
                cut = out.find(b"\n") + 1
                self.assertEqual(self.ok("attach", sid, st["run"], str(cut)).encode(), out[cut:] + end + DETACHED)
                st2 = self.state(sid)
                self.assertEqual((st2["state"], st2["code"], st2["pid"]), (state, code, None))
                self.assertEqual(self.out_bytes(sid), out + end)
                # The next attach finds the same end at its place, and no second one.
                self.assertEqual(self.ok("attach", sid, "none", "0").encode(), out + end + DETACHED)
                self.assertEqual(self.ok("attach", sid, st["run"], str(len(out) + len(end))).encode(), DETACHED)
                self.assertEqual(self.out_bytes(sid), out + end)
                row = next(r for r in jlines(self.ok("list")) if r["id"] == sid)
                self.assertEqual((row["state"], row["ask"]), (state, None))
                self.start(sid, first=user_msg("还在吗"))
                self.wait_result(sid)
                self.assertIn("收到：还在吗", self.out_bytes(sid).decode("utf-8"))

    def test_a_vanished_session_is_stopped_to_a_liveness_test_beside_another(self):
        # The watch, a list and an attach test liveness at once, often: one test must not take
        # another for the session process, or a session gone with the machine shows its last
        # state (idle) and takes the next prompt into a stream that ends at once.
        import fcntl
        sid = new_sid()
        self.start(sid, first=user_msg("你好"))
        self.wait_result(sid)
        self.wait_state(sid, "idle")
        self.kill_session(self.state(sid)["pid"])
        eventually(lambda: not self.live(sid), "the session process to be gone")
        other = os.open(self.path(sid + ".lock"), os.O_RDONLY)
        try:
            fcntl.flock(other, fcntl.LOCK_SH | fcntl.LOCK_NB)
            row = next(r for r in jlines(self.ok("list")) if r["id"] == sid)
        finally:
            os.close(other)
        self.assertEqual(row["state"], "stopped")

    def test_a_session_the_machine_has_no_record_of(self):
        # As after a system update that lost the home: no transcript, nothing in the state folder.
        sid = new_sid()
        lost = ('{"type": "pexil", "event": "exit", "code": 1, "error": "%s#lost 虚拟机上没有这个会话的记录（系统更新后可能会这样），'
                '新建一个会话继续"}\n' % TAG).encode()
        self.assertEqual(self.ok("attach", sid, "none", "0").encode(), lost + DETACHED)
        self.assertFalse(os.path.exists(self.path(sid + ".state")) or os.path.exists(self.path(sid + ".out")))
        self.refused("lost", "虚拟机上没有这个会话的记录（系统更新后可能会这样），新建一个会话继续", 4, "history", sid, "200")
        # A session that runs but has no transcript yet has an empty history, and its own output.
        self.start(sid)
        self.wait_state(sid, "idle")
        self.assertEqual(self.ok("history", sid, "200"), "")
        self.ok("stop", sid)
        self.assertEqual(jlines(self.ok("attach", sid, "none", "0"))[-1], {"type": "pexil", "event": "detached"})
        self.assertNotIn(b"#lost", self.out_bytes(sid))

    def test_attaches_that_find_the_session_gone_at_once_write_one_note(self):
        sid = new_sid()
        self.start(sid, first=user_msg("sim:hang"))
        eventually(lambda: b'"isReplay":true' in self.out_bytes(sid), "the echo")
        self.kill_session(self.state(sid)["pid"])
        eventually(lambda: not self.live(sid), "the session process to be gone")
        out = self.out_bytes(sid)
        with open(self.path(sid + ".state"), "rb") as f:
            live_state = f.read()
        gone = ('{"type": "pexil", "event": "exit", "code": 255, "error": "%s#gone 对话后台进程意外结束，本轮回复已中断，'
                '请重新发送"}\n' % TAG).encode()
        for trial in range(10):
            with self.subTest(trial=trial):
                # The session as the killed process left it, found by eight attaches at once.
                with open(self.path(sid + ".out"), "wb") as f:
                    f.write(out)
                with open(self.path(sid + ".state"), "wb") as f:
                    f.write(live_state)
                procs = [subprocess.Popen([PROGRAM, "attach", sid, "none", "0"], env=self.env, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE) for _ in range(8)]
                got = [p.communicate(timeout=120) for p in procs]
                self.assertEqual([(p.returncode, o, e) for p, (o, e) in zip(procs, got)],
                                 [(0, out + gone + DETACHED, b"")] * 8)
                self.assertEqual(self.out_bytes(sid), out + gone)
                self.assertEqual(self.state(sid)["state"], "error")

    def test_a_client_that_stops_reading_is_dropped_and_the_agent_goes_on(self):
        sid = new_sid()
        self.start(sid)
        run = self.wait_state(sid, "idle")["run"]
        lazy = self.hello(sid, b'{"run": "%s", "offset": 0}' % run.encode())
        lazy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.start(sid, expect="ok running", first=user_msg("sim:lines 20000 1000"))
        self.wait_result(sid)
        size = os.path.getsize(self.path(sid + ".out"))
        self.assertGreater(size, 36 << 20)
        got = len(self.recv_until(lazy, b"never"))
        self.assertLess(got, size - (32 << 20) + (4 << 20))
        # Another client still gets everything.
        self.ok("stop", sid)
        self.assertEqual(self.ok("attach", sid, "none").encode(), self.out_bytes(sid) + DETACHED)


class WatchAndIdle(ChatCase):
    def test_watch_reports_state_changes_and_ends_when_nothing_is_live(self):
        w = subprocess.Popen([PROGRAM, "watch"], stdout=subprocess.PIPE, env=self.env)
        lines, cond = [], threading.Condition()

        def read():
            for raw in w.stdout:
                with cond:
                    lines.append(json.loads(raw))
                    cond.notify_all()
        t = threading.Thread(target=read, daemon=True)
        t.start()

        def seen(pred, what, after=-1):
            """The index of the first line after `after` for which pred holds."""
            def find():
                return next((i for i in range(after + 1, len(lines)) if pred(lines[i])), None)
            with cond:
                if not cond.wait_for(lambda: find() is not None, 60):
                    raise AssertionError("watch: " + what)
                return find()
        seen(lambda s: s == {"type": "states", "states": {}}, "the first poll")
        sid = new_sid()
        self.start(sid, first=user_msg('sim:sleep 1500\nsim:tool Bash {"command": "echo hi"}'))

        def st(s):
            return s["states"].get(sid, {})
        at = seen(lambda s: st(s).get("state") == "running", "running")
        at = seen(lambda s: st(s).get("state") == "waiting", "waiting", at)
        ask = st(lines[at])
        self.assertEqual(list(ask), ["state", "since", "ask", "retry", "code", "agents"])
        self.assertEqual((ask["ask"]["tool"], ask["ask"]["input"]), ("Bash", {"command": "echo hi"}))
        a = self.attach(sid, "none", 0)
        rid = ask["ask"]["id"]
        a.send({"type": "control_response", "response": {"subtype": "success", "request_id": rid, "response": {
            "behavior": "allow", "updatedInput": {"command": "echo hi"},
            "updatedPermissions": [{"type": "addRules", "rules": [{"toolName": "Bash", "ruleContent": "echo:*"}],
                                    "behavior": "allow", "destination": "localSettings"}]}}})
        self.assertEqual(a.wait(lambda e: e.get("event") == "answered", "the answered note"),
                         {"event": "answered", "request_id": rid, "behavior": "allow", "always": True, "type": "pexil"})
        at = seen(lambda s: st(s).get("state") == "idle" and st(s).get("ask") is None, "idle again", at)
        a.close()
        self.ok("stop", sid)
        seen(lambda s: st(s).get("state") == "stopped" and st(s).get("code") == 0, "stopped", at)
        # Consecutive lines always differ; the watch ends by itself once nothing is live.
        self.assertEqual(w.wait(60), 0)
        t.join(10)
        w.stdout.close()
        self.assertTrue(all(lines[i] != lines[i + 1] for i in range(len(lines) - 1)))

    def test_idle_exit(self):
        self.env["PEXIL_CHAT_IDLE"] = "1"
        sid = new_sid()
        self.start(sid, first=user_msg("你好"))
        eventually(lambda: not self.live(sid), "the quiet period to end the agent")
        tail = self.out_lines(sid)[-3:]
        self.assertEqual(tail[0]["type"], "result")
        self.assertEqual(tail[1:], [{"event": "idle-exit", "type": "pexil"},
                                    {"event": "exit", "code": 0, "stopped": False, "stderr": "", "type": "pexil"}])
        st = self.state(sid)
        self.assertEqual((st["state"], st["code"]), ("stopped", 0))
        self.assertFalse(os.path.exists(self.path(sid + ".sock")))

    def test_a_message_while_the_agent_ends_after_the_quiet_period_starts_a_new_run(self):
        self.env["PEXIL_CHAT_IDLE"] = "1"
        self.scenario(linger_ms=8000)
        sid = new_sid()
        self.start(sid, first=user_msg("一"))
        self.wait_out(sid, lambda e: e.get("event") == "idle-exit", "the quiet period's end")
        run = self.state(sid)["run"]
        self.assertTrue(self.live(sid))
        m = user_msg("二")
        self.start(sid, first=m)
        self.wait_out(sid, lambda e: e.get("type") == "result" and e.get("user_message_uuids") == [m["uuid"]],
                      "the message answered")
        self.assertNotEqual(self.state(sid)["run"], run)

    def test_a_background_sub_agent_keeps_the_agent_past_the_quiet_period(self):
        self.env["PEXIL_CHAT_IDLE"] = "1"
        sid = new_sid()
        self.start(sid, first=user_msg("sim:task 2500 后台任务"))
        self.wait_state(sid, "idle")
        eventually(lambda: not self.live(sid), "the quiet period after the task")
        lines = self.out_lines(sid)
        kinds = [e.get("event") or (e["subtype"] if e["type"] == "system" else e["type"]) for e in lines
                 if e.get("type") in ("result", "pexil") or e.get("subtype", "").startswith("task_")]
        self.assertEqual(kinds[-5:], ["task_started", "result", "task_notification", "idle-exit", "exit"])
        started, done = [e for e in lines if e.get("subtype") in ("task_started", "task_notification")]
        # Stamped on arrival, as their last member; the gap is the task's real time.
        self.assertEqual(list(started)[-1], "pexil_ts")
        self.assertGreater(done["pexil_ts"] - started["pexil_ts"], 2000)


if __name__ == "__main__":
    unittest.main()
