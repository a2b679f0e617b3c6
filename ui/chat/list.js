// The chat page and its session list: the blocking notices, the layout, the left column
// (search, groups by time or project, pinning, archiving, renaming, deleting, the machine
// switcher and the 5-hour quota), the session's head, the export, the shortcut list and the
// search dialog; the chat's card on the console and its rows on the settings page.
import { curLang, t } from '../core/i18n.js';
import { hook, S } from '../core/pieces.js';
import { esc, IS_MAC, tn } from '../core/util.js';
import { I, mascot } from '../core/icons.js';
import { dlgActs } from '../core/widgets.js';
import { header } from '../shell/render.js';
import { dd, MENU, menuItem } from '../shell/menus.js';
import { chatMark } from './markdown.js';
import {
  C, chatCmd, chatRel, chatSchedule, chatSubscribe, chatVm, curSess, EDIT_TOOLS, fileName, items, LIVE_ST, modeKey, onHost,
  row, rowState, tasksRunning,
} from './stream.js';
import { fileChanges } from './diff.js';
import { diffPanel } from './changes.js';
import { findBar, shellsHtml, statusLine, tasksHtml, todosHtml } from './render.js';
import { askCard } from './cards.js';
import { composer, modelMenu, modeMenu } from './composer.js';

const PROJ_N = 5;

export function chatBlock() {
  const v = chatVm();
  const card = (title, line, btns) => `<section class="card empty cm-block">${mascot('sleep', 96)}${title ? `<h2>${title}</h2>` : ''}<p class="muted">${line}</p><div class="row">${btns || ''}</div></section>`;
  const toConsole = `<button class="btn primary" data-act="go-home">${t('chat.to_console')}</button>`;
  if (!v) return card(t('chat.b_novm'), t('chat.b_novm_d'), toConsole);
  if (v.state !== 'running') return card(t('chat.b_off', { name: esc(v.name) }), t('chat.b_off_d'), toConsole);
  if (!C.status && C.keyChange) {
    // Refused unless the user says otherwise: the first button keeps the old key.
    const line = `${t('chat.key_d')}<br>${t('chat.key_old', { fp: esc(C.keyChange.old) })}<br>${t('chat.key_new', { fp: esc(C.keyChange.now) })}`;
    return card(t('chat.key_title'), line, `<button class="btn primary" data-act="go-home">${t('chat.key_keep')}</button><button class="btn" data-act="cm-trust-key">${t('chat.key_trust')}</button>`);
  }
  if (!C.status && C.statusErr) return card(t('chat.b_err'), esc(C.statusErr) + ' ' + t('chat.b_err_d'), toConsole);
  if (!C.status) return card('', t('chat.connecting'), '');
  // The machine names the agent's path, or null when there is none.
  if (!C.status.claude) {
    return card(t('chat.b_noclaude'), t('chat.b_noclaude_d'), `<button class="btn" data-act="cm-login">${t('chat.b_install')}</button><button class="btn primary" data-act="cm-retry-status">${t('chat.b_done')}</button>`);
  }
  if (!C.status.logged_in) {
    return card(t('chat.b_login'), t('chat.b_login_d'), `<button class="btn" data-act="cm-login">${t('chat.b_login_btn')}</button><button class="btn primary" data-act="cm-retry-status">${t('chat.b_logged')}</button>`);
  }
  return '';
}

function unread(r) {
  const s = C.sess[r.id];
  return !!s && s.loaded && !(r.id in C.seen) && C.cur !== r.id && (!!s.last || s.unseen) && !LIVE_ST.slice(0, 3).includes(rowState(r));
}

// Subtasks of an idle session still at work: as the machine reports them, else as this view saw them start.
function agentsBusy(r) {
  const st = C.states[r.id];
  if (st && Number(st.agents) > 0) return true;
  const s = C.sess[r.id];
  return !!s && tasksRunning(s).length > 0;
}

