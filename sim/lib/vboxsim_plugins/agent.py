"""The agent inside a simulated machine: plays the machine's side of the /pexil/
guest-property channel.

A machine takes part when its behaviour has "agent" (vboxsim_ctl.py set-behaviour NAME
agent JSON), e.g. {"scenario": "ready"}; a clone gets its source's agent. Scenarios:
  ready             agent ready at start, takes the first configuration, VPN comes up
  never             writes nothing at all
  after_reset       ready only after the k-th reset ("k", default 1)
  second_delivery   leaves the first configuration untaken, takes the second
  fail_first_route  the first configuration fails ("gateway_unreachable"), the next comes up
  drops_later       comes up, then goes down on the "drop_after"-th host call after that
                    (default 3)
Optional: "caps" (default "fit-window,host-core"; null: no caps key), "waiting" (report
"waiting", not "ready"), "booting" (a value written to /pexil/status/agent while the agent is
not ready yet, e.g. "starting": an agent that answers something else).
  "outcomes"        a list that replaces the scenario's connection results: the k-th taken
                    configuration ends as outcomes[k-1] (the last one repeats), each an object
                    {"vpn": "up" | "failed" | "connecting", "error": last_error text,
                     "stage": stage word, "after": host calls spent "connecting" first}.
                    "connecting" stays so for good. A new configuration is taken in any phase.

The agent is driven by the host's own calls, never by a clock: it acts in the command
hook, before each VBoxManage command runs, so a poll sees the agent's step at once and a
test runs in virtual time. What it took is kept in behaviour["agent_config"], with the
Base64 values decoded in behaviour["agent_decoded"].
"""
import time

B64_KEYS = ("/pexil/net/sso_url", "/pexil/net/notice_title", "/pexil/net/notice_body")
READY = "/pexil/net/ready"


def _now():
    return time.time_ns()


def _put(m, key, value):
    m["guest_properties"][key] = {"value": value, "timestamp": _now(), "flags": ""}


def _plan(m):
    a = m.get("behaviour", {}).get("agent")
    return a if isinstance(a, dict) else None


def _announce(m, plan):
    m["behaviour"]["agent_state"]["alive"] = True
    caps = plan.get("caps", "fit-window,host-core")
    if caps is not None:
        _put(m, "/pexil/status/caps", caps)
    _put(m, "/pexil/status/agent", "waiting" if plan.get("waiting") else "ready")


def on_start(sim, st, m):
    plan = _plan(m)
    if plan is None:
        return
    m["behaviour"]["agent_state"] = {"resets": 0, "deliveries": 0, "taken": 0, "phase": "boot", "ticks": 0,
                                     "alive": False}
    scen = plan.get("scenario", "ready")
    if scen == "never" or (scen == "after_reset" and int(plan.get("k", 1)) > 0):
        if plan.get("booting"):
            _put(m, "/pexil/status/agent", plan["booting"])
        return
    _announce(m, plan)


def on_reset(sim, st, m):
    plan = _plan(m)
    if plan is None:
        return
    s = m["behaviour"].setdefault("agent_state", {"resets": 0, "deliveries": 0, "taken": 0,
                                                   "phase": "boot", "ticks": 0, "alive": False})
    s["resets"] += 1
    if plan.get("scenario") == "after_reset" and s["resets"] >= int(plan.get("k", 1)):
        _announce(m, plan)


def _decode(v):
    import base64
    import binascii
    try:
        return base64.b64decode(v.encode("ascii"), validate=True).decode("utf-8")
    except (binascii.Error, UnicodeError, ValueError):
        return "<invalid>"


