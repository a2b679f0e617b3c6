"""The program's record files under real concurrent processes, a writer killed mid-write, and a
state folder holding symbolic links."""
import fcntl
import json
import os
import resource
import socket
import subprocess
import unittest

from chatfix import PROGRAM, ChatCase, jlines, new_sid, x


def together(env, calls):
    """Runs the calls as concurrent processes; their exit statuses."""
    procs = [subprocess.Popen([PROGRAM] + list(c), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
             for c in calls]
    out = []
    for p in procs:
        p.stderr.read()
        p.stderr.close()
        out.append(p.wait())
    return out


class Concurrent(ChatCase):
    def test_concurrent_updates_of_one_record_all_survive(self):
        sids = [new_sid() for _ in range(12)]
        one = sids[0]
        calls = [("meta", s, x({"title": "名%d" % i})) for i, s in enumerate(sids)]
        calls += [("meta", one, x({"k%d" % i: i})) for i in range(12)]
        self.assertEqual(together(self.env, calls), [0] * len(calls))
        with open(self.path("meta.json")) as f:
            meta = json.load(f)
        self.assertEqual({s: meta[s]["title"] for s in sids[1:]}, {s: "名%d" % i for i, s in enumerate(sids) if i})
        self.assertEqual(meta[one], dict({"title": "名0"}, **{"k%d" % i: i for i in range(12)}))

    def test_concurrent_changes_of_one_settings_file_all_survive(self):
        proj = os.path.join(self.home, "proj")
        settings = os.path.join(proj, ".claude", "settings.local.json")
        os.makedirs(os.path.dirname(settings))
        rules = ["Bash(cmd%d:*)" % i for i in range(12)]
        with open(settings, "w") as f:
            json.dump({"permissions": {"allow": rules + ["Read"]}, "other": "keep"}, f)
        calls = [("x", "proj_set", x({"op": "rule_rm", "cwd": proj, "scope": "local", "list": "allow", "rule": r}))
                 for r in rules]
        calls.append(("x", "proj_set", x({"op": "auto_set", "cwd": proj, "scope": "local", "on": False})))
        self.assertEqual(together(self.env, calls), [0] * len(calls))
        with open(settings) as f:
            self.assertEqual(json.load(f), {"permissions": {"allow": ["Read"]}, "other": "keep",
                                            "autoMemoryEnabled": False})

    def test_concurrent_starts_record_every_project(self):
        calls = [("start", new_sid(), x({"cwd": "~/p%d" % i, "name": "项目%d" % i})) for i in range(6)]
        self.assertEqual(together(self.env, calls), [0] * 6)
        with open(self.path("projects.json")) as f:
            self.assertEqual(json.load(f), {"%s/p%d" % (self.home, i): {"name": "项目%d" % i} for i in range(6)})


class Atomic(ChatCase):
    def test_a_writer_failing_mid_write_leaves_the_old_file(self):
        os.makedirs(self.d)
        big = {new_sid(): {"title": "长" * 100000}}
        with open(self.path("meta.json"), "w", encoding="utf-8") as f:
            json.dump(big, f, ensure_ascii=False)
        with open(self.path("meta.json"), "rb") as f:
            before = f.read()

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))
        p = subprocess.run([PROGRAM, "meta", new_sid(), x({"title": "新"})], env=self.env, preexec_fn=limit,
                           capture_output=True)
        # The file size limit stops the write in its middle.
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"File too large", p.stderr)
        with open(self.path("meta.json"), "rb") as f:
            self.assertEqual(f.read(), before)
        # A writer killed outright leaves its temporary file: the next one starts it afresh.
        with open(self.path("meta.json.tmp"), "w") as f:
            f.write("{half")
        sid = new_sid()
        self.ok("meta", sid, x({"title": "后来"}))
        with open(self.path("meta.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), dict(big, **{sid: {"title": "后来"}}))

    def test_a_record_that_does_not_read_is_set_aside(self):
        os.makedirs(self.d)
        with open(self.path("meta.json"), "w") as f:
            f.write('{"half": ')
        sid = new_sid()
        self.ok("meta", sid, x({"title": "t"}))
        with open(self.path("meta.json.bad")) as f:
            self.assertEqual(f.read(), '{"half": ')
        with open(self.path("meta.json")) as f:
            self.assertEqual(json.load(f), {sid: {"title": "t"}})


class Links(ChatCase):
    def test_links_in_the_state_folder_are_not_followed(self):
        os.makedirs(self.d)
        secret = os.path.join(self.home, "secret")
        with open(secret, "w") as f:
            f.write('{"not": "yours"}')
        sid = new_sid()
        os.symlink(secret, self.path("meta.json"))
        os.symlink(secret, self.path(sid + ".out"))
        os.symlink(secret, self.path("index.json"))
        with open(self.path(sid + ".state"), "w") as f:
            json.dump({"state": "stopped", "run": "abc"}, f)
        self.ok("meta", sid, x({"title": "t"}))
        self.assertEqual(self.ok("attach", sid, "none", "0"), '{"type": "pexil", "event": "detached"}\n')
        self.ok("list")
        with open(secret) as f:
            self.assertEqual(f.read(), '{"not": "yours"}')
        self.assertFalse(os.path.islink(self.path("meta.json")))
        self.assertTrue(os.path.islink(self.path("meta.json.bad")))

    def test_a_socket_name_that_is_a_link_is_not_connected(self):
        os.makedirs(self.d)
        sid = new_sid()
        other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(other.close)
        other.bind(os.path.join(self.home, "other.sock"))
        other.listen(8)
        other.setblocking(False)
        os.symlink(os.path.join(self.home, "other.sock"), self.path(sid + ".sock"))
        lock = os.open(self.path(sid + ".lock"), os.O_RDWR | os.O_CREAT)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)  # the session looks live
        rc, out, err = self.run_pc("attach", sid, "none")
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("socket cannot be reached", err)
        self.assertRaises(BlockingIOError, other.accept)
        self.assertEqual(jlines(self.ok("list")), [])


if __name__ == "__main__":
    unittest.main()
