// The agent's per-project configuration inside the machine as the chat view shows it: one
// dialog with the permission rules, MCP servers and memory files of a project (or of all
// projects), the auto-memory switch of the settings page, and the token usage by day,
// project and model. Everything is read and written through the chat host's extended
// operations (chat_x); every text from the machine is escaped. A piece of its own.
import { curLang, t } from '../core/i18n.js';
import { piece, S } from '../core/pieces.js';
import { app, esc, HAS_DOM, parseErr, tn } from '../core/util.js';
import { dlgActs, toast } from '../core/widgets.js';
import { render } from '../shell/render.js';
import { MENU } from '../shell/menus.js';
import { C, cinv, fileName, row, sessOf } from './stream.js';
import { fmtTok } from './render.js';
import { modelLabel } from './composer.js';

const MCP_NAME_MAX = 64;
const AM_RETRY_MS = 30000;
const USAGE_DAYS = 30;
const PROJ_TABS = ['rules', 'mcp', 'memo'];
const RULE_SCOPES = ['local', 'project', 'user'];
const RULE_LISTS = ['allow', 'ask', 'deny'];
const MEMO_SCOPE_KEY = { user: 'chat.memo_user', project: 'chat.memo_project', local: 'chat.memo_local', parent: 'chat.memo_parent' };
const MCP_DOT = { connected: 'ok', failed: 'fail', 'needs-auth': 'warn', needs_auth: 'warn', pending: 'warn' };
let amTriedAt = 0;

/* ---------- the project folder ---------- */

// The session's project folder in the machine ('' when none).
function sessCwd(s) {
  if (!s) return '';
  const r = row(s.id) || {};
  return r.cwd || (s.opts && s.opts.cwd) || '';
}

const homeRe = /^\/home\/[^/]+(?=\/|$)/;

// A machine path as the dialog shows it: relative to the project, or with the home as "~".
function projPath(p, cwd) {
  const s = String(p || '');
  if (cwd && s.startsWith(cwd.replace(/\/+$/, '') + '/')) return s.slice(cwd.replace(/\/+$/, '').length + 1);
  return s.replace(homeRe, '~');
}

/* ---------- loading and changing ---------- */

function chatProjOpen(s, tab) {
  const cwd = sessCwd(s);
  const r = (s && row(s.id)) || {};
  MENU.open = '';
  S.dialog = {
    type: 'chat-proj', sid: s ? s.id : '', cwd, name: cwd ? r.project || fileName(cwd) : '', tab: PROJ_TABS.includes(tab) ? tab : 'rules',
    data: null, memo: {}, open: '', mcp: { name: '', type: 'stdio', target: '', scope: cwd ? 'local' : 'user' }, busy: false, err: '',
  };
  render();
  return chatProjLoad();
}

async function chatProjLoad() {
  const d = S.dialog;
  if (!d || (d.type !== 'chat-proj' && d.type !== 'chat-mem-clear')) return;
  try {
    const res = await cinv('chat_x', { op: 'proj', arg: { cwd: d.cwd } });
    const data = Array.isArray(res) && res[0] && typeof res[0] === 'object' ? res[0] : null;
    if (!data) throw new Error(t('chat.ps_none'));
    if (S.dialog !== d) return;
    // A folder that is gone comes back without one: the dialog shows all projects then.
    if (d.cwd && !data.cwd) {
      d.cwd = '';
      d.name = '';
      if (d.mcp.scope !== 'user') d.mcp.scope = 'user';
    }
    if (!d.cwd && data.auto && typeof data.auto.user === 'boolean') C.am = data.auto.user;
    d.data = data;
    d.err = '';
  } catch (e) {
    if (S.dialog !== d) return;
    d.err = parseErr(e).msg;
  }
  render();
}

// One change of the project's settings; true when it was made (the data are then reloaded).
async function chatProjSet(fields, okKey) {
  const d = S.dialog;
  if (!d || d.busy) return false;
  d.busy = true;
  render();
  try {
    await cinv('chat_x', { op: 'proj_set', arg: Object.assign({ cwd: d.cwd }, fields) });
  } catch (e) {
    d.busy = false;
    toast(parseErr(e).msg);
    render();
    return false;
  }
  d.busy = false;
  await chatProjLoad();
  // Said once the project's settings are read again.
  if (okKey) toast(t(okKey));
  return true;
}

/* ---------- the dialog ---------- */

const pill = (text, cls) => `<span class="cp-pill${cls ? ' ' + cls : ''}">${text}</span>`;

function rulesTab(d) {
  const groups = RULE_SCOPES.map((sc) => (d.data.rules || []).find((g) => g && g.scope === sc)).filter(Boolean);
  const body = groups.map((g) => {
    const rules = RULE_LISTS.flatMap((l) => (Array.isArray(g[l]) ? g[l] : []).map((r, i) => [l, r, i]));
    const rows = rules.length ? rules.map(([l, r, i]) => `<div class="cp-row">${pill(t('chat.r_k_' + l), l)}<code>${esc(r)}</code>` +
      `<button class="linklike" data-act="cp-rule-rm" data-s="${esc(g.scope)}" data-l="${l}" data-i="${i}"${d.busy ? ' disabled' : ''}>${t('chat.delete')}</button></div>`).join('')
      : `<div class="muted small">${t('chat.r_none')}</div>`;
    return `<div class="cp-grp"><div class="cp-gh"><b>${t('chat.r_' + g.scope)}</b><span class="muted small">${esc(projPath(g.path, d.cwd))}</span></div>${rows}</div>`;
  }).join('');
  return `<p class="muted small">${t('chat.r_note')}</p>${body || `<div class="cm-none">${t('chat.r_none')}</div>`}`;
}

