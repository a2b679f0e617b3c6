"""The service API of the simulation: one handler per method and path pattern.

A handler is registered with @route("GET", "/api/orders/<id>") and receives a Ctx; it
returns reply(status, body) (a dict/list becomes JSON, bytes or str is sent as is).
Patterns match whole path segments; "<name>" takes one segment into ctx.params.
Handlers marked auth=True get ctx.email of the bearer token's user, or a 401 is answered.
"""
import gzip
import html
import json
import os
import re
import secrets
import time
import urllib.parse

ROUTES = []


def route(method, pattern, auth=True):
    parts = [p for p in pattern.split("/") if p]

    def wrap(fn):
        ROUTES.append((method, parts, auth, fn))
        return fn
    return wrap


class Reply:
    def __init__(self, status=200, body=None, headers=None, content_type=None):
        self.status = status
        self.body = body
        self.headers = dict(headers or {})
        self.content_type = content_type


def reply(status=200, body=None, **kw):
    return Reply(status, body, **kw)


def error(status, code, message):
    body = {"error": message}
    if code:
        body["code"] = code
    return Reply(status, body)


class Ctx:
    def __init__(self, model, instance, method, path, query, headers, body):
        self.model = model
        self.data = model.data
        self.instance = instance
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body
        self.params = {}
        self.email = None
        self.base = ""  # the instance's own address, "http(s)://127.0.0.1:<port>"

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        try:
            return json.loads(self.body.decode() or "null")
        except ValueError:
            return None


def match(method, path):
    segs = [s for s in path.split("/") if s]
    for m, parts, auth, fn in ROUTES:
        if m != method or len(parts) != len(segs):
            continue
        params = {}
        for want, got in zip(parts, segs):
            if want.startswith("<") and want.endswith(">"):
                # One encoded segment: "a%2Fb" is the id "a/b".
                params[want[1:-1]] = urllib.parse.unquote(got)
            elif want != got:
                break
        else:
            return fn, auth, params
    return None


def dispatch(ctx):
    found = match(ctx.method, ctx.path)
    if not found:
        return None
    fn, auth, params = found
    ctx.params = params
    with ctx.model.lock:
        if auth:
            h = ctx.header("Authorization") or ""
            token = h[7:] if h.startswith("Bearer ") else ""
            ctx.email = ctx.model.user_for_access(token)
            if not ctx.email:
                return error(401, "UNAUTHORIZED", "登录已过期")
        return fn(ctx)


# ---- health and boot ----
@route("GET", "/healthz", auth=False)
def healthz(ctx):
    return reply(200, "ok", content_type="text/plain")


@route("GET", "/api/public/boot", auth=False)
def public_boot(ctx):
    return reply(200, ctx.data.get("boot_code", ""), content_type="text/plain")


# ---- login session ----
@route("POST", "/api/register", auth=False)
def register(ctx):
    b = ctx.json() or {}
    email, pw = b.get("email"), b.get("password")
    if not isinstance(email, str) or not isinstance(pw, str) or "@" not in email:
        return error(400, "BAD_REQUEST", "邮箱或密码格式不对")
    if email in ctx.data["users"]:
        return error(409, "EMAIL_TAKEN", "这个邮箱已经注册过了")
    if len(pw) < 8:
        return error(400, "WEAK_PASSWORD", "密码至少 8 位")
    uid = max([u["user_id"] for u in ctx.data["users"].values()] + [0]) + 1
    ctx.data["users"][email] = {"password": pw, "user_id": uid, "vm_count": 0, "auto_renew": True}
    return reply(200, {})


@route("POST", "/api/login", auth=False)
def login(ctx):
    b = ctx.json() or {}
    user = ctx.data["users"].get(b.get("email"))
    if not user or user["password"] != b.get("password"):
        return error(401, "INVALID_CREDENTIALS", "邮箱或密码错误")
    return reply(200, ctx.model.issue_tokens(b["email"]))


@route("POST", "/api/refresh", auth=False)
def refresh(ctx):
    b = ctx.json() or {}
    tok = b.get("refresh_token")
    email = ctx.data["tokens"]["refresh"].pop(tok, None) if isinstance(tok, str) else None
    if not email:
        return error(401, "INVALID_REFRESH_TOKEN", "登录已过期")
    # Rotation: the old refresh token is gone; its access tokens stay valid until they expire.
    return reply(200, ctx.model.issue_tokens(email))


@route("POST", "/api/logout")
def logout(ctx):
    token = (ctx.header("Authorization") or "")[7:]
    ctx.data["tokens"]["access"].pop(token, None)
    return reply(200, {})


