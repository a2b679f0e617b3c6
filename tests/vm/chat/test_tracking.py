"""What the session process makes of the agent's lines and the clients' lines: the message
queue, permission requests, retries, failures of the agent and of the session process itself,
and host mode."""
import base64
import glob
import hashlib
import json
import os
import unittest

from chatfix import AGENT_ARGS, TAG, ChatCase, eventually, jlines, new_sid, user_msg, x

LAUNCHER_TEXT = ("本机执行尚未就绪（缺少 ~/.pexil/host/claude-session）：请在控制台开启这台虚拟机的本机执行，"
                 "显示「已就绪」后重试")


def bx(text):
    return "x" + base64.b64encode(text.encode("utf-8")).decode("ascii")


class Queue(ChatCase):
    def queued(self, legacy):
        if legacy:
            self.scenario(legacy_result=True)
        sid = new_sid()
        self.start(sid)
        a = self.attach(sid)
        m1, m2, m3 = user_msg("sim:sleep 1500"), user_msg("二"), user_msg("三")
        a.send(m1)
        a.wait(lambda e: e.get("isReplay") and e["uuid"] == m1["uuid"], "the first message taken up")
        a.send(m2)
        a.send(m3)
        a.wait(lambda e: len([1 for x_ in a.lines() if x_.get("type") == "result"]) == 2, "two results")
        results = [e for e in a.lines() if e.get("type") == "result"]
        return sid, results, (m1, m2, m3)

    def test_one_result_naming_two_queued_messages_answers_both(self):
        sid, results, (m1, m2, m3) = self.queued(legacy=False)
        self.assertEqual(results[1]["user_message_uuids"], [m2["uuid"], m3["uuid"]])
        self.assertEqual(self.wait_state(sid, "idle")["state"], "idle")

    def test_a_result_that_names_no_message_answers_only_the_oldest(self):
        sid, results, _ = self.queued(legacy=True)
        self.assertNotIn("user_message_uuids", results[1])
        self.assertEqual(self.state(sid)["state"], "running")


class Permissions(ChatCase):
    def test_a_refused_permission(self):
        sid = new_sid()
        self.start(sid, first=user_msg('sim:tool Bash {"command": "touch made"}'))
        st = self.wait_state(sid, "waiting")
        rid = st["ask"]["id"]
        self.assertEqual(st["ask"], {"tool": "Bash", "input": {"command": "touch made"}, "id": rid})
        row = jlines(self.ok("list"))[0]
        self.assertEqual((row["state"], row["ask"]), ("waiting", st["ask"]))
        a = self.attach(sid)
        a.send({"type": "control_response", "response": {"subtype": "success", "request_id": rid,
                                                          "response": {"behavior": "deny", "message": "不行"}}})
        self.assertEqual(a.wait(lambda e: e.get("event") == "answered", "the note"),
                         {"event": "answered", "request_id": rid, "behavior": "deny", "always": False,
                          "type": "pexil"})
        result = a.wait(lambda e: e.get("type") == "result", "the result")
        self.assertEqual([d["tool_name"] for d in result["permission_denials"]], ["Bash"])
        self.assertFalse(os.path.exists(os.path.join(self.home, "proj", "made")))
        st = self.wait_state(sid, "idle")
        self.assertNotIn("ask", st)
        # A rule of the settings refuses without asking.
        os.makedirs(os.path.join(self.home, ".claude"), exist_ok=True)
        with open(os.path.join(self.home, ".claude", "settings.json"), "w") as f:
            json.dump({"permissions": {"deny": ["Bash(touch:*)"]}}, f)
        a.send(user_msg('sim:tool Bash {"command": "touch made"}'))
        a.wait(lambda e: len([1 for x_ in a.lines() if x_.get("type") == "result"]) == 2, "the second result")
        self.assertFalse([e for e in self.out_lines(sid) if e.get("type") == "control_request"][1:])
        self.assertEqual(self.state(sid)["state"], "idle")

    def test_a_question_and_its_answer(self):
        sid = new_sid()
        self.start(sid, first=user_msg("sim:ask 选哪个？"))
        ask = self.wait_state(sid, "waiting")["ask"]
        self.assertEqual(ask["tool"], "AskUserQuestion")
        a = self.attach(sid)
        a.send({"type": "control_response", "response": {"subtype": "success", "request_id": ask["id"], "response": {
            "behavior": "allow", "updatedInput": dict(ask["input"], answers={"选哪个？": "乙"})}}})
        a.wait(lambda e: e.get("type") == "result", "the result")
        tool_result = [e for e in self.out_lines(sid) if e.get("type") == "user" and not e.get("isReplay")][0]
        self.assertIn('"选哪个？"="乙"', tool_result["message"]["content"][0]["content"])