// `bare`: the rows are grouped by project or restricted to one, so no row names its project.
export function sideRow(r, bare) {
  const st = rowState(r);
  // The title goes first: a badge short of room keeps its dot and gives up its word.
  const b = (cls, key, icon) => `<span class="cm-badge ${cls}" title="${esc(t(key))}">${icon || ''}<span>${t(key)}</span></span>`;
  let badge = '';
  if (st === 'waiting') badge = b('warn', 'chat.st_ask');
  else if (st === 'running' || st === 'starting') badge = b('run', 'chat.st_running');
  else if (st === 'retrying') badge = b('wait', 'chat.st_retry');
  else if (st === 'error') badge = b('err', 'chat.st_error', I.warn(12));
  else if (st === 'idle' && agentsBusy(r)) badge = b('run', 'chat.st_agents');
  else if (unread(r)) badge = b('done', 'chat.st_done');
  else if (r.pinned) badge = `<span class="cm-pinring" title="${esc(t('chat.g_pinned'))}"></span>`;
  const bold = st === 'waiting' || unread(r);
  if (C.renaming && C.renaming.sid === r.id) {
    return `<div class="cm-row sel"><input id="cm-rename" class="cm-rename" maxlength="80" data-cm-rename value="${esc(C.renaming.value)}"></div>`;
  }
  const menu = MENU.open === 'ctx:' + r.id && !C.ctxAt ? ctxMenu(r) : '';
  const sub = [bare ? '' : esc(r.project || '~'), r.terminal ? t('chat.from_term') : ''].filter(Boolean).join(' · ');
  return `<div class="cm-row${C.cur === r.id ? ' sel' : ''}${bold ? ' bold' : ''}" data-sid="${esc(r.id)}">` +
    `<button class="cm-row-b" data-act="cm-open" data-sid="${esc(r.id)}"><span class="cm-row-1"><span class="cm-row-t" title="${esc(r.title || t('chat.untitled'))}">${esc(r.title || t('chat.untitled'))}</span>${badge}</span>` +
    (sub ? `<span class="cm-row-p">${sub}</span>` : '') + '</button>' +
    `<button class="cm-row-m" data-act="cm-row-menu" data-sid="${esc(r.id)}" aria-label="${esc(t('chat.more'))}" aria-haspopup="menu" aria-expanded="${MENU.open === 'ctx:' + r.id}">⋯</button>${menu}</div>`;
}

// A context menu at the pointer (a right click) or under its "⋯" button, kept inside the
// window: `w` and `h` are how far from the right and bottom edges it may start. Such a menu
// stands outside the page (ctxFloat), which may be moving while it enters.
function menuAt(w, h) {
  const at = C.ctxAt;
  if (!at || typeof window === 'undefined') return '';
  const x = Math.max(4, Math.min(at.x, window.innerWidth - w));
  const y = Math.max(4, Math.min(at.y, window.innerHeight - h));
  return ` style="position:fixed;left:${x}px;top:${y}px;right:auto;bottom:auto"`;
}

const menuRow = (act, label, key, attrs, cls) => `<button class="cm-mi${cls ? ' ' + cls : ''}" role="menuitem" data-act="${act}"${attrs} data-key="${key}"><span class="cm-mi-t"><b>${label}</b></span><kbd>${key}</kbd></button>`;

function ctxMenu(r) {
  const mi = (act, label, key, cls) => menuRow(act, label, key, ` data-sid="${esc(r.id)}"`, cls);
  return `<div class="cm-menu cm-ctx" role="menu"${menuAt(230, 230)}>${mi('cm-pin', t(r.pinned ? 'chat.unpin' : 'chat.pin'), 'P')}${mi('cm-rename', t('chat.rename'), 'R')}${mi('cm-fork-sess', t('chat.fork_cont'), 'F')}` +
    `${mi('cm-archive', t(r.archived ? 'chat.unarchive' : 'chat.archive'), 'A')}${mi('cm-export', t('chat.export'), 'E')}${mi('cm-del-ask', t('chat.delete'), 'D', 'danger')}</div>`;
}

// The open context menu placed at a point, drawn after the page.
function ctxFloat() {
  const m = C.ctxAt && /^(p?ctx):([\s\S]*)$/.exec(MENU.open);
  if (!m) return '';
  if (m[1] === 'pctx') return projMenu(m[2]);
  const r = row(m[2]);
  return r ? ctxMenu(r) : '';
}

export function projMenu(p) {
  const mi = (act, label, key) => menuRow(act, label, key, ` data-p="${esc(p)}"`);
  const pinned = C.prefs.pinProj.includes(p);
  return `<div class="cm-menu cm-ctx" role="menu"${menuAt(250, 200)}>${mi('cm-pin-proj', t(pinned ? 'chat.unpin_proj' : 'chat.pin_proj'), 'P')}` +
    `${p === '~' ? '' : mi('cm-new-proj', t('chat.new_in'), 'N')}${mi('cm-lproj', t('chat.only_proj'), 'V')}${mi('cm-fold-all', t('chat.fold_all'), 'C')}</div>`;
}

/* ---------- the order of the rows ---------- */

// The keys the rows were last drawn by, and while the pointer is over the list those same
// keys: a reply or a list read then moves no row under the pointer, where a click would
// open its neighbour. A session the held rows lack (the user's own new one, one started
// elsewhere) is listed at once, below all of them; a held session that leaves (deleted or
// archived elsewhere) leaves an empty row of its size until the hold ends. The hold ends when
// the pointer leaves the list or the window, when the window loses the focus or is hidden,
// and after a few seconds without the pointer moving. What the keys were taken under
// (machine, archive view, sort) changes only by the user's hand: the rows are then drawn by
// their own keys, and held again.
const HOLD_IDLE_MS = 3000;
let over = false;
let drawn = { under: '', keys: new Map(), rows: new Map() };
let held = null;

