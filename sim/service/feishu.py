"""The service's Feishu endpoints and a scriptable stand-in for the Feishu side.

data["feishu"] (see defaults()):
  available   the feature is offered (False: every endpoint answers 404 NOT_FOUND)
  auth_url    Feishu's authorisation page that bind/start points at
  users       e-mail -> {bound, name, bound_at, n_ask, n_done}
  pending     bind state -> {email, redirect} (from bind/start, used once by bind)
  codes       authorisation code -> {state, name} (made by the Feishu side when the user scans)
  queue       e-mail -> relay commands waiting for the computer's next poll
  follow      e-mail -> session keys ("<vm>/<sid>") the Feishu side mirrors: set by a test, and
              joined by every session written to or opened from Feishu and every one created
  posts       every POST /api/feishu/relay: {email, dev, host, events, vms?, prompts?}
  cards       what the Feishu side would show, one per event posted (see card())

Control API of the Feishu side (simsvc.py forwards /_sim/feishu/<op> here):
  POST /_sim/feishu/scan {"name", "deny"}  the user scans and confirms (or refuses) on the
       phone: answers {"redirect": the redirect address with code and state (or error)}
  GET  /_sim/feishu/visits                    the redirect addresses a browser loaded, in order

The authorisation page itself, for a world whose auth_url points here: GET /feishu/authorize
(the page the client opens, with its confirm button; its POST confirms as a scan does and sends
the browser on to the redirect address) and the redirect page GET /feishu/authorized, which a
browser that is not the client's window loads (its address is kept in "visits").
  POST /_sim/feishu/message {"email", "t", "vm", "sid", "args"}  a message or button press in
       Feishu, queued as a relay command: answers {"id"}
  POST /_sim/feishu/follow {"email", "keys"}  the sessions Feishu mirrors
  GET  /_sim/feishu/cards                     the cards so far
"""
import secrets
import time

from routes import error, reply, route

REDIRECT_PATH = "/feishu/authorized"


def defaults():
    return {
        "available": True,
        "auth_url": "https://open.feishu.cn/open-apis/authen/v1/authorize",
        "users": {},
        "pending": {},
        "codes": {},
        "queue": {},
        "follow": {},
        "posts": [],
        "cards": [],
        "redirect_base": "",
        "visits": [],
    }


def _fs(ctx):
    return ctx.data.setdefault("feishu", defaults())


def _status(fs, email):
    u = fs["users"].get(email) or {}
    return {
        "available": bool(fs.get("available", True)),
        "bound": bool(u.get("bound")),
        "name": u.get("name", "") if u.get("bound") else "",
        "bound_at": u.get("bound_at", "") if u.get("bound") else "",
        "n_ask": bool(u.get("n_ask", True)),
        "n_done": bool(u.get("n_done", True)),
    }


def _gate(ctx):
    fs = _fs(ctx)
    if not fs.get("available", True):
        return fs, error(404, "NOT_FOUND", "飞书功能未开放")
    return fs, None


@route("GET", "/api/feishu")
def status(ctx):
    fs, bad = _gate(ctx)
    return bad or reply(200, _status(fs, ctx.email))


@route("PUT", "/api/feishu/prefs")
def prefs(ctx):
    fs, bad = _gate(ctx)
    if bad:
        return bad
    body = ctx.json()
    if not isinstance(body, dict) or len(body) != 1:
        return error(400, "BAD_REQUEST", "参数不对")
    (key, value), = body.items()
    if key not in ("n_ask", "n_done") or not isinstance(value, bool):
        return error(400, "BAD_REQUEST", "参数不对")
    u = fs["users"].get(ctx.email)
    if not u or not u.get("bound"):
        return error(409, "CONFLICT", "未绑定飞书")
    u[key] = value
    return reply(200, _status(fs, ctx.email))


def _redirect(ctx, fs):
    return (fs.get("redirect_base") or ctx.base) + REDIRECT_PATH


