// The composer's helpers: "@" file references, the slash-command menu, saved prompts with
// their dialogs, the context gauge, the machine folder dialog, host files dropped on the
// window, and the notice that stands in for the composer while a session runs in the
// terminal. A piece of its own; the chat view calls it through the hooks it offers.
import { t } from '../core/i18n.js';
import { piece, S } from '../core/pieces.js';
import { app, esc, HAS_DOM, invoke, listen, parseErr, tn } from '../core/util.js';
import { I } from '../core/icons.js';
import { dlgActs, toast } from '../core/widgets.js';
import { render } from '../shell/render.js';
import { dd, MENU } from '../shell/menus.js';
import { C, CHAT_PROMPTS, chatSave, chatSaveDrafts, cinv, curSess, fileName, promptsNow, row } from './stream.js';
import { chatDefaultDir, chatRememberDir } from './send.js';
import { chatGrow, shrinkImage, TEXT_MAX } from './composer.js';
import { chatBlock } from './list.js';

const AT_TTL_MS = 60000;
const AT_MAX = 8;
const AT_CACHE = new Map();
const SLASH_MAX = 8;
const SLASH_BUILTIN = ['compact', 'clear', 'review', 'init', 'cost', 'context', 'memory'];
const PROMPT_HEAD = 24;
const PROMPT_NAME_MAX = 40;
const CTX_WIN = 200000;
const CTX_WIN_1M = 1000000;

// The slash menu's own selection (C.at holds the "@" menu's).
const SL = { sel: 0, list: [] };

/* ---------- "@" file references ---------- */

const isSlash = (text) => /^\/\S*$/.test(text);