class Lines(ChatCase):
    def test_lines_that_are_not_json(self):
        sid = new_sid()
        self.start(sid, first=user_msg("sim:raw 纯文本 \xff\nsim:stderr 警告一下"))
        self.wait_result(sid)
        # The error output comes on a pipe of its own: its line may follow the result.
        self.wait_out(sid, lambda e: e.get("event") == "stderr", "the agent's error output")
        lines = self.out_lines(sid)
        self.assertIn({"type": "pexil", "event": "text", "text": "纯文本 \xff"}, lines)
        self.assertIn({"event": "stderr", "text": "警告一下", "type": "pexil"}, lines)
        # A client line that is not one JSON object never reaches the agent (it would complain).
        a = self.attach(sid)
        a.send("not json")
        a.send("[1, 2]")
        a.send("")
        a.send(user_msg("之后"))
        a.wait(lambda e: e.get("type") == "result" and e["result"] == "收到：之后", "the second result")
        self.assertEqual([e for e in self.out_lines(sid) if e.get("event") == "stderr"],
                         [{"event": "stderr", "text": "警告一下", "type": "pexil"}])

    def test_retry_reports(self):
        sid = new_sid()
        self.start(sid, first=user_msg('sim:retry 1\nsim:sleep 3000\nsim:tool Bash {"command": "true"}'))
        st = self.wait_state(sid, "retrying")
        self.assertEqual(st["retry"], {"attempt": 1, "max_retries": 10, "retry_delay_ms": 50, "error_status": 529,
                                       "error": "overloaded_error"})
        # The agent's next message ends the retry (its permission request has not been answered yet).
        self.assertNotIn("retry", self.wait_state(sid, "waiting"))

    def test_a_failed_login_marks_the_credentials(self):
        cred = os.path.join(self.home, ".claude", ".credentials.json")
        os.makedirs(os.path.dirname(cred))
        with open(cred, "w") as f:
            f.write('{"claudeAiOauth": {"accessToken": "old-and-refused"}}')
        self.assertTrue(jlines(self.ok("status"))[0]["logged_in"])
        sid = new_sid()
        self.start(sid, first=user_msg("sim:auth"))
        self.wait_result(sid)
        st = os.stat(cred)
        with open(self.path("login.bad")) as f:
            self.assertEqual(f.read(), "%d:%d" % (st.st_mtime_ns, st.st_size))
        self.assertFalse(jlines(self.ok("status"))[0]["logged_in"])
        self.assertEqual(self.state(sid)["state"], "idle")  # the result itself says success


class Interrupt(ChatCase):
    def test_an_interrupted_reply_gives_only_what_was_streamed(self):
        # A slow reply of 60 lines, stopped at its 5th as the client stops it: what the agent
        # gives after that holds nothing it did not stream, and its transcript ends on the
        # interruption.
        sid = new_sid()
        self.start(sid, first=user_msg("sim:slow 100\nsim:lines 60"))
        a = self.attach(sid)

        def delta(e):
            ev = e.get("event") if e.get("type") == "stream_event" else None
            d = ev.get("delta") if isinstance(ev, dict) and ev.get("type") == "content_block_delta" else None
            return d["text"] if isinstance(d, dict) and d.get("type") == "text_delta" else None
        n = [0]

        def fifth(e):
            n[0] += delta(e) is not None
            return n[0] >= 5
        a.wait(fifth, "the 5th line")
        a.send({"type": "control_request", "request_id": "c1", "request": {"subtype": "interrupt"}})
        result = a.wait(lambda e: e.get("type") == "result", "the result")
        lines = a.lines()
        streamed = "".join(t for t in map(delta, lines) if t is not None)
        self.assertTrue(5 <= len(streamed.splitlines()) < 60, streamed)
        said = [b["text"] for e in lines if e.get("type") == "assistant" for b in e["message"]["content"]
                if b.get("type") == "text"]
        self.assertEqual(said, [streamed])
        self.assertEqual(result["result"], streamed)
        self.assertIn({"type": "control_response", "response": {"subtype": "success", "request_id": "c1",
                                                                "response": {}}}, lines)
        ends = [e["event"]["delta"] for e in lines if e.get("type") == "stream_event"
                and e["event"].get("type") == "message_delta"]
        self.assertEqual(ends, [], "no message end claims a reply that was cut")
        [path] = glob.glob(os.path.join(self.home, ".claude", "projects", "*", sid + ".jsonl"))
        with open(path, encoding="utf-8") as f:
            kept = [e for e in jlines(f.read()) if e.get("type") in ("user", "assistant")]
        self.assertEqual([e["message"]["content"] for e in kept[-2:]],
                         [[{"type": "text", "text": streamed}], [{"type": "text", "text": "[Request interrupted by user]"}]])