def _take(m, plan, s):
    props = m["guest_properties"]
    cfg = {k: p["value"] for k, p in props.items() if k.startswith("/pexil/net/") and k != READY}
    m["behaviour"]["agent_config"] = cfg
    m["behaviour"]["agent_decoded"] = {k: _decode(cfg[k]) for k in B64_KEYS if k in cfg and cfg[k]}
    del props[READY]
    s["taken"] += 1
    s["phase"] = "connecting"
    s["ticks"] = 0
    _put(m, "/pexil/status/vpn", "connecting")
    _put(m, "/pexil/status/stage", "connect")
    _put(m, "/pexil/status/last_error", "-")


def _outcome(m, plan, s):
    outs = plan["outcomes"]
    o = outs[min(s["taken"], len(outs)) - 1] if outs else {}
    if s["phase"] != "connecting":
        return False
    s["ticks"] = s.get("ticks", 0) + 1  # a changed count is a changed store
    if s["ticks"] <= int(o.get("after", 0)):
        return True
    vpn = o.get("vpn", "up")
    if vpn == "connecting":
        s["phase"] = "hold"
        return True
    s["phase"] = vpn
    _put(m, "/pexil/status/vpn", vpn)
    if "stage" in o:
        _put(m, "/pexil/status/stage", o["stage"])
    if "error" in o:
        _put(m, "/pexil/status/last_error", o["error"])
    if vpn == "up":
        _put(m, "/pexil/status/stage", o.get("stage", "done"))
        _put(m, "/pexil/status/exit_ip", "203.0.113.7")
    _put(m, "/pexil/status/timing", "config=40 connect=800")
    return True


def _step(m, plan, s):
    if "outcomes" in plan:
        return _outcome(m, plan, s)
    scen = plan.get("scenario", "ready")
    if s["phase"] == "connecting":
        if scen == "fail_first_route" and s["taken"] == 1:
            s["phase"] = "failed"
            _put(m, "/pexil/status/vpn", "failed")
            _put(m, "/pexil/status/stage", "check-gateway")
            _put(m, "/pexil/status/last_error", "gateway_unreachable:dial tcp: i/o timeout")
            _put(m, "/pexil/status/timing", "config=40 connect=5000")
        else:
            s["phase"] = "up"
            s["ticks"] = 0
            _put(m, "/pexil/status/vpn", "up")
            _put(m, "/pexil/status/stage", "done")
            _put(m, "/pexil/status/exit_ip", "203.0.113.7")
            _put(m, "/pexil/status/timing", "config=40 connect=800 check-exit=300")
        return True
    if s["phase"] == "up" and scen == "drops_later":
        s["ticks"] += 1
        if s["ticks"] >= int(plan.get("drop_after", 3)):
            s["phase"] = "down"
            _put(m, "/pexil/status/vpn", "down")
            _put(m, "/pexil/status/stage", "check-exit")
            _put(m, "/pexil/status/last_error", "exit_unreachable:no reply from exit")
        return True
    return False


def on_command(sim, st, argv):
    changed = False
    for m in st["machines"]:
        plan = _plan(m)
        if plan is None or m["state"] != "running":
            continue
        s = m["behaviour"].get("agent_state")
        if s is None or not s.get("alive"):
            continue  # no agent runs (yet) in this machine
        if (len(argv) >= 5 and argv[0] == "guestproperty" and argv[1] == "set" and
                argv[3] == READY and argv[4] == "1" and argv[2] in (m["name"], m["uuid"])):
            s["deliveries"] += 1
            changed = True
            continue  # the write itself happens after this hook
        pending = m["guest_properties"].get(READY, {}).get("value") == "1"
        takes = ("boot", "failed", "up", "down") + (("connecting", "hold") if "outcomes" in plan else ())
        if pending and s["phase"] in takes:
            if plan.get("scenario") == "second_delivery" and s["deliveries"] < 2:
                continue
            _take(m, plan, s)
            changed = True
        elif _step(m, plan, s):
            changed = True
    return changed


def register(sim):
    sim.hooks["start"].append(on_start)
    sim.hooks["reset"].append(on_reset)
    sim.hooks["command"].append(on_command)