// The "@" word that ends at the caret: {q, start} or null.
export function atQuery(text, caret) {
  if (isSlash(text)) return null;
  const before = String(text).slice(0, caret);
  const m = /(^|\s)@([^\s@"]*)$/.exec(before);
  return m ? { q: m[2], start: before.length - m[2].length - 1 } : null;
}

// The folder "@" lists: the open session's host folder, else its machine folder; on the
// new-session screen the chosen or default folder. Null when none is known.
function atFolder() {
  const s = curSess();
  if (s) {
    const r = row(s.id) || {};
    const o = s.opts || {};
    if (o.host || r.host) return { host: o.host || r.host };
    return o.cwd || r.cwd ? { cwd: o.cwd || r.cwd } : null;
  }
  const d = C.newDir || chatDefaultDir();
  if (d.host) return { host: d.host };
  return d.cwd ? { cwd: d.cwd } : null;
}

// A machine folder's list belongs to its machine.
const atKey = (d) => (d.host ? 'h:' + d.host : 'v:' + C.vm + ':' + d.cwd);

// The folders a file list implies, in the order they first appear.
export function atDirs(files) {
  const seen = new Set();
  const dirs = [];
  for (const f of files) {
    let i = f.lastIndexOf('/');
    while (i > 0) {
      const d = f.slice(0, i);
      if (seen.has(d)) break;
      seen.add(d);
      dirs.push(d);
      i = d.lastIndexOf('/');
    }
  }
  return dirs;
}

// Up to 8 entries for the typed text: with nothing typed the top level (folders first);
// otherwise by the last path component: equal, starting with, containing, then the whole
// path containing it (case-insensitive), shorter paths first within a rank.
export function atMatch(files, dirs, q) {
  const all = dirs.map((p) => ({ path: p, dir: true })).concat(files.map((p) => ({ path: p, dir: false })));
  if (!q) return all.filter((x) => !x.path.includes('/')).slice(0, AT_MAX);
  const lq = q.toLowerCase();
  const ranked = [];
  for (const x of all) {
    const lp = x.path.toLowerCase();
    const base = lp.slice(lp.lastIndexOf('/') + 1);
    const rank = base === lq ? 0 : base.startsWith(lq) ? 1 : base.includes(lq) ? 2 : lp.includes(lq) ? 3 : -1;
    if (rank >= 0) ranked.push([rank, x]);
  }
  ranked.sort((a, b) => a[0] - b[0] || a[1].path.length - b[1].path.length);
  return ranked.slice(0, AT_MAX).map((r) => r[1]);
}

// The text with the "@" word replaced by the chosen entry and a blank, and the new caret.
export function atInsert(text, start, caret, x) {
  let p = x.path + (x.dir ? '/' : '');
  if (/\s/.test(p)) p = `"${p}"`;
  const ins = '@' + p + ' ';
  return { text: text.slice(0, start) + ins + text.slice(caret), caret: start + ins.length };
}

// One listing per folder at a time, kept for a minute.
async function atLoad(dir) {
  const key = atKey(dir);
  const had = AT_CACHE.get(key);
  if (had && (had.busy || Date.now() - had.at < AT_TTL_MS)) return;
  const e = { files: had ? had.files : null, dirs: had ? had.dirs : [], more: false, err: '', at: Date.now(), busy: true };
  AT_CACHE.set(key, e);
  try {
    const r = dir.host ? await invoke('chat_files', { dir: dir.host }) : (await cinv('chat_x', { op: 'files', arg: { cwd: dir.cwd } }) || [])[0];
    const files = r && Array.isArray(r.files) ? r.files.map(String) : [];
    e.err = r && r.error ? t('chat.at_err') : '';
    e.files = files;
    e.dirs = atDirs(files);
    e.more = !!(r && r.more);
  } catch (err) {
    e.err = parseErr(err).msg;
    e.files = e.files || [];
  }
  e.at = Date.now();
  e.busy = false;
  if (C.at) { atRefresh(); render(); }
}

function atRefresh() {
  const dir = atFolder();
  const e = dir && AT_CACHE.get(atKey(dir));
  C.at.list = e && e.files ? atMatch(e.files, e.dirs, C.at.q) : [];
  if (C.at.sel >= C.at.list.length) C.at.sel = 0;
}

export function atMenu() {
  const a = C.at;
  const dir = atFolder();
  const e = dir && AT_CACHE.get(atKey(dir));
  let body;
  if (!e || !e.files) body = `<div class="cm-mh">${t('chat.at_loading')}</div>`;
  else if (e.err && !e.files.length) body = `<div class="cm-mh">${esc(e.err)}</div>`;
  else if (!a.list.length) body = `<div class="cm-mh">${t('chat.at_none')}</div>`;
  else {
    body = a.list.map((x, i) => `<button class="cm-mi cm-ac${i === a.sel ? ' sel' : ''}" role="option" aria-selected="${i === a.sel}" data-act="cm-at-pick" data-i="${i}">` +
      `<span class="cm-mi-c">${x.dir ? '📁' : '📄'}</span><span class="cm-path"><bdi>${esc(x.path + (x.dir ? '/' : ''))}</bdi></span></button>`).join('');
  }
  return `<div class="cm-menu up cm-acm" role="listbox" aria-label="${esc(t('chat.at_t'))}">${body}<div class="cm-mfoot">${t('chat.at_hint')}</div></div>`;
}

/* ---------- slash commands ---------- */

// The commands for a composer text that is "/" and a name being typed, or null.
export function slashList(text, s) {
  const m = /^\/(\S*)$/.exec(text);
  if (!m) return null;
  const q = m[1].toLowerCase();
  const all = SLASH_BUILTIN.map((name) => ({ name, own: false }));
  for (const x of (s && s.slash) || []) {
    const name = String(typeof x === 'string' ? x : (x && x.name) || '').replace(/^\//, '');
    if (name && !all.some((y) => y.name === name)) all.push({ name, own: true });
  }
  return all.filter((x) => x.name.toLowerCase().startsWith(q)).slice(0, SLASH_MAX);
}

function slashMenu() {
  const rows = SL.list.map((x, i) => `<button class="cm-mi cm-ac${i === SL.sel ? ' sel' : ''}" role="option" aria-selected="${i === SL.sel}" data-act="cm-slash-pick" data-i="${i}">` +
    `<span class="cm-mi-t"><b>/${esc(x.name)}</b>${x.own ? '' : `<small>${t('chat.sl_' + x.name)}</small>`}</span></button>`).join('');
  return `<div class="cm-menu up cm-acm" role="listbox">${rows}<div class="cm-mfoot">${t('chat.sl_more')}</div></div>`;
}

/* ---------- the composer's text area ---------- */

const composerTa = () => (app && app.querySelector('#cm-input')) || null;

function setComposer(text, caret) {
  C.draft.text = text;
  const ta = composerTa();
  if (ta) {
    ta.value = text;
    ta.focus();
    ta.setSelectionRange(caret, caret);
    chatGrow(ta);
  }
}

// After each input in the composer: opens, follows or closes the slash and "@" menus.
export function chatComposeInput(ta) {
  const text = ta.value;
  const caret = typeof ta.selectionStart === 'number' ? ta.selectionStart : text.length;
  const was = MENU.open;
  const sl = slashList(text, curSess());
  if (sl && sl.length) {
    if (MENU.open !== 'slash') SL.sel = 0;
    SL.list = sl;
    if (SL.sel >= sl.length) SL.sel = 0;
    MENU.open = 'slash';
    C.at = null;
    render();
    return;
  }
  const aq = atQuery(text, caret);
  const dir = aq && atFolder();
  if (aq && dir) {
    const same = C.at && C.at.start === aq.start && MENU.open === 'at';
    C.at = { q: aq.q, start: aq.start, sel: same ? C.at.sel : 0, list: [] };
    MENU.open = 'at';
    atRefresh();
    atLoad(dir);
    render();
    return;
  }
  C.at = null;
  if (was === 'at' || was === 'slash') { MENU.open = ''; render(); }
}

function atPick(i) {
  const a = C.at;
  const x = a && a.list[i];
  const ta = composerTa();
  if (!x) return;
  const text = ta ? ta.value : C.draft.text;
  const caret = ta && typeof ta.selectionStart === 'number' ? Math.max(ta.selectionStart, a.start) : a.start + 1 + a.q.length;
  const r = atInsert(text, a.start, caret, x);
  C.at = null;
  MENU.open = '';
  setComposer(r.text, r.caret);
  render();
}

function slashPick(i) {
  const x = SL.list[i];
  if (!x) return;
  const text = '/' + x.name + ' ';
  MENU.open = '';
  setComposer(text, text.length);
  render();
}

// Up, Down, Enter and Tab while the "@" or slash menu is open; true when the key was taken.
export function chatComposeKey(ev) {
  const at = MENU.open === 'at' && C.at;
  const sl = MENU.open === 'slash' && SL.list.length;
  if (!at && !sl) return false;
  const list = at ? C.at.list : SL.list;
  const sel = at ? C.at.sel : SL.sel;
  const move = (d) => { const n = (sel + d + list.length) % list.length; if (at) C.at.sel = n; else SL.sel = n; render(); };
  if ((ev.key === 'ArrowDown' || ev.key === 'ArrowUp') && list.length) {
    ev.preventDefault();
    move(ev.key === 'ArrowDown' ? 1 : -1);
    return true;
  }
  if ((ev.key === 'Enter' || ev.key === 'Tab') && !ev.shiftKey && list.length) {
    // A command typed out in full is sent by Enter rather than chosen again.
    if (sl && ev.key === 'Enter' && C.draft.text === '/' + list[sel].name) return false;
    ev.preventDefault();
    if (at) atPick(sel); else slashPick(sel);
    return true;
  }
  return false;
}

// The open "@" or slash menu, drawn above the text area.
// A menu whose text has gone (sent, cleared) is not drawn.
export function chatComposeMenu() {
  if (MENU.open === 'at' && C.at && C.draft.text.charAt(C.at.start) === '@') return `<div class="cm-wrap cm-acw">${atMenu()}</div>`;
  if (MENU.open === 'slash' && SL.list.length && isSlash(C.draft.text)) return `<div class="cm-wrap cm-acw">${slashMenu()}</div>`;
  return '';
}

/* ---------- saved prompts ---------- */

const oneLine = (text) => String(text).replace(/\s+/g, ' ').trim();
const promptHead = (text) => oneLine(String(text).trim().split('\n')[0]).slice(0, PROMPT_HEAD);

// The stored list; null when the key was never written (the examples are offered then).
// An unreadable value reads as an empty list; a failing storage as well.
export function promptsRead(store) {
  let raw;
  try { raw = store.getItem(CHAT_PROMPTS); } catch (e) { return []; }
  if (raw === null || raw === undefined) return null;
  try {
    const v = JSON.parse(raw);
    return Array.isArray(v) ? v.filter((p) => p && typeof p.text === 'string').map((p) => ({ title: String(p.title || ''), text: p.text })) : [];
  } catch (e) {
    return [];
  }
}

const promptsOwn = () => (Array.isArray(C.prompts) ? C.prompts : []);

// Only prompts with content stay; a blank name takes the content's first line.
function promptsClean(list) {
  return list.filter((p) => String(p.text || '').trim())
    .map((p) => ({ title: String(p.title || '').trim().slice(0, PROMPT_NAME_MAX) || promptHead(p.text), text: String(p.text) }));
}

function promptsStore(list) {
  C.prompts = list;
  chatSave(CHAT_PROMPTS, list);
}

export function promptsMenu() {
  const list = promptsNow();
  const rows = list.length ? list.map((p, i) => `<button class="cm-mi cm-pr" role="menuitem" data-act="cm-pr-use" data-i="${i}"${i < 9 ? ` data-key="${i + 1}"` : ''}>` +
    `<span class="cm-mi-c">${i < 9 ? `<span class="cm-num">${i + 1}</span>` : ''}</span><span class="cm-mi-t"><b>${esc(oneLine(p.title) || promptHead(p.text))}</b><small>${esc(oneLine(p.text))}</small></span></button>`).join('')
    : `<div class="cm-none">${t('chat.pr_none')}<small>${t('chat.pr_none_d')}</small></div>`;
  const blank = !C.draft.text.trim();
  return `<div class="cm-menu up cm-prm" role="menu"><div class="cm-prl">${rows}</div><div class="cm-sep"></div>` +
    `<button class="cm-mi" role="menuitem" data-act="cm-pr-new"${blank ? ' disabled' : ''}><span class="cm-mi-c"></span><span class="cm-mi-t"><b>${t('chat.pr_save')}</b></span></button>` +
    `<button class="cm-mi" role="menuitem" data-act="cm-pr-manage"><span class="cm-mi-c"></span><span class="cm-mi-t"><b>${t('chat.pr_manage')}</b></span></button></div>`;
}

function chatPromptsDd() {
  const open = MENU.open === 'prompts';
  return `<div class="cm-wrap">${dd('prompts', t('chat.pr'))}${open ? promptsMenu() : ''}</div>`;
}

// Puts the prompt at the caret, in place of a selection.
function promptUse(i) {
  const p = promptsNow()[i];
  MENU.open = '';
  if (!p) { render(); return; }
  const ta = composerTa();
  if (ta) {
    ta.setRangeText(p.text, ta.selectionStart, ta.selectionEnd, 'end');
    C.draft.text = ta.value;
    ta.focus();
    chatGrow(ta);
  } else C.draft.text += p.text;
  chatSaveDrafts();
  render();
}

function promptNewDialog(d) {
  return `<h2 id="dt">${t('chat.pr_add')}</h2>` +
    `<label class="cm-prf">${t('chat.pr_title')}<input id="cm-pr-name" class="cm-own" maxlength="${PROMPT_NAME_MAX}" placeholder="${esc(t('chat.pr_title_ph'))}" data-cm-pr="name" value="${esc(d.name)}"></label>` +
    `<label class="cm-prf">${t('chat.pr_text')}<textarea id="cm-pr-text" class="cm-prt" rows="6" data-cm-pr="text" placeholder="${esc(t('chat.pr_text_ph'))}">${esc(d.text)}</textarea></label>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="cm-pr-save"${d.text.trim() ? '' : ' disabled'}>${t('chat.pr_ok')}</button>`);
}

function promptsDialog(d) {
  const rows = d.list.map((p, i) => `<div class="cm-pre"><div class="cm-pre-h"><b>${t('chat.pr_n', { n: i + 1 })}</b>` +
    `<button class="btn ghost sm" data-act="cm-pr-del" data-i="${i}">${t('chat.pr_del')}</button></div>` +
    `<input id="cm-pr-t${i}" class="cm-own" maxlength="${PROMPT_NAME_MAX}" placeholder="${esc(t('chat.pr_title_ph'))}" aria-label="${esc(t('chat.pr_title'))}" data-cm-pr="title:${i}" value="${esc(p.title)}">` +
    `<textarea id="cm-pr-x${i}" class="cm-prt" rows="3" data-cm-pr="text:${i}" placeholder="${esc(t('chat.pr_text_ph'))}" aria-label="${esc(t('chat.pr_text'))}">${esc(p.text)}</textarea></div>`).join('');
  return `<h2 id="dt">${t('chat.pr_manage_t')}</h2><div class="cm-prs">${rows || `<div class="cm-none">${t('chat.pr_none')}<small>${t('chat.pr_none_d2')}</small></div>`}</div>` +
    dlgActs(`<button class="btn" data-act="cm-pr-add">${I.plus('currentColor', 14)} ${t('chat.pr_add')}</button>`,
      `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="cm-pr-save-all">${t('chat.pr_ok')}</button>`);
}

/* ---------- the context gauge ---------- */

// Figures of the gauge, or null before the session reported any usage.
export function ctxFigures(s) {
  const u = s && s.usage;
  if (!u) return null;
  const num = (x) => (Number.isFinite(Number(x)) ? Number(x) : 0);
  const used = num(u.input_tokens) + num(u.cache_read_input_tokens) + num(u.cache_creation_input_tokens);
  const total = s.ctxWin > 0 ? s.ctxWin : /\[1m\]/i.test(String(s.model || '')) ? CTX_WIN_1M : CTX_WIN;
  const pct = Math.min(100, Math.round((used / total) * 100));
  return { used, total, pct, rest: 100 - pct, level: pct >= 95 ? 'red' : pct >= 80 ? 'amber' : '' };
}

const thousands = (n) => String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
const clockOf = (ms) => { const d = new Date(ms); return [d.getHours(), d.getMinutes(), d.getSeconds()].map((x) => String(x).padStart(2, '0')).join(':'); };

export function ctxRing(s) {
  const f = ctxFigures(s);
  if (!f) return '';
  const r = 7;
  const len = 2 * Math.PI * r;
  const arc = (Math.max(2, f.pct) / 100) * len;
  const tip = `<b>${t('chat.ctx_t')}</b><span>${t('chat.ctx_used', { n: f.pct, r: f.rest })}</span>` +
    `<span>${t('chat.ctx_tok', { a: thousands(f.used), b: thousands(f.total) })}</span>` +
    (s.usageAt ? `<span class="muted">${t('chat.ctx_at', { t: clockOf(s.usageAt) })}</span>` : '');
  // The share in figures beside the ring: a ring alone reads as a spinner.
  return `<span class="cm-gauge${f.level ? ' ' + f.level : ''}" tabindex="0" aria-label="${esc(t('chat.ctx', { n: f.pct }))}">` +
    `<svg width="20" height="20" viewBox="0 0 20 20" aria-hidden="true"><circle cx="10" cy="10" r="${r}" class="tr"/>` +
    `<circle cx="10" cy="10" r="${r}" class="fg" stroke-dasharray="${arc.toFixed(2)} ${len.toFixed(2)}" transform="rotate(-90 10 10)"/></svg>` +
    `<span class="cm-gauge-n" aria-hidden="true">${f.pct}%</span><span class="cm-gauge-tip" role="tooltip">${tip}</span></span>`;
}

/* ---------- the machine folder dialog ---------- */

let vmDirSeq = 0;

const vmDirParent = (p) => { const i = p.replace(/\/+$/, '').lastIndexOf('/'); return i <= 0 ? '/' : p.slice(0, i); };
const vmDirJoin = (p, name) => (p.endsWith('/') ? p : p + '/') + name;

async function vmDirLoad(path) {
  const d = S.dialog;
  if (!d || d.type !== 'chat-vmdir') return;
  const seq = ++vmDirSeq;
  d.busy = true;
  d.err = '';
  render();
  try {
    const r = await cinv('chat_dirs', { path });
    if (seq !== vmDirSeq || S.dialog !== d) return;
    if (r && r.error) { d.err = String(r.error); d.dirs = []; } else {
      d.path = String((r && r.path) || path);
      d.dirs = Array.isArray(r && r.dirs) ? r.dirs.map(String) : [];
    }
  } catch (e) {
    if (seq !== vmDirSeq || S.dialog !== d) return;
    d.err = parseErr(e).msg;
    d.dirs = [];
  }
  d.busy = false;
  render();
}

function chatVmDirOpen() {
  MENU.open = '';
  const cur = C.newDir && C.newDir.cwd ? C.newDir.cwd : '~';
  S.dialog = { type: 'chat-vmdir', path: cur, dirs: [], err: '', busy: true };
  vmDirLoad(cur);
}

export function vmDirDialog(d) {
  const abs = d.path.startsWith('/');
  const rows = [];
  if (abs && d.path !== '/') rows.push(`<button class="cm-mi" data-act="cm-vd-go" data-p="${esc(vmDirParent(d.path))}"><span class="cm-mi-c">↰</span><span class="cm-mi-t"><b>..</b></span></button>`);
  let body;
  if (d.busy) body = `<div class="cm-none">${t('chat.loading')}</div>`;
  else if (d.err) body = `<div class="cm-none err" role="alert">${esc(d.err)}</div>`;
  else if (!d.dirs.length) body = `<div class="cm-none">${t('chat.dir_empty')}</div>`;
  else body = d.dirs.map((n) => `<button class="cm-mi" data-act="cm-vd-go" data-p="${esc(vmDirJoin(d.path, n))}"><span class="cm-mi-c">📁</span><span class="cm-mi-t"><b>${esc(n)}</b></span></button>`).join('');
  return `<h2 id="dt">${t('chat.dir_vm')}</h2><div class="cm-vd-path"><bdi>${esc(d.path)}</bdi></div><div class="cm-vd">${rows.join('')}${body}</div>` +
    dlgActs('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button>` +
      `<button class="btn primary" data-act="cm-vd-use"${d.busy || !abs ? ' disabled' : ''}>${t('chat.dir_use')}</button>`);
}

/* ---------- host files dropped on the window ---------- */

const slashes = (p) => String(p || '').replace(/\\/g, '/').replace(/\/+$/, '');

// The path of a folder relative to the project folder with "/" between names, or null
// when it does not lie inside it.
function relInside(base, p) {
  const b = slashes(base);
  const x = slashes(p);
  if (!b || !x.startsWith(b + '/')) return null;
  return x.slice(b.length + 1);
}

// The host folder a dropped folder must lie in: the open session's, or the one chosen for a new session.
function dropBase() {
  const s = curSess();
  if (s) {
    const r = row(s.id) || {};
    return (s.opts && s.opts.host) || r.host || '';
  }
  const d = C.newDir || chatDefaultDir();
  return d.host || '';
}

function b64Blob(b64, mime) {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes], { type: mime });
}

