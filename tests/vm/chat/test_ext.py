"""The extended operations under `x`: versions, forks, project settings, usage, file lists and
sub-agent logs."""
import json
import os
import re
import subprocess
import time
import unittest

from chatfix import ChatCase, Transcript, jlines, new_sid, x


def slurp(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class XCase(ChatCase):
    def xop(self, op, arg, **kw):
        return jlines(self.ok("x", op, "-", input=x(arg), **kw))

    def write(self, path, text):
        path = os.path.join(self.home, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text if isinstance(text, str) else json.dumps(text, ensure_ascii=False))
        return path

    def read(self, path):
        with open(os.path.join(self.home, path), encoding="utf-8") as f:
            return f.read()


class Versions(XCase):
    def conversation(self):
        sid = new_sid()
        t = Transcript(self.home, sid)
        u1 = t.user("第一问", ts="t1")
        a1 = t.assistant("答")
        v1 = t.user("第二问（一）", ts="t2")
        t.assistant("答一")
        t.raw({"type": "system", "uuid": "s-1", "parentUuid": t.last})
        v2 = t.user("第二问（二）" + "长" * 100, parent=a1, ts="t3")
        last = t.assistant("答二")
        return sid, t, u1, v1, v2, last

    def test_branches(self):
        sid, t, u1, v1, v2, last = self.conversation()
        rows = self.xop("branches", {"sid": sid})
        self.assertEqual(rows, [{"uuid": v2, "idx": 1, "sibs": [
            {"uuid": v1, "leaf": [e for e in jlines(slurp(t.path)) if e.get("message", {}).get("content") == [
                {"type": "text", "text": "答一"}]][0]["uuid"], "t": "t2", "text": "第二问（一）"},
            {"uuid": v2, "leaf": last, "t": "t3", "text": ("第二问（二）" + "长" * 100)[:80]}]}])
        # A conversation without edits, and a session without a transcript, print nothing.
        plain = new_sid()
        tp = Transcript(self.home, plain)
        tp.user("一")
        tp.assistant("二")
        self.assertEqual(self.xop("branches", {"sid": plain}), [])
        self.assertEqual(self.xop("branches", {"sid": new_sid()}), [])

    def test_branch_fork(self):
        sid, t, u1, v1, v2, last = self.conversation()
        nsid = new_sid()
        self.assertEqual(self.ok("x", "branch_fork", x({"sid": sid, "leaf": v1, "nsid": nsid})), "ok\n")
        forked = jlines(slurp(os.path.join(os.path.dirname(t.path), nsid + ".jsonl")))
        self.assertEqual([e["message"]["content"] for e in forked if "message" in e],
                         ["第一问", [{"type": "text", "text": "答"}], "第二问（一）"])
        self.assertEqual({e["sessionId"] for e in forked}, {nsid})
        self.assertEqual([e["uuid"] for e in jlines(self.ok("history", nsid))], [e["uuid"] for e in forked])
        # Onto an existing session: refused, nothing written.
        before = slurp(t.path)
        self.refused("sidtaken", "新会话编号已经有了", 4, "x", "branch_fork", x({"sid": nsid, "leaf": None, "nsid": sid}))
        self.assertEqual(slurp(t.path), before)
        self.refused("nosess", "找不到会话记录", 4, "x", "branch_fork", x({"sid": new_sid(), "nsid": new_sid()}))
        empty = new_sid()
        Transcript(self.home, empty).raw({"type": "summary", "summary": "只有摘要"})
        self.refused("nover", "找不到这个版本", 4, "x", "branch_fork", x({"sid": empty, "nsid": new_sid()}))
        # A leaf that names nothing forks the newest chain.
        n2 = new_sid()
        self.ok("x", "branch_fork", x({"sid": sid, "leaf": "nope", "nsid": n2}))
        self.assertEqual(jlines(self.ok("history", n2))[-1]["uuid"], last)


class Project(XCase):
    def setUp(self):
        super().setUp()
        self.proj = os.path.join(self.home, "work", "app")
        os.makedirs(self.proj)
        subprocess.run(["git", "init", "-q", self.proj], check=True)

    def test_project_info(self):
        self.write(".claude/settings.json", {"permissions": {"allow": ["Read", 3], "deny": ["Bash(rm:*)"]},
                                             "autoMemoryEnabled": False})
        self.write("work/app/.claude/settings.json", "not json")
        self.write("work/app/.claude/settings.local.json", {"permissions": {"ask": ["WebFetch"]},
                                                            "autoMemoryEnabled": True})
        self.write(".claude/CLAUDE.md", "用户的\n两行")
        self.write("CLAUDE.md", "家目录的")
        self.write("work/CLAUDE.local.md", "上一级的")
        self.write("work/app/.claude/CLAUDE.md", "x" * 200005)
        self.write(".claude.json", {"mcpServers": {"u": {"command": "npx", "args": ["-y", "srv"], "env": {"K": "s"}},
                                                   "bad": 3},
                                    "projects": {self.proj: {"mcpServers": {"h": {"url": "https://h/mcp",
                                                                                  "headers": {"A": "secret"}}}}}})
        self.write("work/app/.mcp.json", {"mcpServers": {"p": {"type": "sse", "url": "http://p"}}})
        mem = os.path.join(self.home, ".claude/projects", re.sub(r"[^A-Za-z0-9]", "-", self.proj), "memory")
        self.write(mem + "/MEMORY.md", "- [[偏好]]\n- b.md\n")
        self.write(mem + "/a.md", "---\nname: '偏好'\ndescription: \"喜欢短句\"\ntype: user\n---\n正文")
        self.write(mem + "/b.md", "没有头")
        self.write(mem + "/.hidden.md", "no")
        os.utime(os.path.join(mem, "a.md"), (1000, 1000))
        info = self.xop("proj", {"cwd": "~/work/app"})[0]
        self.assertEqual(info["cwd"], self.proj)
        self.assertEqual(info["rules"], [
            {"scope": "user", "path": self.home + "/.claude/settings.json", "exists": True, "allow": ["Read"],
             "deny": ["Bash(rm:*)"], "ask": []},
            {"scope": "project", "path": self.proj + "/.claude/settings.json", "exists": False, "allow": [],
             "deny": [], "ask": []},
            {"scope": "local", "path": self.proj + "/.claude/settings.local.json", "exists": True, "allow": [],
             "deny": [], "ask": ["WebFetch"]}])
        self.assertEqual(info["mcp"], [{"name": "u", "scope": "user", "type": "stdio", "target": "npx -y srv"},
                                       {"name": "h", "scope": "local", "type": "http", "target": "https://h/mcp"},
                                       {"name": "p", "scope": "project", "type": "sse", "target": "http://p"}])
        memo = [(m["scope"], m["path"][len(self.home):], m["exists"], m["cut"], m["lines"], m["wide"])
                for m in info["memo"]]
        self.assertEqual(memo, [("user", "/.claude/CLAUDE.md", True, False, 2, False),
                                ("parent", "/CLAUDE.md", True, False, 1, True),
                                ("parent", "/work/CLAUDE.local.md", True, False, 1, False),
                                ("project", "/work/app/.claude/CLAUDE.md", True, True, 1, False),
                                ("local", "/work/app/CLAUDE.local.md", False, False, 0, False)])
        self.assertEqual(len(info["memo"][3]["text"]), 200000)
        auto = info["auto"]
        self.assertEqual((auto["dir"], auto["on"], auto["user"], auto["proj"], auto["index"]),
                         (mem, True, False, True, 2))
        self.assertEqual([(i["file"], i["name"], i["desc"], i["type"], i["text"]) for i in auto["items"]],
                         [("b.md", "b", "", "", "没有头"),
                          ("a.md", "偏好", "喜欢短句", "user", "---\nname: '偏好'\ndescription: \"喜欢短句\"\n"
                                                             "type: user\n---\n正文")])
        self.assertNotIn("secret", json.dumps(info))
        off = self.xop("proj", {"cwd": "~/work/app"}, env=dict(self.env, CLAUDE_CODE_DISABLE_AUTO_MEMORY="1"))[0]
        self.assertFalse(off["auto"]["on"])

    def test_without_a_folder(self):
        for cwd in ("relative/path", "~/no/such", None):
            info = self.xop("proj", {"cwd": cwd})[0]
            self.assertEqual((info["cwd"], [r["scope"] for r in info["rules"]], [m["scope"] for m in info["memo"]],
                              info["auto"]["dir"], info["auto"]["items"]), (None, ["user"], ["user"], None, []))

    def test_worktrees_share_their_memory_folder(self):
        subprocess.run(["git", "-C", self.proj, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
                        "--allow-empty", "-m", "i"], check=True)
        wt = os.path.join(self.home, "wt")
        subprocess.run(["git", "-C", self.proj, "worktree", "add", "-q", wt], check=True)
        self.assertEqual(self.xop("proj", {"cwd": wt})[0]["auto"]["dir"],
                         self.xop("proj", {"cwd": self.proj})[0]["auto"]["dir"])
        self.write(".claude/settings.json", {"autoMemoryDirectory": "~/mem"})
        self.assertEqual(self.xop("proj", {"cwd": wt})[0]["auto"]["dir"], self.home + "/mem")


class ProjectSet(XCase):
    def setUp(self):
        super().setUp()
        self.proj = os.path.join(self.home, "app")
        os.makedirs(self.proj)

    def set(self, **arg):
        arg.setdefault("cwd", self.proj)
        return self.ok("x", "proj_set", "-", input=x(arg))

    def refuse(self, code, msg, status, **arg):
        arg.setdefault("cwd", self.proj)
        self.refused(code, msg, status, "x", "proj_set", "-", input=x(arg))

    def test_rules_and_the_automatic_memory_switch(self):
        path = self.write("app/.claude/settings.local.json", {"permissions": {"allow": ["A", "B", "A"]}, "z": "中"})
        self.assertEqual(self.set(op="rule_rm", scope="local", list="allow", rule="A"), "ok\n")
        self.assertEqual(self.read(path), '{\n  "permissions": {\n    "allow": [\n      "B"\n    ]\n  },\n'
                                          '  "z": "中"\n}\n')
        for bad in (dict(scope="nope", list="allow"), dict(scope="user", list="nope"),
                    dict(scope="project", list="allow", cwd="/no/such")):
            self.refuse("badrule", "规则位置不对", 2, op="rule_rm", rule="A", **bad)
        self.refuse("badsettings", "设置文件读不出来", 4, op="rule_rm", scope="project", list="allow", rule="A")
        self.write("app/.claude/settings.json", "{broken")
        self.refuse("badsettings", "设置文件读不出来", 4, op="rule_rm", scope="project", list="allow", rule="A")
        # auto_set creates the user file and its folder; refuses a file that is not JSON.
        self.assertEqual(self.set(op="auto_set", scope="user", on=0), "ok\n")
        self.assertEqual(json.loads(self.read(".claude/settings.json")), {"autoMemoryEnabled": False})
        self.set(op="auto_set", scope="local", on=True)
        self.assertTrue(json.loads(self.read(path))["autoMemoryEnabled"])
        self.refuse("badmemo", "文件位置不对", 2, op="auto_set", scope="local", on=True, cwd="")
        self.write(".claude/settings.json", "[broken")
        self.refuse("badsettings", "设置文件读不出来", 4, op="auto_set", scope="user", on=True)
        self.refuse("badop", "不认识的操作", 2, op="nope")

    def test_memory_files(self):
        self.write("app/CLAUDE.md", "old")
        os.chmod(os.path.join(self.proj, "CLAUDE.md"), 0o644)
        self.set(op="memo_set", path=self.proj + "/CLAUDE.md", scope="local", text="新的\r\n内容")
        with open(os.path.join(self.proj, "CLAUDE.md"), "rb") as f:
            self.assertEqual(f.read(), "新的\r\n内容".encode())
        self.assertEqual(os.stat(os.path.join(self.proj, "CLAUDE.md")).st_mode & 0o777, 0o644)
        # A path that is not one of the memory files writes the scope's file instead.
        self.set(op="memo_set", path="/etc/passwd", scope="local", text="")
        self.assertEqual(self.read("app/CLAUDE.local.md"), "")
        self.refuse("badmemo", "文件位置不对", 2, op="memo_set", scope="parent", text="t")
        self.refuse("toolong", "内容太长（最多 20 万字）", 2, op="memo_set", scope="user", text="长" * 200001)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".claude", "CLAUDE.md")))
        self.set(op="memo_set", scope="user", text="长" * 200000)

    def test_memory_notes(self):
        mem = os.path.join(self.home, "mem")
        self.write(".claude/settings.json", {"autoMemoryDirectory": "~/mem"})
        self.set(op="mem_set", file="pref.md", text="---\nname: 偏好\n---\n短句")
        self.set(op="mem_set", file="other.md", text="x")
        self.write("mem/MEMORY.md", "# 索引\n- [[偏好]] 喜好\n- other.md\n- 保留\n")
        self.write("mem/notes.txt", "not a note")
        self.refuse("toolong", "内容太长", 2, op="mem_set", file="n.md", text="x" * 50001)
        for bad in ("MEMORY.md", "../evil.md", ".hidden.md", "a/b.md", "x.txt", "a" * 202 + ".md", None):
            self.refuse("badmem", "记忆文件不对", 2, op="mem_set", file=bad, text="t")
        self.assertEqual(self.set(op="mem_rm", file="pref.md"), "ok\n")
        self.assertFalse(os.path.exists(os.path.join(mem, "pref.md")))
        self.assertEqual(self.read("mem/MEMORY.md"), "# 索引\n- other.md\n- 保留\n")
        self.assertEqual(self.set(op="mem_rm", file="pref.md"), "ok\n")
        self.set(op="mem_clear")
        self.assertEqual(sorted(os.listdir(mem)), ["notes.txt"])
        os.unlink(os.path.join(self.home, ".claude/settings.json"))
        self.refuse("badmem", "记忆文件不对", 2, op="mem_clear", cwd="")

    def test_mcp_servers_through_the_agents_command_line(self):
        self.set(op="mcp_add", scope="local", name="files", type="stdio", target="npx -y 'my server' --dir \"a b\"")
        self.set(op="mcp_add", scope="user", name="web", type="http", target=" https://mcp.example/x ")
        cj = json.loads(self.read(".claude.json"))
        self.assertEqual(cj["projects"][self.proj]["mcpServers"]["files"]["args"], ["-y", "my server", "--dir", "a b"])
        self.assertEqual(cj["mcpServers"]["web"], {"type": "http", "url": "https://mcp.example/x", "headers": {}})
        self.refuse("mcpfail", "MCP server web already exists in user config", 4, op="mcp_add", scope="user",
                    name="web", type="sse", target="https://other")
        self.assertEqual(self.set(op="mcp_rm", scope="local", name="files"), "ok\n")
        self.assertEqual(json.loads(self.read(".claude.json"))["projects"][self.proj]["mcpServers"], {})
        self.refuse("mcpfail", "No local-scoped MCP server found with name: files", 4, op="mcp_rm", scope="local",
                    name="files")
        for bad in (dict(name="a b"), dict(name=""), dict(name="x" * 65), dict(scope="global"),
                    dict(scope="project", cwd="")):
            arg = dict(dict(op="mcp_add", scope="user", name="n", target="t"), **bad)
            self.refuse("badname", "名字或范围不对", 2, **arg)
        self.refuse("notarget", "没填命令或网址", 2, op="mcp_add", scope="user", name="n", target="  ")
        self.refuse("badurl", "网址要以 http:// 或 https:// 开头", 2, op="mcp_add", scope="user", name="n",
                    type="sse", target="ftp://x")
        self.refuse("badquote", "命令里的引号没配对", 2, op="mcp_add", scope="user", name="n", target="run 'open")
        os.unlink(os.path.join(self.bin, "claude"))
        fake = self.write(".local/bin/claude", "#!/bin/sh\nexit 7\n")
        os.chmod(fake, 0o755)
        self.refuse("mcpfail", "exit 7", 4, op="mcp_rm", scope="user", name="web")

    def test_unhunk(self):
        sid = new_sid()
        f = self.write("app/code.py", "a = 1\r\nb = 2\r\nc = 3\r\n")
        os.chmod(f, 0o755)
        t = Transcript(self.home, sid)
        t.user("改")
        t.add("assistant", [{"type": "tool_use", "name": "Edit", "input": {"file_path": f}}])
        with open(f, "w", newline="") as fh:
            fh.write("a = 1\r\nb = 20\r\nb2 = 0\r\nc = 3\r\n")
        self.assertEqual(self.set(op="unhunk", sid=sid, path=f, old="b = 2\r\n", new="b = 20\r\nb2 = 0\r\n"), "ok\n")
        with open(f, "rb") as fh:
            self.assertEqual(fh.read(), b"a = 1\r\nb = 2\r\nc = 3\r\n")
        self.assertEqual(os.stat(f).st_mode & 0o777, 0o755)
        for new in ("absent", "= ", ""):
            self.refuse("hunkchanged", "这一处后来又改过，没法单独撤销，可以撤销整个文件", 4, op="unhunk", sid=sid, path=f,
                        old="x", new=new)
        with open(f, "rb") as fh:
            self.assertEqual(fh.read(), b"a = 1\r\nb = 2\r\nc = 3\r\n")
        self.refuse("notours", "这个文件不是这个会话改的", 4, op="unhunk", sid=sid, path=f + "x", old="", new="a")
        os.unlink(f)
        self.refuse("readfail", "No such file or directory", 4, op="unhunk", sid=sid, path=f, old="", new="a")
        with open(f, "wb") as fh:
            fh.write(b"\xff\xfe bad")
        rc, out, err = self.run_pc("x", "proj_set", x({"op": "unhunk", "sid": sid, "path": f, "old": "", "new": "b"}))
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("UnicodeDecodeError", err)


