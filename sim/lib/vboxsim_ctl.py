#!/usr/bin/python3 -S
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
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import simcommon as sc  # noqa: E402
import vboxsim  # noqa: E402


def main(argv):
    p = argparse.ArgumentParser(prog="vboxsim_ctl")
    sub = p.add_subparsers(dest="cmd", required=True)
    q = sub.add_parser("init")
    q.add_argument("--version")
    q.add_argument("--enumerate-format", choices=["old", "new"])
    q.add_argument("--machine-folder")
    q = sub.add_parser("add-machine")
    q.add_argument("name")
    q.add_argument("--state", default="poweroff")
    q.add_argument("--cpus", type=int, default=2)
    q.add_argument("--memory", type=int, default=2048)
    q.add_argument("--ports", type=int, default=1)
    q.add_argument("--controller", default="SATA")
    q.add_argument("--disk", action="store_true")
    q.add_argument("--prop", action="append", default=[])
    q.add_argument("--acpi")
    q = sub.add_parser("set-state")
    q.add_argument("name")
    q.add_argument("state")
    q = sub.add_parser("set-prop")
    q.add_argument("name")
    q.add_argument("key")
    q.add_argument("value")
    q.add_argument("--flags", default="")
    q = sub.add_parser("set-behaviour")
    q.add_argument("name")
    q.add_argument("key")
    q.add_argument("value")
    q = sub.add_parser("fault")
    q.add_argument("rule")
    sub.add_parser("clear-faults")
    sub.add_parser("clear-calls")
    sub.add_parser("calls")
    sub.add_parser("dump")
    a = p.parse_args(argv)

    sim = vboxsim.Sim()
    if a.cmd == "calls":
        try:
            with open(os.path.join(sim.folder, "calls.jsonl"), encoding="utf-8") as f:
                for line in f:
                    print(json.dumps(json.loads(line)["args"], ensure_ascii=False))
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
            rules.append(json.loads(a.rule))
            sc.write_json(path, rules)
            return 0
        st = sim.load()
        if a.cmd == "dump":
            print(json.dumps(st, indent=2, ensure_ascii=False))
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
            sim.machine(st, a.name)["behaviour"][a.key] = json.loads(a.value)
        sim.save(st)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except vboxsim.Fail as e:
        print(e.msg, file=sys.stderr)
        sys.exit(1)