// Reads one dropped host path and attaches it; its errors are toasts.
export async function chatAddPath(p) {
  let r;
  try { r = await invoke('chat_read_file', { path: p }); } catch (e) { toast(parseErr(e).msg); return; }
  const name = (r && r.name) || fileName(p);
  try {
    if (r && r.dir) {
      const rel = relInside(dropBase(), r.path || p);
      if (rel === null) { toast(t('chat.dir_outside')); return; }
      C.draft.atts.push({ kind: 'ref', ref: rel, name });
    } else if (r && typeof r.b64 === 'string') {
      const mime = String(r.mime || '');
      if (mime === 'application/pdf') C.draft.atts.push({ kind: 'pdf', name, b64: r.b64 });
      else if (mime.startsWith('image/')) C.draft.atts.push(await shrinkImage(b64Blob(r.b64, mime), name));
      else { toast(t('chat.bin', { name })); return; }
    } else if (r && typeof r.text === 'string') {
      if (r.text.includes('\u0000')) { toast(t('chat.bin', { name })); return; }
      C.draft.atts.push({ kind: 'text', name, text: r.text.slice(0, TEXT_MAX) });
    } else { toast(t('chat.bin', { name })); return; }
  } catch (e) {
    toast(e && e.message ? e.message : String(e));
    return;
  }
  C.attErr = '';
  render();
}

