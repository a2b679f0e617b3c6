// Checks and diagnostics in the page: the connection check of one machine (its page, and the
// short report under a network failure on the console), the latency chart in the console's
// network card with its three pollers, copying the report and the suggested proxy rule, and
// exporting diagnostics to a file. The native side answers in codes; every text is here.
// A piece (ui/core/pieces.js).
import { curLang, t } from './core/i18n.js';
import { hook, piece, S } from './core/pieces.js';
import { app, esc, HAS_DOM, invoke, parseErr, twoDigits } from './core/util.js';
import { morphInto } from './core/morph.js';
import { I } from './core/icons.js';
import { copyText, toast } from './core/widgets.js';
import { header, render, selVm } from './shell/render.js';
import { go } from './shell/nav.js';
import { guardedTimer } from './shell/events.js';

const CONN_LEVELS = ['ok', 'warn', 'fail'];
export const CONN_ITEMS = ['vm', 'forwarder', 'gateway', 'vpn', 'exit', 'agent'];
export const CONN_HINTS = ['start_vm', 'reconnect', 'fwd_failures', 'gateway_slow', 'gateway_down', 'wait_vpn', 'agent_silent',
  'exit_pending', 'exit_down', 'export_diag'];
export const HOP_CODES = {
  dns: ['ok', 'fake_ip', 'ip', 'fail', 'no_gateway'],
  tcp: ['direct', 'ok', 'intercepted', 'default_only', 'no_target', 'timeout', 'refused', 'reset', 'unreachable', 'denied', 'dns', 'other'],
  tls: ['ok', 'no_tcp', 'no_sni', 'timeout', 'reset', 'cert', 'other'],
  exit: ['up', 'connecting', 'vm_off', 'failed', 'exit_unreachable', 'gateway_unreachable', 'no_report'],
};
// The machine agent's failure codes the dictionary words (err.<code>).
const AGENT_CODES = ['gateway_unreachable', 'exit_unreachable', 'config_incomplete', 'singbox_failed'];
// The steps of the machine agent's connection, said in words (conn.st_<step>).
const AGENT_STAGES = ['start', 'config', 'connect', 'check-gateway', 'check-exit', 'dns', 'sso', 'done'];
export const NET_ADVICE = ['proxy_rule', 'fake_ip_filter', 'check_network', 'blocked', 'exit_down', 'reconnect'];
const ROUTE_CODES = { e2e: 'conn.r_e2e', core_failed: 'conn.r_core_failed', core_reality: 'route.reality', core_alt: 'route.reality_alt', core_relay: 'route.exit_relay', core_airport: 'route.airport' };
// Proxy programs by the id the probe gives; "other" is said in words.
const PROXY_APPS = {
  flclash: 'FlClash', clash_verge: 'Clash Verge', mihomo: 'Mihomo', stash: 'Stash', clash: 'Clash', v2rayn: 'v2rayN',
  nekoray: 'NekoRay', hiddify: 'Hiddify', singbox: 'sing-box', surge: 'Surge', shadowrocket: 'Shadowrocket',
};
const RULE_KINDS = { clash: 'Clash / Mihomo', v2rayn: 'v2rayN', singbox: 'sing-box', surge: 'Surge / Shadowrocket' };

const connVms = () => (S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []);
const connVm = (id) => connVms().find((v) => v && v.id === id) || null;
const levelOf = (l) => (CONN_LEVELS.includes(l) ? l : 'fail');
const LEVEL_ICON = { ok: () => I.ok(16), warn: () => I.warn(16), fail: () => I.fail(16) };
const levelIcon = (l) => (l === 'skip' ? I.idle(16) : LEVEL_ICON[levelOf(l)]());
const msText = (n) => (typeof n === 'number' && Number.isFinite(n) ? t('conn.ms', { n: Math.round(n) }) : '');
const hhmmss = (ms) => { const d = new Date(ms); return [d.getHours(), d.getMinutes(), d.getSeconds()].map(twoDigits).join(':'); };
// A region's name from the platform's display names (short or long); the code when it has none.
function countryName(code, style) {
  if (!code) return '';
  try {
    const dn = new Intl.DisplayNames([curLang() === 'en' ? 'en' : 'zh-CN'], { type: 'region', style });
    return dn.of(String(code).toUpperCase()) || code;
  } catch (e) {
    return code;
  }
}
const regionName = (cc) => countryName(cc, 'long');

/* ---------- the report in words (plain text; escaped where it is drawn) ---------- */

export function itemLabel(it) {
  return t(CONN_ITEMS.includes(it.id) ? 'conn.i_' + it.id : 'conn.i_other');
}

function itemDetail(it) {
  const d = it && it.data && typeof it.data === 'object' ? it.data : {};
  switch (it.id) {
    case 'vm': return t(it.level === 'ok' ? 'conn.d_vm_on' : 'conn.d_vm_off');
    case 'forwarder': {
      if (d.port === undefined) return t('conn.d_fwd_none');
      const s = t('conn.d_fwd', { port: d.port, active: d.active || 0, accepted: d.accepted || 0, failed: d.failed || 0 });
      return d.rejected ? s + t('conn.d_fwd_rej', { n: d.rejected }) : s;
    }
    case 'gateway': return typeof d.ms === 'number' ? msText(d.ms) : t('conn.d_gw_down');
    case 'vpn': {
      const s = String(d.state || '');
      if (['up', 'down', 'failed', 'connecting'].includes(s)) return t('conn.d_vpn_' + s);
      return s ? t('conn.d_vpn_other', { s }) : t('conn.d_vpn_none');
    }
    case 'exit': {
      const where = regionName(d.country);
      if (d.ip) return [d.ip, where].filter(Boolean).join(' · ');
      return where ? t('conn.d_exit_none_in', { c: where }) : t('conn.d_exit_none');
    }
    case 'agent': {
      if (!d.code) return t('conn.d_agent_ok');
      // Where it failed, in words; a step the page does not know is left out.
      const stage = AGENT_STAGES.includes(d.stage) ? t('conn.st_' + d.stage.replace('-', '_')) : '';
      const known = AGENT_CODES.includes(d.code) ? t('err.' + d.code) : t('conn.d_agent_code', { c: d.code });
      return known + stage;
    }
    default: return '';
  }
}

