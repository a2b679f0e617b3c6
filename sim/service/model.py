"""The simulated service's data: one JSON-able dict shared by every instance.

Tests read and change it through the control API (GET/PUT/PATCH /_sim/data). Keys:

  users          e-mail -> {password, user_id, vm_count, auto_renew}
  access_ttl     lifetime in seconds of issued access tokens (expires_in)
  tokens         {"access": {token: {email, issued_at, expires_in}}, "refresh": {token: email}}
  plans          list of Plan
  subscriptions  e-mail -> list of Subscription
  orders         order id -> {order_id, status, pay_url, email, plan_id, quantity, subscription_id, key};
                 status "pending" until paid (POST of its pay page, or POST /_sim/orders/<id>)
  pay_base       base of the payment pages in pay_url; empty: the instance's own /pay/<id>
  billing        e-mail -> list of BillingRecord
  devices        device id (16 hexadecimal digits) -> {device_id, email, credential, name, plan_id, subscription_id, created, status}
  netconfig      the NetConfig answered to a device registration
  airport        the reply of /api/devices/<id>/airport ({"nodes": [...]})
  sso_done       device id -> bool
  announcements  list of Announcement
  tips           the "tips" object of /api/tips
  netinfo        the reply of /api/netinfo
  manifest       the reply of /api/manifest?platform=linux (other platforms: 404)
  host_proxy     the reply of /api/host-proxy: allowed, with nodes of every kind the client reads
                 (host_proxy_reply); their SOCKS servers are 127.0.0.1 on ports 1 and 2 until a
                 test or the world points them at servers of its own
  boot_code      the text of /api/public/boot
  dns            name -> list of TXT texts (DNS-over-HTTPS at /dns-query)
  npm            package name -> {"version": ...} (registry metadata at /<pkg>/latest)
  files          path -> text (boot files and anything else served verbatim)
  diag           the decoded bodies of POST /api/diag, oldest first
  diag_reply     the reply to POST /api/diag ({"enabled": false} asks the client to pause)
  feishu         the Feishu binding and relay (made on first use; members in feishu.py)
"""
import copy
import secrets
import threading
import time


def default_netconfig():
    return {
        "protocol": "vless-reality",
        "servers": [{
            "host": "gw1.example.test", "port": 443, "flow": "xtls-rprx-vision", "sni": "www.example.test",
            "public_key": "pk-test", "short_id": "ab12", "fingerprint": "chrome", "region": "hk",
        }],
        "exit": {"country": "US", "city": "San Jose", "ip": "203.0.113.10"},
    }


def host_proxy_reply(port_a=1, port_b=2):
    """Nodes of every kind: with their own DNS server (a twin resolves through public DNS), in
    the array form, with a tag and detour of the service's own, without a usable DNS entry,
    a negative id, one that answers nothing, a repeated id, and two that cannot be read."""
    def socks(port):
        return {"type": "socks", "server": "127.0.0.1", "server_port": port}
    return {
        "allowed": True, "reason": "", "block_domains": ["blocked.example", " "],
        "nodes": [
            {"id": 1, "name": "东京 1", "region": "jp", "outbound": socks(port_a), "dns": ["udp://127.0.0.53:53"]},
            {"id": 7, "name": "香港 7", "region": "hk", "outbound": dict(socks(port_b), tag="svc-7", detour="x")},
            [12, "新加坡", "sg", socks(port_a), ["doh://dns.example", "tcp://127.0.0.53:53"]],
            {"id": -3, "name": "备用", "region": "", "outbound": socks(port_b), "dns": ["udp://127.0.0.53"]},
            {"id": 40, "name": "不通", "region": "us",
             "outbound": {"type": "http", "server": "127.0.0.1", "server_port": 9}},
            {"id": 7, "name": "香港 7 副本", "region": "hk", "outbound": socks(port_a)},
            {"id": 30, "name": "坏的", "outbound": "not an object"},
            {"name": "没有编号", "outbound": socks(port_a)},
        ],
    }


def defaults():
    return {
        "users": {"user@example.test": {"password": "secret-pass", "user_id": 7, "vm_count": 2, "auto_renew": True}},
        "access_ttl": 3600,
        "tokens": {"access": {}, "refresh": {}},
        "plans": [{"id": "monthly", "name": "月付", "price_cents": 9900, "period": "month"}],
        "subscriptions": {},
        "orders": {},
        "pay_base": "",
        "billing": {},
        "devices": {},
        "netconfig": default_netconfig(),
        "airport": {"nodes": []},
        "sso_done": {},
        "announcements": [],
        "tips": {"zh": [], "en": []},
        "netinfo": {"ip": "203.0.113.7", "country": "CN"},
        "manifest": {},
        "host_proxy": host_proxy_reply(),
        "boot_code": "",
        "dns": {},
        "npm": {},
        "files": {},
        "diag": [],
        "diag_reply": {"ok": True},
    }


class Model:
    """The data plus the lock that every handler holds while it reads or changes it."""

    def __init__(self):
        self.lock = threading.RLock()
        self.data = defaults()
        self.counter = 0

    def reset(self):
        with self.lock:
            self.data = defaults()

    def snapshot(self):
        with self.lock:
            return copy.deepcopy(self.data)

    def next_id(self, prefix):
        with self.lock:
            self.counter += 1
            return "%s%d" % (prefix, self.counter)

    def issue_tokens(self, email):
        """A new pair for the user; the caller holds the lock."""
        access = "at-" + secrets.token_hex(12)
        refresh = "rt-" + secrets.token_hex(12)
        ttl = int(self.data.get("access_ttl", 3600))
        now = int(time.time())
        self.data["tokens"]["access"][access] = {"email": email, "issued_at": now, "expires_in": ttl}
        self.data["tokens"]["refresh"][refresh] = email
        return {"access_token": access, "refresh_token": refresh, "expires_in": ttl, "issued_at": now}

    def user_for_access(self, token):
        """The e-mail of a valid access token, or None."""
        info = self.data["tokens"]["access"].get(token)
        if not info:
            return None
        if info["expires_in"] and time.time() >= info["issued_at"] + info["expires_in"]:
            return None
        return info["email"]