function mcpDot(d, name) {
  const s = d.sid ? C.sess[d.sid] : null;
  const rep = s && Array.isArray(s.mcp) ? s.mcp.find((m) => m && m.name === name) : null;
  if (!rep) return `<span class="cp-dot none" title="${esc(t('chat.mcp_st_none'))}"></span>`;
  const cls = MCP_DOT[rep.status] || 'warn';
  const key = rep.status === 'connected' ? 'mcp_st_connected' : rep.status === 'failed' ? 'mcp_st_failed'
    : rep.status === 'needs-auth' || rep.status === 'needs_auth' ? 'mcp_st_needs_auth' : 'mcp_st_pending';
  return `<span class="cp-dot ${cls}" title="${esc(t('chat.' + key))}"></span>`;
}

function mcpTab(d) {
  const list = Array.isArray(d.data.mcp) ? d.data.mcp : [];
  const rows = list.length ? list.map((m, i) => `<div class="cp-row">${mcpDot(d, m.name)}<b>${esc(m.name)}</b><code class="cp-tgt">${esc(m.target)}</code>` +
    `${pill(t('chat.m_scope_' + (['local', 'project', 'user'].includes(m.scope) ? m.scope : 'user')))}` +
    `<button class="linklike" data-act="cp-mcp-rm" data-i="${i}"${d.busy ? ' disabled' : ''}>${t('chat.delete')}</button></div>`).join('')
    : `<div class="cm-none">${t('chat.mcp_none')}</div>`;
  const f = d.mcp;
  const http = f.type === 'http';
  const seg = (act, v, label, on, dis) => `<button class="cm-seg${on ? ' on' : ''}" data-act="${act}" data-v="${v}" aria-pressed="${on}"${dis ? ' disabled' : ''}>${label}</button>`;
  const types = ['stdio', 'http'].map((v) => seg('cp-mcp-type', v, t('chat.m_type_' + v), f.type === v, false)).join('');
  const scopes = ['local', 'project', 'user'].map((v) => seg('cp-mcp-scope', v, t('chat.m_scope_' + v), f.scope === v, v !== 'user' && !d.cwd)).join('');
  const can = !d.busy && f.name.trim() && f.target.trim();
  const form = `<div class="cp-form"><b>${t('chat.mcp_add')}</b>` +
    `<label><span>${t('chat.mcp_name')}</span><input class="cm-search" data-cp-mcp="name" maxlength="${MCP_NAME_MAX}" placeholder="github" value="${esc(f.name)}" autocomplete="off" spellcheck="false"></label>` +
    `<label><span>${t('chat.mcp_type')}</span><span class="cm-segs">${types}</span></label>` +
    `<label><span>${t(http ? 'chat.mcp_url' : 'chat.mcp_cmd')}</span><input class="cm-search" data-cp-mcp="target" placeholder="${esc(http ? 'https://…/mcp' : 'npx -y @modelcontextprotocol/server-github')}" value="${esc(f.target)}" autocomplete="off" spellcheck="false"></label>` +
    `<label><span>${t('chat.mcp_scope')}</span><span class="cm-segs">${scopes}</span></label>` +
    `<div class="r"><button class="btn sm primary" data-act="cp-mcp-add"${can ? '' : ' disabled'}>${t('chat.mcp_add_btn')}</button></div></div>`;
  return `<p class="muted small">${t('chat.mcp_note')}</p><div class="cp-list">${rows}</div>${form}`;
}

// `dis`: refused while busy; `unknown`: the value is not known yet (the action waits for one).
const amSwitch = (on, act, scope, label, dis, unknown) => `<button class="sw${on ? ' on' : ''}" role="switch" aria-checked="${!!on}" aria-label="${esc(label)}" data-act="${act}"` +
  `${scope ? ` data-s="${scope}"` : ''}${dis ? ' disabled' : ''}${unknown ? ' aria-disabled="true"' : ''}><i></i></button>`;

// A short date of a time in seconds.
function fmtDay(sec) {
  const dt = new Date(Number(sec) * 1000);
  if (curLang() === 'en') return dt.toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
  return t('chat.am_day', { m: dt.getMonth() + 1, d: dt.getDate() });
}

function editor(d, key, text, cut) {
  const cur = Object.prototype.hasOwnProperty.call(d.memo, key) ? d.memo[key] : text;
  const can = !d.busy && !cut && cur !== text;
  return `<div class="cp-ed"><textarea rows="9" data-cp-memo="${esc(key)}"${cut ? ' readonly' : ''}>${esc(cur)}</textarea>` +
    (cut ? `<p class="err small">${t('chat.memo_cut')}</p>` : '') +
    `<div class="r"><button class="btn sm" data-act="cp-ed-cancel">${t('common.cancel')}</button>` +
    `<button class="btn sm primary" data-act="cp-ed-save"${can ? '' : ' disabled'}>${t('chat.save')}</button></div></div>`;
}