export const hintText = (h) => (CONN_HINTS.includes(h) ? t('conn.h_' + h) : '');

export function hopText(h) {
  const codes = HOP_CODES[h.id];
  return codes && codes.includes(h.code) ? t(`hop.${h.id}_${h.code}`) : t('hop.unknown', { c: String(h.code || '') });
}
const hopName = (h) => t(HOP_CODES[h.id] ? 'hop.' + h.id : 'hop.other');

// The local proxy situation in short parts; empty when nothing stands in the way.
function proxyParts(p) {
  if (!p || typeof p !== 'object') return [];
  const out = [];
  if (p.app) out.push(t('net.app', { a: PROXY_APPS[p.app] || t('net.app_other') }));
  if (p.tun) out.push(t('net.tun', { n: p.tun }));
  if (['local', 'remote', 'pac'].includes(p.sys_proxy)) out.push(t('net.sys_' + p.sys_proxy));
  if (p.fake_ip) out.push(t('net.fake_ip'));
  if (Array.isArray(p.ports) && p.ports.length) out.push(t('net.ports', { p: p.ports.join(', ') }));
  return out;
}

export const adviceText = (a) => (NET_ADVICE.includes(a) ? t('adv.' + a) : '');
const overallText = (o) => t('conn.o_' + levelOf(o));
const sep = () => (curLang() === 'en' ? ': ' : '：');
const listSep = () => (curLang() === 'en' ? '; ' : '；');
export const hops = (net) => (net && Array.isArray(net.hops) ? net.hops : []);

// The verdict the page states: the checks' own, or worse when a probe of this computer's
// network failed, so no headline says "fine" above a failed line.
function verdictOf(r) {
  const levels = [r.overall, ...hops(r.net).filter((h) => h.level !== 'skip').map((h) => h.level)];
  return CONN_LEVELS[Math.max(...levels.map((l) => CONN_LEVELS.indexOf(levelOf(l))))];
}

// The local proxy situation as one line's parts: what was found, or, when nothing was
// recognised while something on this computer takes the gateway's connection over, that.
function proxyFound(net) {
  const parts = proxyParts(net.proxy);
  if (parts.length) return parts;
  return ['proxy_rule', 'fake_ip_filter'].includes(net.advice) ? [t('net.unknown')] : [t('net.clean')];
}

// The report as plain text lines: the verdict, one line per check, then the host's network.
export function connText(r) {
  if (!r || typeof r !== 'object') return '';
  const lines = [t('conn.txt_head', { o: overallText(verdictOf(r)) })];
  for (const it of Array.isArray(r.items) ? r.items : []) {
    const hint = hintText(it.hint);
    lines.push(`[${t('conn.l_' + levelOf(it.level))}] ${itemLabel(it)}${sep()}${itemDetail(it)}${hint ? t('fmt.paren', { s: hint }) : ''}`);
  }
  const net = r.net;
  if (net && typeof net === 'object') {
    lines.push(net.stuck ? t('net.stuck', { h: hopName({ id: net.stuck }) }) : t('net.all_ok'));
    lines.push(t('net.proxy_line', { p: proxyFound(net).join(listSep()) }));
    for (const h of hops(net)) lines.push(`${hopName(h)}${sep()}${hopText(h)}${msText(h.ms) ? ' ' + msText(h.ms) : ''}`);
    if (adviceText(net.advice)) lines.push(t('net.advice_line', { a: adviceText(net.advice) }));
    if (net.rule) lines.push(t('net.rule_line'), String(net.rule).replace(/\n$/, ''));
  }
  return lines.join('\n');
}

/* ---------- the check ---------- */

// The check's answer lands only while its own record is still the one shown: a newer check,
// or an operation that cleared the report, wins over a late reply.
async function checkConn(a) {
  const id = a && a.id;
  if (!id) return;
  const mine = { vmId: id, loading: true };
  S.conn = mine;
  render();
  let next;
  try {
    next = { vmId: id, report: await invoke('check_connection', { id }), at: Date.now() };
  } catch (e) {
    next = { vmId: id, error: parseErr(e).msg };
  }
  if (S.conn !== mine) return;
  S.conn = next;
  render();
}

async function openNet(a) {
  if (!a || !a.id) return;
  S.netVm = a.id;
  const c = S.conn;
  const shown = c && c.vmId === a.id && (c.loading || c.report);
  const nav = go('net');
  if (!shown) await checkConn({ id: a.id });
  await nav;
}

async function copyOut(text, done) {
  if (!text) return;
  toast(t((await copyText(text)) ? done : 'toast.copy_failed'));
}

/* ---------- drawing ---------- */

