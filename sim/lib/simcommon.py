"""Shared helpers of the simulated Windows programs: state folders, locking, call logs.

Every simulated call is a fresh interpreter, and the tests make thousands of them: start-up
cost counts. So this module imports only built-in modules (the json package pulls in re and
enum); JSON is read and written through the json package's own C parts, and anything they
do not cover falls back to the json package itself, for the same text and the same errors.
"""
import fcntl
import os
import sys
import time


def sleep(seconds):
    """Every wait of a simulated call. The simulator server (vboxsim_server.py) puts its own in
    place: other calls run meanwhile, and the wait ends when the call's client went away."""
    time.sleep(seconds)


def caller_pid():
    """The process id recorded for a call: this process, or the server's client."""
    return os.getpid()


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


class locked:
    """One exclusive lock per sim folder: every read-modify-write of its files runs under it.
    (A class, not contextlib's decorator: contextlib costs an import on every call.)"""

    def __init__(self, folder):
        self.path = os.path.join(folder, ".lock")
        self.fd = -1

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX)
        except BaseException:
            os.close(self.fd)
            raise

    def __exit__(self, *exc):
        try:
            fcntl.flock(self.fd, fcntl.LOCK_UN)
        finally:
            os.close(self.fd)
        return False


# -- JSON without the json package ---------------------------------------------------------

class _Unsupported(Exception):
    """A value the fast writer leaves to the json package (odd types, keys, deep nesting)."""


class _DecoderContext:
    # What _json.make_scanner reads off json.JSONDecoder() with its defaults.
    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int

    @staticmethod
    def parse_constant(name):
        return {"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}[name]


_WS = " \t\n\r"
_scanner = None


def _json_slow():
    import json
    return json


def json_loads(text):
    """json.loads(text) for a str."""
    global _scanner
    try:
        import _json
        if _scanner is None:
            _scanner = _json.make_scanner(_DecoderContext)
        start = len(text) - len(text.lstrip(_WS))
        value, end = _scanner(text, start)
        if text[end:].strip(_WS) == "":
            return value
    except (ImportError, StopIteration, ValueError):
        pass
    # Bad or unusual input: the json package raises its own error (or reads it after all).
    return _json_slow().loads(text)


def _floatstr(o):
    if o != o:
        return "NaN"
    if o == float("inf"):
        return "Infinity"
    if o == -float("inf"):
        return "-Infinity"
    return float.__repr__(o)


def _indent_chunks(o, level, out, enc):
    """json.dumps(o, indent=2, ensure_ascii=False), chunk by chunk."""
    if isinstance(o, str):
        out.append(enc(o))
    elif o is None:
        out.append("null")
    elif o is True:
        out.append("true")
    elif o is False:
        out.append("false")
    elif isinstance(o, int):
        out.append(int.__repr__(o))
    elif isinstance(o, float):
        out.append(_floatstr(o))
    elif level > 100:
        raise _Unsupported()  # maybe circular: the json package says so its own way
    elif isinstance(o, (list, tuple)):
        if not o:
            out.append("[]")
            return
        inner = "\n" + "  " * (level + 1)
        sep = "[" + inner
        for v in o:
            out.append(sep)
            sep = "," + inner
            _indent_chunks(v, level + 1, out, enc)
        out.append("\n" + "  " * level + "]")
    elif isinstance(o, dict):
        if not o:
            out.append("{}")
            return
        inner = "\n" + "  " * (level + 1)
        sep = "{" + inner
        for k, v in o.items():
            if not isinstance(k, str):
                raise _Unsupported()
            out.append(sep)
            sep = "," + inner
            out.append(enc(k))
            out.append(": ")
            _indent_chunks(v, level + 1, out, enc)
        out.append("\n" + "  " * level + "}")
    else:
        raise _Unsupported()


def json_dumps_indented(value):
    """json.dumps(value, indent=2, ensure_ascii=False)."""
    try:
        import _json
        out = []
        _indent_chunks(value, 0, out, _json.encode_basestring)
        return "".join(out)
    except (ImportError, _Unsupported):
        return _json_slow().dumps(value, indent=2, ensure_ascii=False)


def _no_default(o):
    raise TypeError(f"Object of type {o.__class__.__name__} is not JSON serializable")


def json_dumps_line(value):
    """json.dumps(value, ensure_ascii=False): one line."""
    try:
        import _json
    except ImportError:
        return _json_slow().dumps(value, ensure_ascii=False)
    if isinstance(value, str):
        return _json.encode_basestring(value)
    enc = _json.make_encoder({}, _no_default, _json.encode_basestring, None, ": ", ", ",
                             False, False, True)
    return "".join(enc(value, 0))


def read_json(path, default):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json_loads(f.read())
    except FileNotFoundError:
        return default


def write_json(path, value):
    text = json_dumps_indented(value) + "\n"
    tmp = path + ".tmp-%d" % os.getpid()
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def log_call(folder, prog, argv, extra=None):
    rec = {"prog": prog, "args": list(argv), "time": time.time(), "pid": caller_pid()}
    if extra:
        rec.update(extra)
    line = (json_dumps_line(rec) + "\n").encode("utf-8")
    # One write on an appending descriptor: runs of several stand-ins at once (a script and
    # the elevated run it starts) never interleave inside a record, which a buffered file's
    # several writes of a long record could.
    fd = os.open(os.path.join(folder, "calls.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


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
         "skip": 3,                                # let this many matching runs pass first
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
                if int(r.get("skip", 0)) > 0:
                    r["skip"] = int(r["skip"]) - 1
                    write_json(path, rules)
                    return None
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
            sleep(3600)
    if isinstance(hang, (int, float)) and not isinstance(hang, bool):
        sleep(float(hang))
    if rule.get("until_file"):
        end = time.monotonic() + 120
        while not os.path.exists(rule["until_file"]) and time.monotonic() < end:
            sleep(0.01)
        return "exit" in rule or "stderr" in rule
    if rule.get("delay"):
        sleep(float(rule["delay"]))
        return "exit" in rule or "stderr" in rule
    return True


def finish_fault(rule):
    if rule.get("stdout"):
        out(rule["stdout"])
    if rule.get("stderr"):
        err(rule["stderr"] if rule["stderr"].endswith("\n") else rule["stderr"] + "\n")
    sys.exit(int(rule.get("exit", 1)))