@route("POST", "/api/feishu/bind/start")
def bind_start(ctx):
    fs, bad = _gate(ctx)
    if bad:
        return bad
    state = "st" + secrets.token_hex(8)
    redirect = _redirect(ctx, fs)
    fs["pending"][state] = {"email": ctx.email, "redirect": redirect}
    from urllib.parse import quote
    url = "%s?app_id=cli_sim&redirect_uri=%s&state=%s" % (fs["auth_url"], quote(redirect, safe=""), state)
    return reply(200, {"url": url, "redirect": redirect})


@route("POST", "/api/feishu/bind")
def bind(ctx):
    fs, bad = _gate(ctx)
    if bad:
        return bad
    body = ctx.json() or {}
    code, state = body.get("code"), body.get("state")
    c = fs["codes"].pop(code, None) if isinstance(code, str) else None
    if not c or c["state"] != state or (fs["pending"].get(state) or {}).get("email") != ctx.email:
        return error(400, "BAD_REQUEST", "授权已失效，请重新扫码")
    del fs["pending"][state]
    u = fs["users"].setdefault(ctx.email, {"n_ask": True, "n_done": True})
    u.update(bound=True, name=c["name"], bound_at=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
    return reply(200, _status(fs, ctx.email))


@route("DELETE", "/api/feishu/bind")
def unbind(ctx):
    fs, bad = _gate(ctx)
    if bad:
        return bad
    u = fs["users"].get(ctx.email)
    if u:
        u["bound"] = False
    fs["queue"].pop(ctx.email, None)
    fs["follow"].pop(ctx.email, None)
    return reply(200, _status(fs, ctx.email))


def _bound(fs, email):
    u = fs["users"].get(email)
    return bool(u and u.get("bound"))


@route("GET", "/api/feishu/relay")
def relay_poll(ctx):
    fs, bad = _gate(ctx)
    if bad:
        return bad
    if not _bound(fs, ctx.email):
        return error(409, "CONFLICT", "未绑定飞书")
    from urllib.parse import parse_qs
    if not parse_qs(ctx.query).get("dev"):
        return error(400, "BAD_REQUEST", "缺少设备")
    cmds = fs["queue"].pop(ctx.email, [])
    return reply(200, {"follow": list(fs["follow"].get(ctx.email, [])), "cmds": cmds})


def card(ev):
    """What the Feishu side draws for one event: a reply card carries its text items."""
    t = ev.get("t")
    out = {"t": t, "vm": ev.get("vm", ""), "sid": ev.get("sid", "")}
    if t in ("turn", "sync") and isinstance(ev.get("turn"), dict):
        turn = ev["turn"]
        out["state"] = turn.get("state", "")
        out["text"] = "\n".join(i.get("text", "") for i in turn.get("items", []) if i.get("k") == "text")
    if t in ("ask", "sync") and isinstance(ev.get("ask"), dict):
        out["ask"] = ev["ask"]
    for k in ("req", "ok", "err", "result", "where", "reason", "ask_id", "rows", "state", "meta", "text", "running"):
        if k in ev and k not in out:
            out[k] = ev[k]
    return out


@route("POST", "/api/feishu/relay")
def relay_post(ctx):
    fs, bad = _gate(ctx)
    if bad:
        return bad
    if not _bound(fs, ctx.email):
        return error(409, "CONFLICT", "未绑定飞书")
    body = ctx.json()
    if not isinstance(body, dict) or not isinstance(body.get("events"), list):
        return error(400, "BAD_REQUEST", "参数不对")
    post = {"email": ctx.email}
    post.update({k: body[k] for k in ("dev", "host", "events", "vms", "prompts") if k in body})
    fs["posts"].append(post)
    keys = fs["follow"].setdefault(ctx.email, [])
    for e in body["events"]:
        if isinstance(e, dict) and e.get("t") == "created" and e.get("vm") and e.get("sid"):
            if e["vm"] + "/" + e["sid"] not in keys:
                keys.append(e["vm"] + "/" + e["sid"])
    fs["cards"].extend(card(e) for e in body["events"] if isinstance(e, dict))
    return reply(200, {"ok": True})


# ---- the Feishu side ----

def _scan(fs, state, name, deny):
    """The user confirms (or refuses) the binding `state` on the phone: the redirect address."""
    redirect = fs["pending"][state]["redirect"]
    if deny:
        return redirect + "?error=access_denied&state=" + state
    code = "fc" + secrets.token_hex(8)
    fs["codes"][code] = {"state": state, "name": name}
    return "%s?code=%s&state=%s" % (redirect, code, state)


def _page(body):
    return reply(200, "<!doctype html><meta charset=utf-8><title>飞书授权 Feishu</title>"
                 "<style>body{font:16px sans-serif;margin:40px}.en{color:#555}</style>" + body,
                 content_type="text/html; charset=utf-8")


@route("GET", "/feishu/authorize", auth=False)
def authorize_page(ctx):
    from urllib.parse import parse_qs
    state = (parse_qs(ctx.query).get("state") or [""])[0]
    if state not in _fs(ctx)["pending"]:
        return _page("<p>授权已失效</p><p class=en>This authorisation has expired.</p>")
    return _page("<p>在手机上确认授权</p><p class=en>Confirm on the phone</p>"
                 "<form method=post><button>确认授权 Confirm</button></form>")


@route("POST", "/feishu/authorize", auth=False)
def authorize_confirm(ctx):
    from urllib.parse import parse_qs
    fs = _fs(ctx)
    state = (parse_qs(ctx.query).get("state") or [""])[0]
    if state not in fs["pending"]:
        return _page("<p>授权已失效</p><p class=en>This authorisation has expired.</p>")
    return reply(303, "", headers={"Location": _scan(fs, state, "飞书用户", False)}, content_type="text/plain")


@route("GET", REDIRECT_PATH, auth=False)
def authorized_page(ctx):
    fs = _fs(ctx)
    fs["visits"].append(ctx.base + REDIRECT_PATH + ("?" + ctx.query if ctx.query else ""))
    return _page("<p>授权完成，可以回到客户端了。</p><p class=en>Authorised: you can go back to the client.</p>")


# ---- the Feishu side, driven by tests ----

def control(model, op, method, body):
    """(status, reply) of a control call on the Feishu side."""
    body = body or {}
    with model.lock:
        fs = model.data.setdefault("feishu", defaults())
        if op == "scan" and method == "POST":
            if not fs["pending"]:
                return 409, {"error": "no binding under way"}
            state = list(fs["pending"])[-1]
            to = _scan(fs, state, body.get("name", "飞书用户"), body.get("deny"))
            out = {"redirect": to, "state": state}
            if not body.get("deny"):
                out["code"] = to.split("code=", 1)[1].split("&", 1)[0]
            return 200, out
        if op == "message" and method == "POST":
            email = body.get("email", "user@example.test")
            cid = "r%d" % (len(fs["posts"]) + sum(len(q) for q in fs["queue"].values()) + secrets.randbelow(10**6))
            cmd = {"id": cid, "t": body.get("t", ""), "vm": body.get("vm", ""), "sid": body.get("sid", ""),
                   "args": body.get("args", {})}
            fs["queue"].setdefault(email, []).append(cmd)
            # A session written to or opened in Feishu is mirrored from then on.
            if cmd["t"] in ("send", "sync") and cmd["vm"] and cmd["sid"]:
                keys = fs["follow"].setdefault(email, [])
                key = cmd["vm"] + "/" + cmd["sid"]
                if key not in keys:
                    keys.append(key)
            return 200, {"id": cid}
        if op == "follow" and method == "POST":
            fs["follow"][body.get("email", "user@example.test")] = list(body.get("keys", []))
            return 200, {}
        if op == "cards" and method == "GET":
            return 200, list(fs["cards"])
        if op == "visits" and method == "GET":
            return 200, list(fs.get("visits", []))
    return 404, {"error": "not found"}
