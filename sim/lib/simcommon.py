"""Shared helpers of the simulated Windows programs: state folders, locking, call logs."""
import fcntl
import json
import os
import sys
import time
from contextlib import contextmanager


def data_dir():
    """The client's data directory as the client itself picks it (PEXIL_DATA_DIR first)."""
    d = os.environ.get("PEXIL_DATA_DIR", "")
    if d:
        return d
    base = os.environ.get("LOCALAPPDATA") or os.environ.get("XDG_DATA_HOME") or os.path.join(
        os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "PEXIL")


def sim_dir(env_name, default_leaf):
    d = os.environ.get(env_name, "")
    if not d:
        d = os.path.join(data_dir(), default_leaf)
    os.makedirs(d, exist_ok=True)
    return d


@contextmanager
def locked(folder):
    """One exclusive lock per sim folder: every read-modify-write of its files runs under it."""
    fd = os.open(os.path.join(folder, ".lock"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)


def read_json(path, default):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def write_json(path, value):
    tmp = path + ".tmp-%d" % os.getpid()
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(tmp, path)


def log_call(folder, prog, argv, extra=None):
    rec = {"prog": prog, "args": list(argv), "time": time.time(), "pid": os.getpid()}
    if extra:
        rec.update(extra)
    line = json.dumps(rec, ensure_ascii=False) + "\n"
    with open(os.path.join(folder, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(line)


def out(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def err(text):
    sys.stderr.write(text)
    sys.stderr.flush()


def _arg_match(pattern, value):
    import fnmatch
    return fnmatch.fnmatchcase(value, pattern)


def take_fault(folder, args):
    """Failure injection: faults.json in the sim folder holds a list of rules

        {"args": ["guestproperty", "enumerate"],   # prefix of the arguments, fnmatch patterns
         "exit": 1, "stderr": "...", "stdout": "", # what the failing run prints and returns
         "times": 2,                               # fail this many runs, then pass (absent: always)
         "hang": true | seconds,                   # never end (or sleep that long) before acting
         "delay": seconds,                         # sleep, then carry on normally
         "until_file": path,                       # wait until the file exists (at most 120 s),
                                                   # then carry on normally
         "apply": true}                            # the command still takes effect, then fails

    The first matching rule is used; its "times" is counted down and the rule removed at 0.
    """
    path = os.path.join(folder, "faults.json")
    with locked(folder):
        rules = read_json(path, [])
        for i, r in enumerate(rules):
            pat = r.get("args", [])
            if len(pat) > len(args):
                continue
            if all(_arg_match(p, a) for p, a in zip(pat, args)):
                if "times" in r:
                    r["times"] = int(r["times"]) - 1
                    if r["times"] <= 0:
                        rules.pop(i)
                    write_json(path, rules)
                return dict(r)
    return None


def act_on_fault(rule):
    """Sleeps for hang/delay rules. Returns True when the run must end with the rule's failure."""
    if rule is None:
        return False
    hang = rule.get("hang")
    if hang is True:
        while True:
            time.sleep(3600)
    if isinstance(hang, (int, float)) and not isinstance(hang, bool):
        time.sleep(float(hang))
    if rule.get("until_file"):
        end = time.monotonic() + 120
        while not os.path.exists(rule["until_file"]) and time.monotonic() < end:
            time.sleep(0.01)
        return "exit" in rule or "stderr" in rule
    if rule.get("delay"):
        time.sleep(float(rule["delay"]))
        return "exit" in rule or "stderr" in rule
    return True


def finish_fault(rule):
    if rule.get("stdout"):
        out(rule["stdout"])
    if rule.get("stderr"):
        err(rule["stderr"] if rule["stderr"].endswith("\n") else rule["stderr"] + "\n")
    sys.exit(int(rule.get("exit", 1)))