const keyUnder = () => [C.vm, C.arch ? 'arch' : C.prefs.sort].join('\n');
const liveKey = (r) => (C.arch || C.prefs.sort === 'recent' ? r.mtime : r.ctime || r.mtime) || 0;
const byKey = (key) => (a, b) => key(b) - key(a) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

// Newest first; equal keys (sessions started within one clock tick) by id, so the order is
// the same whatever order the machine lists them in. `keep` says which rows this list shows;
// `rows` are the held ones (with the empty places of those gone), `late` the others.
function ordered(keep) {
  const under = keyUnder();
  const h = over && held && held.under === under && held.keys.size ? held : null;
  if (!h) {
    drawn = { under, keys: new Map(C.list.map((r) => [r.id, liveKey(r)])), rows: new Map(C.list.map((r) => [r.id, Object.assign({}, r)])) };
    if (over) held = drawn;
    return { rows: C.list.filter(keep).sort(byKey(liveKey)), late: [], key: liveKey };
  }
  const key = (r) => (h.keys.has(r.id) ? h.keys.get(r.id) : liveKey(r));
  const shown = C.list.filter(keep);
  const ids = new Set(shown.map((r) => r.id));
  const gone = [...h.rows.values()].filter((r) => !ids.has(r.id) && keep(r)).map((r) => Object.assign({}, r, { gone: true }));
  const rows = shown.filter((r) => h.keys.has(r.id)).concat(gone).sort(byKey(key));
  return { rows, late: shown.filter((r) => !h.keys.has(r.id)).sort(byKey(liveKey)), key };
}

// One timer at a time looks whether the pointer moved within the quiet time.
let lastMove = 0;
let idleArmed = false;

function idleCheck() {
  idleArmed = false;
  if (!over) return;
  const left = HOLD_IDLE_MS - (Date.now() - lastMove);
  if (left > 0) {
    idleArmed = true;
    setTimeout(idleCheck, left);
  } else chatListHold(false);
}

function chatListHold(on) {
  if (on) {
    lastMove = Date.now();
    if (!idleArmed) { idleArmed = true; setTimeout(idleCheck, HOLD_IDLE_MS); }
  }
  if (on === over) return;
  over = on;
  held = on ? drawn : null;
  if (!on) chatSchedule();
}

// The pointer's place decides: over the rows or not. It leaving the window counts as not;
// moving between elements, the element it enters says. The window losing the focus or
// being hidden lets go as well.
export function onListPointer(ev) {
  if (ev.type === 'blur' || (ev.type === 'visibilitychange' && typeof document !== 'undefined' && document.hidden)) {
    chatListHold(false);
    return;
  }
  if (ev.type === 'pointerout') {
    if (!ev.relatedTarget) chatListHold(false);
    return;
  }
  const tg = ev.target && ev.target.closest ? ev.target : null;
  const inList = !!(tg && tg.closest('.cm-list'));
  // A movement inside the list keeps the hold, and one after the quiet time takes it anew.
  if (ev.type === 'pointermove' && !inList) return;
  chatListHold(inList);
}

// The empty place of a session that left while the rows are held: its size, nothing to click.
function goneRow(r, bare) {
  const sub = [bare ? '' : esc(r.project || '~'), r.terminal ? t('chat.from_term') : ''].filter(Boolean).join(' · ');
  return `<div class="cm-row cm-gone" aria-hidden="true" data-sid="${esc(r.id)}"><span class="cm-row-b"><span class="cm-row-1"><span class="cm-row-t">${esc(r.title || t('chat.untitled'))}</span></span>` +
    (sub ? `<span class="cm-row-p">${sub}</span>` : '') + '</span></div>';
}

const anyRow = (r, bare) => (r.gone ? goneRow(r, bare) : sideRow(r, bare));