const dropOpen = () => S.view === 'chat' && !chatBlock();

export function onDragEnter(ev) {
  const paths = (ev && ev.payload && Array.isArray(ev.payload.paths)) ? ev.payload.paths : [];
  C.drag = dropOpen() ? paths.length : 0;
  render();
}

export async function onDragDrop(ev) {
  const paths = (ev && ev.payload && Array.isArray(ev.payload.paths)) ? ev.payload.paths.map(String) : [];
  const was = C.drag;
  C.drag = 0;
  if (!dropOpen()) { if (was) render(); return; }
  render();
  for (const p of paths) await chatAddPath(p);
}

export function chatDropOverlay() {
  if (!C.drag) return '';
  return `<div class="cm-drop" role="status"><div class="cm-drop-c">${I.plus('currentColor', 28)}<b>${tn('chat.drop', C.drag)}</b><span>${t('chat.drop_d')}</span></div></div>`;
}

/* ---------- the terminal notice ---------- */

// In place of the composer while the session's agent runs in a terminal cc and not here.
export function chatTermNotice(s) {
  const r = row(s.id);
  if (!r || !r.terminal || s.live) return '';
  return `<div class="cm-term"><div><b>${t('chat.term_t')}</b><p class="muted">${t('chat.term_d')}</p></div>` +
    `<button class="btn" data-act="cm-fork-sess" data-sid="${esc(s.id)}">${t('chat.fork_new')}</button></div>`;
}