@route("GET", "/api/me")
def me(ctx):
    u = ctx.data["users"][ctx.email]
    count = sum(1 for d in ctx.data["devices"].values() if d["email"] == ctx.email)
    return reply(200, {"user_id": u["user_id"], "email": ctx.email, "vm_count": u["vm_count"],
                       "device_count": count, "capabilities": {"auto_renew": u.get("auto_renew", True)}})


@route("POST", "/api/password/change")
def password_change(ctx):
    b = ctx.json() or {}
    u = ctx.data["users"][ctx.email]
    if b.get("current_password") != u["password"]:
        return error(400, "BAD_CREDENTIALS", "当前密码不对")
    if not isinstance(b.get("new_password"), str) or len(b["new_password"]) < 8:
        return error(400, "WEAK_PASSWORD", "密码至少 8 位")
    u["password"] = b["new_password"]
    return reply(200, {})


# ---- shop and account ----
@route("GET", "/api/plans")
def plans(ctx):
    return reply(200, {"plans": ctx.data["plans"]})


@route("GET", "/api/subscriptions")
def subscriptions(ctx):
    return reply(200, {"subscriptions": ctx.data["subscriptions"].get(ctx.email, [])})


def public_order(o):
    return {"order_id": o["order_id"], "status": o["status"], "pay_url": o["pay_url"]}


MONTH = 30 * 86400


def settle_order(model, o, status):
    """The order reaches `status`; a first "paid" delivers what was bought: a purchase adds
    `quantity` machines and as many subscriptions, a renewal extends its subscription by a
    month; both add a bill. The caller holds the model's lock."""
    first_paid = status == "paid" and o["status"] != "paid"
    o["status"] = status
    if not first_paid:
        return
    data, email, now = model.data, o["email"], int(time.time())
    subs = data["subscriptions"].setdefault(email, [])
    if o.get("subscription_id"):
        sub = next((x for x in subs if x["id"] == o["subscription_id"]), None)
        if sub is None:
            return
        sub["expires_at"] = max(now, int(sub["expires_at"])) + MONTH
        sub["status"] = "active"
        plan_name, amount, qty = sub["plan_name"], sub["price_cents"], 1
    else:
        plan = next((p for p in data["plans"] if p["id"] == o["plan_id"]), {"id": o["plan_id"], "name": o["plan_id"],
                                                                           "price_cents": 0})
        qty = o["quantity"]
        user = data["users"][email]
        user["vm_count"] = user.get("vm_count", 0) + qty
        for _ in range(qty):
            subs.append({"id": model.next_id("sub-"), "plan_id": plan["id"], "plan_name": plan["name"],
                         "status": "active", "expires_at": now + MONTH, "auto_renew": user.get("auto_renew", True),
                         "price_cents": plan["price_cents"], "in_use": False, "device_id": ""})
        plan_name, amount = plan["name"], plan["price_cents"] * qty
    data["billing"].setdefault(email, []).insert(0, {
        "order_id": o["order_id"], "plan_name": plan_name, "quantity": qty, "amount_cents": amount,
        "paid_at": now, "status": "paid"})


@route("POST", "/api/orders")
def create_order(ctx):
    b = ctx.json() or {}
    key = ctx.header("Idempotency-Key")
    if key:
        for o in ctx.data["orders"].values():
            if o.get("key") == key and o["email"] == ctx.email:
                return reply(200, public_order(o))
    if not isinstance(b.get("quantity"), int) or b["quantity"] < 1:
        return error(400, "BAD_REQUEST", "数量不对")
    sub_id = b.get("subscription_id", "")
    if sub_id:
        if not any(x["id"] == sub_id for x in ctx.data["subscriptions"].get(ctx.email, [])):
            return error(404, "NOT_FOUND", "订阅不存在")
    elif not any(p["id"] == b.get("plan_id") for p in ctx.data["plans"]):
        return error(400, "BAD_PLAN", "套餐不存在")
    oid = ctx.model.next_id("ord-")
    # The payment page: this instance's own /pay/<id> unless the data names another base.
    base = ctx.data.get("pay_base") or ctx.base
    o = {"order_id": oid, "status": "pending", "pay_url": "%s/pay/%s" % (base, urllib.parse.quote(oid, safe="")),
         "email": ctx.email, "plan_id": b.get("plan_id", ""), "quantity": b["quantity"],
         "subscription_id": sub_id, "key": key}
    ctx.data["orders"][oid] = o
    return reply(200, public_order(o))


