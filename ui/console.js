// The console's machine view ("dash"): the problem card with its problem model, the hero
// cards of a powered-off and a running machine, the network card, the SSH row, the boot
// step list inside the busy card, the reset, delete and display dialogs and the machine
// actions. A piece (ui/core/pieces.js); what other pieces draw in it
// (machine switcher, route chip and route advice, host bridge, LAN row, repeated-drop bar,
// system version and upgrade banner, tips) comes through their hooks.
import { curLang, t } from './core/i18n.js';
import { hook, piece, S } from './core/pieces.js';
import { app, esc, HAS_DOM, invoke, IS_MAC, localMsg, parseErr } from './core/util.js';
import { nativeText } from './core/native.js';
import { I, mascot } from './core/icons.js';
import { busyCard, copyText, dlgActs, logBox, toast, withArt } from './core/widgets.js';
import { header, homeView, render, selVm } from './shell/render.js';
import { imageStatusStale, loadLogs, readImageStatus } from './shell/nav.js';
import { runAct } from './shell/input.js';
import { runBusy } from './shell/events.js';

/* ---------- problem model ---------- */

const AGENT_ERRS = ['gateway_unreachable', 'exit_unreachable', 'config_incomplete', 'singbox_failed'];
const NET_CODES = ['GATEWAY_UNREACHABLE', 'VPN_FAILED', 'VPN_TIMEOUT', 'VPN_DOWN', 'AGENT_TIMEOUT'];
const AUTO_RETRY_MS = 30000;

const dashState = (v) => hook('stateOf', v);
const dashVms = () => (S.vms && Array.isArray(S.vms.vms) ? S.vms.vms : []);
const dashVm = (id) => dashVms().find((v) => v && v.id === id) || null;

function errReason(raw) {
  const code = String(raw == null ? '' : raw).split(':')[0].trim();
  return AGENT_ERRS.includes(code) ? t('err.' + code) : '';
}

function autoRetrying(v, e) {
  if (e || !v || v.state !== 'running' || v.vpn !== 'down') {
    if (v) delete S.dropAt[v.id];
    return false;
  }
  if (S.dropAt[v.id] === undefined) S.dropAt[v.id] = Date.now();
  const left = S.dropAt[v.id] + AUTO_RETRY_MS - Date.now();
  if (left <= 0) return false;
  if (!S.dropTimer) {
    S.dropTimer = setTimeout(() => {
      S.dropTimer = null;
      render();
    }, left + 50);
  }
  return true;
}

// The reason of a VPN failure: the native detail in Chinese, the agent's code in English.
function vpnWhy(v, e) {
  if (curLang() === 'en') return errReason(v.last_error);
  if (!e) return v.last_error_text || '';
  const parts = String(e.msg || '').split('：');
  return parts.length > 1 ? parts.slice(1).join('：') : '';
}

export function describeProblem(v, e) {
  // A failure of the user's own operation ends any grace of this machine.
  if (e) delete S.dropAt[v.id];
  const code = e ? e.code : v.vpn === 'failed' ? 'VPN_FAILED' : 'VPN_DOWN';
  const msg = e ? e.msg : v.last_error_text;
  const running = v.state === 'running';
  const retry = running
    ? { act: 'reconnect', label: t('act.reconnect'), disabled: false }
    : { act: 'open-vm', label: t('act.retry'), disabled: false };
  const local = (fallback) => { const m = localMsg(msg, ''); return m ? esc(m) : t(fallback); };
  const row = (k, text, primary, title) => ({ kind: t(`prob.${k}.kind`), title: t(title || `prob.${k}.title`), text, primary });
  switch (code) {
    case 'VPN_DOWN':
    case 'VPN_FAILED':
    case 'VPN_TIMEOUT': {
      const grace = autoRetrying(v, e) && code === 'VPN_DOWN';
      let text;
      if (v.route_pin === 'exit-relay') {
        text = t('prob.vpn.relay');
      } else {
        const why = vpnWhy(v, e);
        text = t('prob.vpn.text') + (why ? t('prob.vpn.why', { why: esc(why) }) : t('prob.vpn.nowhy')) +
          t(grace ? 'prob.vpn.auto' : 'prob.vpn.try');
      }
      const primary = grace ? { act: 'reconnect', label: t('act.reconnecting'), disabled: true } : retry;
      return row('vpn', text, primary, code === 'VPN_DOWN' ? 'prob.vpn.down' : 'prob.vpn.failed');
    }
    case 'GATEWAY_UNREACHABLE': return row('gw', local('prob.gw.text'), retry);
    case 'AGENT_TIMEOUT': return row('agent', t('prob.agent.text'), retry);
    case 'VM_MISSING': return row('missing', t('prob.missing.text'), { act: 'go-settings', label: t('act.settings'), disabled: false });
    case 'NEED_VIRTUALBOX': return row('vb', t('prob.vb.text'), { act: 'vb-install-dialog', label: t('act.install_vb'), disabled: false });
    case 'NO_EXIT_IP': return row('noexit', t('prob.noexit.text'), retry);
    case 'CLIENT_TOO_OLD':
      return row('old', local('prob.old.text'), { act: 'update-check', label: t('set.upd_check_btn'), disabled: false });
    case 'SUBSCRIPTION_EXPIRED': return row('expired', t('prob.expired.text'), { act: 'go-billing', label: t('act.renew'), disabled: false });
    case 'DEVICE':
    case 'NO_QUOTA': return row('device', local('prob.device.text'), retry);
    default: return row('other', local('prob.other.text'), retry);
  }
}