export function groupsHtml() {
  const q = C.filter.trim().toLowerCase();
  if (C.arch) {
    const { rows, late } = ordered((r) => r.archived);
    const all = rows.slice(0, 200).concat(late);
    if (!all.length) return `<div class="cm-none">${mascot('sleep', 64)}<b>${t('chat.arch_none')}</b><small>${t('chat.arch_none_d')}</small></div>`;
    return `<div class="cm-gh">${t('chat.archived')}</div>` + all.map((r) => anyRow(r)).join('');
  }
  const live = C.list.filter((r) => !r.archived);
  const proj = C.prefs.proj && live.some((r) => (r.project || '~') === C.prefs.proj) ? C.prefs.proj : '';
  const { rows, late, key } = ordered((r) => !r.archived && (!proj || (r.project || '~') === proj) &&
    (!q || String(r.title || '').toLowerCase().includes(q) || String(r.project || '').toLowerCase().includes(q)));
  if (!rows.some((r) => !r.gone) && !late.length) return q || proj ? `<div class="cm-none">${t('chat.no_match')}</div>` : `<div class="cm-none">${mascot('idle', 64)}<b>${t('chat.none')}</b><small>${t('chat.none_d')}</small></div>`;
  const below = late.map((r) => sideRow(r, !!proj)).join('');
  if (C.prefs.group === 'project' && !proj) return projGroups(rows, key, !!q, late) + below;
  const row1 = (r) => anyRow(r, !!proj);
  const now = new Date();
  const mid = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime() / 1000;
  const groups = [['g_pinned', []], ['g_today', []], ['g_yesterday', []], ['g_week', []], ['g_older', []]];
  for (const r of rows) {
    const k = key(r);
    const g = r.pinned ? 0 : k >= mid ? 1 : k >= mid - 86400 ? 2 : k >= mid - 7 * 86400 ? 3 : 4;
    groups[g][1].push(r);
  }
  return groups.filter(([, l]) => l.length).map(([g, l]) => `<div class="cm-gh">${t('chat.' + g)}</div>` + l.slice(0, 200).map(row1).join('')).join('') + below;
}

const ST_RANK = { waiting: 4, error: 3, running: 2, starting: 2, retrying: 1 };

// Sessions by project: pinned sessions and pinned projects on top, then the other projects,
// each placed by its latest (sorting by last message) or earliest (by creation) session.
// `late`: sessions listed below the held rows, still counted in their project.
function projGroups(rows, key, searching, late) {
  const by = new Map();
  for (const r of rows) {
    const p = r.project || '~';
    if (!by.has(p)) by.set(p, []);
    by.get(p).push(r);
  }
  const pos = (list) => (C.prefs.sort === 'recent' ? Math.max(...list.map(key)) : Math.min(...list.map(key)));
  const projs = [...by.entries()].sort((a, b) => pos(b[1]) - pos(a[1]));
  const pinned = rows.filter((r) => r.pinned);
  const pinProj = projs.filter(([p]) => C.prefs.pinProj.includes(p));
  const other = projs.filter(([p]) => !C.prefs.pinProj.includes(p));
  const block = ([p, list]) => {
    const folded = !searching && !!C.prefs.folded['p:' + p];
    const all = searching || !!C.prefs.more[p];
    let shown = all ? list : list.slice(0, PROJ_N);
    const cur = list.find((r) => r.id === C.cur);
    if (!all && cur && !shown.includes(cur)) shown = shown.concat(cur);
    const n = list.filter((r) => !r.gone).length + late.filter((r) => (r.project || '~') === p).length;
    const worst = list.reduce((m, r) => Math.max(m, r.gone ? 0 : ST_RANK[rowState(r)] || 0), 0);
    const badge = folded && worst ? `<span class="cm-badge ${worst === 4 ? 'warn' : worst === 3 ? 'err' : 'run'}"></span>` : '';
    const more = !searching && list.length > PROJ_N
      ? `<button class="linklike cm-pmore" data-act="cm-proj-more" data-p="${esc(p)}">${all ? t('chat.show_less') : t('chat.show_all', { n })}</button>` : '';
    const plus = p === '~' ? '' : `<button class="cm-row-m" data-act="cm-new-proj" data-p="${esc(p)}" title="${esc(t('chat.new_here'))}" aria-label="${esc(t('chat.new_here'))}">${I.plus('currentColor', 12)}</button>`;
    const menu = MENU.open === 'pctx:' + p && !C.ctxAt ? projMenu(p) : '';
    return `<div class="cm-proj-r it" role="button" tabindex="0" aria-expanded="${!folded}" data-act="cm-fold" data-p="${esc(p)}">${folded ? '📁' : '📂'} <b title="${esc(p)}">${esc(p)}</b><span class="muted">${n}</span>${badge}` +
      `${plus}<button class="cm-row-m" data-act="cm-proj-menu" data-p="${esc(p)}" aria-label="${esc(t('chat.more'))}" aria-haspopup="menu">⋯</button>${menu}</div>` +
      (folded ? '' : `<div class="cm-proj-l">${shown.map((r) => anyRow(r, true)).join('')}${more}</div>`);
  };
  let html = '';
  if (pinned.length || pinProj.length) html += `<div class="cm-gh">${t('chat.g_pinned')}</div>` + pinned.map((r) => anyRow(r)).join('') + pinProj.map(block).join('');
  if (other.length) html += (html ? `<div class="cm-gh">${t('chat.g_projects')}</div>` : '') + other.map(block).join('');
  return html;
}

