"""The machines' NAT port forwards, told to the world that plays the machines (sim/world/nat.py):
VirtualBox holds a rule's host port from the moment the machine runs, so every store written is
handed to the world before the call that wrote it returns, and the world has taken or freed
the ports by then. VBoxManage is a process per call here and cannot hold a port itself.

Without a world listening for the folder (the tests of the simulator alone), nothing happens.
"""
import os

import simcommon as sc

# The world answers at once (it binds or frees a few ports): a world that hangs does not hang
# every call with it.
ANSWER_LIMIT = 30.0


def address(folder):
    """The abstract unix socket the world listens on for the simulated VirtualBox in `folder`:
    nothing to clean up when a world ends, and no limit on the folder's length (FNV-1a of its
    path, without hashlib's import in every call)."""
    h = 0xCBF29CE484222325
    for b in os.fsencode(os.path.realpath(folder)):
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "\0pexil-vboxsim-nat-%016x" % h


def table(st):
    """What the world needs of each machine."""
    return [{k: m.get(k) for k in ("uuid", "name", "state", "natpf1")} for m in st.get("machines") or []]


def on_saved(sim, st):
    import _socket  # socket.py's own imports cost more than the whole call

    s = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
    try:
        try:
            s.connect(address(sim.folder))
        except OSError:
            return  # no world plays these machines
        s.settimeout(ANSWER_LIMIT)
        s.sendall(sc.json_dumps_line(table(st)).encode("utf-8"))
        s.shutdown(_socket.SHUT_WR)
        # The world closes the connection once the ports are as the store says.
        while s.recv(256):
            pass
    except OSError:
        pass
    finally:
        s.close()


def register(sim):
    sim.hooks["saved"].append(on_saved)