/* ---------- boot steps ---------- */

const STEPS = [['config', 20], ['net_check', 15], ['vm_start', 30], ['os_boot', 60], ['net_config', 30], ['vpn', 45], ['exit', 30], ['sso', 90]];

export function stepsReset() {
  S.steps = null;
}

const secsSince = (ms, now) => Math.round((now - ms) / 1000);

export function stepsOnProgress(p) {
  if (!p) return;
  if (!S.steps) S.steps = { cur: '', t: {}, dur: {} };
  const st = S.steps;
  const now = Date.now();
  if (p.step === 'done') {
    if (st.cur) {
      st.dur[st.cur] = secsSince(st.t[st.cur], now);
      st.cur = '';
    }
    return;
  }
  if (!p.sub || p.sub === st.cur || (S.stepsSkip && S.stepsSkip.includes(p.sub))) return;
  if (st.cur) st.dur[st.cur] = secsSince(st.t[st.cur], now);
  if (st.t[p.sub] === undefined) st.t[p.sub] = now;
  st.cur = p.sub;
}

export function fmtSecs(n) {
  if (n < 60) return t('time.s', { n });
  return t('time.ms', { m: Math.floor(n / 60), s: String(n % 60).padStart(2, '0') });
}

export function stepsCard() {
  const st = S.steps;
  if (!st || !st.cur) return '';
  const list = STEPS.filter(([id]) => !(S.stepsSkip && S.stepsSkip.includes(id)));
  const curAt = list.findIndex(([id]) => id === st.cur);
  if (curAt < 0) return '';
  const from = list.findIndex(([id]) => st.t[id] !== undefined);
  const now = Date.now();
  let hint = '';
  const items = list.slice(from).map(([id, slowAfter], j) => {
    const i = from + j;
    const name = `<span class="stp-n">${t('step.' + id)}</span>`;
    if (i < curAt) {
      const d = st.dur[id];
      return `<li class="done">${I.check('var(--ok)')}${name}<span class="stp-t">${d === undefined ? '' : fmtSecs(d)}</span></li>`;
    }
    if (i === curAt) {
      const el = Math.max(0, Math.floor((now - st.t[id]) / 1000));
      const slow = el > slowAfter;
      if (slow) hint = `<p class="stp-hint" role="status">${t('step.slow', { why: t('step.' + id + '.why') })}</p>`;
      return `<li class="cur${slow ? ' slow' : ''}">${slow ? I.warn(14) : '<i class="stp-now" aria-hidden="true"></i>'}${name}` +
        `<span class="stp-t">${fmtSecs(el)}</span></li>`;
    }
    return `<li class="wait"><i class="stp-wait" aria-hidden="true"></i>${name}</li>`;
  }).join('');
  return `<ol class="stp" aria-label="${esc(t('step.aria'))}">${items}</ol>${hint}`;
}

/* ---------- machine view ---------- */

function dispGear(v) {
  return `<button class="btn sm hero-gear" data-act="disp-open" data-id="${esc(v.id)}" title="${esc(t('disp.open'))}" ` +
    `aria-label="${esc(t('disp.open'))}"${S.busy ? ' disabled' : ''}>${I.gear()}</button>`;
}

const exitIpOf = (v) => (dashState(v) !== 'off' && v.exit_ip ? v.exit_ip : v.assigned_ip || '');

// A region's name, short or long (the checks piece words them).
const countryShort = (code) => hook('countryName', code, 'short') || code || '';
const countryFull = (code) => hook('countryName', code, 'long') || code || '';

function copyIpBtn(ip) {
  if (!ip) return '';
  const done = S.copied === ip;
  const label = esc(t(done ? 'cp.done' : 'cp.aria'));
  return `<button class="cpbtn${done ? ' done' : ''}" data-act="copy-ip" data-ip="${esc(ip)}" aria-label="${label}" title="${label}">` +
    `${done ? I.check() : I.copy()}</button>`;
}

// Where the machine exits, in the page's language: one form wherever it shows.
const exitPlace = (v) => [countryShort(v.exit_country || ''), v.exit_city].filter(Boolean).join(' · ');

function exitText(v) {
  const ip = exitIpOf(v);
  const cc = v.exit_country || '';
  if (!ip && !cc) return '<span class="exit-none">—</span>';
  const tip = [countryFull(cc), v.exit_city, ip].filter(Boolean).join(' · ');
  const top = exitPlace(v);
  const low = ip
    ? `<span class="exit-ip${ip.includes(':') ? ' v6' : ''}">${esc(ip)}</span>`
    : `<span class="muted">${t('tile.checking_line')}</span>`;
  return `<span class="exit" title="${esc(tip)}"><span class="exit-c">${esc(top)}</span>${low}</span>`;
}

// Whether `v` is being started by this page (its list still says powered off meanwhile).
const starting = (v) => S.busy === 'busy.start' && S.busyVm === v.id;