class Usage(XCase):
    def test_usage_rows_cache_and_period(self):
        a, b = new_sid(), new_sid()
        ta = Transcript(self.home, a, cwd=self.home + "/HostProjects/app-abcdef", folder="-h-app")
        ta.user("问")
        usage = {"input_tokens": 10, "output_tokens": 5, "cache_read_input_tokens": 100,
                 "cache_creation_input_tokens": 7}
        for mid, ts, model in (("m1", "2025-01-01T10:05:00Z", "opus"), ("m1", "2025-01-01T10:06:00Z", "opus"),
                               ("m2", "2025-01-01T10:59:00Z", "opus"), ("m3", "2025-01-01T11:00:00Z", "sonnet")):
            ta.raw({"type": "assistant", "uuid": new_sid(), "timestamp": ts,
                    "message": {"id": mid, "model": model, "usage": usage}})
        ta.raw({"type": "assistant", "uuid": "no-ts", "message": {"usage": {"output_tokens": 1}}})
        tb = Transcript(self.home, b, cwd="/w/old", folder="-w-old")
        tb.raw({"type": "assistant", "timestamp": "2024-01-01T00:00:00Z", "message": {"id": "o", "usage": usage}})
        os.utime(tb.path, (time.time() - 40 * 86400,) * 2)
        rows = self.xop("usage", {})
        self.assertEqual(rows, [
            {"h": "2025-01-01T10", "s": a, "p": "app", "m": "opus", "i": 20, "o": 10, "cr": 200, "cw": 14, "n": 2},
            {"h": "2025-01-01T11", "s": a, "p": "app", "m": "sonnet", "i": 10, "o": 5, "cr": 100, "cw": 7, "n": 1}])
        with open(self.path("usage.json")) as f:
            cache = json.load(f)
        self.assertEqual(list(cache), [ta.path])
        self.assertEqual(cache[ta.path]["cwd"], self.home + "/HostProjects/app-abcdef")
        self.assertEqual(len(self.xop("usage", {"days": 365})), 3)  # 90 days at most, but the old file is in
        self.assertEqual(len(self.xop("usage", {"days": 0})), 2)
        self.assertEqual(len(self.xop("usage", {"days": 45.7})), 3)
        with open(self.path("usage.json")) as f:
            self.assertEqual(sorted(json.load(f)), sorted([ta.path, tb.path]))