@route("GET", "/api/orders/<id>")
def get_order(ctx):
    o = ctx.data["orders"].get(ctx.params["id"])
    if not o or o["email"] != ctx.email:
        return error(404, "NOT_FOUND", "订单不存在")
    return reply(200, public_order(o))


# ---- payment page (what the browser opens; a POST is the user paying) ----
# The page's Chinese needs a font with Chinese, which a fresh machine may lack: the page
# brings the client's own (the npm package the build stages), served beside it.
FONT_PKG = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                        "node_modules", "@fontsource-variable", "noto-sans-sc")
_font_css = None
# The files those rules name: the only ones /pay-fonts/ serves.
_font_files = frozenset()


def font_css():
    """The package's @font-face rules pointing at /pay-fonts/; empty without the package."""
    global _font_css, _font_files
    if _font_css is None:
        try:
            with open(os.path.join(FONT_PKG, "wght.css"), encoding="utf-8") as f:
                css = f.read()
        except OSError:
            css = ""
        _font_files = frozenset(re.findall(r"url\(\./files/([A-Za-z0-9.-]+\.woff2)\)", css))
        _font_css = css.replace("url(./files/", "url(/pay-fonts/")
    return _font_css


PAY_STYLE = ("body{font-family:'Noto Sans SC Variable','Noto Sans CJK SC','WenQuanYi Micro Hei',sans-serif;"
             "max-width:28em;margin:3em auto;padding:0 1em;line-height:1.6;color:#222}"
             "button{font:inherit;padding:.4em 1.6em}.ok{color:#2a7d3b}.en{color:#666;font-size:.9em;margin-top:-.6em}")
# Each line in Chinese, then in English beneath it.
STATUS_WORDS = {"pending": ("待支付", "awaiting payment"), "paid": ("已支付", "paid"),
                "canceled": ("已取消", "cancelled"), "expired": ("已过期", "expired")}


def pay_html(body):
    return reply(200, "<!doctype html><meta charset=utf-8><title>支付 Payment</title><style>%s%s</style>%s"
                 % (font_css(), PAY_STYLE, body), content_type="text/html; charset=utf-8")


def lines(zh, en, cls=""):
    return "<p%s>%s</p><p class=en>%s</p>" % (" class=" + cls if cls else "", zh, en)


def order_line(o):
    zh, en = STATUS_WORDS.get(o["status"], (o["status"], o["status"]))
    oid = html.escape(o["order_id"])
    return lines("订单 %s：%s" % (oid, html.escape(zh)), "Order %s: %s" % (oid, html.escape(en)))


@route("GET", "/pay-fonts/<file>", auth=False)
def pay_font(ctx):
    name = ctx.params["file"]
    font_css()
    if name not in _font_files:
        return reply(404, b"")
    try:
        with open(os.path.join(FONT_PKG, "files", name), "rb") as f:
            data = f.read()
    except OSError:
        return reply(404, b"")
    return reply(200, data, content_type="font/woff2", headers={"Cache-Control": "max-age=86400"})


@route("GET", "/pay/<id>", auth=False)
def pay_page(ctx):
    o = ctx.data["orders"].get(ctx.params["id"])
    if not o:
        return reply(404, "no such order", content_type="text/plain")
    form = "<form method=post><button>支付 Pay</button></form>" if o["status"] == "pending" else ""
    return pay_html(order_line(o) + form)


@route("POST", "/pay/<id>", auth=False)
def pay_submit(ctx):
    o = ctx.data["orders"].get(ctx.params["id"])
    if not o:
        return error(404, "NOT_FOUND", "订单不存在")
    if o["status"] == "pending":
        settle_order(ctx.model, o, "paid")
    # A browser's form gets a page to read; a program its JSON.
    if "text/html" in (ctx.header("Accept") or ""):
        done = lines("支付完成，可以回到客户端了。", "Payment done: you can go back to the client.", "ok") \
            if o["status"] == "paid" else ""
        return pay_html(order_line(o) + done)
    return reply(200, public_order(o))


@route("GET", "/api/billing")
def billing(ctx):
    return reply(200, {"records": ctx.data["billing"].get(ctx.email, [])})


# ---- devices ----
def _public_device(d):
    return {"device_id": d["device_id"], "name": d["name"], "created": d["created"], "status": d["status"]}


@route("GET", "/api/devices")
def list_devices(ctx):
    return reply(200, {"devices": [_public_device(d) for d in ctx.data["devices"].values() if d["email"] == ctx.email]})