class Failures(ChatCase):
    def test_the_agent_ends_with_an_error(self):
        sid = new_sid()
        self.start(sid, first=user_msg("sim:stderr 第一段\nsim:crash 3 boom at the end"))
        eventually(lambda: not self.live(sid), "the session process to end")
        lines = self.out_lines(sid)
        self.assertEqual(lines[-1], {"event": "exit", "code": 3, "stopped": False,
                                     "stderr": "第一段\nboom at the end\n", "type": "pexil"})
        st = self.state(sid)
        self.assertEqual((st["state"], st["code"], st["pid"]), ("error", 3, None))

    def test_the_agent_cannot_start(self):
        os.unlink(os.path.join(self.bin, "claude"))
        sid = new_sid()
        self.start(sid, first=user_msg("在吗"))
        eventually(lambda: not self.live(sid), "the session process to end")
        run, end = self.out_lines(sid)
        self.assertEqual(run["event"], "run")
        self.assertEqual((list(end), end["code"]), (["event", "code", "error", "type"], 86))
        self.assertIn("claude", end["error"])
        self.assertEqual((self.state(sid)["state"], self.state(sid)["code"]), ("error", 86))
        # An unusable working folder, likewise.
        sid = new_sid()
        with open(os.path.join(self.home, "afile"), "w"):
            pass
        self.start(sid, cwd="~/afile/sub")
        eventually(lambda: not self.live(sid), "the session process to end")
        self.assertEqual(self.out_lines(sid)[-1]["code"], 86)

    def test_the_session_process_fails(self):
        # Test-side fault: the interpreter's site hook makes one read of the output file fail.
        hook = os.path.join(self.home, "hook")
        os.makedirs(hook)
        with open(os.path.join(hook, "sitecustomize.py"), "w") as f:
            f.write("import os\n_pread = os.pread\nMARK = os.path.join(os.environ['HOME'], 'fail-now')\n"
                    "def pread(*a):\n    if os.path.exists(MARK):\n        os.unlink(MARK)\n"
                    "        raise RuntimeError('injected')\n    return _pread(*a)\nos.pread = pread\n")
        self.env["PYTHONPATH"] = hook
        sid = new_sid()
        self.start(sid, first=user_msg("sim:hang"))
        st = self.wait_state(sid, "running")
        open(os.path.join(self.home, "fail-now"), "w").close()
        self.attach(sid)
        eventually(lambda: not self.live(sid), "the session process to end")
        self.assertEqual(self.out_lines(sid)[-1], {
            "event": "exit", "code": 87,
            "error": TAG + "#crash 对话后台进程出错（RuntimeError），本轮回复已中断，请重新发送", "type": "pexil"})
        with open(self.path(sid + ".crash")) as f:
            report = f.read()
        self.assertRegex(report, r"\A\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Traceback")
        self.assertIn("RuntimeError: injected", report)
        st2 = self.state(sid)
        self.assertEqual((st2["state"], st2["code"], st2["pid"]), ("error", 87, None))
        rec = [p for p in os.listdir("/proc") if p.isdigit() and self.cmdline(p).endswith(sid)]
        self.assertEqual([p for p in rec if not self.gone(int(p))], [])  # its agent was killed too
        self.assertTrue(self.gone(st["pid"]))

    @staticmethod
    def cmdline(pid):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            return ""

    def test_a_session_process_that_cannot_set_up_is_reported_by_start(self):
        sid = new_sid()
        os.makedirs(self.d)
        target = os.path.join(self.home, "elsewhere")
        open(target, "w").close()
        os.symlink(target, self.path(sid + ".lock"))
        self.refused("daemon", "后台进程没起来", 3, "start", sid, x({"cwd": "~"}))
        with open(self.path(sid + ".crash")) as f:
            self.assertIn("Too many levels of symbolic links", f.read())
        self.assertEqual(os.path.getsize(target), 0)


class HostMode(ChatCase):
    def test_without_the_launcher(self):
        sid = new_sid()
        self.start(sid, host="C:\\src\\app", first=user_msg("你好"))
        eventually(lambda: not self.live(sid), "the session process to end")
        run, end = self.out_lines(sid)
        self.assertEqual(run["opts"], {"cwd": "~/proj", "host": "C:\\src\\app"})
        self.assertEqual(end, {"event": "exit", "code": 86, "error": LAUNCHER_TEXT, "type": "pexil"})

    def test_through_the_launcher(self):
        launcher = os.path.join(self.home, ".pexil", "host", "claude-session")
        os.makedirs(os.path.dirname(launcher))
        with open(launcher, "w") as f:
            f.write('#!/bin/bash\nprintf "%s\\n" "$PWD" "$@" >"$HOME/launcher-args"\n'
                    'dec() { printf %s "${1#x}" | base64 -d; }\nshift 2\nargs=()\n'
                    'for a; do args+=("$(dec "$a")"); done\nexec claude "${args[@]}"\n')
        os.chmod(launcher, 0o755)
        sid = new_sid()
        host, sftp = "C:\\Users\\我\\my app:1", "/C:/Users/我/my app:1/"
        self.start(sid, host=host, sftp=sftp, name="应用", mode="default", first=user_msg("你好"))
        self.wait_result(sid)
        with open(os.path.join(self.home, "launcher-args"), encoding="utf-8") as f:
            got = f.read().splitlines()
        self.assertEqual(got, [self.home, bx(host), bx(sftp)]
                         + [bx(a) for a in AGENT_ARGS + ["--permission-mode", "default", "--session-id", sid]])
        mount = "%s/HostProjects/my_app1-%s" % (self.home, hashlib.md5(sftp.encode()).hexdigest()[:6])
        with open(self.path("projects.json")) as f:
            self.assertEqual(json.load(f), {mount: {"host": host, "name": "应用"}})
        self.assertEqual(self.state(sid)["host"], host)


if __name__ == "__main__":
    unittest.main()