function itemRow(it) {
  const hint = hintText(it.hint);
  return `<li class="chk ${levelOf(it.level)}" data-id="${esc(it.id)}">${levelIcon(it.level)}<div>` +
    `<b>${esc(itemLabel(it))}</b><p class="muted small">${esc(itemDetail(it))}</p>` +
    (hint ? `<p class="conn-hint">${esc(hint)}</p>` : '') + '</div></li>';
}

function hopRow(h) {
  const ms = msText(h.ms);
  return `<li class="hop ${h.level === 'skip' ? 'skip' : levelOf(h.level)}" data-hop="${esc(h.id)}">${levelIcon(h.level)}` +
    `<b>${esc(hopName(h))}</b><span>${esc(hopText(h))}</span>${ms ? `<span class="hop-ms mono">${esc(ms)}</span>` : ''}</li>`;
}

// The road of the traffic: machine, this computer, gateway, exit, each lit by its check.
function chainRow(r) {
  const c = r.chain && typeof r.chain === 'object' ? r.chain : {};
  const lv = (id) => { const it = (r.items || []).find((x) => x.id === id); return it ? levelOf(it.level) : 'skip'; };
  const gwLevel = (r.items || []).some((x) => x.id === 'gateway') ? lv('gateway') : lv('forwarder');
  const node = (cls, name, sub) => `<li class="cn ${cls}"><b>${esc(name)}</b><span>${esc(sub) || '—'}</span></li>`;
  const host = [c.host_ip, regionName(c.host_country)].filter(Boolean).join(' · ');
  const gw = [regionName(c.gw_region), r.net && r.net.gw].filter(Boolean).join(' · ');
  const exit = [c.exit_ip, regionName(c.exit_country)].filter(Boolean).join(' · ');
  const route = ROUTE_CODES[c.route] ? t(ROUTE_CODES[c.route]) : '';
  let live = '';
  if (c.route_ok === true) live = typeof c.route_ms === 'number' ? t('route.ms', { n: c.route_ms }) : '';
  else if (c.route_ok === false) live = t('route.down');
  const meta = [route && t('conn.route', { r: route }), live, c.via_proxy ? t('conn.via_proxy') : ''].filter(Boolean);
  return `<ol class="chain" aria-label="${esc(t('conn.chain'))}">` +
    node(lv('vm'), c.vm_name || '', t('conn.n_vm')) + node(lv('forwarder'), t('conn.n_host'), host) +
    node(gwLevel, t('conn.n_gw'), gw) + node(lv('exit'), t('conn.n_exit'), exit) + '</ol>' +
    (meta.length ? `<p class="muted small chain-meta">${esc(meta.join(' · '))}</p>` : '');
}

function netCard(net) {
  if (!net || typeof net !== 'object') return '';
  const advice = adviceText(net.advice);
  const kind = RULE_KINDS[net.rule_kind] || t('net.rule_generic');
  const rule = net.rule
    ? `<div class="net-rule"><div class="net-rule-h"><span>${esc(t('net.rule_for', { k: kind }))}</span>` +
      `<button class="btn sm" data-act="copy-rule">${I.copy()}${t('net.rule_copy')}</button></div>` +
      `<pre class="mono">${esc(net.rule)}</pre></div>`
    : '';
  return `<section class="card section net-env"><div class="lbl">${t('net.title')}</div>` +
    `<ul class="hops">${hops(net).map(hopRow).join('')}</ul>` +
    `<p class="net-proxy"><b>${t('net.proxy')}</b><span>${esc(proxyFound(net).join(' · '))}</span></p>` +
    (advice ? `<p class="net-adv" role="note">${I.warn(14)}<span>${esc(advice)}</span></p>` : '') + rule + '</section>';
}

function connHead(v, c) {
  const busy = !!(c && c.loading);
  const r = c && c.report;
  const level = r ? verdictOf(r) : '';
  const verdict = r ? `<p class="conn-v ${level}">${levelIcon(level)}<b>${esc(overallText(level))}</b>` +
    `<span class="muted small">${esc(t('conn.at', { t: hhmmss(c.at || Date.now()) }))}</span></p>` : '';
  const status = busy
    ? `<p class="chk wait" role="status">${t('conn.checking')}</p>`
    : c && c.error ? `<p class="err" role="alert">${esc(t('conn.failed', { msg: c.error }))}</p>` : '';
  const btns = `<button class="btn primary" data-act="check-conn" data-id="${esc(v.id)}"${busy || S.busy ? ' disabled' : ''}>` +
    `${I.pulse()}${t(r ? 'conn.again' : 'conn.btn')}</button>` +
    (r ? `<button class="btn" data-act="conn-copy">${I.copy()}${t('conn.copy')}</button>` : '') +
    `<button class="btn" data-act="export-diag"${S.exporting ? ' disabled' : ''}>${t('diag.export')}</button>`;
  return `<section class="card conn-head"><h1>${esc(t('conn.title', { name: v.name }))}</h1>` +
    `<p class="muted">${t('conn.sub')}</p>${verdict}${status}<div class="acts-row">${btns}</div></section>`;
}

