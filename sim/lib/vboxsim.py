"""Simulated VirtualBox command-line tool.

Machines, media and settings live in machines.json inside the folder named by
PEXIL_SIM_VBOX_DIR (default: sim-vbox in the client's data directory). Every run is
appended to calls.jsonl there; faults.json injects failures (see simcommon.take_fault).

A machine's behaviour "acpi" says what the power button does: "off" (default: powers off
at once), "ignore", a number of seconds (wall time), or {"after_reads": N} (powers off at
the N-th showvminfo of the machine after the press).

Extension: modules in vboxsim_plugins/ with a register(sim) function may add
subcommands (sim.commands[name] = fn(sim, store, args)) and hooks
(sim.hooks["start"|"stop"|"reset"|"command"|"saved"].append(fn)); a command hook returns
True when it changed the store; a saved hook (fn(sim, store)) sees every store written, before
the call that wrote it returns. vboxsim_plugins/agent.py plays a machine's agent;
vboxsim_plugins/nat.py tells the world that plays the machines each new state.
"""
import os
import sys
import time

import simcommon as sc

VERSION = "7.2.20r175154"
ENV_DIR = "PEXIL_SIM_VBOX_DIR"
# States in which a machine holds its session: paused, and stuck in a guru meditation, too.
LIVE = ("running", "paused", "gurumeditation")


class Fail(Exception):
    """A VBoxManage error: printed on stderr with the tool's prefix, exit code 1."""

    def __init__(self, msg, code=1):
        super().__init__(msg)
        self.msg = msg
        self.code = code


def new_uuid():
    b = bytearray(os.urandom(16))
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def now_ns():
    return time.time_ns()