class Files(XCase):
    def test_repository_listing(self):
        repo = os.path.join(self.home, "repo")
        for rel in ("src/main.c", "node_modules/dep/index.js", "build.log", "README", "sub/.env"):
            self.write("repo/" + rel, "x")
        self.write("repo/.gitignore", "*.log\n")
        subprocess.run(["git", "init", "-q", repo], check=True)
        subprocess.run(["git", "-C", repo, "add", "-f", "node_modules", "src"], check=True)
        got = self.xop("files", {"cwd": repo})[0]
        self.assertEqual((sorted(got["files"]), got["more"]), ([".gitignore", "README", "src/main.c", "sub/.env"], False))

    def test_walk(self):
        for rel in ("b.txt", "a/.hidden", "a/z.txt", ".github/ci.yml", ".claude/s.json", ".other/x", "dist/o.js",
                    "A/k", "node_modules/m.js"):
            self.write("p/" + rel, "")
        got = self.xop("files", {"cwd": "~/p"})[0]
        self.assertEqual(got, {"files": ["b.txt", ".claude/s.json", ".github/ci.yml", "A/k", "a/.hidden", "a/z.txt"],
                               "more": False})
        self.assertEqual(self.xop("files", {"cwd": "~/nope"}), [{"files": [], "error": "notdir"}])

    def test_the_cap(self):
        for d in ("a", "b"):
            os.makedirs(os.path.join(self.home, "big", d))
            for i in range(10001):
                os.close(os.open(os.path.join(self.home, "big", d, "f%05d" % i), os.O_CREAT | os.O_WRONLY))
        os.makedirs(os.path.join(self.home, "big", "c"))
        got = self.xop("files", {"cwd": "~/big"})[0]
        self.assertEqual((len(got["files"]), got["more"], got["files"][-1]), (20000, True, "b/f09998"))