function memoBody(d) {
  const a = d.data.auto || {};
  const its = Array.isArray(a.items) ? a.items : [];
  let auto;
  if (!d.cwd) {
    auto = `<div class="cp-am"><div><b>${t('chat.am_all')}</b><p class="muted small">${t('chat.am_d_all')}</p></div>${amSwitch(a.user, 'cp-am', 'user', t('chat.am_all'), d.busy)}</div>`;
  } else {
    const home = homeRe.exec(d.cwd);
    const warn = home && home[0] === d.cwd.replace(/\/+$/, '') && its.length ? `<p class="cp-warn small">${t('chat.am_home')}</p>` : '';
    let list;
    if (!a.on) list = `<div class="cm-none">${t('chat.am_off')}</div>`;
    else if (!its.length) list = `<div class="cm-none">${t('chat.am_none')}</div>`;
    else {
      list = its.map((m) => {
        const key = 'm:' + m.file;
        const ty = m.type ? (['user', 'feedback', 'project', 'reference'].includes(m.type) ? t('chat.am_ty_' + m.type) : esc(m.type)) : '—';
        const row = `<div class="cp-row">${pill(ty)}<span class="cp-grow"><b>${esc(m.desc || m.name)}</b><span class="muted small">${esc(m.file)} · ${fmtDay(m.mtime)}</span></span>` +
          `<button class="linklike" data-act="cp-ed-open" data-k="${esc(key)}">${t('chat.am_edit')}</button>` +
          `<button class="linklike" data-act="cp-mem-rm" data-f="${esc(m.file)}"${d.busy ? ' disabled' : ''}>${t('chat.delete')}</button></div>`;
        return row + (d.open === key ? editor(d, key, String(m.text || ''), !!m.cut) : '');
      }).join('') + `<div class="cp-foot"><span class="muted small">${tn('chat.am_n', its.length, { l: Number(a.index) || 0 })}</span>` +
        `<button class="linklike danger" data-act="cp-mem-clear-ask"${d.busy ? ' disabled' : ''}>${t('chat.am_clear')}</button></div>`;
    }
    auto = `<div class="cp-am"><div><b>${t('chat.am_this')}</b><p class="muted small">${t('chat.am_d')}</p>` +
      (a.dir ? `<p class="muted small mono">${esc(projPath(a.dir, d.cwd) + '/')}</p>` : '') + `</div>${amSwitch(a.on, 'cp-am', 'local', t('chat.am_this'), d.busy)}</div>${warn}${list}`;
  }
  const files = (Array.isArray(d.data.memo) ? d.data.memo : []).map((m) => {
    const key = 'c:' + m.path;
    const tail = m.exists ? tn('chat.memo_lines', Number(m.lines) || 0) : t('chat.memo_none');
    return `<div class="cp-row">${pill(t(MEMO_SCOPE_KEY[m.scope] || 'chat.memo_user'))}<span class="cp-grow"><code>${esc(projPath(m.path, d.cwd))}</code>` +
      `${m.exists && m.wide ? pill(t('chat.memo_wide'), 'warn') : ''}</span><span class="muted small">${tail}</span>` +
      `<button class="linklike" data-act="cp-ed-open" data-k="${esc(key)}">${t('chat.edit')}</button></div>` +
      (d.open === key ? editor(d, key, String(m.text || ''), !!m.cut) : '');
  }).join('');
  return `<p class="muted small">${t('chat.memo_note')}</p><h3 class="cp-h">${t('chat.am')}</h3>${auto}` +
    `<h3 class="cp-h">CLAUDE.md <span class="muted small">${t('chat.memo_order')}</span></h3>${files}`;
}

function projDialog(d) {
  const title = d.cwd ? t('chat.ps_t', { p: esc(d.name || fileName(d.cwd)) }) : t('chat.ps_t_all');
  const tabs = PROJ_TABS.map((k) => `<button class="cp-tab${d.tab === k ? ' on' : ''}" role="tab" aria-selected="${d.tab === k}" data-act="cp-tab" data-v="${k}">${t('chat.ps_' + k)}</button>`).join('');
  let body;
  if (d.err && !d.data) body = `<p class="err" role="alert">${esc(d.err)}</p>`;
  else if (!d.data) body = `<div class="cm-none">${t('chat.loading')}</div>`;
  else body = d.tab === 'mcp' ? mcpTab(d) : d.tab === 'memo' ? memoBody(d) : rulesTab(d);
  return `<h2 id="dt">${title}</h2><div class="cp-tabs" role="tablist">${tabs}</div><div class="cp-body${d.busy ? ' busy' : ''}">${body}</div>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.close')}</button>`);
}

function memClearDialog(d) {
  const n = d.back && d.back.data && d.back.data.auto && Array.isArray(d.back.data.auto.items) ? d.back.data.auto.items.length : 0;
  const dir = d.back && d.back.data && d.back.data.auto ? d.back.data.auto.dir : '';
  return `<h2 id="dt">${t('chat.am_clear_t')}</h2><p>${tn('chat.am_clear_p', n)}</p>${dir ? `<p class="muted small mono">${esc(projPath(dir, ''))}</p>` : ''}` +
    dlgActs('', `<button class="btn" data-act="cp-mem-clear-back"${d.busy ? ' disabled' : ''}>${t('common.cancel')}</button>` +
      `<button class="btn danger-solid" data-act="cp-mem-clear"${d.busy ? ' disabled' : ''}>${t('chat.am_clear_ok')}</button>`);
}