export function vNet() {
  const v = connVm(S.netVm);
  const back = `<p class="net-back"><a href="#" class="linklike" data-act="go-home">${t('conn.back')}</a></p>`;
  if (!v) {
    return header() + `<main class="page narrow net">${back}<section class="card"><p class="muted">${t('conn.no_vm')}</p></section></main>`;
  }
  const c = S.conn && S.conn.vmId === v.id ? S.conn : null;
  const r = c && c.report && typeof c.report === 'object' ? c.report : null;
  let body = '';
  if (r) {
    const items = Array.isArray(r.items) ? r.items : [];
    body = `<section class="card section conn-road"><div class="lbl">${t('conn.chain')}</div>${chainRow(r)}</section>` +
      `<section class="card checks conn-items"><ul class="chks">${items.map(itemRow).join('')}</ul></section>` +
      // Other routes are offered when the machine's own connection fails, not for a probe of this computer.
      (r.overall !== 'ok' ? hook('errRoutes', v, 'err.route_next_check') || '' : '') + netCard(r.net);
  }
  return header() + `<main class="page narrow net">${back}${connHead(v, c)}${body}</main>`;
}

// Under a network failure on the console: the automatic check's verdict, what failed and what
// to do, with the way to the whole report.
export function netInline(v) {
  const c = v && S.conn && S.conn.vmId === v.id ? S.conn : null;
  if (!c) return '';
  if (c.loading) return `<section class="card conn-inl"><p class="chk wait" role="status">${t('conn.checking')}</p></section>`;
  if (c.error) return `<section class="card conn-inl"><p class="err">${esc(t('conn.failed', { msg: c.error }))}</p></section>`;
  const r = c.report;
  if (!r || typeof r !== 'object') return '';
  const bad = (Array.isArray(r.items) ? r.items : []).filter((it) => it.level !== 'ok');
  const advice = r.net ? adviceText(r.net.advice) : '';
  const row = (level, label, note) =>
    `<li class="${levelOf(level)}">${levelIcon(level)}<span><b>${esc(label)}</b>${esc(note ? ' · ' + note : '')}</span></li>`;
  const rows = bad.map((it) => row(it.level, itemLabel(it), hintText(it.hint))).join('') +
    hops(r.net).filter((h) => h.level === 'warn' || h.level === 'fail').map((h) => row(h.level, hopName(h), hopText(h))).join('');
  const verdict = verdictOf(r);
  return `<section class="card conn-inl" aria-label="${esc(t('conn.inline'))}"><p class="conn-v ${verdict}">${levelIcon(verdict)}` +
    `<b>${esc(overallText(verdict))}</b></p>${rows ? `<ul class="conn-bad">${rows}</ul>` : ''}` +
    (advice ? `<p class="net-adv">${I.warn(14)}<span>${esc(advice)}</span></p>` : '') +
    `<button class="btn sm" data-act="open-net" data-id="${esc(v.id)}">${t('conn.more')}</button></section>`;
}

/* ---------- latency ---------- */

const LAT_WINDOW = 180000;
const LAT_MIN_SPAN = 30000;
const LAT_W = 600;
const LAT_H = 64;

function latOf(id) {
  if (!S.lat[id]) S.lat[id] = { entry: [], full: [], fullOn: false, gwx: [], gwxOn: false };
  return S.lat[id];
}

const latNum = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : null);

function latPush(list, at, ms) {
  list.push({ t: at, ms: latNum(ms) });
  while (list.length && list[0].t < at - LAT_WINDOW) list.shift();
}

// The series the chart shows: the entry always, the whole way once it answered as supported and
// gateway reports no segments, the gateway-to-exit leg while the service measures it.
function latSeries(L) {
  const gwx = L.gwxOn && L.gwx.length > 0;
  const out = [{ k: 'entry', list: L.entry }];
  if (L.fullOn && !gwx) out.push({ k: 'full', list: L.full });
  if (L.gwxOn) out.push({ k: 'gwx', list: L.gwx });
  return out;
}

// A polyline's path over the time from `from` to `from + span`, with a gap wherever a
// measurement is missing.
function latPath(list, from, span, top) {
  let d = '';
  let pen = false;
  for (const p of list) {
    if (p.t < from || p.ms === null) { pen = false; continue; }
    const x = Math.min(LAT_W, ((p.t - from) / span) * LAT_W);
    const y = LAT_H - 4 - (Math.min(p.ms, top) / top) * (LAT_H - 8);
    d += `${pen ? 'L' : 'M'}${x.toFixed(1)} ${y.toFixed(1)}`;
    pen = true;
  }
  return d;
}

function latInner(v) {
  const L = S.lat[v.id] || { entry: [], full: [], fullOn: false, gwx: [], gwxOn: false };
  const series = latSeries(L);
  if (!series.some((s) => s.list.length)) return `<p class="muted small lat-wait">${t('lat.wait')}</p>`;
  // The chart spans the samples it has, up to the last three minutes, so the first ones
  // already fill it.
  const now = Date.now();
  const first = Math.min(...series.flatMap((s) => s.list.map((p) => p.t)));
  const from = Math.max(now - LAT_WINDOW, Math.min(first, now - LAT_MIN_SPAN));
  const span = Math.max(1, now - from);
  const seen = series.flatMap((s) => s.list.filter((p) => p.t >= from && p.ms !== null).map((p) => p.ms));
  const top = Math.max(100, Math.ceil(Math.max(0, ...seen) / 100) * 100);
  const legend = series.map((s) => {
    const last = s.list.length ? s.list[s.list.length - 1].ms : null;
    return `<span class="lat-k lat-${s.k}"><i aria-hidden="true"></i>${t('lat.' + s.k)}<b>${last === null ? '—' : esc(t('conn.ms', { n: Math.round(last) }))}</b></span>`;
  }).join('');
  const paths = series.map((s) => `<path class="lat-${s.k}" d="${latPath(s.list, from, span, top)}"/>`).join('');
  return `<div class="lat-legend">${legend}<span class="lat-top muted small">${esc(t('lat.top', { n: top }))}</span></div>` +
    `<svg class="lat-svg" viewBox="0 0 ${LAT_W} ${LAT_H}" preserveAspectRatio="none" role="img" aria-label="${esc(t('lat.aria'))}">${paths}</svg>`;
}