class AgentLog(XCase):
    def test_sub_agent_transcripts(self):
        sid = new_sid()
        t = Transcript(self.home, sid)
        t.user("开始")
        self.assertEqual(self.xop("agent_log", {"sid": sid, "id": "abc"}), [{"entries": [], "missing": True}])
        rc, out, err = self.run_pc("x", "agent_log", x({"sid": sid, "id": "a/b"}))
        self.assertEqual((rc, out, err), (2, '{"error": "bad_id"}\n', ""))
        rc, out, err = self.run_pc("x", "agent_log", x({"sid": sid, "id": "a" * 81}))
        self.assertEqual((rc, out), (2, '{"error": "bad_id"}\n'))
        log = t.path[:-6] + "/subagents/deep/agent-abc.jsonl"
        img = {"type": "image", "source": {"type": "base64", "data": "AAAA"}}
        lines = [{"type": "user", "uuid": "u0", "timestamp": "t", "message": {"content": [img]}, "cwd": "/x"},
                 {"type": "system", "uuid": "s"},
                 {"type": "assistant", "uuid": "a1", "message": {"content": [
                     {"type": "tool_result", "content": [img, {"type": "text", "text": "ok"}]}]},
                  "toolUseResult": None}]
        lines += [{"type": "assistant", "uuid": "n%d" % i, "message": {"content": "x" * 10000}} for i in range(450)]
        self.write(log, "\n".join(json.dumps(e) for e in lines) + "\n")
        got = self.xop("agent_log", {"sid": sid, "id": "abc"})[0]
        size = os.path.getsize(log)
        self.assertEqual(got["size"], size)
        self.assertEqual(len(got["entries"]), 400)
        self.assertEqual(got["entries"][-1]["uuid"], "n449")
        # A smaller log: every kept entry, images left out.
        self.write(log, "\n".join(json.dumps(e) for e in lines[:3]) + "\nnot json\n")
        got = self.xop("agent_log", {"sid": sid, "id": "abc"})[0]
        self.assertEqual(got["entries"], [
            {"type": "user", "uuid": "u0", "timestamp": "t", "message": {"content": [
                {"type": "image", "source": {"type": "omitted"}}]}},
            {"type": "assistant", "uuid": "a1", "message": {"content": [
                {"type": "tool_result", "content": [{"type": "text", "text": "ok"}]}]}}])

    def test_a_large_log_is_read_from_its_last_4_mib(self):
        sid = new_sid()
        t = Transcript(self.home, sid)
        t.user("开始")
        log = t.path[:-6] + "/subagents/agent-big.jsonl"
        line = json.dumps({"type": "user", "uuid": "u", "message": {"content": "y" * 1000}})
        n = (5 << 20) // (len(line) + 1)
        self.write(log, "\n".join(line.replace('"u"', '"u%d"' % i) for i in range(n)) + "\n")
        got = self.xop("agent_log", {"sid": sid, "id": "big"})[0]
        self.assertEqual(got["entries"][-1]["uuid"], "u%d" % (n - 1))
        self.assertEqual(len(got["entries"]), 400)


if __name__ == "__main__":
    unittest.main()