/* ---------- usage ---------- */

const localKey = (dt) => `${dt.getFullYear()}-${dt.getMonth() + 1}-${dt.getDate()}`;

// Rows counted by the user's own days: the last 30 local days with today last, this session
// (any day), today, the last 7 and 30 days, and the largest projects and models.
function usageAgg(rows, sid, now = Date.now()) {
  const tally = () => ({ i: 0, o: 0, c: 0, tot: 0, n: 0 });
  const add = (x, r) => {
    const i = Number(r.i) || 0; const o = Number(r.o) || 0; const cr = Number(r.cr) || 0; const cw = Number(r.cw) || 0;
    x.i += i + cw; x.o += o; x.c += cr; x.tot += i + o + cr + cw; x.n += Number(r.n) || 0;
  };
  const today = new Date(now);
  const days = [];
  const at = {};
  for (let k = USAGE_DAYS - 1; k >= 0; k--) {
    const dt = new Date(today.getFullYear(), today.getMonth(), today.getDate() - k);
    at[localKey(dt)] = days.length;
    days.push({ date: dt, t: tally() });
  }
  const out = { days, sess: tally(), today: tally(), week: tally(), month: tally(), proj: {}, model: {} };
  for (const r of Array.isArray(rows) ? rows : []) {
    const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2})/.exec(String((r && r.h) || ''));
    if (!m) continue;
    if (sid && r.s === sid) add(out.sess, r);
    const when = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4])));
    const k = at[localKey(when)];
    if (k === undefined) continue;
    add(days[k].t, r);
    add(out.month, r);
    if (k >= USAGE_DAYS - 7) add(out.week, r);
    if (k === USAGE_DAYS - 1) add(out.today, r);
    const p = String(r.p || '?');
    const name = r.m ? modelLabel(r.m) : '?';
    add(out.proj[p] = out.proj[p] || tally(), r);
    add(out.model[name] = out.model[name] || tally(), r);
  }
  const top = (o) => Object.entries(o).sort((a, b) => b[1].tot - a[1].tot).slice(0, 8);
  out.proj = top(out.proj);
  out.model = top(out.model);
  out.max = Math.max(0, ...days.map((x) => x.t.tot));
  return out;
}

function usageDialog(d) {
  let body;
  if (d.err) body = `<p class="err" role="alert">${esc(d.err)}</p>`;
  else if (!d.rows) body = `<div class="cm-none">${t('chat.loading')}</div>`;
  else {
    const a = usageAgg(d.rows, d.sid);
    const tile = (key, x) => `<div class="cu-tile"><span class="muted small">${t(key)}</span><b>${fmtTok(x.tot)}</b>` +
      t('chat.us_sub', { i: fmtTok(x.i), o: fmtTok(x.o), c: fmtTok(x.c) }).split('\n').map((l) => `<span class="muted small">${esc(l)}</span>`).join('') + '</div>';
    const tiles = (d.sid ? tile('chat.us_sess', a.sess) : '') + tile('chat.us_today', a.today) + tile('chat.us_week', a.week) + tile('chat.us_month', a.month);
    const bars = a.days.map((x, k) => {
      const h = x.t.tot ? Math.max(3, Math.round((x.t.tot / a.max) * 100)) : 0;
      const tip = `${x.date.getMonth() + 1}/${x.date.getDate()} · ${fmtTok(x.t.tot)}`;
      return `<span class="cu-bar${k === a.days.length - 1 ? ' today' : ''}" title="${esc(tip)}"><i style="height:${h}%"></i></span>`;
    }).join('');
    const table = (key, list) => `<div class="cu-tbl"><b>${t(key)}</b>` + (list.length
      ? `<table><thead><tr><th></th><th>${t('chat.us_tok')}</th><th>${t('chat.us_n')}</th></tr></thead><tbody>` +
        list.map(([name, x]) => `<tr><td>${esc(name)}</td><td>${fmtTok(x.tot)}</td><td>${x.n}</td></tr>`).join('') + '</tbody></table>'
      : `<div class="cm-none">${t('chat.us_none')}</div>`) + '</div>';
    body = `<div class="cu-tiles">${tiles}</div><div class="cu-ch"><div class="cu-chh"><b>${t('chat.us_chart')}</b><span class="muted small">${t('chat.us_max', { n: fmtTok(a.max) })}</span></div>` +
      `<div class="cu-bars">${bars}</div></div><div class="cu-tbls">${table('chat.us_by_proj', a.proj)}${table('chat.us_by_model', a.model)}</div>`;
  }
  return `<h2 id="dt">${t('chat.usage')}</h2>${body}<p class="muted small">${t('chat.us_note')}</p>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.close')}</button>`);
}