export function tiles(v) {
  const s = dashState(v);
  let vpn;
  if (s === 'off' && starting(v)) vpn = ['wait', t('dash.starting')];
  else if (s === 'off') vpn = ['off', t('dash.off')];
  else if (s === 'down') vpn = ['bad', t('tile.disconnected')];
  else if (v.vpn === 'up') vpn = ['run', t('tile.connected')];
  else vpn = ['wait', t('nc.connecting')];
  const ip = exitIpOf(v);
  return `<section class="card netcard${s === 'off' ? ' off' : ''}" aria-label="${esc(t('nc.aria'))}"><div class="nc-row">` +
    `<div class="nc-cell"><span class="nc-k">VPN</span><span class="nc-v"><i class="dot ${vpn[0]}" aria-hidden="true"></i>${vpn[1]}</span>` +
    `${hook('routeChip', v) || ''}</div>` +
    `<div class="nc-cell"><span class="nc-k">${t('tile.exit')}</span><span class="nc-v">${exitText(v)}${copyIpBtn(ip)}</span>` +
    `<button class="btn sm nc-check" data-act="open-net" data-id="${esc(v.id)}"${S.busy ? ' disabled' : ''}>${I.pulse()}${t('conn.btn')}</button></div>` +
    `</div>${hook('latBody', v) || ''}</section>`;
}

export function sshRow(v) {
  if (!v || v.state !== 'running' || !v.ssh_cmd) return '';
  return `<section class="card sshrow"><div class="ssh-l"><b>${t('ssh.label')}</b>${hook('tipBtn', 'ssh', false, true) || ''}</div>` +
    `<code class="mono ssh-cmd" title="${esc(v.ssh_cmd)}">${esc(v.ssh_cmd)}</code>` +
    `<button class="btn sm" data-act="copy-ssh" data-id="${esc(v.id)}">${I.copy()}${t('ssh.copy')}</button>` +
    `<button class="btn sm" data-act="copy-ssh-pass" data-id="${esc(v.id)}">${t('ssh.copy_pass')}</button>${hook('tipNote', 'ssh') || ''}</section>`;
}

const dashFoot = (v) => (hook('shareRow', v) || '') + sshRow(v) + (hook('lanRow', v) || '');

function verLine(v) {
  const parts = [hook('vmVersion', v, true) || ''];
  if (v.hostname) parts.push(`<span>${t('dash.hostname', { h: esc(v.hostname) })}</span>`);
  const inner = parts.filter(Boolean).join('<span class="sep" aria-hidden="true">·</span>');
  return inner ? `<p class="ver muted small">${inner}</p>` : '';
}

// The failure the problem card shows for `v`, or null when the VPN state decides.
function dashFailure(v) {
  if (S.err && S.err.vmId === v.id) return S.err;
  if (S.vms.virtualbox_found === false) return { vmId: v.id, code: 'NEED_VIRTUALBOX', msg: '' };
  if (v.state === 'missing') return { vmId: v.id, code: 'VM_MISSING', msg: '' };
  return null;
}

function hasProblem(v) {
  return !!(S.err && S.err.vmId === v.id) || dashState(v) === 'down' || v.state === 'missing' || S.vms.virtualbox_found === false;
}

// One automatic connection check per network problem, on the next tick. A check whose answer
// was dropped (another machine picked, an operation started meanwhile) showed no verdict: the
// problem is checked again when its card shows next.
function autoCheck(v, e, code) {
  if (!NET_CODES.includes(code)) return;
  const key = e || `${v.id}|${code}`;
  if (S.netAuto === key || (S.conn && S.conn.vmId === v.id)) return;
  S.netAuto = key;
  setTimeout(async () => {
    await runAct('check-conn', { id: v.id, auto: '1' });
    if (S.netAuto === key && !(S.conn && S.conn.vmId === v.id)) S.netAuto = null;
  }, 0);
}

function problemCard(v) {
  const e = dashFailure(v);
  const p = describeProblem(v, e);
  const code = e ? e.code : v.vpn === 'failed' ? 'VPN_FAILED' : 'VPN_DOWN';
  autoCheck(v, e, code);
  const net = NET_CODES.includes(code);
  const pr = p.primary;
  const prim = `<button class="btn primary${pr.disabled ? ' retrying' : ''}" data-act="${esc(pr.act)}" data-id="${esc(v.id)}"` +
    `${pr.disabled ? ' disabled aria-busy="true"' : ''}>${pr.act === 'reconnect' ? I.refresh() : ''}${pr.label}</button>`;
  const btns = prim +
    (net ? `<button class="btn" data-act="open-net" data-id="${esc(v.id)}">${t('net.btn')}</button>` : '') +
    `<button class="btn" data-act="export-diag">${t('diag.export')}</button>` +
    (v.state === 'running' ? `<button class="btn stop" data-act="stop-vm" data-id="${esc(v.id)}">${t('common.stop')}</button>` : '');
  const inner = `<p class="prob-k">${I.fail(16)}<span>${p.kind}</span></p><h2>${p.title}</h2><p class="prob-t">${p.text}</p>` +
    `<div class="acts-row">${btns}</div>`;
  return `<section class="card prob" role="alert">${withArt(inner, mascot('error', 120))}</section>` +
    (net ? hook('errRoutes', v) || '' : '') + (hook('netInline', v) || '') + logBox();
}

// The machine's card: the upgrade banner across its top when its system is older.
function heroCard(v, cls, inner, art) {
  const banner = hook('updBanner', v) || '';
  return `<section class="card hero ${cls}${banner ? ' has-upd' : ''}">${banner}${withArt(inner, art)}</section>`;
}