function vmButton() {
  const v = chatVm();
  if (!v) return `<div class="cm-vm">${t('chat.no_vm')}</div>`;
  let st;
  if (v.state !== 'running') st = t('chat.vm_off');
  else if (C.status && !C.statusErr) st = t('chat.vm_ok');
  else if (C.statusErr) st = t('chat.vm_bad');
  else st = t('chat.vm_conn');
  const list = (S.vms && S.vms.vms) || [];
  const menu = MENU.open === 'vm' ? `<div class="cm-menu up" role="menu">${list.map((x) => menuItem('cm-set-vm', x.id === C.vm, esc(x.name), t(x.state === 'running' ? 'chat.vm_running' : 'chat.vm_off'), ` data-id="${esc(x.id)}"`)).join('')}</div>` : '';
  const label = `<span class="cm-dot ${v.state === 'running' && C.status ? 'on' : v.state === 'running' ? 'wait' : 'off'}"></span>${esc(v.name)} · ${st}`;
  return `<div class="cm-vm cm-wrap">${list.length > 1 ? dd('vm', label) : `<span>${label}</span>`}${menu}</div>`;
}

// The 5-hour quota above the machine switcher; a recorded value whose reset has passed reads as reset.
function rlLine() {
  const info = C.rl;
  const wins = info && info.unifiedWindows;
  const five = wins && wins.five_hour;
  if (!five) return '';
  const pct = (u) => { const v = Number(u) || 0; return Math.round(v <= 1 ? v * 100 : v); };
  const at = (x) => { const v = Number(x) || 0; return v < 1e12 ? v * 1000 : v; };
  const resetAt = at(five.resets_at);
  const reset = C.rlAt && resetAt && resetAt < Date.now();
  const used = reset ? 0 : pct(five.utilization);
  const hm = (ms) => { const d = new Date(ms); return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0'); };
  const when = reset ? t('chat.rl_was_reset') : resetAt ? t('chat.rl_reset', { t: hm(resetAt) }) : '';
  const week = wins.seven_day && !reset ? `<div class="muted">${t('chat.rl_week', { n: pct(wins.seven_day.utilization) })}</div>` : '';
  const rec = C.rlAt ? `<div class="muted">${t('chat.rl_at', { t: hm(C.rlAt * 1000) })}</div>` : '';
  return `<div class="cm-rl"><div><b>${t('chat.rl')}</b><span>${t('chat.rl_used', { n: used })}</span></div>` +
    `<div class="thin"><i style="width:${Math.min(100, used)}%"></i></div><div class="muted">${when}</div>${week}${rec}</div>`;
}

function listBar(arch) {
  const counts = new Map();
  for (const r of C.list) if (!r.archived) counts.set(r.project || '~', (counts.get(r.project || '~') || 0) + 1);
  const top = [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 12);
  const label = C.arch ? t('chat.arch_v') : C.prefs.proj && counts.has(C.prefs.proj) ? esc(C.prefs.proj) : t('chat.all_proj');
  const menu = MENU.open !== 'lproj' ? '' : `<div class="cm-menu" role="menu"><div class="cm-mh">${t('chat.l_show')}</div>` +
    menuItem('cm-lproj', !C.arch && !C.prefs.proj, t('chat.all_proj'), '', ' data-p=""') +
    top.map(([p, n]) => menuItem('cm-lproj', !C.arch && C.prefs.proj === p, esc(p), tn('chat.n_sess', n), ` data-p="${esc(p)}"`)).join('') +
    menuItem('cm-arch', C.arch, t('chat.arch_v'), String(arch), ' data-v="1"') +
    `<div class="cm-sep"></div><div class="cm-mh">${t('chat.l_group')}</div>` +
    menuItem('cm-lgroup', C.prefs.group !== 'project', t('chat.l_by_time'), '', ' data-v="time"') + menuItem('cm-lgroup', C.prefs.group === 'project', t('chat.l_by_proj'), '', ' data-v="project"') +
    `<div class="cm-sep"></div><div class="cm-mh">${t('chat.l_sort')}</div>` +
    menuItem('cm-lsort', C.prefs.sort !== 'recent', t('chat.sort_created'), t('chat.sort_created_d'), ' data-v="created"') +
    menuItem('cm-lsort', C.prefs.sort === 'recent', t('chat.sort_recent'), t('chat.sort_recent_d'), ' data-v="recent"') + '</div>';
  const one = !C.arch && C.prefs.proj && C.prefs.proj !== '~' && counts.has(C.prefs.proj) ? C.prefs.proj : '';
  const plus = one ? `<button class="cm-x cm-newp" data-act="cm-new-proj" data-p="${esc(one)}" title="${esc(t('chat.new_in'))}" aria-label="${esc(t('chat.new_in'))}">${I.plus('currentColor', 14)}</button>` : '';
  return `<div class="cm-listbar"><div class="cm-wrap">${dd('lproj', `<span>${label}</span>`)}${menu}</div>${plus}</div>`;
}

function sidebar() {
  const mod = IS_MAC ? '⌘' : 'Ctrl+';
  const v = chatVm();
  const listOk = v && v.state === 'running' && C.status;
  const arch = C.list.filter((r) => r.archived).length;
  const bar = listOk && C.list.length ? listBar(arch) : '';
  // The "?" stands on "New session" beside its button, not in it: a control inside a button
  // hands its clicks and keys to the button's action.
  return `<aside class="cm-side"${hook('chatSideStyle') || ''}><div class="cm-new"><button class="btn" data-act="cm-new" title="${esc(t('chat.new') + t('fmt.paren', { s: mod + 'N' }))}">${I.plus('currentColor')}${t('chat.new')}</button>${hook('tipBtn', 'chat') || ''}</div>` +
    `<div class="cm-filter"><input id="cm-filter" class="cm-search" type="search" data-cm-filter placeholder="${esc(t('chat.search') + t('fmt.paren', { s: mod + 'K' }))}" value="${esc(C.filter)}">` +
    `<button class="cm-x" data-act="cm-search-open" title="${esc(t('chat.search'))}">⌕</button></div>` +
    bar + `<div class="cm-list">${listOk ? (C.listErr ? `<div class="cm-none">${esc(C.listErr)}</div>` : groupsHtml()) : ''}</div>` + rlLine() + vmButton() + (hook('chatSideHandle') || '') + '</aside>';
}

function sessHead(s) {
  const r = row(s.id) || {};
  const open = MENU.open === 'more';
  const mi = (act, label, key, cls, kbd) => `<button class="cm-mi${cls ? ' ' + cls : ''}" role="menuitem" data-act="${act}" data-sid="${esc(s.id)}" data-key="${key}"><span class="cm-mi-t"><b>${label}</b></span><kbd>${kbd || key}</kbd></button>`;
  const menu = open ? `<div class="cm-menu" role="menu">${mi('cm-rename', t('chat.rename'), 'R')}${mi('cm-fork-sess', t('chat.fork_new'), 'F')}` +
    `${mi('cm-find-open', t('chat.find'), '', '', (IS_MAC ? '⌘' : 'Ctrl+') + 'F')}${mi('cm-export', t('chat.export'), 'E')}` +
    `${mi('cm-term', t('chat.in_term'), 'T')}${mi('cm-proj', t('chat.proj_set'), 'S')}${mi('cm-usage', t('chat.usage'), 'U')}${mi('cm-del-ask', t('chat.del_sess'), 'D', 'danger')}</div>` : '';
  const files = fileChanges(s);
  const ch = files.length ? `<button class="cm-dd cm-chg${C.diff ? ' on' : ''}" data-act="cm-diff">${tn('chat.n_changed', files.length)}` +
    `<span class="cm-add">+${files.reduce((n, f) => n + f.add, 0)}</span><span class="cm-del">−${files.reduce((n, f) => n + f.del, 0)}</span></button>` : '';
  return `<div class="cm-head"><h2 title="${esc(r.title || t('chat.untitled'))}">${esc(r.title || t('chat.untitled'))}</h2>${ch}<div class="cm-wrap">` +
    `<button class="cm-dd" data-act="cm-menu" data-m="more" aria-haspopup="menu" aria-expanded="${open}" aria-label="${esc(t('chat.more'))}">⋯</button>${menu}</div></div>`;
}

export function vChat() {
  const block = chatBlock();
  let main;
  if (block) main = block;
  else if (!C.cur) {
    main = `<div class="cm-hello">${mascot('wave', 96)}<h2>${t('chat.hello')}</h2>${composer(null)}${statusLine(null)}</div>`;
  } else {
    const s = curSess();
    const r = row(s.id) || {};
    const bottom = s.ask ? askCard(s) : (hook('chatTermNotice', s) || composer(s));
    const proj = `<div class="cm-proj" title="${esc([(s.opts && (s.opts.host || s.opts.cwd)) || r.host || r.cwd || '', t(onHost(s) ? 'chat.run_host' : 'chat.run_vm')].join(' · '))}">📁 ${esc(r.project || fileName((s.opts && (s.opts.host || s.opts.cwd)) || ''))}</div>`;
    const hint = C.newBelow ? `<button class="cm-newbelow" data-act="cm-scroll-end">${t('chat.new_below')}</button>` : !C.pinned ? `<button class="cm-newbelow" data-act="cm-scroll-end">${t('chat.to_latest')}</button>` : '';
    main = sessHead(s) + `<div class="cm-body"><div class="cm-col">${C.find ? findBar() : ''}<div class="cm-msgs" data-own="1" aria-live="polite"></div><div class="cm-nav" data-own="1"></div>${hint}` +
      (s.alt ? hook('chatAltBar', s) || '' : `<div class="cm-bottom">${tasksHtml(s)}${shellsHtml(s)}${todosHtml(s)}${proj}${bottom}${statusLine(s)}</div>`) + `</div>${C.diff ? diffPanel(s) : ''}</div>`;
  }
  const side = C.prefs.sideHide ? '' : sidebar();
  return header() + `<main class="page cm-page">${side}<section class="cm-main"><button class="cm-side-t" data-act="cm-side" title="${esc(t(C.prefs.sideHide ? 'chat.side_show' : 'chat.side_hide'))}">☰</button>${main}</section>${block ? '' : hook('chatDropOverlay') || ''}</main>${ctxFloat()}`;
}

export function chatExportMd(s) {
  const r = row(s.id) || {};
  const lines = ['# ' + (r.title || t('chat.untitled')), ''];
  const flat = items(s).flatMap((it) => (it.k === 'steps' ? it.its : [it]));
  for (const it of flat) {
    if (it.k === 'user') lines.push(`**${t('chat.you')}**`, '', it.text, '');
    else if (it.k === 'text' && !it.live) lines.push('**Claude**', '', it.text, '');
    else if (it.k === 'tool' && it.b.name === 'Bash') lines.push('```bash', chatCmd(it.b.input && it.b.input.command), '```', '');
    else if (it.k === 'tool' && EDIT_TOOLS.includes(it.b.name)) lines.push(`> ${t('chat.edited')} \`${chatRel((it.b.input || {}).file_path)}\``, '');
  }
  return lines.join('\n');
}

export function delDialog(d) {
  const r = row(d.sid) || {};
  return `<h2 id="dt">${t('chat.del_t')}</h2><p>${t('chat.del_p', { t: esc(r.title || t('chat.untitled')) })}</p>` +
    (d.err ? `<p class="err" role="alert">${esc(d.err)}</p>` : '') +
    dlgActs('', `<button class="btn" data-act="dlg-close"${d.busy ? ' disabled' : ''}>${t('common.cancel')}</button>` +
      `<button class="btn danger-solid" data-act="cm-del"${d.busy ? ' disabled' : ''}>${t(d.busy ? 'chat.deleting' : 'chat.delete')}</button>`);
}

/* ---------- the shortcut list ---------- */

export function keysDialog() {
  const m = IS_MAC ? '⌘' : 'Ctrl';
  const rows = [[m + ' N', 'k_new'], [m + ' K', 'k_search'], [m + ' F', 'k_find'], ['Esc', 'k_stop'], ['↑', 'k_edit'], ['Shift Tab', 'k_mode'],
    ['1 2 3', 'k_ask'], [m + ' [ ]', 'k_prev'], [m + ' B', 'k_side'], ['@', 'k_at'], [m + ' /', 'k_keys']];
  return `<h2 id="dt">${t('chat.keys')}</h2><table class="cm-keys">${rows.map(([k, d]) => `<tr><td><kbd>${esc(k)}</kbd></td><td>${t('chat.' + d)}</td></tr>`).join('')}</table>` +
    dlgActs('', `<button class="btn primary" data-act="dlg-close">${t('common.got_it')}</button>`);
}

/* ---------- search across sessions ---------- */

export function searchDialog(d) {
  const q = d.q || '';
  const projects = [...new Set((d.res || C.list).map((r) => r.project).filter(Boolean))].slice(0, 6);
  const chips = [['', t('chat.all_proj')]].concat(projects.map((x) => [x, x])).map(([v, label]) =>
    `<button class="cm-chip${(d.proj || '') === v ? ' on' : ''}" data-act="cm-search-proj" data-v="${esc(v)}">${esc(label)}</button>`).join('');
  let body = '';
  if (d.busy) body = `<div class="cm-none">${t('chat.searching')}</div>`;
  else if (q.trim() && d.res) {
    const res = d.res.filter((r) => !d.proj || r.project === d.proj).slice(0, 40);
    if (!res.length) body = `<div class="cm-none">${t('chat.no_result', { q: esc(q) })}</div>`;
    else {
      body = res.map((r, i) => {
        const title = r.title || t('chat.untitled');
        const ex = r.hit && r.hit !== r.title ? `<small>…${chatMark(esc(r.hit), q)}…</small>` : '';
        const when = r.mtime ? searchDay(r.mtime) : '';
        return `<button class="cm-sr${i === (d.sel || 0) ? ' on' : ''}" data-act="cm-search-go" data-sid="${esc(r.id)}"><b>${chatMark(esc(title), q)}</b>${ex}` +
          `<span class="muted small">${esc(r.project || '~')}${when ? ' · ' + when : ''}${r.archived ? ' · ' + t('chat.archived') : ''}</span></button>`;
      }).join('');
    }
  }
  return `<h2 id="dt">${t('chat.search')}</h2><input id="cm-sq" class="cm-search" type="search" data-cm-sq placeholder="${esc(t('chat.search_ph'))}" value="${esc(q)}" autocomplete="off">` +
    `<div class="cm-chips">${chips}</div><div class="cm-srs">${body}</div>`;
}

function searchDay(sec) {
  const d = new Date(sec * 1000);
  const now = new Date();
  if (d.toDateString() === now.toDateString()) return t('chat.g_today');
  return curLang() === 'en' ? d.toLocaleDateString('en-US', { month: 'short', day: 'numeric' }) : `${d.getMonth() + 1} 月 ${d.getDate()} 日`;
}

/* ---------- the chat on other pages: the console's card, the settings rows ---------- */

export function chatEntry(v) {
  if (!v) return '';
  let line = t('chat.entry_d');
  if (v.id === C.vm && C.list.length) {
    const r = C.list.slice().sort((a, b) => b.mtime - a.mtime)[0];
    line = t('chat.entry_recent', { t: esc(r.title || t('chat.untitled')) }) + (rowState(r) === 'waiting' ? ' · ' + t('chat.st_ask') : '');
  }
  return `<section class="card cm-entry"><div><b>${t('chat.entry')}</b><p class="muted small">${line}</p></div>` +
    `<button class="btn sm" data-act="go" data-view="chat">${t('chat.entry_open')}</button></section>`;
}

const sw = (k, label) => `<button class="sw${C.prefs[k] ? ' on' : ''}" role="switch" aria-checked="${!!C.prefs[k]}" aria-label="${esc(label)}" data-act="cm-pref" data-k="${k}"><i></i></button>`;

export function chatSetItems() {
  const mod = IS_MAC ? '⌘' : 'Ctrl';
  const v = chatVm() || ((S.vms && S.vms.vms) || [])[0];
  const wrapMenu = (m, label, menu) => `<div class="cm-wrap">${dd(m, label)}${MENU.open === m ? menu : ''}</div>`;
  const rows = [
    { g: 'chat', c: 'defaults', kw: 'set.kw_model', title: t('chat.set_model'), desc: t('chat.set_model_d'),
      ctl: wrapMenu('set-model', t('chat.m_' + C.prefs.model) + ' · ' + t('chat.e_' + C.prefs.effort), modelMenu(null)) },
    { g: 'chat', c: 'defaults', kw: 'set.kw_mode', title: t('chat.set_mode'), desc: t('chat.set_mode_d'), ctl: wrapMenu('set-mode', t('chat.mode_' + modeKey(C.prefs.mode)), modeMenu(null)) },
    { g: 'chat', c: 'defaults', kw: 'set.kw_think', title: t('chat.set_think'), desc: t('chat.set_think_d'), ctl: sw('thinking', t('chat.set_think')) },
    { g: 'chat', c: 'defaults', kw: 'set.kw_enter', title: t('chat.set_enter'), desc: t('chat.set_enter_d', { m: mod }), ctl: sw('enter', t('chat.set_enter')) },
  ];
  if (v) {
    const login = v.id === C.vm && C.status ? t(C.status.logged_in ? 'chat.set_logged' : 'chat.set_notlogged') : t('chat.set_unknown');
    rows.push(
      { g: 'chat', c: 'cc', kw: 'set.kw_where', title: t('chat.set_where'), desc: t('chat.set_where_d'),
        ctl: `<button class="btn sm" data-act="hostx-open" data-id="${esc(v.id)}">${t('chat.set_where_btn', { name: esc(v.name) })}</button>` },
      { g: 'chat', c: 'cc', kw: 'set.kw_login', title: t('chat.set_login'), desc: esc(v.name) + t('chat.colon') + login,
        ctl: `<button class="btn sm" data-act="cm-login" data-id="${esc(v.id)}">${t('chat.relogin')}</button>` },
      ...(hook('chatProjRows', v) || []),
    );
  }
  for (const k of ['n_ask', 'n_done', 'n_err', 'n_sound']) {
    rows.push({ g: 'notify', c: 'notify', kw: 'set.kw_n', title: t('chat.set_' + k), desc: t('chat.set_' + k + '_d'), ctl: sw(k, t('chat.set_' + k)) });
  }
  return rows;
}

chatSubscribe({ row: (r) => sideRow(r) });