async function chatUsageOpen(s) {
  MENU.open = '';
  const d = { type: 'chat-usage', sid: s ? s.id : '', rows: null, err: '' };
  S.dialog = d;
  render();
  try {
    const rows = await cinv('chat_x', { op: 'usage', arg: { days: USAGE_DAYS + 1 } });
    if (S.dialog !== d) return;
    d.rows = Array.isArray(rows) ? rows : [];
  } catch (e) {
    if (S.dialog !== d) return;
    d.err = parseErr(e).msg;
  }
  render();
}

/* ---------- the auto-memory switch of the settings page ---------- */

async function amLoad() {
  if (C.amBusy || !C.vm || Date.now() - amTriedAt < AM_RETRY_MS) return;
  C.amBusy = true;
  amTriedAt = Date.now();
  try {
    const res = await cinv('chat_x', { op: 'proj', arg: { cwd: '' } });
    const a = Array.isArray(res) && res[0] && res[0].auto;
    if (a && typeof a.user === 'boolean') C.am = a.user;
  } catch (e) { /* stays unknown; tried again after a while */ }
  C.amBusy = false;
  render();
}

async function amSet(on) {
  const old = C.am;
  C.am = on;
  render();
  try {
    await cinv('chat_x', { op: 'proj_set', arg: { cwd: '', op: 'auto_set', scope: 'user', on } });
  } catch (e) {
    C.am = old;
    toast(parseErr(e).msg);
    render();
  }
}

function projSetRows(v) {
  if (!v) return [];
  // The rows work for the view's machine, else the first one; entering the chat page later
  // clears what belongs to another machine.
  if (!C.vm) C.vm = v.id;
  const known = v.id === C.vm && typeof C.am === 'boolean';
  if (!known && v.id === C.vm && v.state === 'running') amLoad();
  return [
    { g: 'chat', c: 'cc', kw: 'set.kw_am', title: t('chat.am'), desc: t(known ? 'chat.set_am_d' : 'chat.set_am_wait'),
      ctl: amSwitch(known && C.am, 'cm-am-user', '', t('chat.am'), false, !known) },
    { g: 'chat', c: 'cc', kw: 'set.kw_proj', title: t('chat.set_proj'), desc: t('chat.set_proj_d'),
      ctl: `<button class="btn sm" data-act="cm-proj-all">${t('chat.set_open')}</button>` },
    { g: 'chat', c: 'cc', kw: 'set.kw_usage', title: t('chat.usage'), desc: t('chat.set_usage_d'),
      ctl: `<button class="btn sm" data-act="cm-usage-all">${t('chat.set_open')}</button>` },
  ];
}


/* ---------- actions and fields ---------- */

function projOf(d, key) {
  const data = d.data || {};
  if (key.startsWith('m:')) {
    const m = ((data.auto && data.auto.items) || []).find((x) => x.file === key.slice(2));
    return m ? { text: String(m.text || ''), cut: !!m.cut, fields: { op: 'mem_set', file: m.file } } : null;
  }
  const f = (data.memo || []).find((x) => x.path === key.slice(2));
  return f ? { text: String(f.text || ''), cut: !!f.cut, fields: { op: 'memo_set', path: f.path } } : null;
}