// A powered-off machine; while it is being started, the start instead of "powered off".
function heroOff(v) {
  if (starting(v)) {
    const inner = `<p class="hero-st"><i class="dot wait" aria-hidden="true"></i><span>${t('dash.starting')}</span></p>` +
      `<h1 class="hero-t"><span>${t('dash.starting_title', { name: esc(v.name) })}</span></h1>` +
      `<p class="muted">${t('dash.off_sub')}</p>${verLine(v)}`;
    return heroCard(v, 'off starting', inner, mascot('think', 128)) + busyCard() + tiles(v) + dashFoot(v);
  }
  const inner = `<p class="hero-st">${I.idle()}<span>${t('dash.off')}</span></p>` +
    `<h1 class="hero-t"><span>${t('dash.off_title', { name: esc(v.name) })}</span>${dispGear(v)}</h1>` +
    `<p class="muted">${t('dash.off_sub')}</p>${verLine(v)}` +
    `<button class="btn primary big" data-act="open-vm" data-id="${esc(v.id)}"${S.busy ? ' disabled' : ''}>${I.play()}${t('dash.start')}</button>`;
  return heroCard(v, 'off', inner, mascot(S.busy ? 'think' : 'sleep', 128)) + busyCard() + tiles(v) + dashFoot(v);
}

function heroRun(v) {
  const up = v.vpn === 'up';
  const inner = `<p class="hero-st">${I.ok(16)}<span>${t(up ? 'dash.run_ready' : 'dash.run_connecting')}</span></p>` +
    `<h1 class="hero-t"><span>${t('dash.run_title', { name: esc(v.name) })}</span>${dispGear(v)}</h1>${verLine(v)}` +
    `<div class="acts-row"><button class="btn stop mid" data-act="stop-vm" data-id="${esc(v.id)}"${S.busy ? ' disabled' : ''}>${I.power()}${t('dash.stop')}</button>` +
    `${hook('hostxHero', v) || ''}${hook('fusionHero', v) || ''}</div>`;
  return heroCard(v, 'run', inner, mascot(!up || S.busy ? 'think' : 'happy', 100)) + busyCard() + tiles(v) + dashFoot(v);
}

export function vDash() {
  const v = selVm();
  if (!v) return header() + `<main class="page"><p class="muted dash-wait" role="status">${t('dash.loading')}</p></main>`;
  let body;
  if (hasProblem(v) && !S.busy) body = problemCard(v);
  else if (dashState(v) === 'off') body = heroOff(v);
  else body = heroRun(v);
  body += hook('chatEntry', v) || '';
  return header() + `<main class="page">${hook('switcher') || ''}${hook('unstableBar', v) || ''}${body}</main>`;
}

/* ---------- dialogs ---------- */

function resetDialog(d) {
  const v = dashVm(d.id);
  return `<h2 id="dt">${t('reset.title', { name: esc(v ? v.name : '') })}</h2><p>${t('reset.p')}</p>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn danger-solid" data-act="reset-do" data-id="${esc(d.id)}">${t('reset.btn')}</button>`);
}

function deleteDialog(d) {
  const v = dashVm(d.id);
  return `<h2 id="dt">${t('del.title', { name: esc(v ? v.name : '') })}</h2><p>${t('del.p')}</p>` +
    `<div class="relbox"><div><b>${t('del.box_t')}</b><p>${t('del.box_p')}</p><p>${t('del.box_n')}</p></div></div>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn danger-solid" data-act="delete-do" data-id="${esc(d.id)}">${t('del.btn')}</button>`);
}

const dispDialogOpen = () => (S.dialog && S.dialog.type === 'display' ? S.dialog : null);

function dispRow(d, k, title, sub) {
  const zooms = Array.isArray(d.res.zooms) ? d.res.zooms : [];
  const opts = zooms.map((z) => {
    const on = d[k] === z;
    return `<button class="cpu${on ? ' on' : ''}" role="radio" aria-checked="${on}" data-act="disp-pick" data-k="${k}" data-v="${esc(z)}">` +
      `${esc(z)}%${z === 100 ? '<i class="pin" aria-hidden="true"></i>' : ''}</button>`;
  }).join('');
  return `<div class="disp-row"><div class="row"><span class="k">${t(title)}</span><b class="v">${esc(d[k])}%</b></div>` +
    `<p class="muted small">${t(sub)}</p><div class="cpus" role="radiogroup" aria-label="${esc(t(title))}">${opts}</div></div>`;
}

function displayDialog(d) {
  const v = dashVm(d.id);
  const title = `<h2 id="dt">${t('disp.title', { name: esc(v ? v.name : '') })}</h2>`;
  const cancel = `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>`;
  if (!d.res) return title + `<p class="muted">${d.err ? esc(d.err) : '…'}</p>` + dlgActs('', cancel);
  const same = d.vm_zoom === d.res.vm_zoom && d.fusion_zoom === d.res.fusion_zoom;
  return title + `<p>${t('disp.p')}</p><div class="disp">` +
    dispRow(d, 'vm_zoom', 'disp.vm_zoom', 'disp.vm_zoom_sub') + dispRow(d, 'fusion_zoom', 'disp.fx_zoom', 'disp.fx_zoom_sub') + '</div>' +
    (d.err ? `<p class="err" role="alert">${esc(d.err)}</p>` : '') +
    dlgActs(`<button class="linkbtn" data-act="disp-default" title="${esc(t('disp.default_tip'))}">${t('disp.default')}</button>`,
      cancel + `<button class="btn primary" data-act="disp-save"${same ? ' disabled' : ''}>${t('disp.save')}</button>`);
}