/* ---------- a text attachment opened from the composer ---------- */

export function attViewDialog(d) {
  const a = C.draft.atts[d.i];
  if (!a) return `<h2 id="dt">${t('chat.pasted')}</h2>` + dlgActs('', `<button class="btn primary" data-act="dlg-close">${t('common.close')}</button>`);
  const back = a.kind === 'paste' ? `<button class="btn" data-act="cm-att-back" data-i="${d.i}">${t('chat.att_inline')}</button>` : '';
  return `<h2 id="dt">${esc(a.name || t('chat.pasted'))}</h2><p class="muted">${tn('chat.n_lines', String(a.text).split('\n').length)}</p>` +
    `<pre class="cm-attv">${esc(a.text)}</pre>` + dlgActs(back, `<button class="btn primary" data-act="dlg-close">${t('common.close')}</button>`);
}

/* ---------- arrows in the drop-down menus ---------- */

// Up and Down move the focus through the rows of the open drop-down (the "@" and slash menus
// keep the focus in the composer and are worked from there); true when the key was taken.
function chatMenuArrow(ev) {
  if (ev.key !== 'ArrowDown' && ev.key !== 'ArrowUp') return false;
  if (MENU.open === 'at' || MENU.open === 'slash' || !app) return false;
  const rows = [...app.querySelectorAll('.cm-menu button:not([disabled])')];
  if (!rows.length) return false;
  ev.preventDefault();
  const i = rows.indexOf(document.activeElement);
  const n = i < 0 ? (ev.key === 'ArrowDown' ? 0 : rows.length - 1) : (i + (ev.key === 'ArrowDown' ? 1 : -1) + rows.length) % rows.length;
  rows[n].focus();
  return true;
}