const PROJ_ACTIONS = {
  'cm-proj': (a) => chatProjOpen(a.sid || C.cur ? sessOf(a.sid || C.cur) : null, 'rules'),
  'cm-usage': (a) => chatUsageOpen(a.sid || C.cur ? sessOf(a.sid || C.cur) : null),
  'cm-proj-all': () => { if (C.vm) return chatProjOpen(null, 'rules'); },
  'cm-usage-all': () => { if (C.vm) return chatUsageOpen(null); },
  'cm-am-user': () => { if (typeof C.am === 'boolean') return amSet(!C.am); },
  'cp-tab': (a) => { const d = S.dialog; if (d && d.type === 'chat-proj' && PROJ_TABS.includes(a.v)) { d.tab = a.v; render(); } },
  'cp-rule-rm': (a) => {
    const d = S.dialog;
    const g = d && d.data && (d.data.rules || []).find((x) => x && x.scope === a.s);
    const rule = g && Array.isArray(g[a.l]) ? g[a.l][Number(a.i)] : undefined;
    if (typeof rule !== 'string') return;
    return chatProjSet({ op: 'rule_rm', scope: a.s, list: a.l, rule }, 'chat.r_removed');
  },
  'cp-mcp-rm': (a) => {
    const d = S.dialog;
    const m = d && d.data && (d.data.mcp || [])[Number(a.i)];
    if (!m) return;
    return chatProjSet({ op: 'mcp_rm', scope: m.scope, name: m.name }, 'chat.mcp_removed');
  },
  'cp-mcp-type': (a) => { const d = S.dialog; if (d && d.mcp && (a.v === 'stdio' || a.v === 'http')) { d.mcp.type = a.v; render(); } },
  'cp-mcp-scope': (a) => {
    const d = S.dialog;
    if (!d || !d.mcp || !['local', 'project', 'user'].includes(a.v) || (a.v !== 'user' && !d.cwd)) return;
    d.mcp.scope = a.v;
    render();
  },
  'cp-mcp-add': async () => {
    const d = S.dialog;
    if (!d || d.type !== 'chat-proj') return;
    const f = d.mcp;
    const name = f.name.trim();
    const target = f.target.trim();
    if (!name || !target) return;
    if (await chatProjSet({ op: 'mcp_add', scope: f.scope, name, type: f.type, target }, 'chat.mcp_added')) {
      f.name = '';
      f.target = '';
      render();
    }
  },
  'cp-am': (a) => {
    const d = S.dialog;
    const au = d && d.data && d.data.auto;
    if (!au) return;
    const on = !(a.s === 'user' ? au.user : au.on);
    return chatProjSet({ op: 'auto_set', scope: a.s === 'user' ? 'user' : 'local', on }, '').then((ok) => { if (ok && a.s === 'user') C.am = on; });
  },
  'cp-mem-rm': (a) => chatProjSet({ op: 'mem_rm', file: a.f }, 'chat.am_removed'),
  'cp-mem-clear-ask': () => {
    const d = S.dialog;
    if (!d || d.type !== 'chat-proj') return;
    S.dialog = { type: 'chat-mem-clear', cwd: d.cwd, back: d, busy: false };
    render();
  },
  'cp-mem-clear-back': () => { const d = S.dialog; if (d && d.type === 'chat-mem-clear') { S.dialog = d.back; render(); } },
  'cp-mem-clear': async () => {
    const d = S.dialog;
    if (!d || d.type !== 'chat-mem-clear' || d.busy) return;
    d.busy = true;
    render();
    let ok = true;
    try {
      await cinv('chat_x', { op: 'proj_set', arg: { cwd: d.cwd, op: 'mem_clear' } });
    } catch (e) {
      ok = false;
      toast(parseErr(e).msg);
    }
    const back = d.back;
    back.open = '';
    back.memo = {};
    if (S.dialog === d) S.dialog = back;
    render();
    await chatProjLoad();
    // Said once the project's settings are read again.
    if (ok) toast(t('chat.am_cleared'));
  },
  'cp-ed-open': (a) => { const d = S.dialog; if (d && d.type === 'chat-proj') { d.open = d.open === a.k ? '' : a.k; render(); } },
  'cp-ed-cancel': () => { const d = S.dialog; if (d && d.type === 'chat-proj') { delete d.memo[d.open]; d.open = ''; render(); } },
  'cp-ed-save': async () => {
    const d = S.dialog;
    if (!d || d.type !== 'chat-proj' || !d.open) return;
    const key = d.open;
    const f = projOf(d, key);
    if (!f || f.cut || !Object.prototype.hasOwnProperty.call(d.memo, key) || d.memo[key] === f.text) return;
    if (await chatProjSet(Object.assign({}, f.fields, { text: d.memo[key] }), 'chat.memo_saved')) {
      delete d.memo[key];
      if (d.open === key) d.open = '';
      render();
    }
  },
};