export function latBody(v) {
  if (!v || v.state !== 'running') return '';
  return `<div class="lat" data-id="${esc(v.id)}">${latInner(v)}</div>`;
}

// Redraws only the chart, in place.
function latRedraw() {
  const box = HAS_DOM && app.querySelector('.netcard .lat');
  const v = box && connVm(box.getAttribute('data-id'));
  if (v) morphInto(box, latInner(v));
}

// The machine the pollers measure: the selected one, running, while the console is shown.
function latTarget() {
  if (HAS_DOM && document.hidden) return null;
  if (S.view !== 'dash' || !connVms().length) return null;
  const v = selVm();
  return v && v.state === 'running' ? v : null;
}

export async function latEntry() {
  const v = latTarget();
  if (!v) return;
  const ms = await invoke('vm_latency', { id: v.id });
  latPush(latOf(v.id).entry, Date.now(), ms);
  latRedraw();
}

export async function latFull() {
  const v = latTarget();
  if (!v) return;
  const L = latOf(v.id);
  if (L.gwxOn && L.gwx.length) return;
  const r = await invoke('vm_full_latency', { id: v.id });
  if (r && r.supported === true) {
    L.fullOn = true;
    latPush(L.full, Date.now(), r.ms);
  } else {
    L.fullOn = false;
    L.full = [];
  }
  latRedraw();
}

export async function latGatewayExit() {
  const v = latTarget();
  if (!v) return;
  const L = latOf(v.id);
  const r = await invoke('vm_gateway_exit_latency', { id: v.id });
  if (r && r.supported === true && Array.isArray(r.samples)) {
    L.gwxOn = true;
    L.gwx = r.samples.filter((s) => s && typeof s.t === 'number').map((s) => ({ t: s.t, ms: latNum(s.gateway_exit_ms) }));
  } else {
    L.gwxOn = false;
    L.gwx = [];
  }
  latRedraw();
}

// While the network page shows a report that offers routes, the machine list's live route
// results are copied into it.
export async function routeSync() {
  if ((HAS_DOM && document.hidden) || S.view !== 'net' || S.busy) return;
  const c = S.conn;
  const chain = c && c.report && c.report.chain;
  if (!chain || !Array.isArray(chain.routes) || !chain.routes.length) return;
  const before = connVm(c.vmId);
  if (!before || before.state !== 'running') return;
  await hook('loadVms');
  const v = connVm(c.vmId);
  if (!v || S.conn !== c) return;
  const was = JSON.stringify([chain.route_ok, chain.route_ms]);
  if (v.route_ok !== undefined) chain.route_ok = v.route_ok;
  if (v.route_ms !== undefined) chain.route_ms = v.route_ms;
  if (JSON.stringify([chain.route_ok, chain.route_ms]) !== was) render();
}

/* ---------- export ---------- */

// The report is written natively (a save dialog where the desktop has one); null is a
// cancelled dialog.
async function exportDiag() {
  if (S.exporting) return;
  S.exporting = true;
  render();
  try {
    const path = await invoke('export_diagnostics');
    if (typeof path === 'string' && path) {
      S.exportPath = path;
      toast(t('diag.saved', { p: path }), 6000);
    }
  } catch (e) {
    toast(t('diag.failed', { msg: parseErr(e).msg }));
  }
  S.exporting = false;
  render();
}

function diagSetRows() {
  const saved = S.exportPath ? `<p class="muted small set-path">${esc(t('diag.saved_at', { p: S.exportPath }))}</p>` : '';
  return [{
    g: 'about', c: 'diag', title: t('diag.export'), desc: t('set.export_sub'), kw: 'set.kw_export', extra: saved,
    ctl: `<button class="btn sm" data-act="export-diag"${S.exporting ? ' disabled' : ''}>${t(S.exporting ? 'diag.exporting' : 'diag.export')}</button>`,
  }];
}

/* ---------- the piece ---------- */

