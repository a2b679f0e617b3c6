#!/usr/bin/python3 -SB
"""Sets up and inspects the simulated VirtualBox (for tests and scripts/run).

    vboxsim_ctl.py init [--version V] [--enumerate-format old|new] [--machine-folder DIR]
    vboxsim_ctl.py add-machine NAME [--state S] [--cpus N] [--memory MB] [--ports N]
                   [--controller NAME] [--disk] [--prop KEY=VALUE]... [--acpi off|ignore|SECONDS]
    vboxsim_ctl.py set-state NAME STATE
    vboxsim_ctl.py set-prop NAME KEY VALUE [--flags F]
    vboxsim_ctl.py set-behaviour NAME KEY JSON
    vboxsim_ctl.py fault JSON            (appends one rule to faults.json)
    vboxsim_ctl.py clear-faults | clear-calls
    vboxsim_ctl.py calls                 (the call log, one JSON argument list a line)
    vboxsim_ctl.py dump                  (machines.json)

The folder is PEXIL_SIM_VBOX_DIR (default: sim-vbox in the client's data directory).
"""
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree, however started
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import simcommon as sc  # noqa: E402
import vboxsim  # noqa: E402

# Each subcommand's arguments, as argparse.add_argument takes them.
FORMS = {
    "init": [("--version", {}), ("--enumerate-format", {"choices": ["old", "new"]}),
             ("--machine-folder", {})],
    "add-machine": [("name", {}), ("--state", {"default": "poweroff"}),
                    ("--cpus", {"type": int, "default": 2}), ("--memory", {"type": int, "default": 2048}),
                    ("--ports", {"type": int, "default": 1}), ("--controller", {"default": "SATA"}),
                    ("--disk", {"action": "store_true"}), ("--prop", {"action": "append", "default": []}),
                    ("--acpi", {})],
    "set-state": [("name", {}), ("state", {})],
    "set-prop": [("name", {}), ("key", {}), ("value", {}), ("--flags", {"default": ""})],
    "set-behaviour": [("name", {}), ("key", {}), ("value", {})],
    "fault": [("rule", {})],
    "clear-faults": [],
    "clear-calls": [],
    "calls": [],
    "dump": [],
}


class _Args:
    pass


def quick_parse(argv):
    """The plain forms the tests use, without importing argparse (a good part of a run's
    time). None for anything else: argparse then parses it, or says what is wrong."""
    if not argv or argv[0] not in FORMS:
        return None
    a = _Args()
    a.cmd = argv[0]
    positionals, options = [], {}
    for name, kw in FORMS[argv[0]]:
        if not name.startswith("-"):
            positionals.append(name)
            continue
        options[name] = kw
        default = kw.get("default")
        setattr(a, name[2:].replace("-", "_"), list(default) if isinstance(default, list) else
                False if kw.get("action") == "store_true" else default)
    pos = []
    i = 1
    while i < len(argv):
        t = argv[i]
        i += 1
        if not t.startswith("-"):
            pos.append(t)
            continue
        kw = options.get(t)
        if kw is None:
            return None
        dest = t[2:].replace("-", "_")
        if kw.get("action") == "store_true":
            setattr(a, dest, True)
            continue
        if i >= len(argv) or argv[i].startswith("-"):
            return None
        v = argv[i]
        i += 1
        if kw.get("action") == "append":
            getattr(a, dest).append(v)
            continue
        if "type" in kw:
            try:
                v = kw["type"](v)
            except ValueError:
                return None
        if "choices" in kw and v not in kw["choices"]:
            return None
        setattr(a, dest, v)
    if len(pos) != len(positionals):
        return None
    for name, v in zip(positionals, pos):
        setattr(a, name, v)
    return a


def parse(argv):
    a = quick_parse(argv)
    return a if a is not None else full_parse(argv)


def full_parse(argv):
    import argparse
    p = argparse.ArgumentParser(prog="vboxsim_ctl")
    sub = p.add_subparsers(dest="cmd", required=True)
    for cmd, args in FORMS.items():
        q = sub.add_parser(cmd)
        for name, kw in args:
            kw = dict(kw)
            if isinstance(kw.get("default"), list):
                kw["default"] = list(kw["default"])
            q.add_argument(name, **kw)
    return p.parse_args(argv)


def main(argv):
    a = parse(argv)
    sim = vboxsim.Sim()
    if a.cmd == "calls":
        try:
            with open(os.path.join(sim.folder, "calls.jsonl"), encoding="utf-8") as f:
                for line in f:
                    print(sc.json_dumps_line(sc.json_loads(line)["args"]))
        except FileNotFoundError:
            pass
        return 0
    with sc.locked(sim.folder):
        if a.cmd == "clear-calls":
            open(os.path.join(sim.folder, "calls.jsonl"), "w").close()
            return 0
        if a.cmd == "clear-faults":
            sc.write_json(os.path.join(sim.folder, "faults.json"), [])
            return 0
        if a.cmd == "fault":
            path = os.path.join(sim.folder, "faults.json")
            rules = sc.read_json(path, [])
            rules.append(sc.json_loads(a.rule))
            sc.write_json(path, rules)
            return 0
        st = sim.load()
        if a.cmd == "dump":
            print(sc.json_dumps_indented(st))
            return 0
        if a.cmd == "init":
            st = vboxsim.empty_store(sim.folder)
            if a.version:
                st["version"] = a.version
            if a.enumerate_format:
                st["enumerate_format"] = a.enumerate_format
            if a.machine_folder:
                st["default_machine_folder"] = a.machine_folder
        elif a.cmd == "add-machine":
            if sim.find(st, a.name):
                print("machine exists: " + a.name, file=sys.stderr)
                return 1
            m = vboxsim.new_machine(a.name, st["default_machine_folder"], cpus=a.cpus, memory=a.memory,
                                    ports=a.ports, controller=a.controller)
            m["state"] = a.state
            os.makedirs(os.path.dirname(m["cfg_file"]), exist_ok=True)
            sim.write_cfg(m)
            if a.disk:
                disk = os.path.join(os.path.dirname(m["cfg_file"]), a.name + ".vdi")
                sim.create_disk_file(st, disk, 20480)
                m["controllers"][0]["attachments"]["0-0"] = {"medium": disk, "type": "hdd", "mtype": "normal"}
            for kv in a.prop:
                k, _, v = kv.partition("=")
                m["guest_properties"][k] = {"value": v, "timestamp": vboxsim.now_ns(), "flags": ""}
            if a.acpi:
                m["behaviour"]["acpi"] = float(a.acpi) if a.acpi.replace(".", "").isdigit() else a.acpi
            st["machines"].append(m)
        elif a.cmd == "set-state":
            sim.set_state(sim.machine(st, a.name), a.state)
        elif a.cmd == "set-prop":
            sim.machine(st, a.name)["guest_properties"][a.key] = {
                "value": a.value, "timestamp": vboxsim.now_ns(), "flags": a.flags}
        elif a.cmd == "set-behaviour":
            sim.machine(st, a.name)["behaviour"][a.key] = sc.json_loads(a.value)
        sim.save(st)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except vboxsim.Fail as e:
        print(e.msg, file=sys.stderr)
        sys.exit(1)