piece({
  name: 'chat-project',
  actions: PROJ_ACTIONS,
  dialogs: {
    'chat-proj': { draw: projDialog, cls: 'cm-dlg wide cp-dlg' },
    'chat-mem-clear': { draw: memClearDialog, cls: 'cm-dlg' },
    'chat-usage': { draw: usageDialog, cls: 'cm-dlg wide cu-dlg' },
  },
  hooks: { chatProjOpen, chatProjRows: projSetRows },
  texts: {
    zh: {
      'chat.proj_set': '项目设置',
      'chat.usage': '用量统计',
      'chat.save': '保存',
      'chat.ps_t': '项目设置 · {p}',
      'chat.ps_t_all': '所有项目的设置',
      'chat.ps_rules': '权限规则',
      'chat.ps_mcp': 'MCP 服务器',
      'chat.ps_memo': '记忆',
      'chat.ps_none': '没有回应',
      'chat.r_note': '在确认卡片中选择「始终允许」时，规则将添加到「本项目（仅自己）」。删除规则后，下次将重新询问。',
      'chat.r_local': '本项目（仅自己）',
      'chat.r_project': '本项目（共享）',
      'chat.r_user': '所有项目',
      'chat.r_k_allow': '允许',
      'chat.r_k_ask': '询问',
      'chat.r_k_deny': '拒绝',
      'chat.r_none': '没有规则',
      'chat.r_removed': '规则已删除',
      'chat.mcp_note': 'MCP 服务器运行在虚拟机中。添加或删除后，对之后新建的会话生效。',
      'chat.mcp_none': '暂无 MCP 服务器',
      'chat.mcp_st_connected': '已连接',
      'chat.mcp_st_failed': '连接失败',
      'chat.mcp_st_pending': '连接中',
      'chat.mcp_st_needs_auth': '需要登录',
      'chat.mcp_st_none': '当前会话未使用',
      'chat.mcp_add': '添加服务器',
      'chat.mcp_name': '名称',
      'chat.mcp_type': '类型',
      'chat.mcp_cmd': '命令',
      'chat.mcp_url': '网址',
      'chat.mcp_scope': '范围',
      'chat.mcp_add_btn': '添加',
      'chat.mcp_added': '服务器已添加',
      'chat.mcp_removed': '服务器已删除',
      'chat.m_type_stdio': '命令',
      'chat.m_type_http': '网址',
      'chat.m_scope_local': '本项目（仅自己）',
      'chat.m_scope_project': '本项目（共享）',
      'chat.m_scope_user': '所有项目',
      'chat.memo_note': '每个会话开始时，Claude 都会读取以下内容。修改后对新会话生效。',
      'chat.memo_order': '按以下顺序读取',
      'chat.memo_user': '所有项目',
      'chat.memo_project': '本项目',
      'chat.memo_local': '本项目（仅自己）',
      'chat.memo_parent': '上级文件夹',
      'chat.memo_wide': '虚拟机中的所有会话都会读取',
      'chat.memo_lines': '{n} 行',
      'chat.memo_none': '未创建',
      'chat.memo_cut': '文件过大，仅显示前 20 万字，无法在此保存',
      'chat.memo_saved': '已保存',
      'chat.am': '自动记忆',
      'chat.am_all': '所有项目',
      'chat.am_d_all': 'Claude 会自己记下偏好、纠正和项目信息，供以后的会话使用。适用于所有项目；单个项目可在会话的「⋯」菜单 → 项目设置 → 记忆中单独设置。',
      'chat.am_this': '本项目',
      'chat.am_d': 'Claude 自己记下的偏好、纠正和项目信息，同一项目的会话共用。',
      'chat.am_home': '未选择文件夹的会话都在虚拟机的主目录中运行，共用这份自动记忆。',
      'chat.am_off': '已关闭：本项目的会话不再读取和保存自动记忆。',
      'chat.am_none': '暂无自动记忆',
      'chat.am_ty_user': '用户',
      'chat.am_ty_feedback': '反馈',
      'chat.am_ty_project': '项目',
      'chat.am_ty_reference': '参考',
      'chat.am_day': '{m}月{d}日',
      'chat.am_removed': '已删除',
      'chat.am_edit': '编辑',
      'chat.am_n': '{n} 条记忆 · MEMORY.md {l} 行',
      'chat.am_clear': '清空自动记忆',
      'chat.am_clear_t': '清空自动记忆？',
      'chat.am_clear_p': '将删除本项目的 {n} 条自动记忆，无法恢复。进行中的会话不受影响，新会话不再读取这些内容。',
      'chat.am_clear_ok': '清空',
      'chat.am_cleared': '自动记忆已清空',
      'chat.us_sess': '本会话',
      'chat.us_today': '今天',
      'chat.us_week': '近 7 天',
      'chat.us_month': '近 30 天',
      'chat.us_sub': '输入 {i}\n输出 {o}\n缓存读取 {c}',
      'chat.us_chart': '每天的用量（近 30 天）',
      'chat.us_max': '最高 {n}',
      'chat.us_by_proj': '按项目',
      'chat.us_by_model': '按模型',
      'chat.us_tok': 'tokens',
      'chat.us_n': '回复',
      'chat.us_none': '暂无记录',
      'chat.us_note': '统计范围为这台虚拟机中 Claude Code 的会话记录，包括在终端中开启的会话。订阅账号按额度使用，不按 token 计费；5 小时额度见左下角。',
      'chat.set_am_d': 'Claude 自动记下你的偏好和纠正，供以后的会话使用；适用于所有项目',
      'chat.set_am_wait': '虚拟机开机并连接后可设置',
      'chat.set_proj': '权限规则、MCP 服务器和记忆',
      'chat.set_proj_d': '适用于所有项目；单个项目的设置位于会话的「⋯」菜单中',
      'chat.set_usage_d': '查看这台虚拟机中每天、每个项目的 tokens 用量',
      'chat.set_open': '打开',
      'set.kw_am': '自动记忆 memory 记忆',
      'set.kw_proj': '权限规则 MCP 服务器 记忆 CLAUDE.md rules',
      'set.kw_usage': '用量 统计 tokens usage',
    },
    en: {
      'chat.proj_set': 'Project settings',
      'chat.usage': 'Usage',
      'chat.save': 'Save',
      'chat.ps_t': 'Project settings · {p}',
      'chat.ps_t_all': 'Settings for all projects',
      'chat.ps_rules': 'Permission rules',
      'chat.ps_mcp': 'MCP servers',
      'chat.ps_memo': 'Memory',
      'chat.ps_none': 'No answer',
      'chat.r_note': 'Choosing "Always allow" on a permission card adds the rule to "This project (just me)". After a rule is deleted, Claude asks again next time.',
      'chat.r_local': 'This project (just me)',
      'chat.r_project': 'This project (shared)',
      'chat.r_user': 'All projects',
      'chat.r_k_allow': 'Allow',
      'chat.r_k_ask': 'Ask',
      'chat.r_k_deny': 'Deny',
      'chat.r_none': 'No rules',
      'chat.r_removed': 'Rule deleted',
      'chat.mcp_note': 'MCP servers run in the virtual machine. Adding or removing one takes effect for sessions started afterwards.',
      'chat.mcp_none': 'No MCP servers yet',
      'chat.mcp_st_connected': 'Connected',
      'chat.mcp_st_failed': 'Connection failed',
      'chat.mcp_st_pending': 'Connecting',
      'chat.mcp_st_needs_auth': 'Sign-in needed',
      'chat.mcp_st_none': 'Not used by this session',
      'chat.mcp_add': 'Add a server',
      'chat.mcp_name': 'Name',
      'chat.mcp_type': 'Type',
      'chat.mcp_cmd': 'Command',
      'chat.mcp_url': 'URL',
      'chat.mcp_scope': 'Scope',
      'chat.mcp_add_btn': 'Add',
      'chat.mcp_added': 'Server added',
      'chat.mcp_removed': 'Server removed',
      'chat.m_type_stdio': 'Command',
      'chat.m_type_http': 'URL',
      'chat.m_scope_local': 'This project (just me)',
      'chat.m_scope_project': 'This project (shared)',
      'chat.m_scope_user': 'All projects',
      'chat.memo_note': 'Claude reads the following at the start of every session. Changes apply to new sessions.',
      'chat.memo_order': 'read in this order',
      'chat.memo_user': 'All projects',
      'chat.memo_project': 'This project',
      'chat.memo_local': 'This project (just me)',
      'chat.memo_parent': 'Parent folder',
      'chat.memo_wide': 'Read by every session in the VM',
      'chat.memo_lines': '{n} lines',
      'chat.memo_lines_1': '{n} line',
      'chat.memo_none': 'Not created',
      'chat.memo_cut': 'The file is too large: only the first 200,000 characters are shown and it can\'t be saved here',
      'chat.memo_saved': 'Saved',
      'chat.am': 'Auto memory',
      'chat.am_all': 'All projects',
      'chat.am_d_all': 'Claude notes preferences, corrections and project facts by itself for later sessions. Applies to all projects; a single project can be set on its own under the session\'s "⋯" menu → Project settings → Memory.',
      'chat.am_this': 'This project',
      'chat.am_d': 'Preferences, corrections and project facts Claude noted by itself, shared by the sessions of this project.',
      'chat.am_home': 'Sessions without a chosen folder all run in the VM\'s home folder and share this auto memory.',
      'chat.am_off': 'Off: sessions of this project no longer read or save auto memory.',
      'chat.am_none': 'No auto memory yet',
      'chat.am_ty_user': 'User',
      'chat.am_ty_feedback': 'Feedback',
      'chat.am_ty_project': 'Project',
      'chat.am_ty_reference': 'Reference',
      'chat.am_day': '{m}/{d}',
      'chat.am_removed': 'Deleted',
      'chat.am_edit': 'Edit',
      'chat.am_n': '{n} memories · MEMORY.md {l} lines',
      'chat.am_n_1': '{n} memory · MEMORY.md {l} lines',
      'chat.am_clear': 'Clear auto memory',
      'chat.am_clear_t': 'Clear auto memory?',
      'chat.am_clear_p': 'This deletes the {n} auto memories of this project for good. Sessions in progress are not affected; new sessions no longer read them.',
      'chat.am_clear_p_1': 'This deletes the {n} auto memory of this project for good. Sessions in progress are not affected; new sessions no longer read it.',
      'chat.am_clear_ok': 'Clear',
      'chat.am_cleared': 'Auto memory cleared',
      'chat.us_sess': 'This session',
      'chat.us_today': 'Today',
      'chat.us_week': 'Last 7 days',
      'chat.us_month': 'Last 30 days',
      'chat.us_sub': 'Input {i}\nOutput {o}\nCache read {c}',
      'chat.us_chart': 'Usage per day (last 30 days)',
      'chat.us_max': 'Peak {n}',
      'chat.us_by_proj': 'By project',
      'chat.us_by_model': 'By model',
      'chat.us_tok': 'tokens',
      'chat.us_n': 'Replies',
      'chat.us_none': 'No records yet',
      'chat.us_note': 'Counts the Claude Code sessions recorded in this VM, including sessions started in the terminal. Subscription accounts use a quota rather than paying per token; the 5-hour quota is shown at the bottom left.',
      'chat.set_am_d': 'Claude notes your preferences and corrections by itself for later sessions; applies to all projects',
      'chat.set_am_wait': 'Can be set once the VM is running and connected',
      'chat.set_proj': 'Permission rules, MCP servers and memory',
      'chat.set_proj_d': 'For all projects; a single project\'s settings are in the session\'s "⋯" menu',
      'chat.set_usage_d': 'See the tokens used in this VM per day and per project',
      'chat.set_open': 'Open',
      'set.kw_am': 'auto memory 自动记忆',
      'set.kw_proj': 'permission rules mcp servers memory claude.md 项目设置',
      'set.kw_usage': 'usage tokens statistics 用量',
    },
  },
});

if (HAS_DOM) {
  app.addEventListener('input', (ev) => {
    const f = ev.target;
    const ds = (f && f.dataset) || {};
    const d = S.dialog;
    if (!d || d.type !== 'chat-proj') return;
    if (ds.cpMcp === 'name' || ds.cpMcp === 'target') {
      const blank = !d.mcp.name.trim() || !d.mcp.target.trim();
      d.mcp[ds.cpMcp] = f.value;
      if (blank !== (!d.mcp.name.trim() || !d.mcp.target.trim())) render();
    } else if (ds.cpMemo !== undefined) {
      const f0 = projOf(d, ds.cpMemo);
      const was = Object.prototype.hasOwnProperty.call(d.memo, ds.cpMemo) ? d.memo[ds.cpMemo] : f0 && f0.text;
      d.memo[ds.cpMemo] = f.value;
      if (f0 && (was === f0.text) !== (f.value === f0.text)) render();
    }
  });
}