@route("POST", "/api/devices")
def register_device(ctx):
    b = ctx.json() or {}
    cred = b.get("credential")
    if not isinstance(cred, str) or not cred:
        return error(400, "INVALID_CREDENTIAL", "设备凭据不对")
    for d in ctx.data["devices"].values():
        if d["credential"] == cred:
            if d["email"] != ctx.email:
                return error(409, "CONFLICT", "这台设备属于别的账号")
            d["name"] = b.get("name", d["name"])
            return reply(200, {"device_id": d["device_id"], "config": ctx.data["netconfig"]})
    u = ctx.data["users"][ctx.email]
    count = sum(1 for d in ctx.data["devices"].values() if d["email"] == ctx.email)
    if count >= u["vm_count"]:
        return error(403, "NO_QUOTA", "已购买的虚拟机都已创建")
    # Hexadecimal, as the service's own ids are (the client releases a device only by such an id).
    did = secrets.token_hex(8)
    while did in ctx.data["devices"]:
        did = secrets.token_hex(8)
    ctx.data["devices"][did] = {"device_id": did, "email": ctx.email, "credential": cred, "name": b.get("name", ""),
                                "plan_id": b.get("plan_id", ""), "subscription_id": b.get("subscription_id", ""),
                                "created": int(time.time()), "status": "active"}
    for sub in ctx.data["subscriptions"].get(ctx.email, []):
        if b.get("subscription_id") and sub["id"] == b["subscription_id"]:
            sub["device_id"] = did
            sub["in_use"] = True
    return reply(200, {"device_id": did, "config": ctx.data["netconfig"]})


def _own_device(ctx):
    d = ctx.data["devices"].get(ctx.params["id"])
    return d if d and d["email"] == ctx.email else None


@route("GET", "/api/devices/<id>")
def get_device(ctx):
    d = _own_device(ctx)
    return reply(200, _public_device(d)) if d else error(404, "NOT_FOUND", "设备不存在")


@route("DELETE", "/api/devices/<id>")
def delete_device(ctx):
    d = _own_device(ctx)
    if not d:
        return error(404, "NOT_FOUND", "设备不存在")
    del ctx.data["devices"][d["device_id"]]
    # The slot it held is free again.
    for sub in ctx.data["subscriptions"].get(ctx.email, []):
        if sub.get("device_id") == d["device_id"]:
            sub["device_id"] = ""
            sub["in_use"] = False
    return reply(200, {})


@route("GET", "/api/devices/<id>/sso")
def device_sso(ctx):
    if not _own_device(ctx):
        return error(404, "NOT_FOUND", "设备不存在")
    return reply(200, {"done": ctx.data["sso_done"].get(ctx.params["id"], False)})


@route("GET", "/api/devices/<id>/airport")
def device_airport(ctx):
    if not _own_device(ctx):
        return error(404, "NOT_FOUND", "设备不存在")
    return reply(200, ctx.data["airport"])


# ---- information ----
@route("GET", "/api/announcements")
def announcements(ctx):
    return reply(200, {"announcements": ctx.data["announcements"]})


@route("GET", "/api/tips")
def tips(ctx):
    return reply(200, {"tips": ctx.data["tips"]})


@route("GET", "/api/netinfo")
def netinfo(ctx):
    return reply(200, ctx.data["netinfo"])


@route("GET", "/api/manifest")
def manifest(ctx):
    """The releases of the Linux client's platform; other platforms have none here."""
    q = urllib.parse.parse_qs(ctx.query)
    if q.get("platform") != ["linux"]:
        return error(404, "NOT_FOUND", "没有这个平台的发布")
    return reply(200, ctx.data["manifest"])


@route("GET", "/api/host-proxy")
def host_proxy(ctx):
    return reply(200, ctx.data["host_proxy"])


@route("POST", "/api/diag")
def diag_upload(ctx):
    """A batch of diagnostics events: gzip-compressed JSON, kept decoded in data["diag"]."""
    if (ctx.header("Content-Encoding") or "").lower() != "gzip":
        return error(400, "BAD_REQUEST", "请求体须为 gzip")
    try:
        body = json.loads(gzip.decompress(ctx.body).decode("utf-8"))
    except (OSError, EOFError, ValueError):
        return error(400, "BAD_REQUEST", "请求体无法解析")
    ctx.data["diag"].append(body)
    # Any JSON value, a bare true or number included.
    return reply(200, json.dumps(ctx.data["diag_reply"]), content_type="application/json")