piece({
  name: 'diag',
  state: { netVm: '', lat: {}, exporting: false, exportPath: '' },
  views: { net: { draw: vNet, load: () => hook('loadVms') } },
  hooks: { netInline, latBody, connText, countryName, diagSetRows, proxyAppName: (id) => PROXY_APPS[id] || t('net.app_other') },
  actions: {
    'check-conn': checkConn,
    'open-net': openNet,
    'conn-copy': () => copyOut(connText(S.conn && S.conn.report), 'conn.copied'),
    'copy-rule': () => copyOut(S.conn && S.conn.report && S.conn.report.net && S.conn.report.net.rule, 'net.rule_copied'),
    'export-diag': exportDiag,
  },
  texts: {
    zh: {
      'net.btn': '网络自检',
      'conn.btn': '检测连接',
      // connection check (our wording)
      'conn.title': '检测连接：{name}',
      'conn.sub': '从虚拟机一路查到出口，看看卡在哪一段。',
      'conn.back': '← 返回控制台',
      'conn.no_vm': '找不到这台虚拟机。',
      'conn.again': '重新检测',
      'conn.copy': '复制检测结果',
      'conn.copied': '已复制检测结果',
      'conn.checking': '正在检测，最多需要十几秒…',
      'conn.failed': '没有检测成功：{msg}',
      'conn.at': '{t} 检测',
      'conn.more': '查看检测详情',
      'conn.inline': '连接检测',
      'conn.ms': '{n} ms',
      'conn.o_ok': '连接正常',
      'conn.o_warn': '基本正常，有需要留意的地方',
      'conn.o_fail': '发现问题',
      'conn.l_ok': '正常',
      'conn.l_warn': '留意',
      'conn.l_fail': '异常',
      'conn.txt_head': '连接检测：{o}',
      'conn.chain': '连接路径',
      'conn.n_vm': '虚拟机',
      'conn.n_host': '这台电脑',
      'conn.n_gw': '网关',
      'conn.n_exit': '出口',
      'conn.route': '线路：{r}',
      'conn.r_e2e': '端到端',
      'conn.r_core_failed': '线路内核没有在运行',
      'conn.via_proxy': '正借道本机代理连网关',
      'conn.i_vm': '虚拟机',
      'conn.i_forwarder': '本机转发',
      'conn.i_gateway': '网关',
      'conn.i_vpn': 'VPN',
      'conn.i_exit': '出口',
      'conn.i_agent': '虚拟机里的服务',
      'conn.i_other': '其他',
      'conn.d_vm_on': '正在运行',
      'conn.d_vm_off': '没有开机',
      'conn.d_fwd': '端口 {port} · 正在转发 {active} 个 · 累计 {accepted} 个 · 失败 {failed} 个',
      'conn.d_fwd_rej': ' · 拒绝 {n} 个',
      'conn.d_fwd_none': '没有在运行',
      'conn.d_gw_down': '连不上',
      'conn.d_vpn_up': '已连接',
      'conn.d_vpn_down': '已断开',
      'conn.d_vpn_failed': '没有连上',
      'conn.d_vpn_connecting': '正在连接',
      'conn.d_vpn_none': '没有报告状态',
      'conn.d_vpn_other': '状态不明（{s}）',
      'conn.d_exit_none': '还没有出口地址',
      'conn.d_exit_none_in': '还没有出口地址（{c}）',
      'conn.d_agent_ok': '没有报错',
      'conn.d_agent_code': '报错 {c}',
      'conn.st_start': '（在启动服务时）',
      'conn.st_config': '（在配置网络时）',
      'conn.st_connect': '（在连接 VPN 时）',
      'conn.st_check_gateway': '（在检查网关时）',
      'conn.st_check_exit': '（在检查出口时）',
      'conn.st_dns': '（在检查域名解析时）',
      'conn.st_sso': '（在等待单点登录时）',
      'conn.st_done': '（连上之后）',
      'conn.h_start_vm': '先启动虚拟机。',
      'conn.h_reconnect': '点「重新连接」试试。',
      'conn.h_fwd_failures': '最近的连接全都没连上网关，可能是网络或本机代理在拦截。',
      'conn.h_gateway_slow': '到网关比较慢，使用时可能卡顿。',
      'conn.h_gateway_down': '这台电脑连不上网关，请检查网络或代理设置。',
      'conn.h_wait_vpn': 'VPN 正在连接，稍等一会儿。',
      'conn.h_agent_silent': '虚拟机里的服务没有报告 VPN 状态，可以重新连接试试。',
      'conn.h_exit_pending': 'VPN 已连上，正在等出口地址。',
      'conn.h_exit_down': '已连上网关，但出口线路不通，稍后重试或换一条线路。',
      'conn.h_export_diag': '请导出诊断信息联系我们。',
      // host network
      'net.title': '这台电脑的网络',
      'net.stuck': '网络自检：卡在「{h}」',
      'net.all_ok': '网络自检：各环节都通',
      'net.proxy': '本机代理',
      'net.proxy_line': '本机代理：{p}',
      'net.clean': '没有发现代理软件',
      'net.unknown': '没有认出是哪个代理软件，但到网关的连接被本机的程序接管了',
      'net.app': '正在运行 {a}',
      'net.app_other': '一个代理程序',
      'net.tun': 'TUN 网卡 {n} 接管了默认路由',
      'net.sys_local': '系统代理指向本机',
      'net.sys_remote': '系统代理指向其他电脑',
      'net.sys_pac': '系统代理用了自动配置脚本',
      'net.fake_ip': '域名被解析成 fake-ip 地址',
      'net.ports': '本机代理端口 {p}',
      'net.advice_line': '建议：{a}',
      'net.rule_line': '建议的直连规则：',
      'net.rule_for': '给 {k} 的直连规则',
      'net.rule_generic': '代理软件',
      'net.rule_copy': '复制规则',
      'net.rule_copied': '已复制规则',
      'hop.dns': '域名解析',
      'hop.tcp': 'TCP 连接',
      'hop.tls': 'TLS 握手',
      'hop.exit': '出口',
      'hop.other': '其他',
      'hop.unknown': '结果 {c}',
      'hop.dns_ok': '正常',
      'hop.dns_fake_ip': '被解析成 fake-ip 虚拟地址',
      'hop.dns_ip': '网关是 IP 地址，不用解析',
      'hop.dns_fail': '解析失败',
      'hop.dns_no_gateway': '没有可测的网关地址',
      'hop.tcp_direct': '直连正常',
      'hop.tcp_ok': '正常',
      'hop.tcp_intercepted': '连接被本机代理接管',
      'hop.tcp_default_only': '只能经默认路由连上（可能被代理软件接管）',
      'hop.tcp_no_target': '没有可连的地址',
      'hop.tcp_timeout': '连接超时',
      'hop.tcp_refused': '连接被拒绝',
      'hop.tcp_reset': '连接被重置',
      'hop.tcp_unreachable': '网络不通',
      'hop.tcp_denied': '被本机安全软件拦截',
      'hop.tcp_dns': '域名解析失败',
      'hop.tcp_other': '连接失败',
      'hop.tls_ok': '正常',
      'hop.tls_no_tcp': '没有连上，未测',
      'hop.tls_no_sni': '没有服务器名，未测',
      'hop.tls_timeout': '握手超时',
      'hop.tls_reset': '握手时连接被断开',
      'hop.tls_cert': '证书不对，连接可能被劫持',
      'hop.tls_other': '握手失败',
      'hop.exit_up': '已连通',
      'hop.exit_connecting': '正在连接',
      'hop.exit_vm_off': '虚拟机没有开机',
      'hop.exit_failed': 'VPN 没有连上',
      'hop.exit_exit_unreachable': '虚拟机连不上出口',
      'hop.exit_gateway_unreachable': '虚拟机连不上网关',
      'hop.exit_no_report': '虚拟机没有报告',
      'adv.proxy_rule': '本机的代理软件在影响到网关的连接：在代理软件里把网关设为直连（规则见下），或者关掉它的 TUN 模式，然后重新连接。',
      'adv.fake_ip_filter': '代理软件的 fake-ip 把网关的域名变成了虚拟地址：把这个域名加进它的 fake-ip 过滤名单，并设为直连。',
      'adv.check_network': '这台电脑连不上网关：请检查网络，或者换一个网络试试。',
      'adv.blocked': '能连上网关但加密握手失败，当前网络可能在干扰连接，换一个网络试试。',
      'adv.exit_down': '网关能连上，但出口线路不通，稍后重试或换一条线路。',
      'adv.reconnect': '点「重新连接」试试。',
      // latency chart
      'lat.entry': '本机到入口',
      'lat.full': '全程',
      'lat.gwx': '网关到出口',
      'lat.top': '刻度最高 {n} ms',
      'lat.wait': '正在测量延迟…',
      'lat.aria': '延迟走势',
      // export
      'diag.exporting': '正在导出…',
      'diag.saved': '诊断信息已保存到 {p}',
      'diag.saved_at': '上次导出：{p}',
      'diag.failed': '导出失败：{msg}',
    },
    en: {
      'net.btn': 'Network self-check',
      'conn.btn': 'Check connection',
      'conn.title': 'Check connection: {name}',
      'conn.sub': 'Follows the connection from the VM to the exit to find where it breaks.',
      'conn.back': '← Back to the console',
      'conn.no_vm': "This virtual machine can't be found.",
      'conn.again': 'Check again',
      'conn.copy': 'Copy the result',
      'conn.copied': 'Check result copied',
      'conn.checking': 'Checking; this takes up to about 15 seconds…',
      'conn.failed': "The check didn't complete: {msg}",
      'conn.at': 'checked at {t}',
      'conn.more': 'See the whole check',
      'conn.inline': 'Connection check',
      'conn.ms': '{n} ms',
      'conn.o_ok': 'The connection is fine',
      'conn.o_warn': 'Mostly fine, with something to watch',
      'conn.o_fail': 'Found a problem',
      'conn.l_ok': 'ok',
      'conn.l_warn': 'watch',
      'conn.l_fail': 'problem',
      'conn.txt_head': 'Connection check: {o}',
      'conn.chain': 'Connection path',
      'conn.n_vm': 'Virtual machine',
      'conn.n_host': 'This computer',
      'conn.n_gw': 'Gateway',
      'conn.n_exit': 'Exit',
      'conn.route': 'Route: {r}',
      'conn.r_e2e': 'End to end',
      'conn.r_core_failed': "the route core isn't running",
      'conn.via_proxy': 'reaching the gateway through the local proxy',
      'conn.i_vm': 'Virtual machine',
      'conn.i_forwarder': 'Local forwarder',
      'conn.i_gateway': 'Gateway',
      'conn.i_vpn': 'VPN',
      'conn.i_exit': 'Exit',
      'conn.i_agent': 'Services in the VM',
      'conn.i_other': 'Other',
      'conn.d_vm_on': 'Running',
      'conn.d_vm_off': 'Not started',
      'conn.d_fwd': 'Port {port} · {active} relaying · {accepted} in all · {failed} failed',
      'conn.d_fwd_rej': ' · {n} refused',
      'conn.d_fwd_none': 'Not running',
      'conn.d_gw_down': "Can't be reached",
      'conn.d_vpn_up': 'Connected',
      'conn.d_vpn_down': 'Disconnected',
      'conn.d_vpn_failed': "Didn't connect",
      'conn.d_vpn_connecting': 'Connecting',
      'conn.d_vpn_none': 'No state reported',
      'conn.d_vpn_other': 'Unknown state ({s})',
      'conn.d_exit_none': 'No exit address yet',
      'conn.d_exit_none_in': 'No exit address yet ({c})',
      'conn.d_agent_ok': 'No errors',
      'conn.d_agent_code': 'Error {c}',
      'conn.st_start': ' (while its services started)',
      'conn.st_config': ' (while setting up the network)',
      'conn.st_connect': ' (while connecting the VPN)',
      'conn.st_check_gateway': ' (while checking the gateway)',
      'conn.st_check_exit': ' (while checking the exit)',
      'conn.st_dns': ' (while checking name lookups)',
      'conn.st_sso': ' (while waiting for single sign-on)',
      'conn.st_done': ' (after it had connected)',
      'conn.h_start_vm': 'Start the virtual machine first.',
      'conn.h_reconnect': 'Try "Reconnect".',
      'conn.h_fwd_failures': 'None of the recent connections reached the gateway; the network or a local proxy may be blocking them.',
      'conn.h_gateway_slow': 'The gateway answers slowly; the VM may feel sluggish.',
      'conn.h_gateway_down': "This computer can't reach the gateway; check the network or the proxy settings.",
      'conn.h_wait_vpn': 'The VPN is connecting; give it a moment.',
      'conn.h_agent_silent': "The VM's services reported no VPN state; try reconnecting.",
      'conn.h_exit_pending': 'The VPN is up; waiting for the exit address.',
      'conn.h_exit_down': 'The gateway is reached but the exit line is down; try again later or switch routes.',
      'conn.h_export_diag': 'Please export diagnostics and contact us.',
      'net.title': "This computer's network",
      'net.stuck': 'Network self-check: stuck at "{h}"',
      'net.all_ok': 'Network self-check: every step works',
      'net.proxy': 'Local proxy',
      'net.proxy_line': 'Local proxy: {p}',
      'net.clean': 'No proxy software found',
      'net.unknown': "No known proxy program, but a program on this computer takes over the connection to the gateway",
      'net.app': '{a} is running',
      'net.app_other': 'A proxy program',
      'net.tun': 'The TUN adapter {n} holds the default route',
      'net.sys_local': 'The system proxy points at this computer',
      'net.sys_remote': 'The system proxy points at another computer',
      'net.sys_pac': 'The system proxy uses an auto-config script',
      'net.fake_ip': 'Names resolve to fake-ip addresses',
      'net.ports': 'Local proxy ports {p}',
      'net.advice_line': 'Advice: {a}',
      'net.rule_line': 'Suggested direct rule:',
      'net.rule_for': 'Direct rule for {k}',
      'net.rule_generic': 'your proxy software',
      'net.rule_copy': 'Copy rule',
      'net.rule_copied': 'Rule copied',
      'hop.dns': 'Name lookup',
      'hop.tcp': 'TCP connect',
      'hop.tls': 'TLS handshake',
      'hop.exit': 'Exit',
      'hop.other': 'Other',
      'hop.unknown': 'Result {c}',
      'hop.dns_ok': 'OK',
      'hop.dns_fake_ip': 'Resolved to a fake-ip address',
      'hop.dns_ip': 'The gateway is an IP address; no lookup needed',
      'hop.dns_fail': 'Lookup failed',
      'hop.dns_no_gateway': 'No gateway address to test',
      'hop.tcp_direct': 'Direct connection works',
      'hop.tcp_ok': 'OK',
      'hop.tcp_intercepted': 'Taken over by a local proxy',
      'hop.tcp_default_only': 'Connects only over the default route (a proxy may be taking it over)',
      'hop.tcp_no_target': 'No address to connect to',
      'hop.tcp_timeout': 'Timed out',
      'hop.tcp_refused': 'Refused',
      'hop.tcp_reset': 'Reset',
      'hop.tcp_unreachable': 'Network unreachable',
      'hop.tcp_denied': 'Blocked by security software on this computer',
      'hop.tcp_dns': 'Name lookup failed',
      'hop.tcp_other': 'Failed',
      'hop.tls_ok': 'OK',
      'hop.tls_no_tcp': 'Not tested: no connection',
      'hop.tls_no_sni': 'Not tested: no server name',
      'hop.tls_timeout': 'Timed out',
      'hop.tls_reset': 'The connection dropped during the handshake',
      'hop.tls_cert': 'Wrong certificate; the connection may be intercepted',
      'hop.tls_other': 'Handshake failed',
      'hop.exit_up': 'Connected',
      'hop.exit_connecting': 'Connecting',
      'hop.exit_vm_off': 'The VM is not started',
      'hop.exit_failed': "The VPN didn't connect",
      'hop.exit_exit_unreachable': "The VM can't reach the exit",
      'hop.exit_gateway_unreachable': "The VM can't reach the gateway",
      'hop.exit_no_report': 'The VM reported nothing',
      'adv.proxy_rule': 'Proxy software on this computer is interfering with the connection to the gateway: set the gateway to direct in it (rule below) or turn off its TUN mode, then reconnect.',
      'adv.fake_ip_filter': "The proxy software's fake-ip turned the gateway's name into a virtual address: add the name to its fake-ip filter and set it to direct.",
      'adv.check_network': "This computer can't reach the gateway: check the network, or try another one.",
      'adv.blocked': 'The gateway answers but the encrypted handshake fails; this network may be interfering. Try another network.',
      'adv.exit_down': 'The gateway is reached but the exit line is down; try again later or switch routes.',
      'adv.reconnect': 'Try "Reconnect".',
      'lat.entry': 'To the entry',
      'lat.full': 'Whole way',
      'lat.gwx': 'Gateway to exit',
      'lat.top': 'scale up to {n} ms',
      'lat.wait': 'Measuring latency…',
      'lat.aria': 'Latency over time',
      'diag.exporting': 'Exporting…',
      'diag.saved': 'Diagnostics saved to {p}',
      'diag.saved_at': 'Last export: {p}',
      'diag.failed': "Export didn't work: {msg}",
    },
  },
});

if (HAS_DOM) {
  guardedTimer(3000, latEntry);
  guardedTimer(10000, latFull);
  guardedTimer(12000, latGatewayExit);
  guardedTimer(4000, routeSync);
}