/* ---------- actions ---------- */

const isRunning = (id) => { const v = dashVm(id); return !!v && v.state === 'running'; };

async function dispOpen(a) {
  if (S.busy) return;
  const d = { type: 'display', id: a.id, res: null, vm_zoom: 100, fusion_zoom: 100, err: '' };
  S.dialog = d;
  render();
  try {
    const res = await invoke('display_prefs', { id: a.id });
    if (S.dialog !== d) return;
    d.res = res;
    d.vm_zoom = res.vm_zoom;
    d.fusion_zoom = res.fusion_zoom;
  } catch (e) {
    if (S.dialog !== d) return;
    d.err = parseErr(e).msg;
  }
  render();
}

async function dispSave() {
  const d = dispDialogOpen();
  if (!d || !d.res) return;
  try {
    await invoke('set_display_prefs', { id: d.id, vmZoom: d.vm_zoom, fusionZoom: d.fusion_zoom });
    const vmChanged = d.vm_zoom !== d.res.vm_zoom;
    const fxChanged = d.fusion_zoom !== d.res.fusion_zoom;
    if (S.dialog === d) S.dialog = null;
    let key = 'toast.display_fx';
    if (vmChanged) key = isRunning(d.id) ? (fxChanged ? 'toast.display_both' : 'toast.display_vm_restart') : 'toast.display_vm';
    toast(t(key));
  } catch (e) {
    d.err = parseErr(e).msg;
  }
  render();
}

async function dispDefault() {
  const d = dispDialogOpen();
  if (!d || !d.res) return;
  try {
    await invoke('reset_display_prefs', { id: d.id });
    if (S.dialog === d) S.dialog = null;
    toast(t(isRunning(d.id) ? 'toast.display_reset_restart' : 'toast.display_reset'));
  } catch (e) {
    d.err = parseErr(e).msg;
  }
  render();
}

let ipCopySeq = 0;

async function copyIp(a) {
  const ip = a.ip;
  if (!ip) return;
  if (await copyText(ip)) {
    const seq = ++ipCopySeq;
    S.copied = ip;
    render();
    setTimeout(() => {
      if (seq === ipCopySeq && S.copied === ip) { S.copied = ''; render(); }
    }, 2000);
    return;
  }
  const el = HAS_DOM && app.querySelector('.netcard .exit-ip');
  if (el && typeof window !== 'undefined' && window.getSelection) {
    const r = document.createRange();
    r.selectNodeContents(el);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(r);
  }
  toast(t('toast.copy_manual', { key: IS_MAC ? '⌘' : 'Ctrl+' }));
}

async function copySsh(id, field, done) {
  const v = dashVm(id);
  if (!v || !v[field]) return;
  toast(t((await copyText(v[field])) ? done : 'toast.copy_failed'));
}

async function deleteDo(a) {
  S.dialog = null;
  S.busy = 'busy.delete';
  render();
  try {
    const r = await invoke('delete_vm', { id: a.id });
    if (r !== null && r !== undefined && r !== '') toast(nativeText('', String(r)));
  } catch (e) {
    toast(parseErr(e).msg);
  }
  S.busy = '';
  S.err = null;
  try { await hook('loadVms'); } catch (e) { /* the old list stays */ }
  try { await hook('loadAccount'); } catch (e) { /* the old account stays */ }
  if (!dashVms().length) S.view = homeView();
  render();
  if (S.view === 'setup') Promise.resolve(hook('loadPrecheck')).catch(() => {});
}

// A drop seen to end (or a machine gone) forgets its drop time, so every drop gets its own grace.
function forgetDrops() {
  for (const id of Object.keys(S.dropAt)) {
    const v = dashVm(id);
    if (!v || v.vpn !== 'down') delete S.dropAt[id];
  }
}

/* ---------- the piece ---------- */