/* ---------- input of the dialogs ---------- */

// Fields of the prompt dialogs write into the open dialog.
export function chatComposeField(f) {
  const k = f.dataset && f.dataset.cmPr;
  const d = S.dialog;
  if (k === undefined || !d) return false;
  if (d.type === 'chat-pr-new' && (k === 'name' || k === 'text')) {
    const had = !!d.text.trim();
    d[k] = f.value;
    if (had !== !!d.text.trim()) render();
    return true;
  }
  if (d.type === 'chat-prompts') {
    const [what, i] = k.split(':');
    const p = d.list[Number(i)];
    if (p && (what === 'title' || what === 'text')) { p[what] = f.value; p.ex = false; d.changed = true; }
    return true;
  }
  return false;
}

/* ---------- the piece ---------- */

piece({
  name: 'chatcompose',
  actions: {
    'cm-at-pick': (a) => atPick(Number(a.i)),
    'cm-slash-pick': (a) => slashPick(Number(a.i)),
    'cm-pr-use': (a) => promptUse(Number(a.i)),
    'cm-pr-new': () => {
      if (!C.draft.text.trim()) return;
      MENU.open = '';
      S.dialog = { type: 'chat-pr-new', name: '', text: C.draft.text };
      render();
    },
    'cm-pr-save': () => {
      const d = S.dialog;
      if (!d || d.type !== 'chat-pr-new' || !d.text.trim()) return;
      promptsStore(promptsOwn().concat(promptsClean([{ title: d.name, text: d.text }])));
      S.dialog = null;
      render();
      toast(t('chat.pr_saved'));
    },
    'cm-pr-manage': () => {
      MENU.open = '';
      S.dialog = { type: 'chat-prompts', list: promptsNow().map((p) => ({ title: p.title, text: p.text, ex: !!p.ex })), changed: false };
      render();
    },
    'cm-pr-add': () => { const d = S.dialog; if (d && d.type === 'chat-prompts') { d.list.push({ title: '', text: '' }); d.changed = true; render(); } },
    'cm-pr-del': (a) => { const d = S.dialog; if (d && d.type === 'chat-prompts') { d.list.splice(Number(a.i), 1); d.changed = true; render(); } },
    'cm-pr-save-all': () => {
      const d = S.dialog;
      if (!d || d.type !== 'chat-prompts') return;
      // Examples the user left as they were are not the user's: they are never stored, and
      // a list nobody changed is not written at all (the examples stay offered).
      if (d.changed || Array.isArray(C.prompts)) promptsStore(promptsClean(d.list.filter((p) => !p.ex)));
      S.dialog = null;
      render();
      toast(t('chat.pr_saved_all'));
    },
    // Text and paste cards of the composer (the ones in sent messages carry no index).
    'cm-att-view': (a) => {
      const i = Number(a.i);
      const att = a.i !== undefined && C.draft.atts[i];
      if (!att || (att.kind !== 'text' && att.kind !== 'paste')) return;
      S.dialog = { type: 'chat-att', i };
      render();
    },
    // A paste goes back into the composer on a line of its own.
    'cm-att-back': (a) => {
      const i = Number(a.i);
      const att = C.draft.atts[i];
      if (!att || att.kind !== 'paste') return;
      C.draft.atts.splice(i, 1);
      const cur = C.draft.text;
      const text = cur ? cur + '\n' + att.text : att.text;
      S.dialog = null;
      C.draft.text = text;
      const ta = composerTa();
      if (ta) ta.value = text;
      chatSaveDrafts();
      render();
    },
    'cm-vd-go': (a) => vmDirLoad(a.p),
    'cm-vd-use': () => {
      const d = S.dialog;
      if (!d || d.type !== 'chat-vmdir' || d.busy || !d.path.startsWith('/')) return;
      C.newDir = { cwd: d.path };
      chatRememberDir(C.newDir);
      S.dialog = null;
      render();
    },
  },
  dialogs: {
    'chat-pr-new': { draw: promptNewDialog, cls: 'cm-dlg' },
    'chat-prompts': { draw: promptsDialog, cls: 'cm-dlg wide' },
    'chat-vmdir': { draw: vmDirDialog, cls: 'cm-dlg' },
    'chat-att': { draw: attViewDialog, cls: 'cm-dlg wide' },
  },
  hooks: {
    chatComposeInput, chatComposeKey, chatComposeMenu, chatComposeField, chatPromptsDd, ctxRing, chatVmDirOpen, chatDropOverlay, chatTermNotice,
    chatMenuArrow,
  },
  texts: {
    zh: {
      'chat.att_inline': '放回输入框',
      'chat.at_err': '无法读取此文件夹',
      'chat.at_hint': '↑↓ 选择，回车或 Tab 插入，Esc 关闭',
      'chat.at_loading': '正在读取文件列表…',
      'chat.at_none': '没有匹配的文件',
      'chat.at_t': '项目中的文件',
      'chat.ctx': '上下文已用 {n}%',
      'chat.ctx_at': '更新于 {t}',
      'chat.ctx_t': '上下文窗口',
      'chat.ctx_tok': '{a} / {b} tokens',
      'chat.ctx_used': '{n}% 已用（剩余 {r}%）',
      'chat.drop_d': '图片会自动压缩；文本和代码文件作为消息内容发送；文件夹以 @ 引用添加。',
      'chat.dir_outside': '只能添加当前项目内的文件夹',
      'chat.drop': '松开以添加 {n} 个文件',
      'chat.pr_ex_commit': '提交说明（示例）',
      'chat.pr_ex_commit_x': '根据当前的改动写一条提交说明：第一行不超过 50 个字，概括改了什么；空一行后分点写明原因和影响。',
      'chat.pr_ex_review': '代码审查（示例）',
      'chat.pr_ex_review_x': '审查当前的改动：找出错误、遗漏的边界情况和安全问题，按严重程度列出，并给出修改建议。',
      'chat.pr_manage': '管理常用提示词…',
      'chat.pr_manage_t': '管理常用提示词',
      'chat.pr_n': '提示词 {n}',
      'chat.pr_title': '名称',
      'chat.pr_title_ph': '名称（选填）',
      'chat.pr_text': '内容',
      'chat.pr_text_ph': '要发送给 Claude 的内容',
      'chat.pr_del': '删除',
      'chat.pr_none_d2': '点「新建提示词」添加一条',
      'chat.pr_add': '新建提示词',
      'chat.pr_none': '暂无常用提示词',
      'chat.pr_none_d': '在输入框中写好内容后，点「保存当前提示词」',
      'chat.pr_ok': '保存',
      'chat.pr_save': '保存当前提示词',
      'chat.pr_saved': '已保存为常用提示词',
      'chat.pr': '常用提示词',
      'chat.pr_saved_all': '已保存',
      'chat.sl_clear': '清空并开始新会话',
      'chat.sl_compact': '压缩对话以释放上下文',
      'chat.sl_context': '查看上下文用量',
      'chat.sl_cost': '查看本会话用量',
      'chat.sl_more': '项目自定义的命令和技能也会显示在这里',
      'chat.sl_init': '为项目生成 CLAUDE.md',
      'chat.sl_memory': '查看和编辑记忆',
      'chat.sl_review': '审查当前改动',
      'chat.term_d': '可在此查看内容，终端退出后即可继续对话。',
      'chat.term_t': '此会话正在终端 cc 中运行',
      'chat.dir_empty': '此处没有文件夹',
      'chat.dir_use': '使用此文件夹',
    },
    en: {
      'chat.att_inline': 'Put back into the box',
      'chat.at_err': 'Cannot read this folder',
      'chat.at_hint': '↑↓ to select, Enter or Tab to insert, Esc to close',
      'chat.at_loading': 'Reading the file list…',
      'chat.at_none': 'No matching files',
      'chat.at_t': 'Files in the project',
      'chat.ctx': 'Context {n}% used',
      'chat.ctx_at': 'Updated {t}',
      'chat.ctx_t': 'Context window',
      'chat.ctx_tok': '{a} / {b} tokens',
      'chat.ctx_used': '{n}% used ({r}% left)',
      'chat.drop_d': 'Images are shrunk automatically; text and code files are sent as message content; folders are added as @ references.',
      'chat.dir_outside': 'Only folders inside the current project can be added',
      'chat.drop': 'Release to add {n} files',
      'chat.drop_1': 'Release to add {n} file',
      'chat.pr_ex_commit': 'Commit message (example)',
      'chat.pr_ex_commit_x': 'Write a commit message for the current changes: a first line of at most 50 characters saying what changed; after a blank line, the reasons and effects as bullet points.',
      'chat.pr_ex_review': 'Code review (example)',
      'chat.pr_ex_review_x': 'Review the current changes: find bugs, missed edge cases and security problems, list them by severity and suggest fixes.',
      'chat.pr_manage': 'Manage saved prompts…',
      'chat.pr_manage_t': 'Manage saved prompts',
      'chat.pr_n': 'Prompt {n}',
      'chat.pr_title': 'Name',
      'chat.pr_title_ph': 'Name (optional)',
      'chat.pr_text': 'Text',
      'chat.pr_text_ph': 'What to send to Claude',
      'chat.pr_del': 'Delete',
      'chat.pr_none_d2': 'Click "New prompt" to add one',
      'chat.pr_add': 'New prompt',
      'chat.pr_none': 'No saved prompts yet',
      'chat.pr_none_d': 'Write something in the box, then click "Save current prompt"',
      'chat.pr_ok': 'Save',
      'chat.pr_save': 'Save current prompt',
      'chat.pr_saved': 'Saved as a prompt',
      'chat.pr': 'Prompts',
      'chat.pr_saved_all': 'Saved',
      'chat.sl_clear': 'Clear and start a new session',
      'chat.sl_compact': 'Compact the conversation to free context',
      'chat.sl_context': 'Show context usage',
      'chat.sl_cost': 'Show this session\'s usage',
      'chat.sl_more': 'Project commands and skills show up here too',
      'chat.sl_init': 'Generate CLAUDE.md for the project',
      'chat.sl_memory': 'View and edit memory',
      'chat.sl_review': 'Review the current changes',
      'chat.term_d': 'You can read it here; once the terminal exits you can continue here.',
      'chat.term_t': 'This session is running in cc in a terminal',
      'chat.dir_empty': 'No folders here',
      'chat.dir_use': 'Use this folder',
    },
  },
});

// Saved prompts are read apart from the other preferences: a key never written offers the examples.
// null while the user never stored a list (the examples are offered then).
if (typeof localStorage !== 'undefined') C.prompts = promptsRead(localStorage);

if (HAS_DOM) {
  listen('drag-enter', (ev) => { try { onDragEnter(ev); } catch (e) { /* the next event repairs the view */ } }).catch(() => {});
  listen('drag-leave', () => { if (C.drag) { C.drag = 0; render(); } }).catch(() => {});
  listen('drag-drop', (ev) => { onDragDrop(ev).catch(() => {}); }).catch(() => {});
}