def iso(ns):
    try:
        import _datetime as datetime  # what the datetime module wraps, without its imports
    except ImportError:
        import datetime
    return datetime.datetime.fromtimestamp(ns / 1e9, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S.%f000Z")


def mr_str(s):
    """A machine-readable string value: quotes, with backslash and quote escaped."""
    return '"' + str(s).replace("\\", "\\\\").replace('"', '\\"') + '"'


# ---------------------------------------------------------------------------------------
# store

def empty_store(folder):
    return {
        "version": VERSION,
        "enumerate_format": "new",
        "default_machine_folder": os.path.join(folder, "VirtualBox VMs"),
        "machines": [],
        "media": {},
        "extradata": {},
    }


def new_machine(name, base_folder, **kw):
    folder = os.path.join(base_folder, name)
    m = {
        "name": name,
        "uuid": new_uuid(),
        "state": "poweroff",
        "state_change": now_ns(),
        "ostype": kw.get("ostype", "Ubuntu_64"),
        "cpus": int(kw.get("cpus", 2)),
        "memory": int(kw.get("memory", 2048)),
        "vram": 16,
        "cfg_file": os.path.join(folder, name + ".vbox"),
        "controllers": [{"name": kw.get("controller", "SATA"), "type": "IntelAhci", "bus": "sata",
                         "portcount": int(kw.get("ports", 1)), "attachments": {}}],
        "shared_folders": [],
        "guest_properties": {},
        "extradata": {},
        "natpf1": {},
        "settings": {"nic1": "nat"},
        "snapshots": [],
        "current_snapshot": "",
        "behaviour": {},
    }
    return m


class Sim:
    def __init__(self, folder=None):
        self.folder = folder or sc.sim_dir(ENV_DIR, "sim-vbox")
        self.path = os.path.join(self.folder, "machines.json")
        self.commands = dict(COMMANDS)
        self.hooks = {"start": [], "stop": [], "reset": [], "command": [], "saved": []}
        self._load_plugins()

    def _load_plugins(self):
        pdir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vboxsim_plugins")
        if not os.path.isdir(pdir):
            return
        # The plugin modules and packages in pkgutil.iter_modules' order, without its imports.
        import _imp
        suffixes = sorted([".py", ".pyc"] + _imp.extension_suffixes(), key=len, reverse=True)

        def modname(fn):
            return next((fn[:-len(x)] for x in suffixes if fn.endswith(x)), None)

        try:
            entries = sorted(os.listdir(pdir))
        except OSError:
            entries = []
        seen = set()
        for fn in entries:
            name = modname(fn)
            if name == "__init__" or name in seen:
                continue
            path = os.path.join(pdir, fn)
            if not name and os.path.isdir(path) and "." not in fn:
                try:
                    inner = os.listdir(path)
                except OSError:
                    inner = []
                if not any(modname(x) == "__init__" for x in inner):
                    continue
                name = fn
            if not name or "." in name:
                continue
            seen.add(name)
            __import__("vboxsim_plugins." + name)
            mod = sys.modules["vboxsim_plugins." + name]
            if hasattr(mod, "register"):
                mod.register(self)

    def load(self):
        st = sc.read_json(self.path, None)
        if st is None:
            st = empty_store(self.folder)
        for k, v in empty_store(self.folder).items():
            st.setdefault(k, v)
        self._settle(st)
        return st

    def save(self, st):
        sc.write_json(self.path, st)
        for h in self.hooks["saved"]:
            h(self, st)

    def _settle(self, st):
        """Applies transitions that were due by now (a delayed ACPI shut-down)."""
        t = now_ns()
        for m in st["machines"]:
            due = m.get("behaviour", {}).get("off_at")
            if due and t >= due and m["state"] == "running":
                m["behaviour"].pop("off_at", None)
                self.power_off(st, m)

    # -- machines --
    def find(self, st, ref):
        for m in st["machines"]:
            if m["name"] == ref or m["uuid"] == ref:
                return m
        return None

    def machine(self, st, ref):
        m = self.find(st, ref)
        if m is None:
            raise Fail("Could not find a registered machine named '%s'\n"
                       "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), "
                       "component VirtualBoxWrap, interface IVirtualBox, callee nsISupports" % ref)
        return m

    def set_state(self, m, state):
        m["state"] = state
        m["state_change"] = now_ns()

    def power_off(self, st, m):
        self.set_state(m, "poweroff")
        props = m["guest_properties"]
        for k in [k for k, p in props.items() if "TRANSIENT" in p.get("flags", "") or
                  "TRANSRESET" in p.get("flags", "")]:
            del props[k]
        for h in self.hooks["stop"]:
            h(self, st, m)

    def start(self, st, m, kind):
        if m["state"] in LIVE:
            raise Fail("The machine '%s' is already locked by a session (or being locked or unlocked)"
                       % m["name"])
        self.set_state(m, "running")
        m["behaviour"]["session_type"] = kind
        os.makedirs(os.path.join(os.path.dirname(m["cfg_file"]), "Logs"), exist_ok=True)
        engine = m["behaviour"].get("engine", "VT-x")
        lines = {"VT-x": "HM: HMR3Init: VT-x w/ nested paging and unrestricted guest execution hw support",
                 "AMD-V": "HM: HMR3Init: AMD-V w/ nested paging",
                 "NEM": "NEM: Successfully set up partition"}
        with open(os.path.join(os.path.dirname(m["cfg_file"]), "Logs", "VBox.log"), "w") as f:
            f.write("VirtualBox VM %s starting\n%s\n" % (st["version"], lines.get(engine, engine)))
        for k, v in m["behaviour"].get("on_start_props", {}).items():
            m["guest_properties"][k] = {"value": v, "timestamp": now_ns(), "flags": ""}
        for h in self.hooks["start"]:
            h(self, st, m)

    def require_off(self, m):
        if m["state"] in LIVE:
            raise Fail("The machine '%s' is already locked for a session (or being unlocked)"
                       % m["name"])

    def require_running(self, m):
        if m["state"] not in LIVE:
            raise Fail("Machine '%s' is not currently running" % m["name"])

    def write_cfg(self, m):
        os.makedirs(os.path.dirname(m["cfg_file"]), exist_ok=True)
        sc.write_json(m["cfg_file"], {"name": m["name"], "uuid": m["uuid"]})

    # -- media --
    def medium_users(self, st, path):
        users = []
        for m in st["machines"]:
            for c in m["controllers"]:
                for a in c["attachments"].values():
                    if a.get("medium") == path:
                        users.append(m["name"])
        return users

    def register_medium(self, st, path, size_mb=None):
        path = os.path.abspath(path)
        if path not in st["media"]:
            if not os.path.isfile(path):
                raise Fail("Could not find file for the medium '%s' (VERR_FILE_NOT_FOUND)" % path)
            st["media"][path] = {"uuid": new_uuid(), "format": "VDI",
                                 "size_mb": size_mb or 51200, "variant": "Standard"}
        return path

    def create_disk_file(self, st, path, size_mb, content=None):
        with open(path, "w", encoding="utf-8") as f:
            f.write(content if content is not None else
                    "<<< Simulated VirtualBox Disk Image >>>\nsize_mb=%d\n" % size_mb)
        st["media"][path] = {"uuid": new_uuid(), "format": "VDI", "size_mb": size_mb,
                             "variant": "Standard"}


# ---------------------------------------------------------------------------------------
# argument helpers

def _shutil():
    import shutil
    return shutil


def opt(args, name, default=None):
    """Value after --name (or --name=value)."""
    for i, a in enumerate(args):
        if a == name and i + 1 < len(args):
            return args[i + 1]
        if a.startswith(name + "="):
            return a[len(name) + 1:]
    return default


def flag(args, name):
    return name in args


def need(args, n, usage):
    if len(args) < n:
        raise Fail("Syntax error: " + usage, 2)


def progress():
    return "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"


# ---------------------------------------------------------------------------------------
# subcommands: fn(sim, st, args) -> (stdout text, changed: bool)

def cmd_list(sim, st, args):
    need(args, 1, "list vms|runningvms|systemproperties|hdds")
    what = args[0]
    if what == "vms":
        return "".join('"%s" {%s}\n' % (m["name"], m["uuid"]) for m in st["machines"]), False
    if what == "runningvms":
        return "".join('"%s" {%s}\n' % (m["name"], m["uuid"]) for m in st["machines"]
                       if m["state"] in LIVE), False
    if what == "systemproperties":
        return ("API version:                     7_2\n"
                "Minimum guest RAM size:          4 Megabytes\n"
                "Maximum guest RAM size:          2097152 Megabytes\n"
                "Maximum guest CPU count:         64\n"
                "Default machine folder:          %s\n"
                "VRDE auth library:               VBoxAuth\n" % st["default_machine_folder"]), False
    if what == "hdds":
        outp = []
        for p, md in st["media"].items():
            outp.append("UUID:           %s\nParent UUID:    base\nState:          %s\n"
                        "Type:           normal (base)\nLocation:       %s\nStorage format: %s\n"
                        "Capacity:       %d MBytes\nEncryption:     disabled\n\n" %
                        (md["uuid"], "created" if os.path.exists(p) else "inaccessible", p,
                         md["format"], md["size_mb"]))
        return "".join(outp), False
    raise Fail("Unknown list type '%s'" % what, 2)


STATE_HUMAN = {"poweroff": "powered off", "running": "running", "saved": "saved", "gurumeditation": "guru meditation",
               "aborted": "aborted", "paused": "paused", "aborted-saved": "aborted-saved"}


def showvminfo_mr(sim, st, m):
    o = []
    o.append("name=%s" % mr_str(m["name"]))
    o.append('groups="/"')
    o.append("ostype=%s" % mr_str(m["ostype"]))
    o.append("UUID=%s" % mr_str(m["uuid"]))
    o.append("CfgFile=%s" % mr_str(m["cfg_file"]))
    o.append("SnapFldr=%s" % mr_str(os.path.join(os.path.dirname(m["cfg_file"]), "Snapshots")))
    o.append("LogFldr=%s" % mr_str(os.path.join(os.path.dirname(m["cfg_file"]), "Logs")))
    o.append("memory=%d" % m["memory"])
    o.append("vram=%d" % m["vram"])
    o.append("cpus=%d" % m["cpus"])
    o.append("VMState=%s" % mr_str(m["state"]))
    o.append("VMStateChangeTime=%s" % mr_str(iso(m["state_change"])[:23]))
    for i, c in enumerate(m["controllers"]):
        o.append("storagecontrollername%d=%s" % (i, mr_str(c["name"])))
        o.append('storagecontrollertype%d="%s"' % (i, c["type"]))
        o.append('storagecontrollerinstance%d="0"' % i)
        o.append('storagecontrollermaxportcount%d="30"' % i)
        o.append('storagecontrollerportcount%d="%d"' % (i, c["portcount"]))
        o.append('storagecontrollerbootable%d="on"' % i)
    for c in m["controllers"]:
        for port in range(c["portcount"]):
            a = c["attachments"].get("%d-0" % port)
            if a and a.get("medium"):
                o.append('"%s-%d-0"=%s' % (c["name"], port, mr_str(a["medium"])))
                md = st["media"].get(a["medium"])
                if md:
                    o.append('"%s-ImageUUID-%d-0"="%s"' % (c["name"], port, md["uuid"]))
            else:
                o.append('"%s-%d-0"="none"' % (c["name"], port))
    for k, v in m["settings"].items():
        o.append("%s=%s" % (k, mr_str(v)))
    if m["state"] in LIVE and m["behaviour"].get("video_mode"):
        # The guest's current mode: "width,height,bpp"@x,y display
        o.append('VideoMode="%s"@0,0 1' % m["behaviour"]["video_mode"])
    for i, rule in enumerate(m["natpf1"].values()):
        o.append("Forwarding(%d)=%s" % (i, mr_str(rule)))
    for i, s in enumerate(m["shared_folders"], start=1):
        o.append("SharedFolderNameMachineMapping%d=%s" % (i, mr_str(s["name"])))
        o.append("SharedFolderPathMachineMapping%d=%s" % (i, mr_str(s["hostpath"])))
    for s in m["snapshots"]:
        o.append("SnapshotName=%s" % mr_str(s["name"]))
        o.append('SnapshotUUID="%s"' % s["uuid"])
    cur = [s for s in m["snapshots"] if s["uuid"] == m["current_snapshot"]]
    if cur:
        o.append("CurrentSnapshotName=%s" % mr_str(cur[0]["name"]))
        o.append('CurrentSnapshotUUID="%s"' % cur[0]["uuid"])
    return "\n".join(o) + "\n"


def cmd_showvminfo(sim, st, args):
    need(args, 1, "showvminfo <uuid|vmname> [--machinereadable]")
    m = sim.machine(st, args[0])
    changed = False
    left = m["behaviour"].get("off_after_reads")
    if left is not None and m["state"] == "running":
        left -= 1
        changed = True
        if left <= 0:
            m["behaviour"].pop("off_after_reads", None)
            sim.power_off(st, m)
        else:
            m["behaviour"]["off_after_reads"] = left
    if flag(args, "--machinereadable"):
        return showvminfo_mr(sim, st, m), changed
    return ("Name:                        %s\nUUID:                        %s\n"
            "Memory size:                 %dMB\nNumber of CPUs:              %d\n"
            "State:                       %s (since %s)\n" %
            (m["name"], m["uuid"], m["memory"], m["cpus"], STATE_HUMAN.get(m["state"], m["state"]),
             iso(m["state_change"]))), changed


def prop_match(patterns, name):
    if not patterns:
        return True
    import fnmatch
    for p in patterns:
        for alt in p.split("|"):
            if fnmatch.fnmatchcase(name, alt):
                return True
    return False


def cmd_guestproperty(sim, st, args):
    need(args, 2, "guestproperty get|set|unset|delete|enumerate|wait <vm> ...")
    sub, ref = args[0], args[1]
    m = sim.machine(st, ref)
    props = m["guest_properties"]
    if sub == "get":
        need(args, 3, "guestproperty get <vm> <property> [--verbose]")
        p = props.get(args[2])
        if p is None:
            return "No value set!\n", False
        if flag(args, "--verbose"):
            return "Value: %s\nTimestamp: %d\nFlags: %s\n" % (p["value"], p["timestamp"], p["flags"]), False
        return "Value: %s\n" % p["value"], False
    if sub == "set":
        need(args, 3, "guestproperty set <vm> <property> [<value> [--flags <flags>]]")
        rest = args[3:]
        flags = opt(rest, "--flags", "")
        vals = []
        skip = False
        for a in rest:
            if skip:
                skip = False
                continue
            if a == "--flags":
                skip = True
                continue
            if a.startswith("--flags="):
                continue
            vals.append(a)
        if not vals:
            props.pop(args[2], None)
        else:
            props[args[2]] = {"value": vals[0], "timestamp": now_ns(), "flags": flags.replace(" ", "")}
        return "", True
    if sub in ("unset", "delete"):
        need(args, 3, "guestproperty unset <vm> <property>")
        props.pop(args[2], None)
        return "", True
    if sub == "enumerate":
        rest = args[2:]
        patterns = []
        if "--patterns" in rest:
            patterns = rest[rest.index("--patterns") + 1:]
        else:
            patterns = [a for a in rest if not a.startswith("--")]
        names = [n for n in sorted(props) if prop_match(patterns, n)]
        lines = []
        if st.get("enumerate_format") == "old":
            for n in names:
                p = props[n]
                lines.append("Name: %s, value: %s, timestamp: %d, flags: %s" %
                             (n, p["value"], p["timestamp"], ", ".join(filter(None, p["flags"].split(",")))))
        else:
            width = max([len(n) for n in names] + [0])
            for n in names:
                p = props[n]
                line = "%-*s = '%s' @ %s" % (width, n, p["value"], iso(p["timestamp"]))
                fl = [f for f in p["flags"].split(",") if f]
                if fl:
                    line += " [%s]" % ", ".join(fl)
                lines.append(line)
        return "".join(l + "\n" for l in lines), False
    if sub == "wait":
        return None, False  # handled outside the lock by run()
    raise Fail("Invalid parameter '%s'" % sub, 2)


def cmd_startvm(sim, st, args):
    need(args, 1, "startvm <vm> [--type gui|headless|separate]")
    kind = opt(args, "--type", "gui")
    names = [a for a in args if not a.startswith("--") and a != kind]
    outp = ""
    for ref in names:
        m = sim.machine(st, ref)
        sim.start(st, m, kind)
        outp += 'Waiting for VM "%s" to power on...\nVM "%s" has been successfully started.\n' % (ref, ref)
    return outp, True


def cmd_discardstate(sim, st, args):
    """discardstate <vm>: a saved (or aborted-saved) machine is powered off, its saved state gone."""
    need(args, 1, "discardstate <uuid|vmname>")
    m = sim.machine(st, args[0])
    if m["state"] not in ("saved", "aborted-saved"):
        raise Fail("Machine '%s' is not in the saved state (%s)" % (m["name"], m["state"]))
    sim.power_off(st, m)
    return "", True


def cmd_controlvm(sim, st, args):
    need(args, 2, "controlvm <vm> <action>")
    m = sim.machine(st, args[0])
    act = args[1]
    sim.require_running(m)
    b = m["behaviour"]
    if act == "poweroff":
        sim.power_off(st, m)
        return progress(), True
    if act == "acpipowerbutton":
        if m["state"] != "running":
            raise Fail("Invalid machine state: %s" % STATE_HUMAN.get(m["state"], m["state"]))
        acpi = b.get("acpi", "off")
        if acpi == "off":
            sim.power_off(st, m)
        elif isinstance(acpi, (int, float)):
            b["off_at"] = now_ns() + int(float(acpi) * 1e9)
        elif isinstance(acpi, dict) and "after_reads" in acpi:
            # Counted in the host's own state reads, so a test runs it in virtual time.
            b["off_after_reads"] = int(acpi["after_reads"])
        return "", True
    if act == "reset":
        for k in [k for k, p in m["guest_properties"].items() if "TRANSRESET" in p.get("flags", "")]:
            del m["guest_properties"][k]
        for h in sim.hooks["reset"]:
            h(sim, st, m)
        return "", True
    if act == "savestate":
        sim.set_state(m, "saved")
        return progress(), True
    if act == "pause":
        sim.set_state(m, "paused")
        return "", True
    if act == "resume":
        if m["state"] != "paused":
            raise Fail("Invalid machine state: %s" % STATE_HUMAN.get(m["state"], m["state"]))
        sim.set_state(m, "running")
        return "", True
    if act == "setvideomodehint":
        need(args, 4, "controlvm <vm> setvideomodehint <x> <y> <bpp>")
        b["videomodehint"] = " ".join(args[2:])
        return "", True
    if act == "natpf1":
        need(args, 3, "controlvm <vm> natpf1 <rule>|delete <name>")
        if args[2] == "delete":
            m["natpf1"].pop(args[3], None)
        else:
            m["natpf1"][args[2].split(",")[0]] = args[2]
        return "", True
    m["settings"]["controlvm_" + act] = " ".join(args[2:])
    return "", True


def cmd_modifyvm(sim, st, args):
    need(args, 2, "modifyvm <vm> <options>")
    m = sim.machine(st, args[0])
    sim.require_off(m)
    rest = args[1:]
    i = 0
    while i < len(rest):
        o = rest[i]
        if not o.startswith("--") or i + 1 >= len(rest):
            raise Fail("Invalid parameter '%s'" % o, 2)
        v = rest[i + 1]
        i += 2
        if o == "--cpus":
            if not v.isdigit() or not 1 <= int(v) <= 64:
                raise Fail("Invalid number of CPUs: %s" % v)
            m["cpus"] = int(v)
        elif o == "--memory":
            if not v.isdigit() or int(v) < 4:
                raise Fail("Invalid RAM size: %s" % v)
            m["memory"] = int(v)
        elif o == "--natpf1":
            if v == "delete":
                if i >= len(rest):
                    raise Fail("Missing rule name", 2)
                name = rest[i]
                i += 1
                if name not in m["natpf1"]:
                    raise Fail("Code NS_ERROR_INVALID_ARG (0x80070057) - Invalid argument value "
                               "(extended info not available)")
                del m["natpf1"][name]
            else:
                m["natpf1"][v.split(",")[0]] = v
        else:
            m["settings"][o[2:]] = v
    return "", True


def cmd_clonevm(sim, st, args):
    need(args, 1, "clonevm <vm> --name <name> [--register] [--basefolder <folder>]")
    src = sim.machine(st, args[0])
    name = opt(args, "--name")
    if not name:
        raise Fail("Syntax error: --name is required", 2)
    if sim.find(st, name) is not None:
        raise Fail("A machine named '%s' already exists" % name)
    base = opt(args, "--basefolder") or st["default_machine_folder"]
    m = new_machine(name, base, ostype=src["ostype"], cpus=src["cpus"], memory=src["memory"])
    if os.path.exists(m["cfg_file"]):
        raise Fail("Machine settings file '%s' already exists" % m["cfg_file"])
    m["settings"] = dict(src["settings"])
    m["natpf1"] = dict(src["natpf1"])
    m["extradata"] = dict(src["extradata"])
    m["shared_folders"] = [dict(s) for s in src["shared_folders"] if not s.get("transient")]
    m["guest_properties"] = {k: dict(p) for k, p in src["guest_properties"].items()
                             if "TRANSIENT" not in p.get("flags", "")}
    m["behaviour"] = {k: v for k, v in src["behaviour"].items() if k in ("engine", "acpi", "on_start_props", "agent")}
    folder = os.path.dirname(m["cfg_file"])
    os.makedirs(folder, exist_ok=True)
    m["controllers"] = []
    n = 0
    for c in src["controllers"]:
        nc = dict(c)
        nc["attachments"] = {}
        for slot, a in c["attachments"].items():
            na = dict(a)
            if a.get("type", "hdd") == "hdd" and a.get("medium"):
                n += 1
                dst = os.path.join(folder, "%s%s.vdi" % (name, "" if n == 1 else "-disk%d" % n))
                try:
                    _shutil().copyfile(a["medium"], dst)
                except OSError as e:
                    raise Fail("Could not copy the medium '%s' (%s)" % (a["medium"], e))
                size = st["media"].get(a["medium"], {}).get("size_mb", 51200)
                st["media"][dst] = {"uuid": new_uuid(), "format": "VDI", "size_mb": size,
                                    "variant": "Standard"}
                na["medium"] = dst
            nc["attachments"][slot] = na
        m["controllers"].append(nc)
    sim.write_cfg(m)
    if flag(args, "--register"):
        st["machines"].append(m)
    return progress() + 'Machine has been successfully cloned as "%s"\n' % name, True


def check_ova(f):
    """An appliance is a tar whose first member is the OVF descriptor; a manifest, when
    present, must match every file it lists."""
    import hashlib
    import re
    import tarfile
    try:
        with tarfile.open(f, "r:") as tar:
            members = tar.getmembers()
            if not members or not members[0].name.endswith(".ovf"):
                raise Fail("Appliance read failed\nVBoxManage: error: no OVF descriptor in %s" % f)
            data = {m.name: tar.extractfile(m).read() for m in members if m.isfile()}
    except (tarfile.TarError, OSError) as e:
        raise Fail("Appliance read failed\nVBoxManage: error: %s" % e)
    if b"<VirtualSystem" not in data[members[0].name]:
        raise Fail("Appliance read failed\nVBoxManage: error: no virtual system in the OVF descriptor")
    for name, blob in data.items():
        if name.endswith(".mf"):
            for line in blob.decode(errors="replace").splitlines():
                m = re.fullmatch(r"SHA256\((.+)\)= ([0-9a-fA-F]{64})", line.strip())
                if m and hashlib.sha256(data.get(m.group(1), b"")).hexdigest() != m.group(2).lower():
                    raise Fail("Appliance read failed\nVBoxManage: error: digest of %s does not match" % m.group(1))


def cmd_import(sim, st, args):
    need(args, 1, "import <ovfname/ovaname> [options]")
    f = args[0]
    if not os.path.isfile(f):
        raise Fail("Appliance read failed\nVBoxManage: error: File not found: %s" % f)
    check_ova(f)
    name = opt(args, "--vmname") or os.path.splitext(os.path.basename(f))[0]
    if sim.find(st, name) is not None:
        raise Fail("Cannot import: a machine named '%s' already exists" % name)
    base = opt(args, "--basefolder") or st["default_machine_folder"]
    m = new_machine(name, base, cpus=opt(args, "--cpus", 2), memory=opt(args, "--memory", 2048))
    folder = os.path.dirname(m["cfg_file"])
    os.makedirs(folder, exist_ok=True)
    disk = os.path.join(folder, name + "-disk001.vdi")
    sim.create_disk_file(st, disk, 51200, content="imported from %s\n" % f)
    m["controllers"][0]["attachments"]["0-0"] = {"medium": disk, "type": "hdd", "mtype": "normal"}
    sim.write_cfg(m)
    st["machines"].append(m)
    return progress() + "Successfully imported the appliance.\n", True


def cmd_createmedium(sim, st, args):
    need(args, 1, "createmedium disk --filename <file> --size <MB>")
    fn = opt(args, "--filename")
    size = opt(args, "--size")
    if not fn or not size or not size.isdigit():
        raise Fail("Syntax error: --filename and --size are required", 2)
    fn = os.path.abspath(fn)
    if os.path.exists(fn) or fn in st["media"]:
        raise Fail("Failed to create medium\nVBoxManage: error: Could not create the medium storage unit "
                   "'%s'.\nVBoxManage: error: VDI: cannot create image '%s' (VERR_ALREADY_EXISTS)" % (fn, fn))
    if not os.path.isdir(os.path.dirname(fn)):
        raise Fail("Failed to create medium\nVBoxManage: error: Could not create the medium storage unit "
                   "'%s'.\nVBoxManage: error: VDI: cannot create image '%s' (VERR_PATH_NOT_FOUND)" % (fn, fn))
    sim.create_disk_file(st, fn, int(size))
    st["media"][fn]["variant"] = opt(args, "--variant", "Standard")
    return progress() + "Medium created. UUID: %s\n" % st["media"][fn]["uuid"], True


def find_controller(m, name):
    for c in m["controllers"]:
        if c["name"] == name:
            return c
    raise Fail("Could not find a storage controller named '%s'" % name)


def cmd_storagectl(sim, st, args):
    need(args, 3, "storagectl <vm> --name <name> [--add ...] [--portcount <n>]")
    m = sim.machine(st, args[0])
    sim.require_off(m)
    name = opt(args, "--name")
    if opt(args, "--add"):
        m["controllers"].append({"name": name, "type": opt(args, "--controller", "IntelAhci"),
                                 "bus": opt(args, "--add"), "portcount": 1, "attachments": {}})
    if flag(args, "--remove"):
        c = find_controller(m, name)
        m["controllers"].remove(c)
        return "", True
    c = find_controller(m, name)
    pc = opt(args, "--portcount")
    if pc is not None:
        if not pc.isdigit() or not 1 <= int(pc) <= 30:
            raise Fail("Invalid port count: %s" % pc)
        busy = [int(s.split("-")[0]) for s in c["attachments"]]
        if busy and max(busy) >= int(pc):
            raise Fail("Cannot reduce the port count below the ports in use")
        c["portcount"] = int(pc)
    return "", True


def cmd_storageattach(sim, st, args):
    need(args, 2, "storageattach <vm> --storagectl <name> --port <n> --device <n> --medium <m>")
    m = sim.machine(st, args[0])
    sim.require_off(m)
    c = find_controller(m, opt(args, "--storagectl", ""))
    port, dev = opt(args, "--port", "0"), opt(args, "--device", "0")
    if not port.isdigit() or not dev.isdigit() or int(port) >= c["portcount"] or int(dev) != 0:
        raise Fail("The port and/or device parameter are out of range: port=%s (must be in range [0, %d]), "
                   "device=%s (must be in range [0, 0])" % (port, c["portcount"] - 1, dev))
    slot = "%s-%s" % (port, dev)
    medium = opt(args, "--medium")
    if medium is None:
        raise Fail("Syntax error: --medium is required", 2)
    if medium in ("none", ""):
        c["attachments"].pop(slot, None)
        return "", True
    if medium == "emptydrive":
        c["attachments"][slot] = {"medium": "", "type": opt(args, "--type", "dvddrive"), "mtype": "normal"}
        return "", True
    path = sim.register_medium(st, medium)
    users = [u for u in sim.medium_users(st, path) if u != m["name"]]
    if users:
        raise Fail("Cannot attach medium '%s': the media is already attached to the machine '%s'"
                   % (path, users[0]))
    c["attachments"][slot] = {"medium": path, "type": opt(args, "--type", "hdd"),
                              "mtype": opt(args, "--mtype", "normal")}
    return "", True


def snapshot_config(m):
    import copy
    return copy.deepcopy({k: m[k] for k in ("cpus", "memory", "controllers", "shared_folders",
                                             "settings", "natpf1")})


def cmd_snapshot(sim, st, args):
    need(args, 2, "snapshot <vm> take|restore|restorecurrent|delete|list ...")
    m = sim.machine(st, args[0])
    sub = args[1]
    if sub == "take":
        need(args, 3, "snapshot <vm> take <name> [--description <desc>] [--live]")
        s = {"name": args[2], "uuid": new_uuid(), "description": opt(args, "--description", ""),
             "config": snapshot_config(m), "time": now_ns()}
        m["snapshots"].append(s)
        m["current_snapshot"] = s["uuid"]
        return progress() + "Snapshot taken. UUID: %s\n" % s["uuid"], True
    if sub in ("restore", "restorecurrent"):
        sim.require_off(m)
        if sub == "restore":
            need(args, 3, "snapshot <vm> restore <name>")
            cand = [s for s in m["snapshots"] if s["name"] == args[2] or s["uuid"] == args[2]]
        else:
            cand = [s for s in m["snapshots"] if s["uuid"] == m["current_snapshot"]]
        if not cand:
            raise Fail("Could not find a snapshot named '%s'" % (args[2] if len(args) > 2 else ""))
        import copy
        m.update(copy.deepcopy(cand[0]["config"]))
        m["current_snapshot"] = cand[0]["uuid"]
        if m["state"] in ("saved", "aborted-saved"):
            sim.set_state(m, "poweroff")
        return "Restoring snapshot '%s' (%s)\n%s" % (cand[0]["name"], cand[0]["uuid"], progress()), True
    if sub == "delete":
        need(args, 3, "snapshot <vm> delete <name>")
        cand = [s for s in m["snapshots"] if s["name"] == args[2] or s["uuid"] == args[2]]
        if not cand:
            raise Fail("Could not find a snapshot named '%s'" % args[2])
        m["snapshots"].remove(cand[0])
        if m["current_snapshot"] == cand[0]["uuid"]:
            m["current_snapshot"] = m["snapshots"][-1]["uuid"] if m["snapshots"] else ""
        return progress(), True
    if sub == "list":
        if not m["snapshots"]:
            return "This machine does not have any snapshots\n", False
        if flag(args, "--machinereadable"):
            o = []
            for i, s in enumerate(m["snapshots"]):
                suffix = "" if i == 0 else "-1" * i
                o.append("SnapshotName%s=%s\nSnapshotUUID%s=\"%s\"" % (suffix, mr_str(s["name"]), suffix, s["uuid"]))
            return "\n".join(o) + "\n", False
        return "".join("   Name: %s (UUID: %s)%s\n" % (s["name"], s["uuid"],
                       " *" if s["uuid"] == m["current_snapshot"] else "") for s in m["snapshots"]), False
    raise Fail("Invalid parameter '%s'" % sub, 2)


def cmd_unregistervm(sim, st, args):
    need(args, 1, "unregistervm <vm> [--delete]")
    m = sim.machine(st, args[0])
    if m["state"] in LIVE:
        raise Fail("Cannot unregister the machine '%s' while it is locked" % m["name"])
    st["machines"].remove(m)
    outp = ""
    if flag(args, "--delete") or flag(args, "--delete-all"):
        media = []
        for c in m["controllers"]:
            for a in c["attachments"].values():
                if a.get("type", "hdd") == "hdd" and a.get("medium"):
                    media.append(a["medium"])
        for s in m["snapshots"]:
            for c in s["config"]["controllers"]:
                for a in c["attachments"].values():
                    if a.get("type", "hdd") == "hdd" and a.get("medium") and a["medium"] not in media:
                        media.append(a["medium"])
        for p in media:
            if sim.medium_users(st, p):
                continue
            st["media"].pop(p, None)
            try:
                os.remove(p)
            except OSError:
                pass
        folder = os.path.dirname(m["cfg_file"])
        try:
            os.remove(m["cfg_file"])
        except OSError:
            pass
        _shutil().rmtree(os.path.join(folder, "Logs"), ignore_errors=True)
        _shutil().rmtree(os.path.join(folder, "Snapshots"), ignore_errors=True)
        try:
            os.rmdir(folder)
        except OSError:
            pass
        outp = progress()
    return outp, True


def cmd_closemedium(sim, st, args):
    rest = [a for a in args if a not in ("disk", "dvd", "floppy", "--delete")]
    need(rest, 1, "closemedium [disk|dvd|floppy] <uuid|filename> [--delete]")
    ref = rest[0]
    path = None
    for p, md in st["media"].items():
        if p == os.path.abspath(ref) or md["uuid"] == ref:
            path = p
    if path is None:
        if not os.path.exists(ref):
            raise Fail("Could not find file for the medium '%s' (VERR_FILE_NOT_FOUND)" % os.path.abspath(ref))
        raise Fail("Could not find an open hard disk with location '%s'" % os.path.abspath(ref))
    users = sim.medium_users(st, path)
    if users:
        raise Fail("Cannot close medium '%s' because it is still attached to %d virtual machines"
                   % (path, len(users)))
    del st["media"][path]
    if flag(args, "--delete"):
        try:
            os.remove(path)
        except OSError:
            pass
        return progress(), True
    return "", True


def cmd_sharedfolder(sim, st, args):
    need(args, 2, "sharedfolder add|remove <vm> --name <name> ...")
    sub = args[0]
    m = sim.machine(st, args[1])
    name = opt(args, "--name")
    if not name:
        raise Fail("Syntax error: --name is required", 2)
    if sub == "add":
        host = opt(args, "--hostpath")
        if not host or not os.path.isabs(host):
            raise Fail("Shared folder path '%s' is not absolute" % (host or ""))
        if any(s["name"] == name for s in m["shared_folders"]):
            raise Fail("Shared folder named '%s' already exists" % name)
        m["shared_folders"].append({"name": name, "hostpath": host, "automount": flag(args, "--automount"),
                                    "mountpoint": opt(args, "--auto-mount-point", ""),
                                    "readonly": flag(args, "--readonly"),
                                    "transient": flag(args, "--transient")})
        return "", True
    if sub == "remove":
        cand = [s for s in m["shared_folders"] if s["name"] == name]
        if not cand:
            raise Fail("Could not find a shared folder named '%s'" % name)
        m["shared_folders"].remove(cand[0])
        return "", True
    raise Fail("Invalid parameter '%s'" % sub, 2)


def extradata_target(sim, st, ref):
    if ref == "global":
        return st["extradata"]
    return sim.machine(st, ref)["extradata"]


def cmd_setextradata(sim, st, args):
    need(args, 2, "setextradata global|<vm> <key> [<value>]")
    ed = extradata_target(sim, st, args[0])
    if len(args) < 3 or args[2] == "":
        ed.pop(args[1], None)
    else:
        ed[args[1]] = args[2]
    return "", True


def cmd_getextradata(sim, st, args):
    need(args, 2, "getextradata global|<vm> <key>|enumerate")
    ed = extradata_target(sim, st, args[0])
    if args[1] == "enumerate":
        return "".join("Key: %s, Value: %s\n" % (k, v) for k, v in ed.items()), False
    if args[1] in ed:
        return "Value: %s\n" % ed[args[1]], False
    return "No value set!\n", False


COMMANDS = {
    "list": cmd_list,
    "showvminfo": cmd_showvminfo,
    "guestproperty": cmd_guestproperty,
    "startvm": cmd_startvm,
    "controlvm": cmd_controlvm,
    "discardstate": cmd_discardstate,
    "modifyvm": cmd_modifyvm,
    "clonevm": cmd_clonevm,
    "import": cmd_import,
    "createmedium": cmd_createmedium,
    "createhd": cmd_createmedium,
    "storagectl": cmd_storagectl,
    "storageattach": cmd_storageattach,
    "snapshot": cmd_snapshot,
    "unregistervm": cmd_unregistervm,
    "closemedium": cmd_closemedium,
    "sharedfolder": cmd_sharedfolder,
    "setextradata": cmd_setextradata,
    "getextradata": cmd_getextradata,
}


def guestproperty_wait(sim, args):
    """guestproperty wait <vm> <patterns> [--timeout <ms>] [--fail-on-timeout]: polls the store."""
    ref, pattern = args[1], args[2] if len(args) > 2 else "*"
    timeout = opt(args, "--timeout")
    deadline = time.time() + int(timeout) / 1000.0 if timeout else None
    with sc.locked(sim.folder):
        st = sim.load()
        m = sim.machine(st, ref)
        seen = {k: p["timestamp"] for k, p in m["guest_properties"].items()}
    while True:
        with sc.locked(sim.folder):
            st = sim.load()
            m = sim.machine(st, ref)
            for k, p in m["guest_properties"].items():
                if prop_match([pattern], k) and seen.get(k) != p["timestamp"]:
                    return "Name: %s, value: %s, flags: %s\n" % (k, p["value"], p["flags"])
        if deadline is not None and time.time() >= deadline:
            if flag(args, "--fail-on-timeout"):
                sc.err("Time out or interruption\n")
                sys.exit(2)
            return "Time out or interruption\n"
        sc.sleep(0.05)


def run(argv, prog="VBoxManage"):
    sim = Sim()
    sc.log_call(sim.folder, prog, argv)
    rule = sc.take_fault(sim.folder, argv)
    if rule is not None and not rule.get("apply") and sc.act_on_fault(rule):
        sc.finish_fault(rule)
    if rule is not None and rule.get("apply"):
        sc.act_on_fault(dict(rule, delay=0))
    try:
        if not argv:
            sc.out("Oracle VirtualBox Command Line Management Interface Version %s\n" % VERSION)
            return 0
        if argv[0] in ("--version", "-v", "-version", "-V"):
            with sc.locked(sim.folder):
                st = sim.load()
            sc.out(st["version"] + "\n")
            return 0
        if argv[0] == "guestproperty" and len(argv) > 1 and argv[1] == "wait":
            sc.out(guestproperty_wait(sim, argv[1:]))
            return 0
        fn = sim.commands.get(argv[0])
        if fn is None:
            raise Fail("Invalid command '%s'" % argv[0], 2)
        with sc.locked(sim.folder):
            st = sim.load()
            # A command hook that changed the store says so by returning True.
            touched = False
            for h in sim.hooks["command"]:
                touched = bool(h(sim, st, argv)) or touched
            text, changed = fn(sim, st, argv[1:])
            if changed or touched:
                sim.save(st)
        if rule is not None and rule.get("apply"):
            sc.finish_fault(rule)
        sc.out(text or "")
        return 0
    except Fail as e:
        sc.err("VBoxManage: error: %s\n" % e.msg)
        return e.code


def run_vm_window(argv):
    """VirtualBoxVM --startvm <vm> [--separate]: opens the machine's window (starts it if off)."""
    sim = Sim()
    sc.log_call(sim.folder, "VirtualBoxVM", argv)
    rule = sc.take_fault(sim.folder, ["VirtualBoxVM"] + list(argv))
    if rule is not None and sc.act_on_fault(rule):
        sc.finish_fault(rule)
    ref = opt(argv, "--startvm")
    if not ref:
        sc.err("VirtualBoxVM: --startvm <vm> is required\n")
        return 2
    try:
        with sc.locked(sim.folder):
            st = sim.load()
            m = sim.machine(st, ref)
            if m["state"] not in LIVE:
                sim.start(st, m, "gui")
            m["behaviour"]["window_open"] = True
            sim.save(st)
        return 0
    except Fail as e:
        sc.err("VirtualBoxVM: error: %s\n" % e.msg)
        return 1