piece({
  name: 'console',
  state: {
    stepsSkip: null,
    dropAt: {},
    dropTimer: null,
    netAuto: null,
  },
  views: {
    dash: {
      draw: vDash,
      load: async () => {
        // A page whose timers the webview held back reads the system's status on the way in.
        if (imageStatusStale()) readImageStatus().then(() => render());
        await hook('loadVms');
        await loadLogs();
      },
    },
  },
  dialogs: { reset: resetDialog, delete: { draw: deleteDialog }, display: displayDialog },
  hooks: { stepsReset, stepsOnProgress, stepsCard, describeProblem, dispGear, exitPlace },
  afterRender: forgetDrops,
  actions: {
    'open-vm': (a) => runBusy('busy.start', () => invoke('start_vm', { id: a.id }), a.id, true, null),
    reconnect: (a) => runBusy('busy.reconnect', () => invoke('reconnect_vm', { id: a.id }), a.id, true, ['vm_start', 'os_boot']),
    'stop-vm': (a) => {
      S.conn = null;
      return runBusy('busy.stop', () => invoke('stop_vm', { id: a.id }), a.id, false);
    },
    'reset-ask': (a) => { S.dialog = { type: 'reset', id: a.id }; render(); },
    'reset-do': async (a) => {
      S.dialog = null;
      let ok = false;
      await runBusy('busy.reset', async () => { await invoke('reset_vm', { id: a.id }); ok = true; }, a.id, false);
      if (ok) toast(t('toast.reset'));
    },
    'delete-ask': (a) => { S.dialog = { type: 'delete', id: a.id }; render(); },
    'delete-do': deleteDo,
    'copy-ip': copyIp,
    'copy-ssh': (a) => copySsh(a.id, 'ssh_cmd', 'toast.ssh_copied'),
    'copy-ssh-pass': (a) => copySsh(a.id, 'ssh_pass', 'toast.ssh_pass_copied'),
    'disp-open': dispOpen,
    'disp-pick': (a) => {
      const d = dispDialogOpen();
      if (!d || !d.res || (a.k !== 'vm_zoom' && a.k !== 'fusion_zoom')) return;
      d[a.k] = Number(a.v);
      d.err = '';
      render();
    },
    'disp-save': dispSave,
    'disp-default': dispDefault,
  },
  texts: {
    zh: {
      // machine view
      'dash.loading': '正在加载…',
      'dash.off': '已关机',
      'dash.off_title': '{name} 已关机',
      'dash.starting': '正在启动',
      'dash.starting_title': '{name} 正在启动',
      'dash.off_sub': '打开时会先启动，约需 1 分钟，VPN 也会自动连好。',
      'dash.hostname': '主机名 {h}',
      'dash.start': '启动虚拟机',
      'dash.run_connecting': '运行中 · VPN 连接中…',
      'dash.run_ready': '已就绪 · 网络已连接',
      'dash.run_title': '{name} 正在运行',
      'dash.stop': '关闭虚拟机',
      'tile.connected': '已连接',
      'tile.disconnected': '已断开',
      'tile.exit': '出口',
      'tile.checking_line': '线路检测中',
      'nc.aria': '网络',
      'nc.connecting': '连接中…',
      'ssh.label': 'SSH',
      'ssh.copy': '复制命令',
      'ssh.copy_pass': '复制密码',
      // reset and delete
      'reset.title': '恢复出厂「{name}」？',
      'reset.p': '虚拟机会回到刚创建时的状态，里面保存的所有数据都会被清除，无法恢复。网络配置会在下次启动时重新下发。',
      'reset.btn': '恢复出厂',
      'del.title': '删除「{name}」？',
      'del.p': '里面保存的所有数据会被清除，并移除这台电脑上的网络授权，无法恢复。',
      'del.box_t': '删除不会取消订阅',
      'del.box_p': '它占的数量会空出来，订阅期内可以再新建一台，不用重新付费。',
      'del.box_n': '订阅每月到期前手动续费，不会自动扣款：不想继续付费，到期不续费就行，到期后订阅停用。到期时间见<a href="#" data-act="dlg-billing">订阅与账单</a>。',
      'del.btn': '删除虚拟机',
      'toast.ssh_copied': '已复制 SSH 命令',
      'toast.ssh_pass_copied': '已复制 SSH 密码',
      'toast.reset': '已恢复出厂',
      // boot steps
      'step.config': '获取网络配置',
      'step.config.why': '网络较慢，或服务器一时比较忙',
      'step.net_check': '检查网络',
      'step.net_check.why': '这台电脑到网关服务器的网络不太稳，或者开着的代理/VPN 影响了连接',
      'step.vm_start': '启动虚拟机',
      'step.vm_start.why': '电脑比较忙或可用内存偏少，VirtualBox 启动得慢',
      'step.os_boot': '等系统启动',
      'step.os_boot.why': '电脑配置较低、同时开着占用虚拟化的程序（如用 KVM 运行的虚拟机），或者是第一次开机',
      'step.net_config': '配置网络',
      'step.net_config.why': '虚拟机里的服务还在准备',
      'step.vpn': '连接 VPN',
      'step.vpn.why': '网关服务器响应偏慢，或本机网络有波动、被代理软件干扰',
      'step.exit': '检测出口',
      'step.exit.why': '出口线路正在响应，通常再等一会儿就好',
      'step.sso': 'SSO 登录',
      'step.sso.why': '虚拟机里的浏览器正在完成 SSO 登录（先预热浏览器、再依次跳转登录），通常一两分钟；超时会跳过，不影响使用',
      'step.slow': '这一步比平时慢，可能原因：{why}。可以再等一会儿，也可以取消后重试，或<a href="#" data-act="export-diag">导出诊断信息</a>联系我们。',
      'step.aria': '进度',
      // problem cards
      'prob.vpn.kind': 'VPN 异常',
      'prob.vpn.down': 'VPN 已断开，虚拟机暂时无法上网',
      'prob.vpn.failed': 'VPN 没有连上，虚拟机暂时无法上网',
      'prob.vpn.text': '为了保护你的真实网络地址，VPN 恢复前虚拟机会暂时断网，连上后自动恢复。',
      'prob.vpn.why': '可能的原因：{why}。',
      'prob.vpn.nowhy': '多半是网络一时不稳，',
      'prob.vpn.auto': '正在自动重连，一般几秒就好。',
      'prob.vpn.try': '先点「重新连接」试试。',
      'prob.vpn.relay': '你固定用了「出口直连」，这条线路现在连不上（不经过网关，直接连出口供应商的中转）。选「自动」通常就能恢复。',
      'prob.gw.kind': '网络不通',
      'prob.gw.title': '这台电脑连不上网关服务器',
      'prob.gw.text': '请检查电脑的网络；如果开着代理或其它 VPN，请确认它放行了到网关服务器的连接。网络恢复后点「重试」。',
      'prob.agent.kind': '启动异常',
      'prob.agent.title': '虚拟机没有按时就绪',
      'prob.agent.text': '虚拟机已经启动，但里面的服务一直没有响应。先重试一次；仍然不行，请导出诊断信息联系我们。',
      'prob.missing.kind': '虚拟机丢失',
      'prob.missing.title': '在 VirtualBox 里找不到这台虚拟机',
      'prob.missing.text': '它可能被手动删除了。可以到设置里删除这条记录，再新建一台（删除不会取消订阅）。',
      'prob.noexit.kind': '线路分配中',
      'prob.noexit.title': '正在为这台虚拟机分配专属线路',
      'prob.noexit.text': '专属出口 IP 暂时不够，我们已经收到通知，正在补充。为了不暴露你的真实网络，分配好之前虚拟机不会联网。请稍后重试。',
      'prob.old.kind': '需要更新',
      'prob.old.title': '客户端版本过旧',
      'prob.old.text': '请更新到最新版本的 PEXIL 后再试。',
      'prob.expired.kind': '订阅已到期',
      'prob.expired.title': '这台虚拟机的订阅已到期',
      'prob.expired.text': '续费后即可恢复联网，虚拟机里的数据不会丢失。',
      'prob.device.kind': '账号异常',
      'prob.device.title': '无法获取网络配置',
      'prob.device.text': '服务器没有返回这台虚拟机的网络配置。',
      'prob.other.kind': '出错了',
      'prob.other.title': '操作没有完成',
      'prob.other.text': '发生了未知错误。',
      'act.reconnect': '重新连接',
      'act.reconnecting': '重连中…',
      'act.retry': '重试',
      'act.settings': '去设置',
      'act.renew': '去续费',
      // display preferences (disp.open, disp.p and disp.save are our wording)
      'disp.open': '显示设置',
      'disp.title': '「{name}」的显示设置',
      'disp.p': '调整这台虚拟机的显示大小，只影响这台虚拟机。',
      'disp.vm_zoom': '虚拟机中的文字和图标大小',
      'disp.vm_zoom_sub': '100% 为根据屏幕自动计算的大小，重启虚拟机后生效',
      'disp.fx_zoom': '融合模式中的软件大小',
      'disp.fx_zoom_sub': '下次打开融合模式时生效，已打开的软件会重新打开一次',
      'disp.save': '保存',
      'disp.default': '恢复默认',
      'disp.default_tip': '恢复为创建虚拟机时的显示设置，包括在 VirtualBox 中调整过的窗口、全屏和缩放',
      'toast.display_both': '已保存，重启虚拟机并重新打开融合模式后生效',
      'toast.display_vm': '已保存，下次启动虚拟机时生效',
      'toast.display_vm_restart': '已保存，重启虚拟机后生效',
      'toast.display_fx': '已保存，下次打开融合模式时生效',
      'toast.display_reset': '已恢复默认，下次启动虚拟机时生效',
      'toast.display_reset_restart': '已恢复默认，重启虚拟机后生效',
    },
    en: {
      // machine view
      'dash.loading': 'Loading…',
      'dash.off': 'Powered off',
      'dash.off_title': '{name} is powered off',
      'dash.starting': 'Starting',
      'dash.starting_title': '{name} is starting',
      'dash.off_sub': 'Opening it starts the VM first, which takes about a minute; the VPN connects automatically.',
      'dash.hostname': 'Hostname {h}',
      'dash.start': 'Start virtual machine',
      'dash.run_connecting': 'Running · connecting VPN…',
      'dash.run_ready': 'Ready · network connected',
      'dash.run_title': '{name} is running',
      'dash.stop': 'Shut down VM',
      'tile.connected': 'Connected',
      'tile.disconnected': 'Disconnected',
      'tile.exit': 'Exit',
      'tile.checking_line': 'Checking line',
      'nc.aria': 'Network',
      'nc.connecting': 'Connecting…',
      'ssh.label': 'SSH',
      'ssh.copy': 'Copy command',
      'ssh.copy_pass': 'Copy password',
      // reset and delete
      'reset.title': 'Reset "{name}" to factory state?',
      'reset.p': 'The virtual machine returns to the state it had when created; all data stored in it is erased and cannot be recovered. The network configuration is delivered again at the next start.',
      'reset.btn': 'Reset to factory',
      'del.title': 'Delete "{name}"?',
      'del.p': 'All data stored in it is erased and the network authorization on this computer is removed; this cannot be undone.',
      'del.box_t': 'Deleting does not cancel the subscription',
      'del.box_p': 'The slot it used is freed up, and you can create another virtual machine during the subscription period without paying again.',
      'del.box_n': 'Subscriptions are renewed by hand before each expiry and never charged automatically: to stop paying, just do not renew it, and it is suspended at expiry. Its expiry date is under <a href="#" data-act="dlg-billing">Billing</a>.',
      'del.btn': 'Delete virtual machine',
      'toast.ssh_copied': 'SSH command copied',
      'toast.ssh_pass_copied': 'SSH password copied',
      'toast.reset': 'Reset to factory state',
      // boot steps
      'step.config': 'Get network settings',
      'step.config.why': 'the network is slow, or the server is briefly busy',
      'step.net_check': 'Check network',
      'step.net_check.why': "this computer's connection to the gateway server is unstable, or a running proxy/VPN is interfering",
      'step.vm_start': 'Start the VM',
      'step.vm_start.why': 'the computer is busy or low on memory, so VirtualBox starts slowly',
      'step.os_boot': 'Wait for the system to boot',
      'step.os_boot.why': 'the computer is modest, other programs are using virtualization (such as virtual machines on KVM), or this is the first boot',
      'step.net_config': 'Configure network',
      'step.net_config.why': 'services inside the virtual machine are still getting ready',
      'step.vpn': 'Connect VPN',
      'step.vpn.why': 'the gateway server is responding slowly, or your network is fluctuating or being interfered with by proxy software',
      'step.exit': 'Check exit',
      'step.exit.why': 'the exit line is responding; usually a little more waiting is enough',
      'step.sso': 'SSO sign-in',
      'step.sso.why': 'the browser in the VM is finishing the SSO sign-in (warm up the browser first, then the redirects); usually a minute or two, and it is skipped on timeout without affecting use',
      'step.slow': 'This step is taking longer than usual. Possible cause: {why}. You can wait a little longer, cancel and retry, or <a href="#" data-act="export-diag">export diagnostics</a> and contact us.',
      'step.aria': 'Progress',
      // problem cards
      'prob.vpn.kind': 'VPN problem',
      'prob.vpn.down': 'VPN disconnected: the virtual machine has no internet for now',
      'prob.vpn.failed': "VPN didn't connect: the virtual machine has no internet for now",
      'prob.vpn.text': 'To protect your real network address, the virtual machine stays offline until the VPN recovers, then reconnects automatically. ',
      'prob.vpn.why': 'Possible cause: {why}. ',
      'prob.vpn.nowhy': 'It is probably a temporary network hiccup. ',
      'prob.vpn.auto': 'Reconnecting automatically, usually within a few seconds.',
      'prob.vpn.try': 'Try "Reconnect" first.',
      'prob.vpn.relay': "You pinned “Direct exit”, and that route isn't connecting right now (it skips the gateway and goes straight to the exit provider's relay). Choosing “Auto” usually fixes it.",
      'prob.gw.kind': 'Network unreachable',
      'prob.gw.title': "This computer can't reach the gateway server",
      'prob.gw.text': 'Check your internet connection. If a proxy or another VPN is running, make sure it allows connections to the gateway server. Click "Retry" once the network is back.',
      'prob.agent.kind': 'Startup problem',
      'prob.agent.title': "The virtual machine didn't become ready in time",
      'prob.agent.text': 'The virtual machine has started, but its services are not responding. Try once more; if it still fails, export diagnostics and contact us.',
      'prob.missing.kind': 'Virtual machine missing',
      'prob.missing.title': "VirtualBox can't find this virtual machine",
      'prob.missing.text': 'It may have been deleted manually. Remove this entry in Settings and create a new one (deleting does not cancel your subscription).',
      'prob.noexit.kind': 'Assigning a line',
      'prob.noexit.title': 'Assigning a dedicated line to this virtual machine',
      'prob.noexit.text': 'We are temporarily short of dedicated exit IPs; we have been notified and are adding more. To avoid exposing your real network, the virtual machine stays offline until one is assigned. Please try again later.',
      'prob.old.kind': 'Update required',
      'prob.old.title': 'Client version too old',
      'prob.old.text': 'Please update PEXIL to the latest version and try again.',
      'prob.expired.kind': 'Subscription expired',
      'prob.expired.title': "This virtual machine's subscription has expired",
      'prob.expired.text': 'Renew to restore internet access; data in the virtual machine is not lost.',
      'prob.device.kind': 'Account problem',
      'prob.device.title': "Couldn't get the network configuration",
      'prob.device.text': "The server didn't return a network configuration for this virtual machine.",
      'prob.other.kind': 'Something went wrong',
      'prob.other.title': "The operation didn't complete",
      'prob.other.text': 'An unknown error occurred.',
      'act.reconnect': 'Reconnect',
      'act.reconnecting': 'Reconnecting…',
      'act.retry': 'Retry',
      'act.settings': 'Go to Settings',
      'act.renew': 'Renew',
      // display preferences
      'disp.open': 'Display settings',
      'disp.title': 'Display settings for {name}',
      'disp.p': 'Adjust how large things look for this virtual machine only.',
      'disp.vm_zoom': 'Text and icon size in the VM',
      'disp.vm_zoom_sub': '100% is calculated from your screen. Takes effect after the VM restarts',
      'disp.fx_zoom': 'App size in fusion mode',
      'disp.fx_zoom_sub': 'Takes effect the next time you open fusion mode. Open apps will reopen once',
      'disp.save': 'Save',
      'disp.default': 'Restore defaults',
      'disp.default_tip': 'Restore the display settings this VM had when it was created, including window, full-screen and scaling changes made in VirtualBox',
      'toast.display_both': 'Saved. Takes effect after you restart the VM and reopen fusion mode',
      'toast.display_vm': 'Saved. Takes effect the next time the VM starts',
      'toast.display_vm_restart': 'Saved. Takes effect after the VM restarts',
      'toast.display_fx': 'Saved. Takes effect the next time you open fusion mode',
      'toast.display_reset': 'Defaults restored. Takes effect the next time the VM starts',
      'toast.display_reset_restart': 'Defaults restored. Takes effect after the VM restarts',
    },
  },
});
