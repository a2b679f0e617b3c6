// The proxy service page: the switch with what stands in its way, how the host's traffic is
// taken (system proxy or global TUN), the routing mode, the command-line variables, the nodes
// with their latency and the user's choice among them, a foreign system proxy taken back, the
// routing rules dialog, the introduction before the first switch-on and the conflicts found
// before a switch-on. Every host-proxy command answers with the whole status object, which
// the page keeps in S.hp and draws from. A piece (ui/core/pieces.js).
import { core } from './core/bridge.js';
import { curLang, t } from './core/i18n.js';
import { hook, piece, S } from './core/pieces.js';
import { esc, HAS_DOM, invoke, listen, parseErr } from './core/util.js';
import { I } from './core/icons.js';
import { copyText, dlgActs, toast } from './core/widgets.js';
import { header, render } from './shell/render.js';
import { guardedTimer, jsonText, pageVisible } from './shell/events.js';

const HP_MODES = ['rule', 'global', 'direct'];
const HP_SORTS = ['default', 'ms', 'name'];
// Reasons the service gives for not offering the proxy that the dictionary words (hp.r_*).
const HP_REASONS = ['off', 'no_sub', 'no_nodes', 'old'];
// Bare codes the status carries without a message (hp.<code>).
const HP_BARE = { HP_TUN_RESUME: 'hp.tun_resume', HP_TUN_GONE: 'hp.tun_gone' };
const HP_RULES_MAX = 500;
const HP_POLL_MS = 3000;

const hpPort = (st) => (st && st.port) || 7899;
const hpAddr = (st) => '127.0.0.1:' + hpPort(st);

/* ---------- pure helpers (node's tests call these) ---------- */

// The switch can be used: the proxy runs, or the service has said it may.
export const hpCanSwitch = (st) => !!st && !!st.supported && (!!st.on || (!!st.known && !!st.allowed));

// A reason of the service as the page says it.
function hpReasonText(reason) {
  const r = String(reason || '');
  return HP_REASONS.includes(r) ? t('hp.r_' + r) : t('hp.r_other', { r });
}

// A status error (a coded error string, a bare code, or a plain sentence) in words.
function hpErrText(err) {
  const text = String(err || '');
  if (!text) return '';
  const bare = /^HP_[A-Z_]*$/.exec(text);
  if (bare) {
    if (HP_BARE[text]) return t(HP_BARE[text]);
    const reason = text.slice(3).toLowerCase();
    return hpReasonText(reason);
  }
  return parseErr(new Error(text)).msg;
}

// What the page says under the switch while it cannot be used; '' when it can.
export function hpWhyOff(st) {
  if (!st || hpCanSwitch(st)) return '';
  if (!st.supported) return t('hp.unsupported');
  if (st.known) return hpReasonText(st.reason);
  return st.err ? hpErrText(st.err) : t('hp.unknown');
}

// The last start error, shown only while the proxy is off: when the user wants it on, or for
// the global TUN take's own notices while that take is the chosen one (once the user has gone
// back to the system proxy, the TUN take's error is not about anything they use).
export function hpShownErr(st) {
  if (!st || st.on || !st.known || !st.err) return '';
  const tun = /^HP_TUN/.test(st.err);
  if (tun && st.take !== 'tun') return '';
  return st.want || tun ? hpErrText(st.err) : '';
}

// A delay as the node list shows it: [text, class].
function hpMs(ms) {
  if (ms === null || ms === undefined) return [t('hp.ms_none'), 'none'];
  if (ms === 0) return [t('hp.ms_timeout'), 'bad'];
  return [t('hp.ms', { n: ms }), ms < 200 ? 'good' : ms < 500 ? 'fair' : 'bad'];
}

// The regions the nodes come from, in the order they first appear.
function hpRegions(nodes) {
  const out = [];
  for (const n of nodes || []) if (n && n.region && !out.includes(n.region)) out.push(n.region);
  return out;
}

// The nodes the list shows: the query (name or region), the region chosen, the order chosen.
// Unmeasured and timed-out nodes sort after every measured one.
export function hpNodeList(nodes, { query = '', region = '', sort = 'default' } = {}) {
  const q = String(query || '').trim().toLowerCase();
  let list = (nodes || []).filter((n) => n && typeof n === 'object');
  if (region) list = list.filter((n) => n.region === region);
  if (q) {
    list = list.filter((n) => String(n.name || '').toLowerCase().includes(q) ||
      String(n.region || '').toLowerCase() === q || hpRegionName(n.region).toLowerCase().includes(q));
  }
  if (sort === 'ms') {
    const key = (n) => (typeof n.ms === 'number' && n.ms > 0 ? n.ms : Infinity);
    list = list.map((n, i) => [n, i]).sort((a, b) => key(a[0]) - key(b[0]) || a[1] - b[1]).map((x) => x[0]);
  } else if (sort === 'name') {
    list = [...list].sort((a, b) => String(a.name || '').localeCompare(String(b.name || ''), curLang() === 'en' ? 'en' : 'zh-CN'));
  }
  return list;
}

const hpRegionName = (code) => (code ? hook('countryName', code, 'short') || code : '');

