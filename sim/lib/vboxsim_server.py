#!/usr/bin/python3 -SB
"""Serves the simulated VirtualBox to thin clients over a unix socket, so that a test run
starts one interpreter instead of one for every VBoxManage call.

    vboxsim_server.py SOCKET        (prints "ready" once it listens; ends at end of its stdin)

A client (tests/support/vbox_sim_client.c, installed as VBoxManage, VirtualBoxVM and
vboxsim_ctl) connects, hands over its standard input, output and error with its arguments,
working folder and environment, and gets back the exit code. The call runs here, on a thread,
with the client's descriptors as its standard streams and the client's folder and
environment in place: the same code and the same files (machines.json, faults.json, the
scenarios) as a run of sim/bin/VBoxManage, without an interpreter's start. Forking a
child per call costs about as much as that start on a virtual machine's page tables.

Calls take turns (one lock): a call is a few milliseconds of work. Its waits (a fault's delay
or hang, guestproperty wait) let the others run, and end the call when its client went
away, as a killed VBoxManage would.
"""
import io
import os
import select
import socket
import struct
import sys
import threading
import traceback

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import simcommon as sc  # noqa: E402
import vboxsim  # noqa: E402
import vboxsim_ctl  # noqa: E402


def _ctl(argv):
    try:
        return vboxsim_ctl.main(argv)
    except vboxsim.Fail as e:
        print(e.msg, file=sys.stderr)
        return 1


PROGRAMS = {
    "VBoxManage": vboxsim.run,
    "VirtualBoxVM": vboxsim.run_vm_window,
    "vboxsim_ctl": _ctl,
}

_turn = threading.Lock()  # held by the call that runs; its waits give it up
_call = threading.local()


class _ClientGone(BaseException):
    """The client ended (killed at its time limit): its call ends here too."""


class _Stream:
    """sys.stdout / sys.stderr: the running call's own stream."""

    def __init__(self, which, fallback):
        self.which = which
        self.fallback = fallback

    def _target(self):
        return getattr(_call, self.which, None) or self.fallback

    def write(self, text):
        return self._target().write(text)

    def flush(self):
        self._target().flush()

    def __getattr__(self, name):
        return getattr(self._target(), name)


def _enter():
    """Takes the turn and puts the call's folder and environment in place."""
    _turn.acquire()
    try:
        os.chdir(_call.cwd)
    except OSError:
        os.chdir("/")
    if os.environ != _call.env:
        os.environ.clear()
        os.environ.update(_call.env)


def _sleep(seconds):
    _turn.release()
    try:
        # The client sends nothing after its request: readable means it is gone.
        p = select.poll()
        p.register(_call.conn, select.POLLIN | select.POLLHUP)
        if p.poll(max(0, int(seconds * 1000))):
            raise _ClientGone()
    finally:
        _enter()


def _caller_pid():
    return getattr(_call, "pid", None) or os.getpid()


def _read_request(conn):
    """(fds, prog, cwd, argv, env). The first 4 bytes carry the client's 3 descriptors and the
    length of the rest: NUL-ended strings prog, cwd, argc, argv..., then K=V..."""
    fds = []
    try:
        msg, anc, _, _ = conn.recvmsg(4, socket.CMSG_SPACE(3 * 4))
        for level, kind, data in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds += list(struct.unpack("%di" % (len(data) // 4), data[:len(data) - len(data) % 4]))
        if len(msg) != 4 or len(fds) != 3:
            raise ValueError("bad header")
        (size,) = struct.unpack("<I", msg)
        body = bytearray()
        while len(body) < size:
            chunk = conn.recv(size - len(body))
            if not chunk:
                raise ValueError("short request")
            body += chunk
        parts = bytes(body).split(b"\0")[:-1]
        prog, cwd, argc = parts[0].decode(), os.fsdecode(parts[1]), int(parts[2])
        argv = [os.fsdecode(a) for a in parts[3:3 + argc]]
        env = {}
        for kv in parts[3 + argc:]:
            k, _, v = kv.partition(b"=")
            env[os.fsdecode(k)] = os.fsdecode(v)
        if prog not in PROGRAMS:
            raise ValueError("unknown program")
        return fds, prog, cwd, argv, env
    except (OSError, ValueError, IndexError, UnicodeError, struct.error):
        for fd in fds:
            os.close(fd)
        return None


def _run(prog, argv):
    """The call's exit code, as the interpreter would end with it."""
    try:
        code = PROGRAMS[prog](argv)
    except SystemExit as e:
        code = e.code
        if code is None:
            code = 0
        elif not isinstance(code, int):
            print(code, file=sys.stderr)
            code = 1
    except _ClientGone:
        raise
    except Exception:
        traceback.print_exc()
        code = 1
    return (code or 0) & 0xFF


def _serve_call(conn):
    req = _read_request(conn)
    if req is None:
        conn.close()
        return
    fds, prog, cwd, argv, env = req
    os.close(fds[0])  # no simulated program reads its input
    _call.conn = conn
    _call.cwd, _call.env = cwd, env
    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    _call.pid = struct.unpack("3i", creds)[0]
    _call.out = io.TextIOWrapper(io.FileIO(fds[1], "w"), encoding="utf-8", errors="surrogateescape")
    _call.err = io.TextIOWrapper(io.FileIO(fds[2], "w"), encoding="utf-8", errors="backslashreplace")
    code = None
    _enter()
    try:
        code = _run(prog, argv)
    except _ClientGone:
        pass
    finally:
        _turn.release()
        for f in (_call.out, _call.err):
            try:
                f.close()
            except OSError:
                pass
        _call.out = _call.err = None
    if code is not None:
        try:
            conn.sendall(struct.pack("<i", code))
        except OSError:
            pass
    conn.close()


def serve(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(128)
    sc.sleep = _sleep
    sc.caller_pid = _caller_pid
    print("ready", flush=True)
    sys.stdout = _Stream("out", sys.stdout)
    sys.stderr = _Stream("err", sys.stderr)
    p = select.poll()
    p.register(listener, select.POLLIN)
    p.register(sys.stdin.fileno(), select.POLLIN | select.POLLHUP)
    while True:
        for fd, _ in p.poll():
            if fd == listener.fileno():
                conn, _ = listener.accept()
                conn.settimeout(10)  # a client sends its request as soon as it connects
                threading.Thread(target=_serve_call, args=(conn,), daemon=True).start()
            elif not os.read(fd, 4096):
                return


def main(argv):
    if len(argv) != 1:
        print("usage: vboxsim_server.py SOCKET", file=sys.stderr)
        return 2
    try:
        serve(argv[0])
    finally:
        try:
            os.unlink(argv[0])
        except OSError:
            pass
    # Calls still waiting (a hang) end with the process.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
