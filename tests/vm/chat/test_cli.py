"""The chat host program's command line, its files and records, and the read-only subcommands."""
import json
import os
import subprocess
import time
import unittest

from chatfix import PROGRAM, TAG, ChatCase, Transcript, jlines, new_sid, x

BAD_SIDS = ["12345678-1234-4234-8234-123456789ABC", "{12345678-1234-4234-8234-123456789abc}",
            "12345678-1234-4234-8234-123456789ab", "12345678-1234-4234-8234-123456789abcd",
            "123456781-234-4234-8234-123456789abc", "../../../../etc/passwd", ""]


class CommandLine(ChatCase):
    def test_a_bad_session_id_is_refused_before_any_file_is_touched(self):
        good, bad = new_sid(), BAD_SIDS[0]
        # Every kind of bad id on one subcommand, every subcommand with one bad id.
        calls = [("history", b) for b in BAD_SIDS]
        calls += [("meta", bad, x({"title": "t"})), ("delete", bad), ("stop", bad), ("revert", bad, x("/etc/hosts")),
                  ("start", bad, x({"cwd": "~"})), ("attach", bad, "none"), ("x", "branches", x({"sid": bad})),
                  ("x", "agent_log", x({"sid": bad, "id": "a"})),
                  ("x", "proj_set", x({"op": "unhunk", "sid": bad, "path": "/etc/hosts", "old": "", "new": "x"})),
                  ("x", "branch_fork", x({"sid": good, "nsid": bad, "leaf": None}))]
        for args in calls:
            with self.subTest(args=args):
                self.refused("sid", "会话编号不对", 2, *args)
        # Nothing was created: no state folder, no project record.
        self.assertFalse(os.path.exists(os.path.join(self.home, ".pexil")))

    def test_usage_lines_and_statuses(self):
        rc, out, err = self.run_pc()
        self.assertEqual((rc, out, err), (2, "", "usage\n"))
        for args in [("nosuch",), ("history",), ("meta", new_sid()), ("start", new_sid()), ("attach", new_sid()),
                     ("revert", new_sid()), ("search",), ("x",), ("x", "Usage", x({})), ("x", "nosuch")]:
            with self.subTest(args=args):
                rc, out, err = self.run_pc(*args)
                self.assertEqual((rc, out, err), (2, "", TAG + "用法不对：" + " ".join(args) + "\n"))

    def test_arguments_that_do_not_decode_end_with_status_1_and_a_description(self):
        sid = new_sid()
        for args, stdin in [(("meta", sid, "x!!!"), None), (("meta", sid, "xbm90IGpzb24="), None),  # "not json"
                            (("meta", sid, x([1, 2])), None), (("meta", sid, "plain"), None),
                            (("search", x(5)), None), (("history", sid, "1.5"), None),
                            (("x", "usage", "-"), "x" + "eyJkYXlzIjogImFiYyJ9")]:  # {"days": "abc"}
            with self.subTest(args=args):
                rc, out, err = self.run_pc(*args, input=stdin)
                self.assertEqual(rc, 1)
                self.assertEqual(out, "")
                self.assertTrue(err.rstrip().splitlines()[-1].split(":")[0].endswith("Error"), err)

    def test_json_arguments_on_standard_input(self):
        sid = new_sid()
        # With and without the leading "x", surrounded by white space; an empty text is {}.
        self.assertEqual(self.ok("meta", sid, "-", input="  \n" + x({"title": "甲"}) + "\n"), "ok\n")
        self.assertEqual(self.ok("meta", sid, "-", input=x({"pinned": True})[1:]), "ok\n")
        self.assertEqual(self.ok("meta", sid, "-", input=""), "ok\n")
        with open(self.path("meta.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {sid: {"title": "甲", "pinned": True}})

    def test_standard_input_is_bounded(self):
        big = "x" + "A" * (64 << 20)
        self.refused("toobig", "参数太大（最多 64 MiB）", 2, "x", "proj", "-", input=big)

    def test_version_and_the_output_form(self):
        self.assertEqual(self.ok("version"), "1\n")
        out = self.ok("dirs", x("~"))
        # One object per line, ", " and ": " separators, non-ASCII characters as themselves.
        self.assertTrue(out.startswith('{"path": "'), out)
        os.mkdir(os.path.join(self.home, "项目"))
        self.assertIn('"dirs": ["项目"]', self.ok("dirs"))

    def test_a_reader_that_goes_away_ends_the_run_quietly(self):
        for i in range(300):
            t = Transcript(self.home, new_sid())
            t.user("第 %d 个会话 " % i + "长" * 300)
        p = subprocess.Popen([PROGRAM, "list"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        p.stdout.read(10)
        p.stdout.close()
        err = p.stderr.read()
        p.stderr.close()
        self.assertEqual((p.wait(), err), (0, b""))


class Listing(ChatCase):
    def test_rows_titles_projects_and_states(self):
        a, b, c, d, e = (new_sid() for _ in range(5))
        ta = Transcript(self.home, a, cwd="/w/proj")
        ta.user("<command-name>/model</command-name>")
        ta.user("hidden", isMeta=True)
        ta.user([{"type": "text", "text": '<file name="a.txt">\nbody</file>'},
                 {"type": "text", "text": "看看  <b>这个</b>\n 文件"}], ts="2025-01-01T00:00:10.250Z")
        ta.assistant("好")
        ta.user("第二个问题", ts="2025-01-01T00:01:00.000Z")
        ta.raw({"type": "ai-title", "aiTitle": "生成的标题", "sessionId": a})
        tb = Transcript(self.home, b, cwd=self.home + "/HostProjects/my_app-0a1b2c", folder="-h-my-app")
        tb.user([{"type": "text", "text": '<file name="x.png">\n...</file>'},
                 {"type": "text", "text": "<pasted_text>\nlong</pasted_text>"}])
        tb.raw({"type": "custom-title", "customTitle": "自定标题"})
        tc = Transcript(self.home, c, cwd="/w/named", folder="-w-named")
        tc.user("caveat follows")
        tc.raw("not json at all")
        td = Transcript(self.home, d, cwd="/w/x", folder="-w-x")
        td.user("<system-reminder>only a reminder</system-reminder>")  # no prompt: not listed
        Transcript(self.home, e, cwd="/", folder="-").user("根目录", entrypoint="cli")
        os.makedirs(self.d)
        with open(self.path("meta.json"), "w") as f:
            json.dump({c: {"title": "我的名字", "pinned": True, "archived": False, "color": "red"}}, f)
        with open(self.path("projects.json"), "w") as f:
            json.dump({"/w/named": {"name": "命名项目"}, self.home + "/HostProjects/my_app-0a1b2c":
                       {"host": "C:\\src\\my_app", "name": None}}, f)
        with open(self.path(c + ".state"), "w") as f:
            json.dump({"state": "error", "code": 3}, f)
        with open(self.path(e + ".state"), "w") as f:
            json.dump({"state": "running", "ask": {"tool": "Bash"}, "pid": 1}, f)
        now = time.time()
        for i, (sid, t) in enumerate([(a, ta), (b, tb), (c, tc), (e, None)]):
            p = t.path if t else os.path.join(self.home, ".claude/projects/-", e + ".jsonl")
            os.utime(p, (now - 1000 + i, now - 1000 + i) if sid != e else (now, now))
        rows = {r["id"]: r for r in jlines(self.ok("list"))}
        self.assertEqual(list(rows), [e, c, b, a])  # newest first
        self.assertEqual(list(rows[a]), ["id", "title", "first", "last", "mtime", "ctime", "cwd", "host", "project",
                                         "pinned", "archived", "ours", "state", "ask", "terminal"])
        ra = rows[a]
        self.assertEqual((ra["title"], ra["first"], ra["last"]), ("生成的标题", "看看 这个 文件", "第二个问题"))
        self.assertEqual((ra["ctime"], ra["cwd"], ra["host"], ra["project"]), (1735689610.25, "/w/proj", None, "proj"))
        self.assertEqual((ra["pinned"], ra["archived"], ra["ours"], ra["state"], ra["ask"], ra["terminal"]),
                         (False, False, False, "stopped", None, False))
        rb = rows[b]
        self.assertEqual((rb["title"], rb["first"], rb["host"], rb["project"]),
                         ("自定标题", "x.png", "C:\\src\\my_app", "my_app"))
        rc = rows[c]
        self.assertEqual((rc["title"], rc["project"], rc["pinned"], rc["ours"], rc["state"]),
                         ("我的名字", "命名项目", True, True, "error"))
        # Not live although its file says running: stopped, no question; opened in a terminal now.
        re_ = rows[e]
        self.assertEqual((re_["state"], re_["ask"], re_["terminal"], re_["project"], re_["ours"]),
                         ("stopped", None, True, "~", True))
        self.assertNotIn(d, rows)

    def test_summaries_are_cached_by_size_and_time(self):
        sid = new_sid()
        t = Transcript(self.home, sid)
        t.user("原来的问题")
        st = os.stat(t.path)
        self.assertEqual(jlines(self.ok("list"))[0]["first"], "原来的问题")
        with open(self.path("index.json")) as f:
            index = json.load(f)
        self.assertEqual(index[t.path]["k"], "4:%d:%d" % (st.st_size, int(st.st_mtime)))
        # Same size and time: the cached summary is used without reading the file.
        with open(t.path, "r+b") as f:
            data = f.read().replace("原来的问题".encode(), "后来的问题".encode())
            f.seek(0)
            f.write(data)
        os.utime(t.path, ns=(st.st_atime_ns, st.st_mtime_ns))
        self.assertEqual(jlines(self.ok("list"))[0]["first"], "原来的问题")
        # A summary of an older rule, or of a file that went, is dropped.
        index = {t.path: dict(index[t.path], k="2" + index[t.path]["k"][1:]), "/gone.jsonl": {"k": "4:1:1"}}
        with open(self.path("index.json"), "w") as f:
            json.dump(index, f)
        self.assertEqual(jlines(self.ok("list"))[0]["first"], "后来的问题")
        with open(self.path("index.json")) as f:
            self.assertEqual(list(json.load(f)), [t.path])

    def test_search(self):
        a, b, c = new_sid(), new_sid(), new_sid()
        Transcript(self.home, a).user("修复 Login 页面")
        tb = Transcript(self.home, b)
        tb.user("随便聊聊")
        tb.assistant("前面有三十个字符" * 5 + "这里提到了 LOGIN 按钮\n然后" + "后面的内容" * 20)
        Transcript(self.home, c).user("无关")
        hits = {r["id"]: r["hit"] for r in jlines(self.ok("search", x("login")))}
        self.assertEqual(hits[a], "修复 Login 页面")
        text = "前面有三十个字符" * 5 + "这里提到了 LOGIN 按钮\n然后" + "后面的内容" * 20
        at = text.find("LOGIN")
        self.assertEqual(hits[b], text[at - 30:at + 5 + 50].replace("\n", " "))
        self.assertNotIn(c, hits)
        # An empty query lists every session by its title.
        self.assertEqual(len(jlines(self.ok("search", x("")))), 3)


class History(ChatCase):
    def test_chain_versions_counts_and_removed_members(self):
        sid = new_sid()
        t = Transcript(self.home, sid)
        u1 = t.user("一")
        a1 = t.assistant("答一", toolUseResult={"originalFile": "big", "filePath": "/f"})
        t.raw({"type": "system", "subtype": "compact_boundary", "uuid": "sys-1", "parentUuid": None,
               "logicalParentUuid": a1, "cwd": "/w"})
        u2 = t.user("二", parent="sys-1")
        t.raw({"type": "system", "subtype": "informational", "uuid": "sys-2", "parentUuid": u2})
        t.last = "sys-2"
        a2 = t.assistant("答二")
        old = t.user("三（旧）", parent=a2)
        old_a = t.assistant("旧答")
        t.user("三（新）", parent=a2)
        t.assistant("新答")
        t.raw({"type": "user", "uuid": "side", "isSidechain": True, "parentUuid": a2, "message": {"content": "侧"}})

        def texts(*args):
            out = []
            for e in jlines(self.ok("history", sid, *args)):
                c = e["message"]["content"] if "message" in e else e.get("subtype")
                out.append(c if isinstance(c, str) else c[0]["text"] if isinstance(c, list) else c)
            return out
        whole = ["一", "答一", "compact_boundary", "二", "答二", "三（新）", "新答"]
        self.assertEqual(texts(), whole)
        self.assertEqual(texts("0"), whole)
        self.assertEqual(texts("2"), ["二", "答二", "三（新）", "新答"])
        self.assertEqual(texts("9"), whole)
        self.assertEqual(texts("0", old_a), ["一", "答一", "compact_boundary", "二", "答二", "三（旧）", "旧答"])
        self.assertEqual(texts("1", old), ["三（旧）"])
        self.assertEqual(texts("0", "no-such-uuid"), whole)
        first = jlines(self.ok("history", sid))[:2]
        for e in first:
            for k in ("cwd", "version", "gitBranch", "userType"):
                self.assertNotIn(k, e)
        self.assertEqual(first[1]["toolUseResult"], {"filePath": "/f"})
        self.assertEqual(first[0]["uuid"], u1)

    def test_a_cycle_prints_each_entry_once_and_a_repeated_uuid_keeps_its_place(self):
        sid = new_sid()
        t = Transcript(self.home, sid)
        t.user("甲", uid="u-a", parent="u-b")
        t.assistant("乙", uid="u-b", parent="u-a")
        t.user("甲（改）", uid="u-a", parent="u-b")  # the later line, the earlier place
        out = jlines(self.ok("history", sid))
        self.assertEqual([e["uuid"] for e in out], ["u-a", "u-b"])
        self.assertEqual(out[0]["message"]["content"], "甲（改）")

    def test_no_transcript_prints_nothing(self):
        # A session the state folder knows (started, its agent has written nothing yet).
        sid = new_sid()
        os.makedirs(self.d, exist_ok=True)
        with open(self.path(sid + ".out"), "wb"):
            pass
        self.assertEqual(self.ok("history", sid), "")


class Records(ChatCase):
    def test_meta_merges_and_null_removes(self):
        sid = new_sid()
        t = Transcript(self.home, sid)
        t.user("第一句")
        t.raw({"type": "custom-title", "customTitle": "自定"})
        self.ok("meta", sid, x({"title": "手起", "pinned": True, "note": {"a": 1}}))
        self.ok("meta", sid, x({"archived": True}))
        self.assertEqual(jlines(self.ok("list"))[0]["title"], "手起")
        self.assertEqual(self.ok("meta", sid, x({"title": None, "note": None})), "ok\n")
        with open(self.path("meta.json")) as f:
            self.assertEqual(json.load(f), {sid: {"pinned": True, "archived": True}})
        row = jlines(self.ok("list"))[0]
        self.assertEqual((row["title"], row["pinned"], row["archived"]), ("自定", True, True))
        self.ok("meta", sid, x({"pinned": None, "archived": None}))
        with open(self.path("meta.json")) as f:
            self.assertEqual(json.load(f), {sid: {}})  # kept although empty

    def test_delete_stops_the_session_and_removes_its_files(self):
        sid = new_sid()
        self.start(sid, first={"type": "user", "message": {"role": "user", "content": "在吗"}, "uuid": new_sid()})
        self.wait_result(sid)
        self.ok("meta", sid, x({"title": "要删的"}))
        with open(self.path(sid + ".crash"), "w") as f:
            f.write("old report\n")
        transcript = [os.path.join(r, n) for r, _, ns in os.walk(os.path.join(self.home, ".claude/projects"))
                      for n in ns if n == sid + ".jsonl"]
        self.assertEqual(len(transcript), 1)
        self.assertTrue(self.live(sid))
        self.assertEqual(self.ok("delete", sid), "ok\nok\n")
        self.assertFalse(self.live(sid))
        self.assertFalse(os.path.exists(transcript[0]))
        for ext in (".out", ".state", ".lock", ".sock"):
            self.assertFalse(os.path.lexists(self.path(sid + ext)), ext)
        self.assertTrue(os.path.exists(self.path(sid + ".crash")))
        with open(self.path("meta.json")) as f:
            self.assertEqual(json.load(f), {})

    def test_revert(self):
        sid = new_sid()
        self.refused("nosess", "找不到会话记录", 1, "revert", sid, x("/a"))
        work = os.path.join(self.home, "w")
        os.makedirs(work)
        edited, created, rel = os.path.join(work, "a.txt"), os.path.join(work, "new.txt"), "sub/r.txt"
        for p, body in ((edited, b"after\r\n"), (created, b"made")):
            with open(p, "wb") as f:
                f.write(body)
        os.chmod(edited, 0o751)
        fh = os.path.join(self.home, ".claude", "file-history", sid)
        os.makedirs(fh)
        with open(os.path.join(fh, "aaaa@v1"), "wb") as f:
            f.write(b"before\xff\r\n")
        t = Transcript(self.home, sid)
        t.user("改文件")
        t.raw({"type": "file-history-snapshot", "snapshot": {"trackedFileBackups": {
            edited: {"backupFileName": "aaaa@v1", "version": 1}, created: {"backupFileName": None, "version": 1},
            "/etc/evil": {"backupFileName": "../../../../../etc/passwd"}}}})
        t.raw({"type": "file-history-snapshot", "snapshot": {"trackedFileBackups": {
            edited: {"backupFileName": "aaaa@v2"}}}})
        t.raw({"type": "file-history-delta", "trackingPath": rel, "backup": {"backupFileName": None,
                                                                           "realParentDir": work}})
        t.raw({"type": "file-history-delta", "trackingPath": "loose.txt", "backup": {"backupFileName": None}})
        self.assertEqual(self.ok("revert", sid, x(edited)), "ok\n")
        with open(edited, "rb") as f:
            self.assertEqual(f.read(), b"before\xff\r\n")
        self.assertEqual(os.stat(edited).st_mode & 0o777, 0o751)
        self.assertEqual(self.ok("revert", sid, x(created)), "ok\n")
        self.assertFalse(os.path.exists(created))
        self.assertEqual(self.ok("revert", sid, x(created)), "ok\n")
        with open(os.path.join(work, "r.txt"), "w") as f:
            f.write("made by the session")
        self.assertEqual(self.ok("revert", sid, x(rel)), "ok\n")
        self.assertFalse(os.path.exists(os.path.join(work, "r.txt")))
        self.refused("notours", "这个文件不是这个会话改的", 4, "revert", sid, x(os.path.join(work, "other")))
        self.refused("nopath", "不知道文件在哪", 4, "revert", sid, x("loose.txt"))
        # A backup name from the transcript never leads out of the session's backup folder.
        self.refused("notours", "这个文件不是这个会话改的", 4, "revert", sid, x("/etc/evil"))


class Status(ChatCase):
    def write(self, rel, text):
        p = os.path.join(self.home, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w", encoding="utf-8") as f:
            f.write(text)
        return p

    def status(self, **env):
        return jlines(self.ok("status", env=dict(self.env, **env)))[0]

    def test_fields(self):
        st = self.status()
        self.assertEqual(list(st), ["version", "claude", "logged_in", "account", "hostx", "prepare", "rl"])
        self.assertEqual(st, {"version": 1, "claude": os.path.join(self.bin, "claude"), "logged_in": False,
                              "account": None, "hostx": False, "prepare": "", "rl": None})
        os.unlink(os.path.join(self.bin, "claude"))
        other = os.path.join(self.home, "bin2")
        os.makedirs(other)
        self.write("bin2/claude", "#!/bin/sh\n")
        self.assertIsNone(self.status(PATH="/usr/bin:" + other)["claude"])
        os.chmod(os.path.join(other, "claude"), 0o755)
        self.assertEqual(self.status(PATH="/usr/bin:" + other)["claude"], os.path.join(other, "claude"))
        self.write(".pexil/host/config", "Host host\n")
        self.write(".pexil/host/prepare.state", "installing:claude \n")
        st = self.status()
        self.assertEqual((st["hostx"], st["prepare"]), (False, "installing:claude"))
        os.chmod(self.write(".pexil/host/claude-session", "#!/bin/sh\n"), 0o755)
        self.assertTrue(self.status()["hostx"])

    def test_logged_in(self):
        self.assertTrue(self.status(ANTHROPIC_API_KEY="k")["logged_in"])
        self.assertFalse(self.status(ANTHROPIC_API_KEY="")["logged_in"])
        self.write(".claude.json", json.dumps({"oauthAccount": {"emailAddress": "me@example.com"}}))
        st = self.status()
        self.assertEqual((st["logged_in"], st["account"]), (True, "me@example.com"))
        os.unlink(os.path.join(self.home, ".claude.json"))
        cred = self.write(".claude/.credentials.json", json.dumps({"claudeAiOauth": {"expiresAt": 1000}}))
        self.assertFalse(self.status()["logged_in"])  # expired, nothing to renew it with
        self.write(".claude/.credentials.json", json.dumps({"claudeAiOauth": {"expiresAt": 1000, "refreshToken": "r"}}))
        self.assertTrue(self.status()["logged_in"])
        s = os.stat(cred)
        self.write(".pexil/chat/login.bad", "%d:%d" % (s.st_mtime_ns, s.st_size))
        self.assertFalse(self.status()["logged_in"])
        self.write(".claude/.credentials.json", json.dumps({"claudeAiOauth": {"refreshToken": "renewed"}}))
        self.assertTrue(self.status()["logged_in"])

    def test_latest_rate_limit_report(self):
        ev = {"type": "rate_limit_event", "rate_limit_info": {"status": "allowed_warning", "n": 1}}
        older = self.write(".pexil/chat/%s.out" % new_sid(), json.dumps(ev) + "\n")
        newer = self.write(".pexil/chat/%s.out" % new_sid(),
                           json.dumps(dict(ev, rate_limit_info={"n": 2})) + "\n" + '{"type": "result"}\n'
                           + 'text "rate_limit_event"\n')
        os.utime(older, (1000, 1000))
        os.utime(newer, (2000, 2000))
        self.assertEqual(self.status()["rl"], {"info": {"n": 2}, "at": 2000})


class Dirs(ChatCase):
    def test_listing(self):
        for n in ("b", "a", ".hidden", "中文"):
            os.mkdir(os.path.join(self.home, n))
        open(os.path.join(self.home, "file"), "w").close()
        os.symlink(os.path.join(self.home, "a"), os.path.join(self.home, "link"))
        want = {"path": self.home, "dirs": ["a", "b", "link", "中文"]}
        self.assertEqual(jlines(self.ok("dirs")), [want])
        self.assertEqual(jlines(self.ok("dirs", x(""))), [want])
        self.assertEqual(jlines(self.ok("dirs", x("~"))), [want])
        self.assertEqual(jlines(self.ok("dirs", x("~/a"))), [{"path": self.home + "/a", "dirs": []}])
        self.assertEqual(jlines(self.ok("dirs", x("~/file"))), [{"error": "Not a directory"}])
        self.assertEqual(jlines(self.ok("dirs", x("/no/such"))), [{"error": "No such file or directory"}])


if __name__ == "__main__":
    unittest.main()