// What the user typed for a rule as the domain the native side stores (the same steps:
// trimmed, lower case, scheme, path, query, fragment and port cut, leading "*." and dots
// removed); null when it does not make one.
export function hpNormDomain(typed) {
  let s = String(typed == null ? '' : typed).trim().replace(/[A-Z]/g, (c) => c.toLowerCase());
  const scheme = s.indexOf('://');
  if (scheme >= 0) s = s.slice(scheme + 3);
  const cut = s.search(/[/?#]/);
  if (cut >= 0) s = s.slice(0, cut);
  const colon = s.lastIndexOf(':');
  if (colon >= 0 && /^[0-9]*$/.test(s.slice(colon + 1))) s = s.slice(0, colon);
  while (s.startsWith('*.')) s = s.slice(2);
  s = s.replace(/^\.+/, '').replace(/\.+$/, '');
  if (!s || s.length > 253 || !/^[a-z0-9.-]+$/.test(s) || s.includes('..')) return null;
  return s;
}

// The command that points a terminal's programs at the proxy (this platform's shells).
function hpCliCommand(st) {
  const u = 'http://' + hpAddr(st);
  return `export http_proxy=${u} https_proxy=${u} HTTP_PROXY=${u} HTTPS_PROXY=${u}`;
}

/* ---------- loading ---------- */

async function loadHp(refresh) {
  try {
    S.hp = await invoke('hp_status', { refresh: !!refresh });
    S.hpErr = '';
  } catch (e) {
    S.hpErr = parseErr(e).msg;
  }
}

async function hpEnter() {
  await loadHp(true);
  if (S.view === 'proxy') hook('tipFirst', 'proxy');
}

// The 3-second refresh while the page is shown; the conflict dialog may stay open meanwhile.
export async function hpPoll() {
  if ((HAS_DOM && !pageVisible()) || S.view !== 'proxy' || S.hpStarting) return;
  if (S.dialog && S.dialog.type !== 'hpconflict') return;
  const before = jsonText(S.hp);
  await loadHp(false);
  if (jsonText(S.hp) !== before && S.view === 'proxy') render();
}

/* ---------- markup ---------- */

function hpSeg(label, opts, cur, act, disabled) {
  const btns = opts.map(([v, text, off]) => {
    const on = v === cur;
    const dis = disabled || off ? ' disabled' : '';
    return `<button type="button"${on ? ' class="on"' : ''} aria-pressed="${on}" data-act="${act}" data-v="${esc(v)}"${dis}>${text}</button>`;
  }).join('');
  return `<div class="seg2" role="group" aria-label="${esc(label)}">${btns}</div>`;
}

function hpRow(title, desc, ctl) {
  return `<div class="hp-row"><div class="hp-row-l"><b>${title}</b>${desc ? `<span>${desc}</span>` : ''}</div>` +
    `<div class="hp-row-r">${ctl}</div></div>`;
}

function hpHead(st) {
  const can = hpCanSwitch(st) && !S.hpStarting;
  const on = !!st.on;
  const sw = `<button class="sw hp-sw${on ? ' on' : ''}" role="switch" aria-checked="${on}" aria-label="${esc(t('hp.switch'))}" ` +
    `data-act="hp-toggle"${can ? '' : ' disabled'}><i></i></button>`;
  let line;
  if (S.hpStarting) line = `<span class="hp-state wait" role="status">${t(st.take === 'tun' ? 'hp.starting_tun' : 'hp.starting')}</span>`;
  else if (on) {
    const how = t(st.on_tun ? 'hp.on_tun' : 'hp.on_sys', { a: esc(hpAddr(st)) });
    line = `<span class="hp-state ok">${how}</span>`;
  } else line = `<span class="hp-state">${t('hp.off')}</span>`;
  let now = '';
  if (on && st.now_name) {
    const [ms, cls] = hpMs(st.now_ms);
    now = `<p class="hp-now">${t('hp.now', { n: `<b>${esc(st.now_name)}</b>` })} <span class="hp-ms ${cls}">${ms}</span></p>`;
  }
  const why = hpWhyOff(st);
  const err = hpShownErr(st);
  const notes = (why ? `<p class="hp-why">${I.warn(15)}<span>${esc(why)}</span></p>` : '') +
    (err ? `<p class="hp-err" role="alert">${I.fail(15)}<span>${esc(err)}</span></p>` : '') +
    (S.hpErr ? `<p class="hp-err" role="alert">${I.fail(15)}<span>${esc(S.hpErr)}</span></p>` : '');
  return `<section class="card hp-head"><div class="hp-top"><div class="hp-title"><h2>${t('hp.title')}</h2>` +
    `${hook('tipBtn', 'proxy', false) || ''}</div>${sw}</div>` +
    `<p class="hp-line">${line}</p>${now}${notes}${hpTaken(st)}</section>`;
}

// Another program took the system proxy while this one runs: say so and offer it back.
function hpTaken(st) {
  if (!st.on || !st.taken) return '';
  const text = st.taken === '-' ? t('hp.taken_off') : t('hp.taken', { a: esc(st.taken) });
  return `<div class="hp-taken" role="status">${I.warn(16)}<span>${text}</span>` +
    `<button class="btn sm" data-act="hp-retake">${t('hp.retake')}</button></div>`;
}

function hpSettings(st) {
  const busy = !!S.hpStarting;
  const takes = [['sys', t('hp.take_sys')], ['tun', t('hp.take_tun'), !st.tun_supported]];
  let rows = hpRow(t('hp.take'), t(st.take === 'tun' ? 'hp.take_tun_d' : 'hp.take_sys_d'),
    hpSeg(t('hp.take'), takes, st.take === 'tun' ? 'tun' : 'sys', 'hp-take', busy));
  rows += hpRow(t('hp.mode'), t('hp.mode_' + (HP_MODES.includes(st.mode) ? st.mode : 'rule') + '_d'),
    hpSeg(t('hp.mode'), HP_MODES.map((m) => [m, t('hp.mode_' + m)]), HP_MODES.includes(st.mode) ? st.mode : 'rule', 'hp-mode'));
  if (st.cli_supported) {
    const cli = !!st.cli_env;
    const sw = `<button class="sw${cli ? ' on' : ''}" role="switch" aria-checked="${cli}" aria-label="${esc(t('hp.cli'))}" data-act="hp-cli"><i></i></button>`;
    rows += hpRow(t('hp.cli'), t('hp.cli_d'), `<button class="btn sm" data-act="hp-copy-cmd">${t('hp.copy_cmd')}</button>${sw}`);
  }
  const addr = `<span class="mono hp-addr">${esc(hpAddr(st))}</span>` +
    `<button class="cpbtn" data-act="hp-copy" aria-label="${esc(t('hp.copy'))}" title="${esc(t('hp.copy'))}">${I.copy()}</button>`;
  rows += hpRow(t('hp.addr'), t('hp.addr_d'), addr);
  const n = (st.rules || []).length;
  const rulesDesc = t(n ? 'hp.rules_n' : 'hp.rules_0', { n }) + ' · ' + t(st.no_builtin ? 'hp.builtin_off' : 'hp.builtin_on');
  rows += hpRow(t('hp.rules'), rulesDesc, `<button class="btn sm" data-act="hp-rules">${t('hp.rules_edit')}</button>`);
  return `<section class="card hp-set">${rows}</section>`;
}

function hpNodeRow(n, st, pick) {
  const id = n.auto ? 'auto' : String(n.id);
  const sel = pick === id;
  const [ms, cls] = n.auto ? ['', ''] : hpMs(n.ms);
  const used = !n.auto && st.on && st.now_id === n.id;
  const sub = n.auto ? t('hp.auto_d') : hpRegionName(n.region);
  return `<button class="hp-node${sel ? ' sel' : ''}" role="radio" aria-checked="${sel}" data-act="hp-pick" data-v="${esc(id)}">` +
    `<span class="hp-radio" aria-hidden="true"></span><span class="hp-nm"><b>${esc(n.auto ? t('hp.auto') : n.name)}</b>` +
    `${sub ? `<span>${esc(sub)}</span>` : ''}</span>${used ? `<span class="hp-used">${t('hp.in_use')}</span>` : ''}` +
    `${ms ? `<span class="hp-ms ${cls}">${ms}</span>` : ''}</button>`;
}

function hpNodes(st) {
  const nodes = st.nodes || [];
  const fold = !!S.hpFold;
  const testing = !!S.hpTesting;
  const head = `<div class="hp-nh"><h3>${t('hp.nodes')} <span class="muted">${nodes.length}</span></h3>` +
    `<button class="btn sm" data-act="hp-test"${testing || !nodes.length ? ' disabled' : ''}>${t(testing ? 'hp.testing' : 'hp.test')}</button>` +
    `<button class="btn sm hp-fold" data-act="hp-fold" aria-expanded="${!fold}" aria-label="${esc(t(fold ? 'hp.unfold' : 'hp.fold'))}" ` +
    `title="${esc(t(fold ? 'hp.unfold' : 'hp.fold'))}">${I.chev(fold ? 'down' : 'up')}</button></div>`;
  if (fold) return `<section class="card hp-nodes">${head}</section>`;
  if (!nodes.length) return `<section class="card hp-nodes">${head}<p class="muted hp-none">${t(st.known ? 'hp.no_nodes' : 'hp.unknown')}</p></section>`;
  const regions = hpRegions(nodes);
  const chips = regions.length > 1
    ? `<div class="seg2 hp-regions" role="group" aria-label="${esc(t('hp.region'))}">` +
      [['', t('hp.all')], ...regions.map((r) => [r, esc(hpRegionName(r))])].map(([r, label]) => {
        const on = (S.hpRegion || '') === r;
        return `<button type="button"${on ? ' class="on"' : ''} aria-pressed="${on}" data-act="hp-region" data-r="${esc(r)}">${label}</button>`;
      }).join('') + '</div>'
    : '';
  const sort = hpSeg(t('hp.sort'), HP_SORTS.map((s) => [s, t('hp.sort_' + s)]), HP_SORTS.includes(S.hpSort) ? S.hpSort : 'default', 'hp-sort');
  const tools = `<div class="hp-tools"><input id="hp-q" class="hp-q" type="search" data-model-hpq value="${esc(S.hpQuery || '')}" ` +
    `placeholder="${esc(t('hp.search'))}" aria-label="${esc(t('hp.search'))}" autocomplete="off">${chips}${sort}</div>`;
  const pick = st.pick || 'auto';
  const list = hpNodeList(nodes, { query: S.hpQuery, region: S.hpRegion, sort: S.hpSort });
  const rows = hpNodeRow({ auto: true }, st, pick) + (list.length ? list.map((n) => hpNodeRow(n, st, pick)).join('')
    : `<p class="muted hp-none">${t('hp.no_match')}</p>`);
  const block = (st.block || []).filter((b) => String(b).trim());
  const blockLine = block.length ? `<p class="muted hp-block">${t('hp.block', { d: esc(block.join('、')) })}</p>` : '';
  return `<section class="card hp-nodes">${head}${tools}<div class="hp-list" role="radiogroup" aria-label="${esc(t('hp.nodes'))}">${rows}</div>${blockLine}</section>`;
}

function hpPage() {
  const st = S.hp;
  if (!st) {
    const body = S.hpErr ? `<p class="hp-err" role="alert">${I.fail(15)}<span>${esc(S.hpErr)}</span></p>` : `<p class="muted" role="status">${t('hp.loading')}</p>`;
    return header() + `<main class="page hp"><section class="card hp-head"><h2>${t('hp.title')}</h2>${body}</section></main>`;
  }
  return header() + `<main class="page hp">${hpHead(st)}${hpSettings(st)}${hpNodes(st)}</main>`;
}

/* ---------- dialogs ---------- */

function hpIntroDialog() {
  const st = S.hp || {};
  const items = ['hp.intro_1', st.take === 'tun' ? 'hp.intro_tun' : 'hp.intro_sys', 'hp.intro_3']
    .map((k) => `<li>${t(k, { a: esc(hpAddr(st)) })}</li>`).join('');
  return `<h2 id="dt">${t('hp.intro_title')}</h2><ul class="hp-intro">${items}</ul>` +
    dlgActs('', `<button class="btn" data-act="hp-intro-dont">${t('hp.intro_dont')}</button>` +
      `<button class="btn primary" data-act="hp-intro-ok">${t('hp.intro_ok')}</button>`);
}

const hpAppName = (id) => (id ? hook('proxyAppName', id) || id : '');
// The global TUN take cannot start while another program's TUN device holds the default route.
const hpTunBlocked = (d) => (S.hp && S.hp.take === 'tun') && (d.items || []).some((i) => i && i.kind === 'tun');

function hpConflictDialog(d) {
  const rows = (d.items || []).map((it) => {
    let text;
    if (it.kind === 'app') text = t('hp.c_app', { p: esc(hpAppName(it.app)) });
    else if (it.kind === 'sys') text = t('hp.c_sys', { a: esc(it.detail) });
    else text = t('hp.c_tun', { n: esc(it.detail) });
    return `<li>${I.warn(16)}<span>${text}</span></li>`;
  }).join('');
  const blocked = hpTunBlocked(d);
  return `<h2 id="dt">${t('hp.c_title')}</h2><ul class="hp-conf">${rows}</ul>` +
    `<p class="muted small">${t(blocked ? 'hp.c_tun_blocked' : 'hp.c_hint')}</p>` +
    dlgActs(`<button class="btn" data-act="hp-recheck"${d.busy ? ' disabled' : ''}>${t(d.busy ? 'hp.c_checking' : 'hp.c_recheck')}</button>`,
      `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="hp-anyway"${blocked || d.busy ? ' disabled' : ''}>${t('hp.c_anyway')}</button>`);
}

function hpRulesDialog(d) {
  const f = String(d.filter || '').trim().toLowerCase();
  const outBtn = (out, act, extra) => `<button type="button" class="hp-out ${out === 'proxy' ? 'px' : 'dr'}" data-act="${act}"${extra}>` +
    `${t(out === 'proxy' ? 'hp.out_proxy' : 'hp.out_direct')}</button>`;
  const shown = d.rules.map((r, i) => [r, i]).filter(([r]) => !f || r.domain.includes(f));
  const list = shown.length
    ? shown.map(([r, i]) => `<li><span class="mono">${esc(r.domain)}</span>${outBtn(r.out, 'hpr-out', ` data-i="${i}" title="${esc(t('hp.out_switch'))}"`)}` +
      `<button class="cpbtn" data-act="hpr-del" data-i="${i}" aria-label="${esc(t('hp.rule_del', { d: r.domain }))}" title="${esc(t('hp.del'))}">${I.x()}</button></li>`).join('')
    : `<li class="muted">${t(d.rules.length ? 'hp.no_match' : 'hp.rules_none')}</li>`;
  const builtin = ((S.hp && S.hp.builtin) || []).filter((b) => !f || b.includes(f));
  const bsw = `<button class="sw${d.noBuiltin ? '' : ' on'}" role="switch" aria-checked="${!d.noBuiltin}" aria-label="${esc(t('hp.builtin'))}" data-act="hpr-builtin"><i></i></button>`;
  const add = `<div class="hp-add"><input id="hpr-in" data-model-hprule value="${esc(d.input || '')}" placeholder="${esc(t('hp.rule_ph'))}" ` +
    `aria-label="${esc(t('hp.rule_ph'))}" autocomplete="off" spellcheck="false">${outBtn(d.addOut, 'hpr-addout', ` title="${esc(t('hp.out_switch'))}"`)}` +
    `<button class="btn sm primary" data-act="hpr-add">${t('hp.rule_add')}</button></div>`;
  const filter = `<div class="hp-filter"><input id="hpr-f" type="search" data-model-hprf value="${esc(d.filter || '')}" placeholder="${esc(t('hp.rule_filter'))}" ` +
    `aria-label="${esc(t('hp.rule_filter'))}" autocomplete="off">` +
    (d.filter ? `<button class="linklike" data-act="hpr-filter-clear">${t('hp.clear')}</button>` : '') + '</div>';
  return `<h2 id="dt">${t('hp.rules')}</h2><p class="muted small">${t('hp.rules_p')}</p>${add}` +
    (d.err ? `<p class="hp-err" role="alert">${esc(d.err)}</p>` : '') + filter +
    `<ul class="hp-rules">${list}</ul>` +
    `<div class="hp-row hp-bi"><div class="hp-row-l"><b>${t('hp.builtin')}</b><span>${t('hp.builtin_d', { n: (S.hp && S.hp.builtin || []).length })}</span></div>` +
    `<div class="hp-row-r">${bsw}</div></div>` +
    `<p class="hp-bl${d.noBuiltin ? ' off' : ''}">${builtin.map(esc).join(' · ') || '-'}</p>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="hpr-save"${d.saving ? ' disabled' : ''}>${t(d.saving ? 'hp.saving' : 'hp.save')}</button>`);
}

/* ---------- actions ---------- */

// One host-proxy command whose answer is the new status.
async function hpCall(cmd, args) {
  S.hp = await invoke(cmd, args || {});
  S.hpErr = '';
  render();
}

// The switch-on: the introduction the first time, then what stands in the way, then the start.
async function hpSwitchOn(checked) {
  const st = S.hp || {};
  if (!st.intro_done) {
    S.dialog = { type: 'hpintro' };
    render();
    return;
  }
  if (!checked) {
    const items = await hpCheck();
    if (items.length) {
      S.dialog = { type: 'hpconflict', items };
      render();
      return;
    }
  }
  if (S.dialog && S.dialog.type === 'hpconflict') S.dialog = null;
  S.hpStarting = true;
  render();
  try {
    await hpCall('hp_enable', { on: true });
  } catch (e) {
    toast(parseErr(e).msg, 6000);
    await loadHp(false);
  } finally {
    S.hpStarting = false;
    render();
  }
}

async function hpCheck() {
  try {
    const r = await invoke('hp_check');
    return Array.isArray(r) ? r : [];
  } catch (e) {
    return [];
  }
}

async function hpIntroDone(then) {
  S.dialog = null;
  await hpCall('hp_set', { introDone: true });
  if (then) await hpSwitchOn(false);
}

function hpRuleAdd() {
  const d = S.dialog;
  if (!d || d.type !== 'hprules') return;
  const typed = d.input || '';
  if (!typed.trim()) return;
  const domain = hpNormDomain(typed);
  if (!domain) d.err = t('nerr.hp_bad_domain', { d: typed });
  else if (d.rules.some((r) => r.domain === domain)) d.err = t('hp.rule_dup', { d: domain });
  else if (d.rules.length >= HP_RULES_MAX) d.err = t('hp.rules_full', { n: HP_RULES_MAX });
  else {
    d.rules.push({ domain, out: d.addOut });
    d.input = '';
    d.err = '';
  }
  render();
}

piece({
  name: 'hostproxy',
  state: { hp: null, hpErr: '', hpFold: false, hpQuery: '', hpRegion: '', hpSort: 'default', hpStarting: false, hpTesting: false },
  views: { proxy: { draw: hpPage, load: hpEnter } },
  dialogs: {
    hpintro: hpIntroDialog,
    hpconflict: { draw: hpConflictDialog, cls: 'wide' },
    hprules: { draw: hpRulesDialog, cls: 'wide rules' },
  },
  actions: {
    'hp-toggle': async () => {
      if (!S.hp || S.hpStarting) return;
      if (S.hp.on) return hpCall('hp_enable', { on: false });
      return hpSwitchOn(false);
    },
    'hp-intro-ok': () => hpIntroDone(true),
    'hp-intro-dont': () => hpIntroDone(false),
    'hp-recheck': async () => {
      const d = S.dialog;
      if (!d || d.type !== 'hpconflict') return;
      d.busy = true;
      render();
      const items = await hpCheck();
      if (S.dialog !== d) return;
      if (!items.length) return hpSwitchOn(true);
      d.items = items;
      d.busy = false;
      render();
    },
    'hp-anyway': () => {
      const d = S.dialog;
      if (!d || d.type !== 'hpconflict' || hpTunBlocked(d)) return;
      return hpSwitchOn(true);
    },
    // A new take stops a running proxy; it then comes back on in the new take.
    'hp-take': async (a) => {
      if (!S.hp || S.hpStarting) return;
      const take = a.v === 'tun' ? 'tun' : 'sys';
      if (take === S.hp.take) return;
      const was = !!S.hp.on;
      await hpCall('hp_set', { take });
      if (was) await hpSwitchOn(false);
    },
    'hp-mode': (a) => (HP_MODES.includes(a.v) ? hpCall('hp_set', { mode: a.v }) : undefined),
    'hp-pick': (a) => hpCall('hp_set', { pick: a.v === 'auto' ? 'auto' : String(a.v) }),
    'hp-cli': () => hpCall('hp_set', { cli: !(S.hp && S.hp.cli_env) }),
    'hp-test': async () => {
      if (S.hpTesting) return;
      S.hpTesting = true;
      render();
      try {
        await hpCall('hp_test');
      } finally {
        S.hpTesting = false;
        render();
      }
    },
    'hp-retake': () => hpCall('hp_retake'),
    'hp-copy': async () => toast(t((await copyText(hpAddr(S.hp))) ? 'hp.copied' : 'toast.copy_failed')),
    'hp-copy-cmd': async () => toast(t((await copyText(hpCliCommand(S.hp))) ? 'hp.copied_cmd' : 'toast.copy_failed')),
    'hp-fold': () => { S.hpFold = !S.hpFold; render(); },
    'hp-region': (a) => { S.hpRegion = a.r || ''; render(); },
    'hp-sort': (a) => { S.hpSort = HP_SORTS.includes(a.v) ? a.v : 'default'; render(); },
    'hp-rules': () => {
      const st = S.hp || {};
      S.dialog = {
        type: 'hprules', rules: (st.rules || []).map((r) => ({ domain: r.domain, out: r.out === 'proxy' ? 'proxy' : 'direct' })),
        noBuiltin: !!st.no_builtin, input: '', addOut: 'direct', filter: '', err: '', saving: false,
      };
      render();
    },
    'hpr-filter-clear': () => { if (S.dialog) { S.dialog.filter = ''; render(); } },
    'hpr-out': (a) => {
      const r = S.dialog && S.dialog.rules && S.dialog.rules[Number(a.i)];
      if (r) { r.out = r.out === 'proxy' ? 'direct' : 'proxy'; render(); }
    },
    'hpr-del': (a) => {
      const d = S.dialog;
      if (d && d.rules) { d.rules.splice(Number(a.i), 1); render(); }
    },
    'hpr-addout': () => {
      const d = S.dialog;
      if (d) { d.addOut = d.addOut === 'proxy' ? 'direct' : 'proxy'; render(); }
    },
    'hpr-builtin': () => { if (S.dialog) { S.dialog.noBuiltin = !S.dialog.noBuiltin; render(); } },
    'hpr-add': () => hpRuleAdd(),
    'hpr-save': async () => {
      const d = S.dialog;
      if (!d || d.type !== 'hprules' || d.saving) return;
      d.saving = true;
      d.err = '';
      render();
      try {
        const st = await invoke('hp_rules', { rules: d.rules, noBuiltin: !!d.noBuiltin });
        S.hp = st;
        if (S.dialog === d) S.dialog = null;
        toast(t('hp.rules_saved'));
      } catch (e) {
        // The refusal names only the domain: said as a sentence in both languages.
        const m = parseErr(e);
        d.err = m.code === 'HP_BAD_DOMAIN' ? t('nerr.hp_bad_domain', { d: m.raw }) : m.msg;
      }
      d.saving = false;
      render();
    },
  },
  texts: {
    zh: {
      // hp (our wording; the Parts give the behaviour, not the page's words)
      'hp.title': '代理服务',
      'hp.switch': '代理服务开关',
      'hp.loading': '正在读取代理服务的状态…',
      'hp.unknown': '还没取到代理服务的状态',
      'hp.unsupported': '这台电脑上用不了代理服务',
      'hp.off': '已关闭：这台电脑上的程序直接连网',
      'hp.on_sys': '已开启 · 系统代理 · {a}',
      'hp.on_tun': '已开启 · 全局 TUN · 所有程序都走代理',
      'hp.starting': '正在打开…',
      'hp.starting_tun': '正在打开全局 TUN，请在弹出的窗口里确认管理员权限…',
      'hp.now': '当前节点：{n}',
      'hp.r_off': '代理服务现在没有开放',
      'hp.r_no_sub': '需要有效的订阅才能用代理服务',
      'hp.r_no_nodes': '现在没有可用的节点',
      'hp.r_old': '后台还不支持代理服务',
      'hp.r_other': '代理服务现在不能用（{r}）',
      'hp.tun_resume': '上次开着全局 TUN。全局 TUN 每次都要管理员确认，所以没有自动打开，需要时请手动打开。',
      'hp.tun_gone': '全局 TUN 的管理员进程已经退出，代理服务已关闭',
      'hp.taken': '系统代理被改成了 {a}，浏览器现在不走代理服务。',
      'hp.taken_off': '系统代理被关掉了，浏览器现在不走代理服务。',
      'hp.retake': '改回来',
      'hp.take': '接管方式',
      'hp.take_sys': '系统代理',
      'hp.take_tun': '全局 TUN',
      'hp.take_sys_d': '浏览器和大多数软件会自动使用，不用管理员权限',
      'hp.take_tun_d': '所有程序都走，包括命令行；每次打开都要管理员确认',
      'hp.mode': '模式',
      'hp.mode_rule': '规则',
      'hp.mode_global': '全局',
      'hp.mode_direct': '直连',
      'hp.mode_rule_d': '国内网站直接连，其他网站走代理',
      'hp.mode_global_d': '所有网站都走代理',
      'hp.mode_direct_d': '所有网站都直接连，代理暂时不起作用',
      'hp.cli': '命令行也走代理',
      'hp.cli_d': '开着时设置 HTTP_PROXY 和 HTTPS_PROXY，新打开的终端生效',
      'hp.copy_cmd': '复制命令',
      'hp.copied_cmd': '已复制，粘贴到终端里运行即可',
      'hp.addr': '本机代理地址',
      'hp.addr_d': 'HTTP 和 SOCKS5 都可以用这个地址',
      'hp.copy': '复制地址',
      'hp.copied': '已复制代理地址',
      'hp.rules': '分流规则',
      'hp.rules_n': '{n} 条自己的规则',
      'hp.rules_0': '没有自己的规则',
      'hp.builtin_on': '内置直连名单已开',
      'hp.builtin_off': '内置直连名单已关',
      'hp.rules_edit': '编辑',
      'hp.nodes': '节点',
      'hp.test': '测速',
      'hp.testing': '测速中…',
      'hp.fold': '收起节点',
      'hp.unfold': '展开节点',
      'hp.search': '搜索节点或地区',
      'hp.region': '地区',
      'hp.all': '全部',
      'hp.sort': '排序',
      'hp.sort_default': '默认',
      'hp.sort_ms': '延迟',
      'hp.sort_name': '名称',
      'hp.auto': '自动选择',
      'hp.auto_d': '按延迟自动挑最快的节点',
      'hp.in_use': '正在用',
      'hp.ms': '{n} ms',
      'hp.ms_timeout': '超时',
      'hp.ms_none': '未测速',
      'hp.no_nodes': '现在没有节点',
      'hp.no_match': '没有符合的',
      'hp.block': '这些网站不能通过代理服务访问：{d}',
      'hp.intro_title': '打开代理服务',
      'hp.intro_1': '这台电脑上的其他程序也会走你的专属出口。',
      'hp.intro_sys': '会把系统代理设为 {a}；关掉代理服务时，改回你原来的设置。',
      'hp.intro_tun': '全局 TUN 会建一块虚拟网卡接管所有程序的流量，需要管理员确认；关掉时网卡和路由一起撤掉。',
      'hp.intro_3': '国内网站默认直接连，可以在「分流规则」里调整。',
      'hp.intro_dont': '先不打开',
      'hp.intro_ok': '知道了，打开',
      'hp.c_title': '这些可能和代理服务冲突',
      'hp.c_app': '正在运行代理软件：{p}',
      'hp.c_sys': '系统代理已被设为 {a}，打开后会换成代理服务，关掉时改回来',
      'hp.c_tun': '另一个程序的 TUN 网卡（{n}）占着默认路由',
      'hp.c_hint': '两个代理同时开着，网络可能时好时坏。最好先关掉其他代理软件。',
      'hp.c_tun_blocked': '另一个程序的 TUN 网卡占着默认路由时不能打开全局 TUN：先关掉它，或者改用系统代理。',
      'hp.c_recheck': '重新检查',
      'hp.c_checking': '检查中…',
      'hp.c_anyway': '仍然打开',
      'hp.rules_p': '域名及其下所有子域名按规则走；一条规则可以填网址，只取其中的域名。',
      'hp.rule_ph': '域名或网址，如 example.com',
      'hp.rule_add': '添加',
      'hp.rule_dup': '已经有 {d} 的规则了',
      'hp.rules_full': '最多 {n} 条规则',
      'hp.rule_del': '删除 {d}',
      'hp.rule_filter': '筛选规则和内置名单',
      'hp.rules_none': '还没有规则',
      'hp.clear': '清除',
      'hp.out_direct': '直连',
      'hp.out_proxy': '走代理',
      'hp.out_switch': '点一下切换直连或走代理',
      'hp.builtin': '内置直连名单',
      'hp.builtin_d': '{n} 个国内常用网站直接连',
      'hp.saving': '保存中…',
      'hp.save': '保存',
      'hp.del': '删除',
      'hp.rules_saved': '分流规则已保存',
    },
    en: {
      'hp.title': 'Proxy service',
      'hp.switch': 'Proxy service switch',
      'hp.loading': 'Reading the proxy service’s state…',
      'hp.unknown': 'The proxy service’s state has not been fetched yet',
      'hp.unsupported': 'The proxy service is not available on this computer',
      'hp.off': 'Off: programs on this computer connect directly',
      'hp.on_sys': 'On · System proxy · {a}',
      'hp.on_tun': 'On · Global TUN · every program goes through it',
      'hp.starting': 'Turning on…',
      'hp.starting_tun': 'Turning on global TUN; confirm administrator rights in the window that opens…',
      'hp.now': 'Current node: {n}',
      'hp.r_off': 'The proxy service is not open right now',
      'hp.r_no_sub': 'The proxy service needs an active subscription',
      'hp.r_no_nodes': 'No nodes are available right now',
      'hp.r_old': "The service doesn't offer the proxy yet",
      'hp.r_other': 'The proxy service is not available right now ({r})',
      'hp.tun_resume': 'Global TUN was on last time. It asks for administrator rights each time, so it was not turned on by itself; turn it on when you need it.',
      'hp.tun_gone': 'The administrator helper of global TUN has exited; the proxy service is off',
      'hp.taken': 'The system proxy was changed to {a}; browsers no longer use the proxy service.',
      'hp.taken_off': 'The system proxy was turned off; browsers no longer use the proxy service.',
      'hp.retake': 'Take it back',
      'hp.take': 'Takes over through',
      'hp.take_sys': 'System proxy',
      'hp.take_tun': 'Global TUN',
      'hp.take_sys_d': 'Browsers and most apps use it; no admin rights needed',
      'hp.take_tun_d': 'All programs, command line too; asks for admin each time',
      'hp.mode': 'Mode',
      'hp.mode_rule': 'Rule',
      'hp.mode_global': 'Global',
      'hp.mode_direct': 'Direct',
      'hp.mode_rule_d': 'Local sites connect directly, the rest go through the proxy',
      'hp.mode_global_d': 'Every site goes through the proxy',
      'hp.mode_direct_d': 'Every site connects directly; the proxy does nothing for now',
      'hp.cli': 'Command line too',
      'hp.cli_d': 'Sets HTTP_PROXY and HTTPS_PROXY while on; new terminals pick them up',
      'hp.copy_cmd': 'Copy command',
      'hp.copied_cmd': 'Copied; paste it into a terminal',
      'hp.addr': 'Local proxy address',
      'hp.addr_d': 'Works for HTTP and SOCKS5',
      'hp.copy': 'Copy address',
      'hp.copied': 'Proxy address copied',
      'hp.rules': 'Routing rules',
      'hp.rules_n': 'Rules of your own: {n}',
      'hp.rules_0': 'No rules of your own',
      'hp.builtin_on': 'built-in direct list on',
      'hp.builtin_off': 'built-in direct list off',
      'hp.rules_edit': 'Edit',
      'hp.nodes': 'Nodes',
      'hp.test': 'Test speed',
      'hp.testing': 'Testing…',
      'hp.fold': 'Fold the nodes',
      'hp.unfold': 'Unfold the nodes',
      'hp.search': 'Search nodes or regions',
      'hp.region': 'Region',
      'hp.all': 'All',
      'hp.sort': 'Sort',
      'hp.sort_default': 'Default',
      'hp.sort_ms': 'Latency',
      'hp.sort_name': 'Name',
      'hp.auto': 'Automatic',
      'hp.auto_d': 'Picks the fastest node by latency',
      'hp.in_use': 'In use',
      'hp.ms': '{n} ms',
      'hp.ms_timeout': 'Timed out',
      'hp.ms_none': 'Not tested',
      'hp.no_nodes': 'No nodes right now',
      'hp.no_match': 'Nothing matches',
      'hp.block': 'These sites cannot be reached through the proxy service: {d}',
      'hp.intro_title': 'Turn on the proxy service',
      'hp.intro_1': 'Other programs on this computer will use your exit too.',
      'hp.intro_sys': 'The system proxy is set to {a}; turning the proxy service off puts your own settings back.',
      'hp.intro_tun': 'Global TUN adds a virtual network adapter that takes every program’s traffic and asks for administrator rights; turning it off removes the adapter and its routes.',
      'hp.intro_3': 'Local sites connect directly by default; change that under “Routing rules”.',
      'hp.intro_dont': 'Not now',
      'hp.intro_ok': 'Got it, turn on',
      'hp.c_title': 'These may conflict with the proxy service',
      'hp.c_app': 'A proxy program is running: {p}',
      'hp.c_sys': 'The system proxy is set to {a}; turning on replaces it, turning off puts it back',
      'hp.c_tun': 'Another program’s TUN adapter ({n}) holds the default route',
      'hp.c_hint': 'With two proxies on, the connection may come and go. Better turn the other proxy program off first.',
      'hp.c_tun_blocked': 'Global TUN cannot start while another program’s TUN adapter holds the default route: turn it off, or use the system proxy.',
      'hp.c_recheck': 'Check again',
      'hp.c_checking': 'Checking…',
      'hp.c_anyway': 'Turn on anyway',
      'hp.rules_p': 'A rule covers the domain and every name under it; a web address works too, only its domain is kept.',
      'hp.rule_ph': 'Domain or web address, e.g. example.com',
      'hp.rule_add': 'Add',
      'hp.rule_dup': 'There already is a rule for {d}',
      'hp.rules_full': 'At most {n} rules',
      'hp.rule_del': 'Delete {d}',
      'hp.rule_filter': 'Filter the rules and the built-in list',
      'hp.rules_none': 'No rules yet',
      'hp.clear': 'Clear',
      'hp.out_direct': 'Direct',
      'hp.out_proxy': 'Proxy',
      'hp.out_switch': 'Click to switch between direct and proxy',
      'hp.builtin': 'Built-in direct list',
      'hp.builtin_d': '{n} popular local sites connect directly',
      'hp.saving': 'Saving…',
      'hp.save': 'Save',
      'hp.del': 'Delete',
      'hp.rules_saved': 'Routing rules saved',
    },
  },
});

if (HAS_DOM) {
  guardedTimer(HP_POLL_MS, hpPoll);
  if (typeof core === 'object' && core) {
    Promise.resolve(listen('hp-changed', async () => {
      await loadHp(false);
      if (S.view === 'proxy') render();
    })).catch(() => {});
  }
}
